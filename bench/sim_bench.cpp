// sim_bench.cpp - what one frame costs the camera simulator: making the raw
// frame (scene through the sensor model, with noise) and building its 16
// frame datagrams. The simulator must do both well within a frame period
// at the rates it offers (up to 1,000 frames a second).
//
// Every figure is a ratio to a floor measured in the same run, a memcpy of
// one 655,360-byte frame (x_memcpy = time / floor), with the absolute time
// per frame (ns_per_frame) and the frame rate that time allows beside it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/bench_floor.h"
#include "sim.h"

namespace {

static_assert(static_cast<size_t>(ircam::sim::kPixels) * 2 == ircam::kFrameBytes,
              "the simulator's frame is the frame the floor copies");

template <typename Body>
void Run(benchmark::State& state, Body body) {
    const ircam::bench::FrameTiming timing = ircam::bench::RunFrames(state, body);
    state.counters["frames_per_s"] = 1e9 / timing.ns;
}

void BM_MemcpyFrame(benchmark::State& state) { Run(state, ircam::bench::FrameCopy()); }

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

int main(int argc, char** argv) { return ircam::bench::Main(argc, argv); }
