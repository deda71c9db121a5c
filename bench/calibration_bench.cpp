// calibration_bench.cpp - cost of a selection that interpolates.
//
// The floor, measured in the same run: reading the same two calibration-set
// files into the lower and upper sets (floor_read_us, median of repeated
// reads). Counters: select_us (the whole selection: probes, both loads and
// the pass over both tables, the figure) and x_read (select_us /
// floor_read_us). BM_Interpolate gives the pass alone against the same floor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "calibration/calib_data.h"
#include "calibration/file_link.h"
#include "calibration/selection.h"
#include "calset.h"
#include "core/library.h"
#include "core/state.h"

namespace {

using Clock = std::chrono::steady_clock;
using Slot = ircam::CCalibData::Slot;
namespace fs = std::filesystem;

template <typename F>
double MedianUs(F&& work, int repetitions) {
    std::vector<double> samples;
    for (int r = 0; r < repetitions; ++r) {
        const auto t0 = Clock::now();
        work();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::nth_element(samples.begin(), samples.begin() + repetitions / 2, samples.end());
    return samples[static_cast<size_t>(repetitions / 2)];
}

// A folder with kivset200.kiv and kivset300.kiv that is both the current
// directory and the library directory while it lives.
class Family {
public:
    Family() : saved_(fs::current_path()) {
        std::random_device random;
        folder_ = fs::temp_directory_path() / ("ircam-bench-" + std::to_string(random()));
        fs::create_directory(folder_);
        for (int k : {200, 300}) {
            ircam::calset::CalibrationSet set = ircam::calset::UniformSet(1.0f, static_cast<float>(k));
            for (size_t i = 0; i < set.gain.size(); ++i) set.gain[i] = 1.0f + static_cast<float>(i % 13) * 0.01f;
            set.d = k;
            ircam::calset::WriteCalibrationSet(File(k), set);
        }
        fs::current_path(folder_);
        const std::string text = folder_.string();
        std::memcpy(savedLibrary_, ircam::LibraryDirectory(), sizeof savedLibrary_);
        std::memcpy(ircam::LibraryDirectory(), text.c_str(), text.size() + 1);
        ircam::TakeListBuildTurn();
        ircam::SetList().Clear();
        ircam::BuildSetList();
    }
    ~Family() {
        ircam::SetList().Clear();
        std::memcpy(ircam::LibraryDirectory(), savedLibrary_, sizeof savedLibrary_);
        std::error_code error;
        fs::current_path(saved_, error);
        fs::remove_all(folder_, error);
    }
    std::string File(int k) const { return (folder_ / ("kivset" + std::to_string(k) + ".kiv")).string(); }

private:
    fs::path saved_;
    fs::path folder_;
    char savedLibrary_[ircam::kLibraryDirectorySize];
};

double FloorReadUs(ircam::CCalibData& store, const Family& family) {
    const std::string lower = family.File(200), upper = family.File(300);
    return MedianUs(
        [&] {
            store.LoadSet(lower.c_str(), Slot::Lower);
            store.LoadSet(upper.c_str(), Slot::Upper);
        },
        21);
}

void Report(benchmark::State& state, const char* name, double totalUs, double floorUs) {
    const double us = totalUs / static_cast<double>(state.iterations());
    state.counters[name] = us;
    state.counters["floor_read_us"] = floorUs;
    state.counters["x_read"] = us / floorUs;
}

void BM_InterpolatingSelection(benchmark::State& state) {
    Family family;
    const double floorUs = FloorReadUs(ircam::CalibStore(), family);
    const auto t0 = Clock::now();
    for (auto _ : state) ircam::SelectSet(240.0f);  // between 200 and 300
    Report(state, "select_us", std::chrono::duration<double, std::micro>(Clock::now() - t0).count(), floorUs);
}
BENCHMARK(BM_InterpolatingSelection)->Unit(benchmark::kMicrosecond);

void BM_ReadTwoFiles(benchmark::State& state) {
    Family family;
    auto store = std::make_unique<ircam::CCalibData>();
    const double floorUs = FloorReadUs(*store, family);
    const std::string lower = family.File(200), upper = family.File(300);
    const auto t0 = Clock::now();
    for (auto _ : state) {
        store->LoadSet(lower.c_str(), Slot::Lower);
        store->LoadSet(upper.c_str(), Slot::Upper);
    }
    Report(state, "read_us", std::chrono::duration<double, std::micro>(Clock::now() - t0).count(), floorUs);
}
BENCHMARK(BM_ReadTwoFiles)->Unit(benchmark::kMicrosecond);

void BM_Interpolate(benchmark::State& state) {
    Family family;
    auto store = std::make_unique<ircam::CCalibData>();
    const double floorUs = FloorReadUs(*store, family);
    const auto t0 = Clock::now();
    for (auto _ : state) store->Interpolate(24.0f, 20.0f, 30.0f);
    Report(state, "interpolate_us", std::chrono::duration<double, std::micro>(Clock::now() - t0).count(), floorUs);
}
BENCHMARK(BM_Interpolate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
