// selection_bench.cpp - a selection that interpolates, against read_two
// (reading the same two calibration-set files into the lower and upper
// sets); beside it the interpolation of the two sets alone.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <ratio>
#include <string>

#include "bench/suite/figures.h"
#include "bench/suite/floors.h"
#include "calibration/calib_data.h"
#include "calibration/file_link.h"
#include "calibration/selection.h"
#include "calset.h"

namespace ircam::bench {
namespace {

using Slot = CCalibData::Slot;
namespace fs = std::filesystem;

// A folder with kivset200.kiv and kivset300.kiv that is the current
// directory while it lives, its file list and its library directory.
class Family {
public:
    Family() : saved_(fs::current_path()) {
        std::random_device random;
        folder_ = fs::temp_directory_path() / ("ircam-bench-" + std::to_string(random()));
        fs::create_directory(folder_);
        for (int k : {200, 300}) {
            calset::CalibrationSet set = calset::UniformSet(1.0f, static_cast<float>(k));
            for (size_t i = 0; i < set.gain.size(); ++i) set.gain[i] = 1.0f + static_cast<float>(i % 13) * 0.01f;
            set.d = k;
            calset::WriteCalibrationSet(File(k), set);
        }
        fs::current_path(folder_);
        const std::string text = folder_.string();
        directory_.Set(text.c_str(), text.size());
        BuildSetList(list_);
    }
    ~Family() {
        std::error_code error;
        fs::current_path(saved_, error);
        fs::remove_all(folder_, error);
    }
    std::string File(int k) const { return (folder_ / ("kivset" + std::to_string(k) + ".kiv")).string(); }
    void Select(CCalibData& store, float t10) { SelectSet(store, list_, directory_, t10); }

private:
    fs::path saved_;
    fs::path folder_;
    CFileLink list_;
    LibraryDirectory directory_;
};

void BM_SelectInterpolating(benchmark::State& state) {
    Family family;
    auto store = std::make_unique<CCalibData>();
    const std::string lower = family.File(200), upper = family.File(300);
    const double readUs = Median<std::micro>(
        [&] {
            store->LoadSet(lower.c_str(), Slot::Lower);
            store->LoadSet(upper.c_str(), Slot::Upper);
        },
        ShortMode() ? 3 : 21);
    const double us = TimePerCall<std::micro>(state, [&] {
        family.Select(*store, 240.0f);  // between 200 and 300
    });
    // The interpolation alone, of the two sets just read: a pass that reads
    // two tables of 1.3 MB and writes one, twice.
    store->LoadSet(lower.c_str(), Slot::Lower, 20.0f);
    store->LoadSet(upper.c_str(), Slot::Upper, 30.0f);
    const double interpolateUs = Median<std::micro>([&] { store->Interpolate(24.0f, 20.0f, 30.0f); }, ShortMode() ? 3 : 51);
    // What the interpolation's bytes cost at least: two tables read and one
    // written for each of the two sets, 12 frames' worth (7.9 MB), at the
    // rate of the memcpy_frame floor.
    const double bytesUs = 12.0 * MemcpyFrameNs() / 1000.0;
    Record({"read_two", readUs, "us", 1.0, "read_two", "floor", true});
    Record({"interpolate_bytes", bytesUs, "us", 12.0, "memcpy_frame", "floor", true});
    Record({"interpolate_two", interpolateUs, "us", interpolateUs / bytesUs, "interpolate_bytes", "-", true});
    RecordRatio("select_interpolating", us, "us", readUs, "read_two", 1.3);
    // The same against what reading the files and the interpolation's bytes cost.
    Record({"select_vs_floor", us, "us", us / (readUs + bytesUs), "read_two+interpolate_bytes", "-", true});
}
BENCHMARK(BM_SelectInterpolating)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ircam::bench
