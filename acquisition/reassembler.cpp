// reassembler.cpp - frame reassembly from segment datagrams.
#include "acquisition/reassembler.h"

#include <cstring>

#include "acquisition/datagram.h"

namespace ircam {

void Reassembler::Start(uint32_t cameraAddress) {
    camera_ = cameraAddress;
    expected_ = 0;
    lost_ = false;
    completed_ = 0;
    dropsAtFrameStart_ = 0;
}

int Reassembler::Check(const uint8_t* header, int length, uint32_t source, uint32_t systemDrops) {
    if (length < 0) return -1;  // failed receive
    StreamCounters::Add(counters_.datagramsReceived);
    counters_.datagramsDroppedBySystem.store(systemDrops, std::memory_order_relaxed);
    if (length == 0) return -1;
    if (source != camera_) {
        StreamCounters::Add(counters_.ignoredForeignSource);
        return -1;
    }
    // Bytes beyond the received length are not part of the datagram, so a
    // datagram too short to hold the identifying bytes is no frame datagram.
    if (static_cast<size_t>(length) <= kTagOffset || header[kKindOffset] != kFrameKind ||
        header[kCodeOffset] != kFrameCode || header[kTagOffset] != kFrameTag) {
        StreamCounters::Add(counters_.ignoredNotFrame);
        return -1;
    }
    const int s = header[kSegmentOffset] | (header[kSegmentOffset + 1] << 8);
    if (s >= kSegmentsPerFrame) {  // would lie outside the frame
        StreamCounters::Add(counters_.ignoredBadSegment);
        return -1;
    }
    if (static_cast<size_t>(length) < kFrameDatagramBytes) {  // payload incomplete
        StreamCounters::Add(counters_.ignoredBadLength);
        return -1;
    }
    return s;
}

Reassembler::Outcome Reassembler::Feed(const uint8_t* datagram, int length, uint32_t source,
                                       uint16_t* frame, uint32_t systemDrops) {
    const int s = Check(datagram, length, source, systemDrops);
    if (s < 0) return Outcome::Ignored;
    return Take(s, datagram + kPayloadOffset, frame, systemDrops);
}

Reassembler::Outcome Reassembler::FeedInPlace(const uint8_t* header, int length, uint32_t source,
                                              uint16_t* frame, uint32_t systemDrops) {
    // The payload went to the place of the expected segment, which holds
    // nothing of this frame yet: a datagram that fails the checks, or
    // carries another segment, has changed nothing taken so far (another
    // segment loses the frame, and that place is blanked below).
    const int s = Check(header, length, source, systemDrops);
    if (s < 0) return Outcome::Ignored;
    return Take(s, nullptr, frame, systemDrops);
}

Reassembler::Outcome Reassembler::Take(int s, const uint8_t* payload, uint16_t* frame, uint32_t systemDrops) {
    if (s == 0) {
        dropsAtFrameStart_ = systemDrops;
    } else if (systemDrops != dropsAtFrameStart_) {
        lost_ = true;  // the system dropped datagrams since this frame began
    }
    auto* bytes = reinterpret_cast<uint8_t*>(frame);
    if (s == expected_) {
        if (payload != nullptr) {
            std::memcpy(bytes + static_cast<size_t>(s) * kSegmentBytes, payload, kSegmentBytes);
        }
    } else {
        if (s > expected_) {
            // The missing segments are blanked; this one is not copied.
            std::memset(bytes + static_cast<size_t>(expected_) * kSegmentBytes, 0,
                        static_cast<size_t>(s - expected_) * kSegmentBytes);
        }
        lost_ = true;
    }
    expected_ = s + 1;
    if (s != kSegmentsPerFrame - 1) return Outcome::Segment;

    expected_ = 0;
    if (lost_) {
        lost_ = false;
        StreamCounters::Add(counters_.framesDropped);
        return Outcome::Dropped;
    }
    StreamCounters::Add(counters_.framesCompleted);
    const bool handOver = completed_ % 2 == 0;
    ++completed_;
    return handOver ? Outcome::HandOver : Outcome::Completed;
}

}  // namespace ircam
