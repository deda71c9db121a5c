// pacing.cpp - the monotonic clock and absolute sleeps.
#include "pacing.h"

#include <time.h>

#include <cerrno>

namespace ircam::sim {

// Reads the monotonic clock as one nanosecond count and sleeps to absolute times on it, so an
// interrupted sleep resumes with the same target and a time already past returns at once.
uint64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void SleepUntilNs(uint64_t ns, const std::atomic<int>* stop) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
    ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && (stop == nullptr || stop->load() == 0)) {
    }
}

}  // namespace ircam::sim
