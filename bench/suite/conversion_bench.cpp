// conversion_bench.cpp - gray-to-temperature conversion against percall (a
// whole frame converted by one GetTemperature call per pixel, same data),
// and the scene's map beside map_stream (its bytes streamed plainly).
#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/suite/figures.h"
#include "bench/suite/floors.h"
#include "base/frame.h"
#include "ircam.h"
#include "core/library.h"
#include "measurement/camera_params.h"

namespace ircam::bench {
namespace {

constexpr uint16_t kRoomGray = 7960;

void UseRealisticCalibration() {
    CameraParams p;
    std::memset(&p, 0, sizeof p);
    const double c[5] = {8000, 40, 0.02, 1e-5, 1e-9};
    const double t0 = 25.0, offset = 0.5;
    std::memcpy(p.Coefficients, c, sizeof c);
    std::memcpy(&p.ReferenceTemperature, &t0, sizeof t0);
    std::memcpy(&p.TemperatureOffset, &offset, sizeof offset);
    CalibStore().Scale().Params().Publish(p);
    SetShiWen(24.0f, 0);
}

// A scene of about 15 to 45 C with sensor noise: about 2,000 distinct grays.
std::vector<uint16_t> SceneFrame() {
    std::vector<uint16_t> g(kFramePixels);
    uint32_t noise = 12345;
    for (int i = 0; i < kFramePixels; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const int row = i / kFrameWidth, column = i % kFrameWidth;
        g[i] = static_cast<uint16_t>(7600 + column * 2 + row + (noise >> 27));
    }
    return g;
}

// Every one of the 65,536 levels occurs.
std::vector<uint16_t> AllLevelsFrame() {
    std::vector<uint16_t> g(kFramePixels);
    for (int i = 0; i < kFramePixels; ++i) g[i] = static_cast<uint16_t>((i * 40503u) & 0xFFFFu);
    return g;
}

// The bytes a map touches, streamed plainly (median of single passes, in
// microseconds): one pass that reads the grays, one that reads them again
// and writes a float for each.
double MapStreamUs(const std::vector<uint16_t>& grays) {
    std::vector<float> out(grays.size());
    return Median<std::micro>(
        [&] {
            const __m128i zero = _mm_setzero_si128();
            __m128i any = zero;
            for (size_t i = 0; i + 8 <= grays.size(); i += 8)
                any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(grays.data() + i)));
            benchmark::DoNotOptimize(any);
            for (size_t i = 0; i + 8 <= grays.size(); i += 8) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(grays.data() + i));
                _mm_storeu_ps(out.data() + i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, zero)));
                _mm_storeu_ps(out.data() + i + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(v, zero)));
            }
            benchmark::ClobberMemory();
        },
        ShortMode() ? 3 : 51);
}

// The percall floor: the scene converted pixel by pixel (median of a few frames).
double PerCallFrameUs(const std::vector<uint16_t>& grays) {
    std::vector<float> out(grays.size());
    return Median<std::micro>(
        [&] {
            for (size_t i = 0; i < grays.size(); ++i) out[i] = GetTemperature(grays[i], kRoomGray);
            benchmark::ClobberMemory();
        },
        ShortMode() ? 1 : 5);
}

void BM_TemperatureCall(benchmark::State& state) {
    UseRealisticCalibration();
    const std::vector<uint16_t> grays = SceneFrame();
    size_t i = 0;
    const double ns = TimePerCall(state, [&] {
        benchmark::DoNotOptimize(GetTemperature(grays[i], kRoomGray));
        i = (i + 4099) % grays.size();
    });
    state.counters["ns_call"] = ns;
    // Judged by its absolute goal; the ratio is to memcpy_frame per pixel.
    const double floorPerPixel = MemcpyFrameNs() / kFramePixels;
    Record({"temperature_call", ns, "ns", ns / floorPerPixel, "memcpy_frame/px", "<=50ns", ns <= 50.0});
}
BENCHMARK(BM_TemperatureCall);

void BM_TemperatureMap(benchmark::State& state, std::vector<uint16_t> (*frame)(), bool scene) {
    UseRealisticCalibration();
    const std::vector<uint16_t> grays = frame();
    std::vector<float> out(grays.size());
    const double us = TimePerCall<std::micro>(state, [&] {
        benchmark::DoNotOptimize(GetTemperatureMap(grays.data(), out.data(), kFramePixels, kRoomGray));
        benchmark::ClobberMemory();
    });
    state.counters["frame_us"] = us;
    const double percallUs = PerCallFrameUs(grays);
    state.counters["percall_us"] = percallUs;
    if (scene) {
        const double ratio = us / percallUs;
        Record({"temperature_map_scene", us, "us", ratio, "percall", "<=0.005x,<=150us",
                ratio <= 0.005 && us <= 150.0});
        Record({"percall", percallUs, "us", 1.0, "percall", "floor", true});
        const double streamUs = MapStreamUs(grays);
        Record({"map_stream", streamUs, "us", 1.0, "map_stream", "floor", true});
        Record({"temperature_map_scene_stream", us, "us", us / streamUs, "map_stream", "-", true});
    } else {
        Record({"temperature_map_all_levels", us, "us", us / percallUs, "percall", "<=2000us", us <= 2000.0});
    }
}
BENCHMARK_CAPTURE(BM_TemperatureMap, scene, SceneFrame, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TemperatureMap, all_levels, AllLevelsFrame, false)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ircam::bench
