// floors.h - the floors of the memory traffic and the thread wake that
// the frame path's figures are judged against:
//   cold_frame  the bytes one delivery touches (the raw frame, its gains and
//               offsets read, the host frame written: 3.9 MB), streamed
//               plainly from memory: the caches are taken over by a sweep
//               through a buffer larger than all of them before each pass. Its warm time is the same pass
//               with everything in the cache; the difference is what
//               coming from memory costs a frame.
//   wake_floor  the platform event's wake of a thread that has waited
//               idle, by another thread: from Set to the waiter running.
#ifndef IRCAM_BENCH_SUITE_FLOORS_H
#define IRCAM_BENCH_SUITE_FLOORS_H

#include <cstdint>
#include <functional>

#include "base/frame.h"

namespace ircam::bench {

// Takes the caches over (and the address translations they hold).
void Evict();
// The median time of work over repetitions, the caches taken over before each.
double MedianColdNs(const std::function<void()>& work, int repetitions);

struct ColdFrame {
    double coldNs = 0.0;  // the median pass from memory
    double warmNs = 0.0;  // the median pass from the cache
};
// Measures cold_frame (and keeps it for ColdFrameFloor).
ColdFrame MeasureColdFrame(int repetitions);
// The last one measured (zeros before the first).
ColdFrame ColdFrameFloor();

// The median wake of wakes events, each after the waiter was idle for idleMs.
double MeasureWakeFloorNs(int wakes, int idleMs);

}  // namespace ircam::bench

#endif
