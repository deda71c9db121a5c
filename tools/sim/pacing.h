// pacing.h - the clock and the sleeps that pace the simulator's frames.
#ifndef IRCAM_TOOLS_SIM_PACING_H
#define IRCAM_TOOLS_SIM_PACING_H

#include <csignal>
#include <cstdint>

namespace ircam::sim {

// The monotonic clock in nanoseconds, the time base of the pacing.
uint64_t MonotonicNs();
// Sleeps until the monotonic clock reads ns; a signal ends it early when it
// has set *stop (null: never early).
void SleepUntilNs(uint64_t ns, const volatile std::sig_atomic_t* stop = nullptr);

}  // namespace ircam::sim

#endif  // IRCAM_TOOLS_SIM_PACING_H
