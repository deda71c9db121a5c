// reassembler.h - puts frames together from the camera's datagrams.
//
// Pure logic, fed one received datagram at a time; it owns no buffer and no
// thread. Segments are copied into the frame buffer the caller passes with
// each datagram (the receiver's current reassembly buffer). A frame with a
// missing, repeated or out-of-order segment is dropped at its segment 15; of
// the frames that arrive whole, the 1st, 3rd, 5th ... since Start are to be
// handed over.
#ifndef IRCAM_ACQUISITION_REASSEMBLER_H
#define IRCAM_ACQUISITION_REASSEMBLER_H

#include <cstdint>

#include "acquisition/stream_counters.h"
#include "base/private.h"

namespace ircam {

class Reassembler {
public:
    enum class Outcome {
        Ignored,    // not a frame datagram of the camera; state unchanged
        Segment,    // a segment 0..14 was taken (copied, or noted as out of order)
        Dropped,    // segment 15 ended a frame that had lost a segment
        Completed,  // segment 15 ended a whole frame that is not handed over
        HandOver,   // segment 15 ended a whole frame that is to be handed over
    };

    explicit Reassembler(StreamCounters& counters) : counters_(counters) {}

    // Begins afresh (expected segment 0, no loss, no completed frame),
    // accepting datagrams from cameraAddress only (host byte order).
    void Start(uint32_t cameraAddress);

    // Takes one datagram of length bytes (length < 0: a failed receive) from
    // source. frame is the RawFrame being assembled; after HandOver the
    // caller passes a different buffer for the next frame, otherwise the same.
    // systemDrops is the socket's count of datagrams the system dropped, as
    // it stood when this datagram was queued: when it rose while a frame was
    // being put together (after its segment 0), datagrams of that frame may
    // be missing without a gap in the segment indexes (a run of 16 lost
    // between two frames joins their halves), so the frame is dropped.
    Outcome Feed(const uint8_t* datagram, int length, uint32_t source, uint16_t* frame,
                 uint32_t systemDrops = 0);

    // The same for a datagram received scattered: its first kPayloadOffset
    // bytes in header, the bytes after them straight into frame at the
    // place of segment ExpectedSegment() (received there before this call).
    // Outcomes and counters are those of Feed; the segments taken before
    // stay as they were whatever the datagram held.
    // systemDrops as for Feed.
    Outcome FeedInPlace(const uint8_t* header, int length, uint32_t source, uint16_t* frame,
                        uint32_t systemDrops = 0);

    int ExpectedSegment() const { return expected_; }
    bool Lost() const { return lost_; }
    uint32_t CompletedFrames() const { return completed_; }

private:
    // The checks of a datagram: its segment index, or -1 for one to ignore.
    int Check(const uint8_t* header, int length, uint32_t source, uint32_t systemDrops);
    // Takes segment s; payload is null when it already lies in its place.
    Outcome Take(int s, const uint8_t* payload, uint16_t* frame, uint32_t systemDrops);

    StreamCounters& counters_;
    uint32_t camera_ = 0;
    int expected_ = 0;
    bool lost_ = false;
    uint32_t completed_ = 0;
    uint32_t dropsAtFrameStart_ = 0;  // the system's count at the current frame's segment 0
};

}  // namespace ircam

#endif
