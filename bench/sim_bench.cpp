// sim_bench.cpp - what one frame costs the camera simulator: making the raw
// frame (scene through the sensor model, with noise) and building its 16
// frame datagrams. The simulator must do both well within a frame period
// at the rates it offers (up to 1,000 frames a second).
//
// Every figure is a ratio to a floor measured in the same run, a memcpy of
// one 655,360-byte frame (x_memcpy = time / floor), with the absolute time
// per frame (ns_per_frame) and the frame rate that time allows beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "sim.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kFrameBytes = static_cast<size_t>(ircam::sim::kPixels) * 2;
double g_floorNs = 0.0;

double MeasureFloorNs() {
    std::vector<uint8_t> a(kFrameBytes, 7), b(kFrameBytes);
    double best = 1e30;
    for (int run = 0; run < 40; ++run) {
        constexpr int kReps = 200;
        auto start = Clock::now();
        for (int i = 0; i < kReps; ++i) {
            std::memcpy(b.data(), a.data(), kFrameBytes);
            benchmark::ClobberMemory();
        }
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReps);
    }
    return best;
}

template <typename Body>
void Run(benchmark::State& state, Body body) {
    auto start = Clock::now();
    int64_t frames = 0;
    for (auto _ : state) {
        body();
        ++frames;
    }
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / std::max<int64_t>(frames, 1);
    state.counters["ns_per_frame"] = ns;
    state.counters["x_memcpy"] = ns / g_floorNs;
    state.counters["floor_ns"] = g_floorNs;
    state.counters["frames_per_s"] = 1e9 / ns;
}

void BM_MemcpyFrame(benchmark::State& state) {
    std::vector<uint8_t> a(kFrameBytes, 7), b(kFrameBytes);
    Run(state, [&] {
        std::memcpy(b.data(), a.data(), kFrameBytes);
        benchmark::ClobberMemory();
    });
}

void BM_SimMakeFrame(benchmark::State& state) {
    using namespace ircam::sim;
    FrameMaker maker(DefaultPolynomial(), MakeCalibration(24.0, 1), SensorOptions{}, 2);
    maker.SetScene(SceneTemperatures(SceneOptions{}));
    std::vector<uint16_t> raw(kPixels);
    Run(state, [&] {
        maker.Make(raw.data());
        benchmark::ClobberMemory();
    });
}

void BM_SimBuildDatagrams(benchmark::State& state) {
    using namespace ircam::sim;
    std::vector<uint16_t> raw(kPixels, 1234);
    std::vector<uint8_t> datagram(kDatagramBytes);
    uint32_t frame = 0;
    Run(state, [&] {
        for (int s = 0; s < kSegments; ++s) {
            BuildDatagram(raw.data(), s, frame, datagram.data());
            benchmark::ClobberMemory();
        }
        ++frame;
    });
}

BENCHMARK(BM_MemcpyFrame);
BENCHMARK(BM_SimMakeFrame);
BENCHMARK(BM_SimBuildDatagrams);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    g_floorNs = MeasureFloorNs();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
