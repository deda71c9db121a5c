// Floating-point results of both builds compared: the interpolation of the
// calibration tables, the gain and offset correction and both temperature
// conversions, on inputs that are exact in binary, against digests recorded
// from the 64-bit Linux build (recorded_results.inc). A build whose double
// arithmetic rounded differently (x87's 80-bit intermediates on 32-bit x86)
// gives other bits and fails here, although it agrees with itself.
//
// To record anew on Linux:
//   calibration_tests --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_Record*'
// and replace recorded_results.inc with what it prints.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "calibration/calib_data.h"
#include "correction/gain_offset.h"
#include "ircam.h"
#include "measurement/camera_params.h"
#include "support/calib_test_util.h"
#include "support/calibration_cases.h"
#include "support/default_camera.h"
#include "support/temp_dir.h"

namespace ircam::test {
namespace {

using Slot = CCalibData::Slot;

struct Recorded {
    const char* name;
    uint64_t digest;
};

const Recorded kRecorded[] = {
#include "recorded_results.inc"
};

// FNV-1a over the bytes of a range of values.
template <typename T>
uint64_t Digest(const T* values, size_t count) {
    uint64_t hash = 1469598103934665603ull;
    const auto* bytes = reinterpret_cast<const unsigned char*>(values);
    for (size_t i = 0; i < count * sizeof(T); ++i) {
        hash ^= bytes[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

// A well-mixed 32-bit value for index i (integer arithmetic only).
uint32_t Mix(uint32_t i) {
    uint32_t x = i * 0x9E3779B9u + 0x7F4A7C15u;
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    x ^= x >> 16;
    return x;
}

// Exact inputs: integers scaled by powers of two.
float OffsetInput(uint32_t i) { return static_cast<float>(static_cast<int32_t>(Mix(i) % 2000001u) - 1000000) / 64.0f; }
float GainInput(uint32_t i) { return static_cast<float>(static_cast<int32_t>(Mix(i) % 6001u) - 3000) / 1024.0f; }

using test::Calibration;

const Calibration kCalibrations[] = {
    {"quartic", {8000, 40, 0.02, 1e-5, 1e-9}, 25, 0.5},
    {"cubic", {5000, 25, 0.05, -2e-5, 1e-8}, 0, -1.25},
    {"falling", {12000, 80, -0.04, 2e-5, 0}, -10, 2},
    {"radiometric", {3000, 10, 0.05, 5e-5, 2e-8}, 20, -0.3},
};

struct Room {
    float temperature;
    uint16_t gray;
};
const Room kRooms[] = {{24.0f, 8000}, {18.5f, 5123}};

// Every case: its name and the digest this build computes.
std::vector<Recorded> Compute() {
    std::vector<Recorded> out;
    static std::vector<std::string> names;  // keeps the case names alive
    names.clear();
    names.reserve(64);
    auto add = [&](std::string name, uint64_t digest) {
        names.push_back(std::move(name));
        out.push_back({names.back().c_str(), digest});
    };

    // Interpolation of both tables between a lower and an upper set.
    {
        TempDir folder;
        calset::CalibrationSet lower = TaggedSet(20, 0.0f), upper = TaggedSet(30, 0.0f);
        for (uint32_t i = 0; i < static_cast<uint32_t>(kFramePixels); ++i) {
            lower.offset[i] = OffsetInput(i);
            lower.gain[i] = GainInput(i + 1000000u);
            upper.offset[i] = OffsetInput(i + 2000000u);
            upper.gain[i] = GainInput(i + 3000000u);
        }
        EXPECT_TRUE(calset::WriteCalibrationSet(folder.File("lower.kiv"), lower));
        EXPECT_TRUE(calset::WriteCalibrationSet(folder.File("upper.kiv"), upper));
        std::unique_ptr<CCalibData> store = NewStore();
        EXPECT_TRUE(store->LoadSet(folder.File("lower.kiv").c_str(), Slot::Lower));
        EXPECT_TRUE(store->LoadSet(folder.File("upper.kiv").c_str(), Slot::Upper));
        const float cases[][3] = {{23.45f, 20.0f, 30.0f}, {24.0f, 30.0f, 35.0f}, {5.0f, 5.1f, 39.9f}};
        for (const auto& k : cases) {
            store->Interpolate(k[0], k[1], k[2]);
            const CCalibData::Tables& current = store->SlotTables(Slot::Current);
            double d = 0, e = 0;
            store->GetDAndE(&d, &e);
            const double de[2] = {d, e};
            char name[64];
            std::snprintf(name, sizeof name, "interpolate %.2f in %.1f..%.1f", k[0], k[1], k[2]);
            add(std::string(name) + " offset", Digest(current.offset, kFramePixels));
            add(std::string(name) + " gain", Digest(current.gain, kFramePixels));
            add(std::string(name) + " D E", Digest(de, 2));
        }
    }

    // Gain and offset correction of a frame, on every path this CPU has.
    {
        std::vector<float> gain(kFramePixels), offset(kFramePixels);
        std::vector<uint16_t> frame(kFramePixels);
        for (uint32_t i = 0; i < static_cast<uint32_t>(kFramePixels); ++i) {
            gain[i] = GainInput(i + 4000000u) / 8.0f;
            offset[i] = OffsetInput(i + 5000000u) / 16.0f;
            frame[i] = static_cast<uint16_t>(Mix(i + 6000000u));
        }
        for (gain_offset::Path path :
             {gain_offset::Path::Scalar, gain_offset::Path::Sse2, gain_offset::Path::Avx2, gain_offset::Path::Avx512}) {
            if (!gain_offset::Available(path)) continue;
            std::vector<uint16_t> pixels = frame;
            gain_offset::Apply(path, pixels.data(), gain.data(), offset.data(), pixels.size());
            // One name for every path: they must all give the recorded bits.
            add("correction", Digest(pixels.data(), pixels.size()));
        }
    }

    // Both conversions over every gray value and a sweep of temperatures.
    for (const Calibration& cal : kCalibrations) {
        PublishCameraParams(test::CalibrationBlock(cal));
        for (const Room& room : kRooms) {
            SetShiWen(room.temperature, room.gray);
            std::vector<uint16_t> grays(65536);
            for (uint32_t g = 0; g < grays.size(); ++g) grays[g] = static_cast<uint16_t>(g);
            std::vector<float> temperatures(grays.size());
            EXPECT_EQ(65536, GetTemperatureMap(grays.data(), temperatures.data(), 65536, room.gray));
            std::vector<float> single(1000);
            for (uint32_t k = 0; k < single.size(); ++k) single[k] = GetTemperature(static_cast<uint16_t>(k * 65), room.gray);
            std::vector<uint16_t> back(2000);
            for (uint32_t k = 0; k < back.size(); ++k) {
                back[k] = GetGrayValueByTemperature(-40.0f + 0.3125f * static_cast<float>(k), room.temperature, room.gray);
            }
            char name[64];
            std::snprintf(name, sizeof name, "%s room %.1f/%u", cal.name, room.temperature, room.gray);
            add(std::string(name) + " map", Digest(temperatures.data(), temperatures.size()));
            add(std::string(name) + " single", Digest(single.data(), single.size()));
            add(std::string(name) + " gray", Digest(back.data(), back.size()));
        }
    }
    PublishCameraParams(CameraParams{});
    SetShiWen(24.0f, 0);
    return out;
}

TEST(RecordedResults, BothBuildsGiveTheBitsOfTheLinuxBuild) {
    std::map<std::string, uint64_t> recorded;
    for (const Recorded& r : kRecorded) recorded[r.name] = r.digest;
    std::set<std::string> seen;
    for (const Recorded& c : Compute()) {
        seen.insert(c.name);
        auto it = recorded.find(c.name);
        ASSERT_NE(it, recorded.end()) << "no recorded result for " << c.name;
        EXPECT_EQ(it->second, c.digest) << c.name;
    }
    EXPECT_EQ(recorded.size(), seen.size()) << "a recorded case was not computed";
}

// Prints recorded_results.inc (run on the Linux build).
TEST(RecordedResults, DISABLED_Record) {
    std::string last;
    for (const Recorded& c : Compute()) {
        if (c.name == last) continue;  // the correction's other paths
        last = c.name;
        std::printf("    {\"%s\", 0x%016llxull},\n", c.name, static_cast<unsigned long long>(c.digest));
    }
}

}  // namespace
}  // namespace ircam::test
