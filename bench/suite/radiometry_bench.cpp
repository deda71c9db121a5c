// radiometry_bench.cpp - the object-temperature map against the flat map of
// the same frame, and the recording writer's rate against writing the same
// frames uncompressed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/suite/figures.h"
#include "bench/suite/floors.h"
#include "base/frame.h"
#include "ircam.h"
#include "measurement/camera_params.h"
#include "measurement/temperature.h"
#include "core/library.h"
#ifdef IRCAM_BENCH_RECORDING
#include "recording.h"
#include "sim.h"
#endif

namespace ircam::bench {
namespace {

// The simulator's block and its scene as the library delivers it.
std::vector<uint16_t> SimulatorScene(uint32_t seed);

#ifdef IRCAM_BENCH_RECORDING
std::vector<uint16_t> SimulatorScene(uint32_t seed) {
    static const std::vector<float> scene = sim::SceneTemperatures(sim::SceneOptions{});
    return sim::DeliveredPicture(scene, 2.0, seed);
}
uint16_t UseSimulatorCalibration() {
    const sim::Polynomial p = sim::DefaultPolynomial();
    CalibStore().Scale().Params().Publish(sim::MakeCameraParams(p));
    SetShiWen(24.0f, 0);
    return static_cast<uint16_t>(p.GrayOf(24.0) + 0.5);
}
#else
// Without the simulator's library: a scene of about 15 to 45 C with noise.
std::vector<uint16_t> SimulatorScene(uint32_t seed) {
    std::vector<uint16_t> g(kFramePixels);
    uint32_t noise = 12345 + seed;
    for (int i = 0; i < kFramePixels; ++i) {
        noise = noise * 1664525u + 1013904223u;
        g[i] = static_cast<uint16_t>(7600 + (i % kFrameWidth) * 2 + i / kFrameWidth + (noise >> 27));
    }
    return g;
}
uint16_t UseSimulatorCalibration() {
    CameraParams p;
    std::memset(&p, 0, sizeof p);
    const double c[5] = {8000, 60, 0.25, -0.0005, 0.000001};
    const double t0 = 20.0;
    std::memcpy(p.Coefficients, c, sizeof c);
    std::memcpy(&p.ReferenceTemperature, &t0, sizeof t0);
    CalibStore().Scale().Params().Publish(p);
    SetShiWen(24.0f, 0);
    return 8241;
}
#endif

// A frame through the default camera's object parameters of a metal plate
// (IrcamGetTemperatureMap: the kept table, one lookup per pixel) against
// the flat GetTemperatureMap of the same frame, and the table's making
// after a change of the parameters.
void BM_TemperatureMapObject(benchmark::State& state) {
    const uint16_t roomGray = UseSimulatorCalibration();
    const std::vector<uint16_t> grays = SimulatorScene(1);
    std::vector<float> out(grays.size());
    IrcamCamera* camera = IrcamDefaultCamera();
    IrcamObjectParameters plate{0.3f, 24.0f, 24.0f, 1.0f};
    const double buildUs = Median<std::micro>(
        [&] {
            plate.reflectedTemperature = plate.reflectedTemperature == 24.0f ? 25.0f : 24.0f;  // a new table
            IrcamSetObjectParameters(camera, &plate, sizeof plate);
            benchmark::DoNotOptimize(IrcamGetTemperatureMap(camera, grays.data(), out.data(), kFramePixels, roomGray));
        },
        ShortMode() ? 1 : 5);
    const double objectUs = TimePerCall<std::micro>(state, [&] {
        benchmark::DoNotOptimize(IrcamGetTemperatureMap(camera, grays.data(), out.data(), kFramePixels, roomGray));
        benchmark::ClobberMemory();
    });
    const double flatUs = Median<std::micro>(
        [&] {
            benchmark::DoNotOptimize(GetTemperatureMap(grays.data(), out.data(), kFramePixels, roomGray));
            benchmark::ClobberMemory();
        },
        ShortMode() ? 5 : 200);
    const IrcamObjectParameters neutral{1.0f, 24.0f, 24.0f, 1.0f};
    IrcamSetObjectParameters(camera, &neutral, sizeof neutral);
    state.counters["object_us"] = objectUs;
    state.counters["flat_us"] = flatUs;
    RecordRatio("temperature_map_object", objectUs, "us", flatUs, "temperature_map_flat", 1.2);
    Record({"temperature_map_flat", flatUs, "us", 1.0, "temperature_map_flat", "floor", true});
    Record({"object_table_build", buildUs, "us", buildUs / flatUs, "temperature_map_flat", "once per change",
            true});
}
BENCHMARK(BM_TemperatureMapObject)->Unit(benchmark::kMicrosecond);

#ifdef IRCAM_BENCH_RECORDING
// Frames a second the writer's thread writes, with the frames' compression
// and without, and the bytes a frame of the simulator's scene takes.
struct WriteRun {
    double fps = 0.0;
    double bytesPerFrame = 0.0;
};

WriteRun WriteFrames(int level, int frames) {
    std::vector<std::vector<uint16_t>> scenes;
    for (uint32_t k = 0; k < 8; ++k) scenes.push_back(SimulatorScene(k));
    const std::vector<float> levels(record::kLevels, 20.0f);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("ircam-bench-record-" + std::to_string(level) + ".h5")).string();
    record::WriterOptions options;
    options.deflateLevel = level;
    options.queueFrames = frames;
    std::string error;
    auto writer = record::RecordingWriter::Create(path, record::Metadata{}, levels.data(), options, &error);
    WriteRun run;
    if (writer == nullptr) return run;
    // Everything queued first, then the writer's thread alone is timed.
    writer->HoldForTest(true);
    for (int i = 0; i < frames; ++i) writer->AddFrame(scenes[static_cast<size_t>(i % 8)].data(), uint64_t(i), 0);
    const auto start = Clock::now();
    const record::WriterStatus status = writer->Finish();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.fps = static_cast<double>(status.framesWritten) / seconds;
    std::error_code ignored;
    run.bytesPerFrame = static_cast<double>(std::filesystem::file_size(path, ignored)) / frames;
    std::filesystem::remove(path, ignored);
    return run;
}

void BM_RecordFps(benchmark::State& state) {
    const int frames = ShortMode() ? 10 : 150;
    WriteRun compressed, plain;
    for (auto _ : state) {
        compressed = WriteFrames(record::kDefaultDeflateLevel, frames);
        plain = WriteFrames(0, frames);
    }
    state.counters["fps"] = compressed.fps;
    // The goal is four times the camera's 25 delivered frames a second.
    Record({"record_fps", compressed.fps, "fps", compressed.fps / plain.fps, "record_fps_uncompressed", ">=100fps",
            compressed.fps >= 100.0});
    Record({"record_fps_uncompressed", plain.fps, "fps", 1.0, "record_fps_uncompressed", "floor", true});
    Record({"record_bytes_per_frame", compressed.bytesPerFrame, "B", compressed.bytesPerFrame / kFrameBytes,
            "raw_frame", "<=0.5x", compressed.bytesPerFrame <= 0.5 * kFrameBytes});
}
BENCHMARK(BM_RecordFps)->Iterations(1)->Unit(benchmark::kMillisecond);

// A camera that measures the most it can (64 regions, 64 rules): what its
// statistics and rule states cost the delivery thread (AddFrame, which
// copies them with the frame) and the writer's thread (at the default
// deflate level), each against the same frames without them.
record::Metadata MeasuredMetadata() {
    record::Metadata m;
    for (int r = 0; r < IRCAM_MAX_REGIONS; ++r) {
        record::RecordedRegion region{"r" + std::to_string(r + 1), {}};
        region.region.size = sizeof(IrcamRegion);
        region.region.shape = IRCAM_REGION_RECTANGLE;
        region.region.pointCount = 2;
        region.region.points[1] = {float(r), float(r)};
        m.regions.push_back(region);
        record::RecordedRule rule{"q" + std::to_string(r + 1), {}};
        rule.rule.size = sizeof(IrcamAlarmRule);
        rule.rule.region = r;
        rule.rule.alarmLevel = 80;
        m.rules.push_back(rule);
    }
    return m;
}

struct MeasuredRun {
    double fps = 0.0;
    double addFrameUs = 0.0;  // the producer's mean time a frame
};

MeasuredRun WriteMeasured(bool measured, int frames) {
    const std::vector<uint16_t> scene = SimulatorScene(0);
    const std::vector<float> levels(record::kLevels, 20.0f);
    const std::string path = (std::filesystem::temp_directory_path() /
                              (std::string("ircam-bench-measured-") + (measured ? "1" : "0") + ".h5"))
                                 .string();
    record::WriterOptions options;
    options.queueFrames = frames;
    std::string error;
    auto writer = record::RecordingWriter::Create(path, measured ? MeasuredMetadata() : record::Metadata{},
                                                  levels.data(), options, &error);
    MeasuredRun run;
    if (writer == nullptr) return run;
    std::vector<IrcamRegionStatistics> statistics(IRCAM_MAX_REGIONS);
    for (IrcamRegionStatistics& s : statistics) {
        s.size = sizeof s;
        s.pixelCount = 100;
        s.maximum = 30.0f;
    }
    const std::vector<int32_t> states(IRCAM_MAX_REGIONS, IRCAM_ALARM_NORMAL);
    record::RecordingWriter::Measured m;
    if (measured) {
        m.regionCount = m.alarmCount = IRCAM_MAX_REGIONS;
        m.statistics = statistics.data();
        m.alarmStates = states.data();
    }
    writer->HoldForTest(true);
    const auto queued = Clock::now();
    for (int i = 0; i < frames; ++i) writer->AddFrame(scene.data(), uint64_t(i), 0, m);
    run.addFrameUs = std::chrono::duration<double, std::micro>(Clock::now() - queued).count() / frames;
    const auto start = Clock::now();
    const record::WriterStatus status = writer->Finish();
    run.fps = static_cast<double>(status.framesWritten) / std::chrono::duration<double>(Clock::now() - start).count();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return run;
}

void BM_RecordMeasured(benchmark::State& state) {
    const int frames = ShortMode() ? 10 : 150;
    MeasuredRun measured, plain;
    for (auto _ : state) {
        plain = WriteMeasured(false, frames);
        measured = WriteMeasured(true, frames);
    }
    state.counters["fps"] = measured.fps;
    Record({"record_measured_fps", measured.fps, "fps", measured.fps / plain.fps, "record_plain_fps", ">=0.9x",
            measured.fps >= 0.9 * plain.fps});
    Record({"record_plain_fps", plain.fps, "fps", 1.0, "record_plain_fps", "floor", true});
    RecordRatio("record_measured_add_frame", measured.addFrameUs, "us", plain.addFrameUs, "record_plain_add_frame",
                1.2);
    Record({"record_plain_add_frame", plain.addFrameUs, "us", 1.0, "record_plain_add_frame", "floor", true});
}
BENCHMARK(BM_RecordMeasured)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace ircam::bench
