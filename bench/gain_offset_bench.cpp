// gain_offset_bench.cpp - cost of the gain and offset correction of one frame.
//
// Every figure comes with its ratio to a floor measured in the same run:
//   floor_copy_ns - memcpy of one 655,360-byte frame (median of repeated copies).
// Counters: frame_ns (one corrected frame, the figure) and x_copy
// (frame_ns / floor_copy_ns). One benchmark per implementation the CPU
// runs (scalar, sse2, avx2), and the store's ApplyGainOffset (best path
// plus its per-frame lock).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/bench_floor.h"
#include "calibration/calib_data.h"
#include "base/frame.h"
#include "correction/gain_offset.h"

namespace {

using ircam::bench::TimeLoop;
using ircam::gain_offset::Path;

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

// Measures the floor (median of single frame copies), then times body in the
// benchmark's loop and sets the counters frame_ns, floor_copy_ns and x_copy.
template <typename Body>
void Run(benchmark::State& state, Body&& body) {
    const double floorNs = ircam::bench::MedianCopyNs(301);
    const double frameNs = TimeLoop(state, body) / static_cast<double>(state.iterations());
    state.counters["frame_ns"] = frameNs;
    state.counters["floor_copy_ns"] = floorNs;
    state.counters["x_copy"] = frameNs / floorNs;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ircam::kFrameBytes));
}

void BM_FloorMemcpy(benchmark::State& state) { Run(state, ircam::bench::FrameCopy()); }
BENCHMARK(BM_FloorMemcpy);

void BM_Correct(benchmark::State& state, Path path) {
    if (!ircam::gain_offset::Available(path)) {
        state.SkipWithError("not available on this CPU");
        return;
    }
    Frames f;
    Run(state, [&] {
        // In place on the same frame: gains near 1 keep the values in range.
        ircam::gain_offset::Apply(path, f.work.data(), f.gain.data(), f.offset.data(), f.work.size());
        benchmark::ClobberMemory();
    });
}
BENCHMARK_CAPTURE(BM_Correct, scalar, Path::Scalar);
BENCHMARK_CAPTURE(BM_Correct, sse2, Path::Sse2);
BENCHMARK_CAPTURE(BM_Correct, avx2, Path::Avx2);

void BM_StoreApplyGainOffset(benchmark::State& state) {
    Frames f;
    auto store = std::make_unique<ircam::CCalibData>();  // tables all zero: the same work per pixel
    state.SetLabel(ircam::gain_offset::Name(ircam::gain_offset::Best()));
    Run(state, [&] {
        store->ApplyGainOffset(f.work.data());
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_StoreApplyGainOffset);

}  // namespace

BENCHMARK_MAIN();
