// gain_offset_bench.cpp - cost of the gain and offset correction of one frame.
//
// Every figure comes with its ratio to a floor measured in the same run:
//   floor_copy_ns - memcpy of one 655,360-byte frame (median of repeated copies).
// Counters: frame_ns (one corrected frame, the figure) and x_copy
// (frame_ns / floor_copy_ns). One benchmark per implementation the CPU
// runs (scalar, sse2, avx2), and the store's ApplyGainOffset (best path
// plus its per-frame lock).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "calibration/calib_data.h"
#include "core/frame.h"
#include "correction/gain_offset.h"

namespace {

using Clock = std::chrono::steady_clock;
using ircam::gain_offset::Path;

template <typename F>
double MedianNs(F&& work, int repetitions) {
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(repetitions));
    for (int r = 0; r < repetitions; ++r) {
        const auto t0 = Clock::now();
        work();
        samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    std::nth_element(samples.begin(), samples.begin() + repetitions / 2, samples.end());
    return samples[static_cast<size_t>(repetitions / 2)];
}

struct Frames {
    std::vector<uint16_t> source = std::vector<uint16_t>(ircam::kFramePixels);
    std::vector<uint16_t> work = std::vector<uint16_t>(ircam::kFramePixels);
    std::vector<float> gain = std::vector<float>(ircam::kFramePixels);
    std::vector<float> offset = std::vector<float>(ircam::kFramePixels);
    Frames() {
        uint32_t noise = 99;
        for (int i = 0; i < ircam::kFramePixels; ++i) {
            noise = noise * 1664525u + 1013904223u;
            source[static_cast<size_t>(i)] = static_cast<uint16_t>(7000 + (noise >> 20));
            gain[static_cast<size_t>(i)] = 0.9f + static_cast<float>(noise >> 24) / 1000.0f;
            offset[static_cast<size_t>(i)] = static_cast<float>(noise >> 26) - 30.0f;
        }
        work = source;
    }
};

double FloorCopyNs(Frames& f) {
    return MedianNs(
        [&] {
            std::memcpy(f.work.data(), f.source.data(), ircam::kFrameBytes);
            benchmark::ClobberMemory();
        },
        301);
}

void Report(benchmark::State& state, double totalNs, double floorNs) {
    const double frameNs = totalNs / static_cast<double>(state.iterations());
    state.counters["frame_ns"] = frameNs;
    state.counters["floor_copy_ns"] = floorNs;
    state.counters["x_copy"] = frameNs / floorNs;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ircam::kFrameBytes));
}

void BM_FloorMemcpy(benchmark::State& state) {
    Frames f;
    const double floorNs = FloorCopyNs(f);
    const auto t0 = Clock::now();
    for (auto _ : state) {
        std::memcpy(f.work.data(), f.source.data(), ircam::kFrameBytes);
        benchmark::ClobberMemory();
    }
    Report(state, std::chrono::duration<double, std::nano>(Clock::now() - t0).count(), floorNs);
}
BENCHMARK(BM_FloorMemcpy);

void BM_Correct(benchmark::State& state, Path path) {
    if (!ircam::gain_offset::Available(path)) {
        state.SkipWithError("not available on this CPU");
        return;
    }
    Frames f;
    const double floorNs = FloorCopyNs(f);
    const auto t0 = Clock::now();
    for (auto _ : state) {
        // In place on the same frame: gains near 1 keep the values in range.
        ircam::gain_offset::Apply(path, f.work.data(), f.gain.data(), f.offset.data(), f.work.size());
        benchmark::ClobberMemory();
    }
    Report(state, std::chrono::duration<double, std::nano>(Clock::now() - t0).count(), floorNs);
}
BENCHMARK_CAPTURE(BM_Correct, scalar, Path::Scalar);
BENCHMARK_CAPTURE(BM_Correct, sse2, Path::Sse2);
BENCHMARK_CAPTURE(BM_Correct, avx2, Path::Avx2);

void BM_StoreApplyGainOffset(benchmark::State& state) {
    Frames f;
    auto store = std::make_unique<ircam::CCalibData>();  // tables all zero: the same work per pixel
    const double floorNs = FloorCopyNs(f);
    state.SetLabel(ircam::gain_offset::Name(ircam::gain_offset::Best()));
    const auto t0 = Clock::now();
    for (auto _ : state) {
        store->ApplyGainOffset(f.work.data());
        benchmark::ClobberMemory();
    }
    Report(state, std::chrono::duration<double, std::nano>(Clock::now() - t0).count(), floorNs);
}
BENCHMARK(BM_StoreApplyGainOffset);

}  // namespace

BENCHMARK_MAIN();
