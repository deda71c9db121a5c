// simulator_bench.cpp - what one frame costs the camera simulator (ircam-sim)
// against memcpy_frame: making the raw frame (the scene through the sensor
// model, with noise) and building its 16 frame datagrams. The simulator does
// both in one thread within each frame's period, at up to 1,000 frames a
// second. With a schedule the cup may change every frame: the scene model's
// update of the cup's pixels comes on top.
#ifdef IRCAM_BENCH_SIM
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/suite/figures.h"
#include "bench/suite/floors.h"
#include "base/frame.h"
#include "sim.h"

namespace ircam::bench {
namespace {

static_assert(static_cast<size_t>(sim::kPixels) * 2 == kFrameBytes,
              "the simulator's frame is the frame memcpy_frame copies");

void BM_Simulator(benchmark::State& state) {
    sim::FrameMaker maker(sim::DefaultPolynomial(), sim::MakeCalibration(24.0, 1), sim::SensorOptions{}, 2);
    maker.SetScene(sim::SceneTemperatures(sim::SceneOptions{}));
    std::vector<uint16_t> raw(sim::kPixels);
    std::vector<uint8_t> datagram(sim::kDatagramBytes);
    uint32_t frame = 0;
    const int repetitions = ShortMode() ? 3 : 51;
    double makeNs = 0.0, datagramsNs = 0.0, cupNs = 0.0;
    sim::SceneModel model;
    sim::SceneOptions scene;
    std::vector<float> temperatures;
    std::vector<int> changed;
    model.Update(scene, &temperatures, &changed);
    for (auto _ : state) {
        makeNs = Median(
            [&] {
                maker.Make(raw.data());
                benchmark::ClobberMemory();
            },
            repetitions);
        datagramsNs = Median(
            [&] {
                for (int s = 0; s < sim::kSegments; ++s) {
                    sim::BuildDatagram(raw.data(), s, frame, datagram.data());
                    benchmark::ClobberMemory();
                }
                ++frame;
            },
            repetitions);
        cupNs = Median(
            [&] {
                scene.cup = scene.cup == 60.0 ? 60.5 : 60.0;  // a change every time
                model.Update(scene, &temperatures, &changed);
                maker.SetPixels(temperatures, changed);
                benchmark::ClobberMemory();
            },
            repetitions);
    }
    const double floorNs = MemcpyFrameNs();
    Record({"sim_make_frame", makeNs / 1000.0, "us", makeNs / floorNs, "memcpy_frame", "-", true});
    Record({"sim_datagrams", datagramsNs / 1000.0, "us", datagramsNs / floorNs, "memcpy_frame", "-", true});
    // Both within the period at 1,000 frames a second.
    const double frameUs = (makeNs + datagramsNs) / 1000.0;
    Record({"sim_frame", frameUs, "us", frameUs * 1000.0 / floorNs, "memcpy_frame", "<=1000us", frameUs <= 1000.0});
    Record({"sim_cup_change", cupNs / 1000.0, "us", cupNs / floorNs, "memcpy_frame", "-", true});
    const double rampUs = frameUs + cupNs / 1000.0;
    Record({"sim_ramp_frame", rampUs, "us", rampUs * 1000.0 / floorNs, "memcpy_frame", "<=1000us", rampUs <= 1000.0});
}
BENCHMARK(BM_Simulator)->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ircam::bench
#endif
