// pacing.h - the clock and the sleeps that pace the simulator's frames.
#ifndef IRCAM_TOOLS_SIM_PACING_H
#define IRCAM_TOOLS_SIM_PACING_H

#include <atomic>
#include <cstdint>

namespace ircam::sim {

// The monotonic clock in nanoseconds, the time base of the pacing.
uint64_t MonotonicNs();
// Sleeps until the monotonic clock reads ns; a signal ends it early when it
// has set *stop (null: never early). The flags are lock-free atomics: set by
// signal handlers, read by the threads of several cameras.
void SleepUntilNs(uint64_t ns, const std::atomic<int>* stop = nullptr);

}  // namespace ircam::sim

#endif  // IRCAM_TOOLS_SIM_PACING_H
