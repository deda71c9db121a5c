// receiver_model.h - the frame receiver as the stream's rules describe it,
// written apart from the library's reassembler so tests can predict what
// the library does with any sequence of datagrams.
//
// Each datagram fed carries a tag (any non-zero number the test chooses,
// for instance the sent frame's number); the model keeps, for each segment
// of the reassembly buffer, the tag of the datagram it came from (0 when
// blanked), and for every frame it hands over the 16 tags. Header only, so
// the fuzz targets use it without the test framework.
#ifndef IRCAM_TESTS_SUPPORT_RECEIVER_MODEL_H
#define IRCAM_TESTS_SUPPORT_RECEIVER_MODEL_H

#include <cstdint>
#include <cstring>

#include "ircam.h"

namespace ircam::test {

class ReceiverModel {
public:
    static constexpr int kSegments = 16;
    static constexpr int kFrameDatagramBytes = 40974;
    static constexpr int kReceiveCapacity = 43008;

    enum class Outcome { NotReceived, Ignored, Segment, Dropped, Completed, HandOver };

    explicit ReceiverModel(uint32_t camera) : camera_(camera) {}

    // One receive: length -1 (or more than the receive buffer holds) is a
    // failed receive; bytes holds at least min(length, 14) bytes.
    // systemDrops: the socket's count of datagrams the system dropped, as
    // it stood when this one was queued; a rise after a frame's segment 0
    // drops that frame.
    Outcome Feed(int length, uint32_t source, const uint8_t* bytes, uint32_t tag, uint32_t systemDrops = 0) {
        if (length < 0 || length > kReceiveCapacity) return Outcome::NotReceived;
        ++stats.datagramsReceived;
        stats.datagramsDroppedBySystem = systemDrops;
        if (length == 0) return Outcome::Ignored;
        if (source != camera_) {
            ++stats.ignoredForeignSource;
            return Outcome::Ignored;
        }
        if (length <= 10 || bytes[2] != 0x81 || bytes[3] != 0x02 || bytes[10] != 0x02) {
            ++stats.ignoredNotFrame;
            return Outcome::Ignored;
        }
        const int s = bytes[8] | (bytes[9] << 8);
        if (s >= kSegments) {
            ++stats.ignoredBadSegment;
            return Outcome::Ignored;
        }
        if (length < kFrameDatagramBytes) {
            ++stats.ignoredBadLength;
            return Outcome::Ignored;
        }
        if (s == 0) {
            dropsAtFrameStart_ = systemDrops;
        } else if (systemDrops != dropsAtFrameStart_) {
            lost_ = true;
        }
        if (s == expected_) {
            frame_[s] = tag;
        } else {
            for (int k = expected_; k < s; ++k) frame_[k] = 0;
            lost_ = true;
        }
        expected_ = s + 1;
        if (s != kSegments - 1) return Outcome::Segment;
        expected_ = 0;
        if (lost_) {
            lost_ = false;
            ++stats.framesDropped;
            return Outcome::Dropped;
        }
        ++stats.framesCompleted;
        if (completed_++ % 2 != 0) return Outcome::Completed;
        ++stats.framesHandedOver;
        if (fresh) ++stats.handOversMerged;
        std::memcpy(handedOver, frame_, sizeof handedOver);
        fresh = true;
        return Outcome::HandOver;
    }

    // The delivery step takes the newest handed-over frame; false when
    // there is none it has not taken.
    bool Take() {
        if (!fresh) return false;
        fresh = false;
        ++stats.framesDelivered;
        return true;
    }

    int Expected() const { return expected_; }

    IrcamStreamStats stats{};        // the counters the library must show
    uint32_t handedOver[kSegments] = {};  // tags of the frame handed over last
    bool fresh = false;              // ... not taken yet

private:
    uint32_t camera_;
    int expected_ = 0;
    bool lost_ = false;
    uint64_t completed_ = 0;
    uint32_t frame_[kSegments] = {};
    uint32_t dropsAtFrameStart_ = 0;
};

// True when the counters the model predicts equal the library's.
inline bool SameStreamCounters(const IrcamStreamStats& a, const IrcamStreamStats& b) {
    return a.datagramsReceived == b.datagramsReceived && a.ignoredForeignSource == b.ignoredForeignSource &&
           a.ignoredNotFrame == b.ignoredNotFrame && a.ignoredBadLength == b.ignoredBadLength &&
           a.ignoredBadSegment == b.ignoredBadSegment && a.framesCompleted == b.framesCompleted &&
           a.framesDropped == b.framesDropped && a.framesHandedOver == b.framesHandedOver &&
           a.framesDelivered == b.framesDelivered && a.handOversMerged == b.handOversMerged &&
           a.datagramsDroppedBySystem == b.datagramsDroppedBySystem;
}

}  // namespace ircam::test

#endif
