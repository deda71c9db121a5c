// calibration_bench.cpp - cost of a selection that interpolates.
//
// The floor, measured in the same run: reading the same two calibration-set
// files into the lower and upper sets (floor_read_us, median of repeated
// reads). Counters: select_us (the whole selection: probes, both loads and
// the pass over both tables, the figure) and x_read (select_us /
// floor_read_us). BM_Interpolate gives the pass alone against the same floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <ratio>
#include <string>

#include "base/library_directory.h"
#include "bench/bench_floor.h"
#include "calibration/calib_data.h"
#include "calibration/file_link.h"
#include "calibration/selection.h"
#include "calset.h"

namespace {

using Slot = ircam::CCalibData::Slot;
namespace fs = std::filesystem;
using ircam::bench::Median;
using ircam::bench::TimeLoop;

// A folder with kivset200.kiv and kivset300.kiv that is the current
// directory while it lives, its list of files and the folder as library
// directory.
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
        directory.Set(text.c_str(), text.size());
        ircam::BuildSetList(list);
    }
    ~Family() {
        std::error_code error;
        fs::current_path(saved_, error);
        fs::remove_all(folder_, error);
    }
    std::string File(int k) const { return (folder_ / ("kivset" + std::to_string(k) + ".kiv")).string(); }

    ircam::CFileLink list;
    ircam::LibraryDirectory directory;

private:
    fs::path saved_;
    fs::path folder_;
};

double FloorReadUs(ircam::CCalibData& store, const Family& family) {
    const std::string lower = family.File(200), upper = family.File(300);
    return Median<std::micro>(
        [&] {
            store.LoadSet(lower.c_str(), Slot::Lower);
            store.LoadSet(upper.c_str(), Slot::Upper);
        },
        21);
}

// Measures the floor with store, then times body in the benchmark's loop
// and sets the counters <name> (microseconds per call), floor_read_us and
// x_read.
template <typename Body>
void Run(benchmark::State& state, const char* name, ircam::CCalibData& store, const Family& family, Body&& body) {
    const double floorUs = FloorReadUs(store, family);
    const double us = TimeLoop<std::micro>(state, body) / static_cast<double>(state.iterations());
    state.counters[name] = us;
    state.counters["floor_read_us"] = floorUs;
    state.counters["x_read"] = us / floorUs;
}

void BM_InterpolatingSelection(benchmark::State& state) {
    Family family;
    auto store = std::make_unique<ircam::CCalibData>();
    Run(state, "select_us", *store, family, [&] {
        ircam::SelectSet(*store, family.list, family.directory, 240.0f);  // between 200 and 300
    });
}
BENCHMARK(BM_InterpolatingSelection)->Unit(benchmark::kMicrosecond);

void BM_ReadTwoFiles(benchmark::State& state) {
    Family family;
    auto store = std::make_unique<ircam::CCalibData>();
    const std::string lower = family.File(200), upper = family.File(300);
    Run(state, "read_us", *store, family, [&] {
        store->LoadSet(lower.c_str(), Slot::Lower);
        store->LoadSet(upper.c_str(), Slot::Upper);
    });
}
BENCHMARK(BM_ReadTwoFiles)->Unit(benchmark::kMicrosecond);

void BM_Interpolate(benchmark::State& state) {
    Family family;
    auto store = std::make_unique<ircam::CCalibData>();
    Run(state, "interpolate_us", *store, family, [&] { store->Interpolate(24.0f, 20.0f, 30.0f); });
}
BENCHMARK(BM_Interpolate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
