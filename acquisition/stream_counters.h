// stream_counters.h - counters of one device session's frame stream.
//
// Written by the receiver and delivery threads with relaxed atomics (each
// counter on its own; no counter is derived from another at read time), and
// read at any moment by GetStreamStatistics.
#ifndef IRCAM_ACQUISITION_STREAM_COUNTERS_H
#define IRCAM_ACQUISITION_STREAM_COUNTERS_H

#include <atomic>
#include <cstdint>

#include "base/private.h"
#include "ircam.h"

namespace ircam {

struct StreamCounters {
    std::atomic<uint64_t> datagramsReceived{0};
    std::atomic<uint64_t> ignoredForeignSource{0};
    std::atomic<uint64_t> ignoredNotFrame{0};
    std::atomic<uint64_t> ignoredBadLength{0};
    std::atomic<uint64_t> ignoredBadSegment{0};
    std::atomic<uint64_t> framesCompleted{0};
    std::atomic<uint64_t> framesDropped{0};
    std::atomic<uint64_t> framesHandedOver{0};
    std::atomic<uint64_t> framesDelivered{0};
    std::atomic<uint64_t> handOversMerged{0};
    std::atomic<uint64_t> lastLatencyNs{0};
    std::atomic<int32_t> receiveBufferBytes{0};
    std::atomic<int32_t> sessionOpen{0};

    static void Add(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

    // Every counter, each read atomically.
    IrcamStreamStats Snapshot() const;
};

}  // namespace ircam

#endif
