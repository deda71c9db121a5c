// stream_counters.cpp - reading the stream counters.
#include "acquisition/stream_counters.h"

namespace ircam {

// Copies the live atomics one at a time into a plain struct returned by value, taking no lock, so
// counts may keep moving while the copy is made.
IrcamStreamStats StreamCounters::Snapshot() const {
    // Relaxed order keeps each load untorn but orders nothing between counters, so fields may stem
    // from different moments and their sums need not balance.
    constexpr auto r = std::memory_order_relaxed;
    // Value-initialised, so a field not assigned below reads as zero.
    IrcamStreamStats s{};
    s.datagramsReceived = datagramsReceived.load(r);
    s.ignoredForeignSource = ignoredForeignSource.load(r);
    s.ignoredNotFrame = ignoredNotFrame.load(r);
    s.ignoredBadLength = ignoredBadLength.load(r);
    s.ignoredBadSegment = ignoredBadSegment.load(r);
    s.framesCompleted = framesCompleted.load(r);
    s.framesDropped = framesDropped.load(r);
    s.framesHandedOver = framesHandedOver.load(r);
    s.framesDelivered = framesDelivered.load(r);
    s.handOversMerged = handOversMerged.load(r);
    s.lastLatencyNs = lastLatencyNs.load(r);
    s.receiveBufferBytes = receiveBufferBytes.load(r);
    s.sessionOpen = sessionOpen.load(r);
    s.datagramsDroppedBySystem = datagramsDroppedBySystem.load(r);
    return s;
}

}  // namespace ircam
