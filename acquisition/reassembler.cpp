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

Reassembler::Outcome Reassembler::Feed(const uint8_t* datagram, int length, uint32_t source,
                                       uint16_t* frame, uint32_t systemDrops) {
    if (length < 0) return Outcome::Ignored;  // failed receive
    StreamCounters::Add(counters_.datagramsReceived);
    counters_.datagramsDroppedBySystem.store(systemDrops, std::memory_order_relaxed);
    if (length == 0) return Outcome::Ignored;
    if (source != camera_) {
        StreamCounters::Add(counters_.ignoredForeignSource);
        return Outcome::Ignored;
    }
    // Bytes beyond the received length are not part of the datagram, so a
    // datagram too short to hold the identifying bytes is no frame datagram.
    if (static_cast<size_t>(length) <= kTagOffset || datagram[kKindOffset] != kFrameKind ||
        datagram[kCodeOffset] != kFrameCode || datagram[kTagOffset] != kFrameTag) {
        StreamCounters::Add(counters_.ignoredNotFrame);
        return Outcome::Ignored;
    }
    const int s = datagram[kSegmentOffset] | (datagram[kSegmentOffset + 1] << 8);
    if (s >= kSegmentsPerFrame) {  // would lie outside the frame
        StreamCounters::Add(counters_.ignoredBadSegment);
        return Outcome::Ignored;
    }
    if (static_cast<size_t>(length) < kFrameDatagramBytes) {  // payload incomplete
        StreamCounters::Add(counters_.ignoredBadLength);
        return Outcome::Ignored;
    }

    if (s == 0) {
        dropsAtFrameStart_ = systemDrops;
    } else if (systemDrops != dropsAtFrameStart_) {
        lost_ = true;  // the system dropped datagrams since this frame began
    }
    auto* bytes = reinterpret_cast<uint8_t*>(frame);
    if (s == expected_) {
        std::memcpy(bytes + static_cast<size_t>(s) * kSegmentBytes, datagram + kPayloadOffset, kSegmentBytes);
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
