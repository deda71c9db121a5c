// bench_floor.h - the floor the benchmarks measure their figures against,
// and the timing of a benchmark's loop.
//
// The floor is a memcpy of one 655,360-byte frame, measured in the same run
// and with the same clock as the figures, so that a figure can be given as
// a ratio to it with the absolute value beside it. Two measures of it:
//   MeasureMemcpyFloorNs - the best of 40 runs of 200 copies, once before the
//                          benchmarks (Main keeps it in FloorNs());
//   MedianCopyNs         - the median of single copies, for a benchmark that
//                          measures its floor next to its own figure.
#ifndef IRCAM_BENCH_BENCH_FLOOR_H
#define IRCAM_BENCH_BENCH_FLOOR_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ratio>
#include <vector>

#include "base/frame.h"

namespace ircam::bench {

using Clock = std::chrono::steady_clock;

// Two frame buffers; each call copies one frame from one into the other.
class FrameCopy {
public:
    FrameCopy() : from_(kFrameBytes, 7), to_(kFrameBytes) {}
    void operator()() {
        std::memcpy(to_.data(), from_.data(), kFrameBytes);
        benchmark::ClobberMemory();
    }

private:
    std::vector<uint8_t> from_;
    std::vector<uint8_t> to_;
};

// The median time of one call of work over `repetitions` calls, in units of
// Period (nanoseconds unless given).
template <typename Period = std::nano, typename Work>
double Median(Work&& work, int repetitions) {
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(repetitions));
    for (int r = 0; r < repetitions; ++r) {
        const auto t0 = Clock::now();
        work();
        samples.push_back(std::chrono::duration<double, Period>(Clock::now() - t0).count());
    }
    std::nth_element(samples.begin(), samples.begin() + repetitions / 2, samples.end());
    return samples[static_cast<size_t>(repetitions / 2)];
}

// The median of `repetitions` single frame copies, in nanoseconds.
inline double MedianCopyNs(int repetitions) {
    FrameCopy copy;
    return Median(copy, repetitions);
}

// The best of 40 runs of 200 frame copies, in nanoseconds per copy.
inline double MeasureMemcpyFloorNs() {
    FrameCopy copy;
    double best = 1e30;
    for (int run = 0; run < 40; ++run) {
        constexpr int kReps = 200;
        const auto start = Clock::now();
        for (int i = 0; i < kReps; ++i) copy();
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReps);
    }
    return best;
}

// The floor of this run, as Main measured it before the benchmarks.
inline double& FloorNs() {
    static double floorNs = 0.0;
    return floorNs;
}

// Runs body once for each iteration of the benchmark's loop and returns the
// loop's whole time in units of Period, on the clock the floors use.
template <typename Period = std::nano, typename Body>
double TimeLoop(benchmark::State& state, Body&& body) {
    const auto start = Clock::now();
    for (auto _ : state) body();
    return std::chrono::duration<double, Period>(Clock::now() - start).count();
}

struct FrameTiming {
    int64_t frames;  // iterations run
    double ns;       // time per frame
};

// Runs body as the work of one frame per iteration and sets the counters
// ns_per_frame (the figure), x_memcpy (ns_per_frame / the run's floor) and
// floor_ns (the floor). The benchmark adds its own counters from the result.
template <typename Body>
FrameTiming RunFrames(benchmark::State& state, Body&& body) {
    int64_t frames = 0;
    const double totalNs = TimeLoop(state, [&] {
        body();
        ++frames;
    });
    const double ns = totalNs / static_cast<double>(std::max<int64_t>(frames, 1));
    state.counters["ns_per_frame"] = ns;
    state.counters["x_memcpy"] = ns / FloorNs();
    state.counters["floor_ns"] = FloorNs();
    return {frames, ns};
}

// The main of a benchmark program whose figures use FloorNs(): the floor is
// measured once, after the options are read and before any benchmark runs.
inline int Main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    FloorNs() = MeasureMemcpyFloorNs();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace ircam::bench

#endif
