// temperature_bench.cpp - cost of gray-to-temperature conversion.
//
// Every figure comes with its ratio to floors measured in the same run:
//   floor_copy_us  - memcpy of one 655,360-byte frame;
//   floor_ns_px    - a plain loop over the frame that turns each gray into
//                    a float by a linear scale (the cheapest possible map).
// Counters: ns_call / ns_px (the figure), x_floor (ratio to floor_ns_px),
// frame_us (a whole frame) and x_copy (ratio to floor_copy_us).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/bench_floor.h"
#include "ircam.h"
#include "measurement/camera_params.h"

namespace {

constexpr int kPixels = 640 * 512;
using ircam::bench::Median;
using ircam::bench::TimeLoop;

void UseRealisticCalibration() {
    CameraParams p;
    std::memset(&p, 0, sizeof p);
    const double c[5] = {8000, 40, 0.02, 1e-5, 1e-9};
    const double t0 = 25.0, offset = 0.5;
    std::memcpy(p.Coefficients, c, sizeof c);
    std::memcpy(&p.ReferenceTemperature, &t0, sizeof t0);
    std::memcpy(&p.TemperatureOffset, &offset, sizeof offset);
    ircam::PublishCameraParams(p);
    SetShiWen(24.0f, 0);
}

// A scene of about 15 to 45 C with sensor noise: a few thousand distinct grays.
std::vector<uint16_t> SceneFrame() {
    std::vector<uint16_t> g(kPixels);
    uint32_t noise = 12345;
    for (int i = 0; i < kPixels; ++i) {
        noise = noise * 1664525u + 1013904223u;
        int row = i / 640, column = i % 640;
        g[i] = static_cast<uint16_t>(7600 + column * 2 + row + (noise >> 27));
    }
    return g;
}

// Every one of the 65,536 levels occurs: the worst case for the map's table.
std::vector<uint16_t> AllLevelsFrame() {
    std::vector<uint16_t> g(kPixels);
    for (int i = 0; i < kPixels; ++i) g[i] = static_cast<uint16_t>((i * 40503u) & 0xFFFFu);
    return g;
}

struct Floors {
    double copyNs;   // one frame
    double pixelNs;  // per pixel of the plain loop
};

Floors MeasureFloors() {
    static std::vector<uint16_t> src = SceneFrame();
    static std::vector<float> out(kPixels);
    Floors f;
    f.copyNs = ircam::bench::MedianCopyNs(101);
    f.pixelNs = Median(
                    [] {
                        const uint16_t* s = src.data();
                        float* o = out.data();
                        for (int i = 0; i < kPixels; ++i) o[i] = 0.025f * static_cast<float>(s[i]) - 170.0f;
                        benchmark::DoNotOptimize(o);
                        benchmark::ClobberMemory();
                    },
                    101) /
                kPixels;
    return f;
}

void Report(benchmark::State& state, double nsPerItem, const char* itemName, double itemsPerFrame) {
    const Floors floors = MeasureFloors();
    state.counters[itemName] = nsPerItem;
    state.counters["x_floor"] = nsPerItem / floors.pixelNs;
    state.counters["frame_us"] = nsPerItem * itemsPerFrame / 1000.0;
    state.counters["x_copy"] = nsPerItem * itemsPerFrame / floors.copyNs;
    state.counters["floor_ns_px"] = floors.pixelNs;
    state.counters["floor_copy_us"] = floors.copyNs / 1000.0;
}

void BM_GetTemperatureCall(benchmark::State& state) {
    UseRealisticCalibration();
    const std::vector<uint16_t> grays = SceneFrame();
    size_t i = 0;
    int64_t calls = 0;
    const double totalNs = TimeLoop(state, [&] {
        benchmark::DoNotOptimize(GetTemperature(grays[i], 7960));
        i = (i + 4099) % grays.size();
        ++calls;
    });
    Report(state, totalNs / double(calls), "ns_call", kPixels);
}
BENCHMARK(BM_GetTemperatureCall);

void BM_GetTemperatureMap(benchmark::State& state, std::vector<uint16_t> (*frame)()) {
    UseRealisticCalibration();
    const std::vector<uint16_t> grays = frame();
    std::vector<float> out(kPixels);
    int64_t frames = 0;
    const double totalNs = TimeLoop(state, [&] {
        benchmark::DoNotOptimize(GetTemperatureMap(grays.data(), out.data(), kPixels, 7960));
        benchmark::ClobberMemory();
        ++frames;
    });
    Report(state, totalNs / double(frames) / kPixels, "ns_px", kPixels);
}
BENCHMARK_CAPTURE(BM_GetTemperatureMap, scene, SceneFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GetTemperatureMap, all_levels, AllLevelsFrame)->Unit(benchmark::kMicrosecond);

// The floor itself, for reference in the listing.
void BM_FloorFrameCopy(benchmark::State& state) {
    ircam::bench::FrameCopy copy;
    for (auto _ : state) copy();
}
BENCHMARK(BM_FloorFrameCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
