// floors.h - the floors ircam-bench judges its figures against, and the
// timing of a benchmark's work on the clock they use:
//   memcpy_frame  one 655,360-byte frame copied, hot: the best of 40 runs
//                 of 200 copies, measured by main before any benchmark.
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

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ratio>
#include <vector>

#include "base/frame.h"

namespace ircam::bench {

using Clock = std::chrono::steady_clock;

// The median time of one call of work over repetitions calls, in units of
// Period, prepare (untimed) run before each call.
template <typename Period, typename Prepare, typename Work>
double MedianAfter(Prepare&& prepare, Work&& work, int repetitions) {
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(repetitions));
    for (int r = 0; r < repetitions; ++r) {
        prepare();
        const auto t0 = Clock::now();
        work();
        samples.push_back(std::chrono::duration<double, Period>(Clock::now() - t0).count());
    }
    std::nth_element(samples.begin(), samples.begin() + repetitions / 2, samples.end());
    return samples[static_cast<size_t>(repetitions / 2)];
}

// The same with nothing before each call (nanoseconds unless given).
template <typename Period = std::nano, typename Work>
double Median(Work&& work, int repetitions) {
    return MedianAfter<Period>([] {}, work, repetitions);
}

// Runs body once for each iteration of the benchmark's loop and returns the
// time of one call in units of Period, on the clock the floors use.
template <typename Period = std::nano, typename Body>
double TimePerCall(benchmark::State& state, Body&& body) {
    int64_t calls = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        body();
        ++calls;
    }
    const double total = std::chrono::duration<double, Period>(Clock::now() - start).count();
    return total / static_cast<double>(std::max<int64_t>(calls, 1));
}

// Measures memcpy_frame, in nanoseconds a copy.
double MeasureMemcpyFrameNs();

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
