// temperature_test.cpp - gray/temperature conversions against an independent
// evaluation of the calibration polynomial, and the whole-frame map.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "calibration/calib_data.h"
#include "core/library.h"
#include "ircam.h"
#include "measurement/camera_params.h"
#include "support/default_camera.h"
#include "support/calibration_cases.h"
#include "support/fake_fixture.h"
#include "support/temp_dir.h"
#include "tools/calset/calset.h"

namespace ircam {
namespace {

using test::Calibration;
// Realistic calibrations, each monotonic over -40..600 C.
const Calibration kCalibrations[] = {
    {"mild quartic", {8000, 40, 0.02, 1e-5, 1e-9}, 25, 0.5},
    {"cubic dip", {5000, 25, 0.05, -2e-5, 1e-8}, 0, -1.25},
    {"linear", {0, 60, 0, 0, 0}, 30, 0},
    {"falling curvature", {12000, 80, -0.04, 2e-5, 0}, -10, 2},
    {"radiometric", {3000, 10, 0.05, 5e-5, 2e-8}, 20, -0.3},
};

// Both overloads forward to the shared test support, so each test builds its block the same way.
CameraParams Block(const double* c, double t0, double offset) { return test::CalibrationBlock(c, t0, offset); }
CameraParams Block(const Calibration& cal) { return test::CalibrationBlock(cal); }

// The model, written independently of the library.
// Term by term, powers by repeated multiplication, summed from c0 upward:
// the exact order matters where a value truncates to a gray level.
double P(const double* c, double x) {
    const double terms[5] = {c[0], c[1] * x, c[2] * x * x, c[3] * x * x * x, c[4] * x * x * x * x};
    double sum = terms[0];
    for (int k = 1; k < 5; ++k) sum += terms[k];
    return sum;
}
// Horner form in extended precision, for the bisection below. Its result is compared within a
// tolerance, so unlike P it need not add its terms in a particular order.
long double PL(const double* c, long double x) {
    return c[0] + x * (c[1] + x * (c[2] + x * (c[3] + x * c[4])));
}
// Derivative of P: gray levels per degree at x. Its reciprocal is the width of one gray level in
// degrees, which the round trip test uses as its error bound.
double Slope(const double* c, double x) { return c[1] + 2 * c[2] * x + 3 * c[3] * x * x + 4 * c[4] * x * x * x; }

// Shifts the curve so that the room temperature lands on roomGray. With the "linear" entry, t =
// 25, room = 24 and roomGray = 1500: P(-5) = -300 and P(-6) = -360, so the value is -300 - (-360 -
// 1500) = 1560. The calibration's offset takes no part.
uint16_t ExpectedGray(const Calibration& cal, float t, float room, uint16_t roomGray) {
    double value = P(cal.c, double(t) - cal.t0) - (P(cal.c, double(room) - cal.t0) - roomGray);
    // The range test has to come before the cast, because converting a NaN or an out-of-range
    // double to an integer is undefined. Values outside 32 bits give 0, not their low bits.
    if (std::isnan(value) || std::trunc(value) < -2147483648.0 || std::trunc(value) > 2147483647.0) return 0;
    // Going through a signed 64-bit integer keeps negative values defined: -1 masked with 0xFFFF
    // is 65535.
    return static_cast<uint16_t>(static_cast<int64_t>(std::trunc(value)) & 0xFFFF);
}

// The temperature of gray by bisection in extended precision over a wide
// range around the working range (the calibrations are monotonic there).
double ExpectedTemperature(const Calibration& cal, uint16_t gray, float room, uint16_t roomGray) {
    // ExpectedGray solved for the polynomial's value. With "linear", room 24, roomGray 1500 and
    // gray 1560 the target is -360 - 1500 + 1560 = -300, which x = -5 meets, so 25 C.
    long double target = PL(cal.c, (long double)room - cal.t0) - roomGray + gray;
    // The search runs in x, the temperature less T0, so both bounds are shifted by T0 and the
    // result is shifted back at the end.
    long double lo = -100.0L - cal.t0, hi = 700.0L - cal.t0;
    // 200 halvings of an 800 degree interval go far below what a long double resolves, so the loop
    // needs no convergence test.
    for (int i = 0; i < 200; ++i) {
        // The curve rises, so a midpoint below the target means the root lies above it and lo
        // moves up; otherwise hi moves down. A falling curve would send the search the wrong way.
        long double mid = (lo + hi) / 2;
        (PL(cal.c, mid) < target ? lo : hi) = mid;
    }
    return double((lo + hi) / 2) + cal.t0 + cal.offset;
}

class TemperatureTest : public ::testing::Test {
protected:
    // The published block and the room temperature outlive a test, so each test puts back the zero
    // block and 24 C for the next one.
    void TearDown() override {
        // The temporary vector lives until the end of the whole statement, so its five zeros are
        // still there when Block reads them.
        PublishCameraParams(Block(std::vector<double>(5, 0.0).data(), 0, 0));
        SetShiWen(24.0f, 0);
    }
};

// Compares for equality, with no tolerance: a last-bit difference in the sum could move a value
// across a whole number and change the truncated gray.
TEST_F(TemperatureTest, GrayValueFollowsTheModel) {
    for (const auto& cal : kCalibrations) {
        PublishCameraParams(Block(cal));
        for (float room : {10.0f, 24.0f, 35.5f}) {
            for (uint16_t roomGray : {uint16_t{0}, uint16_t{1500}, uint16_t{8000}}) {
                for (float t = -40.0f; t <= 600.0f; t += 7.3f) {
                    ASSERT_EQ(GetGrayValueByTemperature(t, room, roomGray), ExpectedGray(cal, t, room, roomGray))
                        << cal.name << " t=" << t << " room=" << room << " roomGray=" << roomGray;
                }
            }
        }
    }
}

// The second round changes the offset from 0 to 17.5 and also the stored room temperature. The
// conversion takes its room temperature as an argument, so neither may show in the result.
TEST_F(TemperatureTest, GrayValueIgnoresOffsetAndRoomTemperatureSetting) {
    const Calibration& cal = kCalibrations[0];
    PublishCameraParams(Block(cal.c, cal.t0, 0.0));
    std::vector<uint16_t> before;
    for (float t = -40.0f; t <= 600.0f; t += 13.1f) before.push_back(GetGrayValueByTemperature(t, 24.0f, 1000));
    PublishCameraParams(Block(cal.c, cal.t0, 17.5));
    SetShiWen(-12.0f, 3000);
    size_t i = 0;
    // Starting from the same value with the same step repeats the first loop's float sequence
    // exactly, rounding included, so index i pairs equal temperatures.
    for (float t = -40.0f; t <= 600.0f; t += 13.1f, ++i) {
        EXPECT_EQ(GetGrayValueByTemperature(t, 24.0f, 1000), before[i]) << t;
    }
}

TEST_F(TemperatureTest, GrayValueTruncatesTowardZeroAndKeepsLow16Bits) {
    // With c1 = v, T0 = 0, temperature 1 and room 0 the value is exactly v.
    const struct {
        // 70000.2 truncates to 70000 and keeps 70000 - 65536 = 4464; -1.2 becomes -1 and so 65535.
        // 3e9 tells the range rule from plain masking, which would give 24064 instead of 0. The
        // two values ending in .5 sit at the 32-bit limits and still fit once truncated, if only
        // just: the range test looks at the truncated value.
        double value;
        uint16_t gray;
    } cases[] = {
        {1234.9, 1234},  {-0.7, 0},     {-1.2, 65535}, {65535.9, 65535},        {65536.5, 0},
        {70000.2, 4464}, {3e9, 0},      {-3e9, 0},     {2147483647.5, 65535},   {-2147483648.5, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0}, {std::numeric_limits<double>::infinity(), 0},
    };
    for (const auto& tc : cases) {
        // P(1) is then the value and P(0) is 0. For infinity the room term is infinity times 0, a
        // NaN, which gives 0 as well.
        const double c[5] = {0, tc.value, 0, 0, 0};
        PublishCameraParams(Block(c, 0, 0));
        EXPECT_EQ(GetGrayValueByTemperature(1.0f, 0.0f, 0), tc.gray) << tc.value;
    }
}

TEST_F(TemperatureTest, TemperatureIsTheRootOfTheModel) {
    for (const auto& cal : kCalibrations) {
        PublishCameraParams(Block(cal));
        for (float room : {15.0f, 24.0f, 31.25f}) {
            SetShiWen(room, 0);
            const uint16_t roomGray = 20000;  // keeps -40..600 C within 0..65535 for every calibration
            // Truncation can put the end levels' roots just outside the working range, so the loop
            // starts one above the lowest level and stops before the highest.
            const uint16_t lowest = ExpectedGray(cal, -40.0f, room, roomGray);
            const uint16_t highest = ExpectedGray(cal, 600.0f, room, roomGray);
            // g is an int so that adding 97 near 65535 cannot wrap round and keep the loop
            // running.
            for (int g = lowest + 1; g < highest; g += 97) {
                const uint16_t gray = static_cast<uint16_t>(g);
                const double expected = ExpectedTemperature(cal, gray, room, roomGray);
                // Within float rounding of a temperature up to 600 C.
                ASSERT_NEAR(GetTemperature(gray, roomGray), expected, 2e-4)
                    << cal.name << " gray=" << gray << " room=" << room;
            }
        }
    }
}

// When the gray equals the room gray both cancel, and the root is the room temperature itself
// whatever the polynomial. The 1500 given to SetShiWen must not matter either: room grays 0 and
// 40000 give the same result.
TEST_F(TemperatureTest, RoomGrayGivesRoomTemperaturePlusOffset) {
    for (const auto& cal : kCalibrations) {
        PublishCameraParams(Block(cal));
        for (float room : {-5.0f, 24.0f, 25.5f, 33.3f}) {
            ASSERT_EQ(SetShiWen(room, 1500), 1500);
            for (uint16_t roomGray : {uint16_t{0}, uint16_t{1500}, uint16_t{40000}}) {
                // The sum is formed in double and rounded to float once; adding in float could
                // differ in the last bit and fail the exact comparison.
                EXPECT_EQ(GetTemperature(roomGray, roomGray), static_cast<float>(double(room) + cal.offset))
                    << cal.name << " room=" << room << " roomGray=" << roomGray;
            }
        }
    }
}

TEST_F(TemperatureTest, RoundTripWithinOneGrayStep) {
    // Temperature to gray truncates, so back to temperature gives at most
    // one gray step (1 / slope degrees) less, plus the offset.
    for (const auto& cal : kCalibrations) {
        PublishCameraParams(Block(cal));
        const float room = 24.0f;
        const uint16_t roomGray = 20000;
        SetShiWen(room, 0);
        for (float t = -40.0f; t <= 600.0f; t += 3.7f) {
            const uint16_t gray = GetGrayValueByTemperature(t, room, roomGray);
            // GetTemperature adds the offset but the conversion to gray never took it off, so it
            // is removed before comparing with t.
            const double back = double(GetTemperature(gray, roomGray)) - cal.offset;
            // For "linear" the slope is 60, so the way back may come out at most 1/60, about 0.017
            // degrees, too low. The extra 2e-4 in both bounds covers float rounding.
            const double step = 1.0 / Slope(cal.c, double(t) - cal.t0);
            ASSERT_LE(back, double(t) + 2e-4) << cal.name << " t=" << t;
            ASSERT_GE(back, double(t) - step - 2e-4) << cal.name << " t=" << t;
        }
    }
}

TEST_F(TemperatureTest, GrayArgumentsCountByTheirLow16Bits) {
    PublishCameraParams(Block(kCalibrations[0]));
    SetShiWen(25.5f, 0);
    const int32_t wide = 70000;  // passed as the export's 16-bit argument
    const int32_t wrap = 65536;
    // The return value is the gray as narrowed: 70000 - 65536 = 4464. Likewise 65536 counts as 0
    // below.
    EXPECT_EQ(SetShiWen(25.5f, static_cast<uint16_t>(wide)), 4464);
    EXPECT_EQ(GetTemperature(static_cast<uint16_t>(wide), 1000), GetTemperature(4464, 1000));
    EXPECT_EQ(GetTemperature(static_cast<uint16_t>(wrap), 1000), GetTemperature(0, 1000));
    EXPECT_EQ(GetGrayValueByTemperature(30.0f, 25.0f, static_cast<uint16_t>(wide)),
              GetGrayValueByTemperature(30.0f, 25.0f, 4464));
}

TEST_F(TemperatureTest, AllZeroBlock) {
    // Before any calibration set: the zero polynomial, T0 = 0, no offset.
    for (float t : {-40.0f, 0.0f, 24.0f, 600.0f, 1e30f}) {
        for (float room : {0.0f, 24.0f, -1e30f}) {
            // With all coefficients zero the value is 0 - (0 - 1234) = 1234, even for temperatures
            // as extreme as 1e30.
            EXPECT_EQ(GetGrayValueByTemperature(t, room, 1234), 1234);
        }
    }
    // Every temperature solves it, or none does: the solver's start, 90 C.
    EXPECT_EQ(GetTemperature(1000, 1000), 90.0f);
    // Here the polynomial would have to reach 1000, which it cannot; in the line above it has to
    // reach 0, which it does everywhere.
    EXPECT_EQ(GetTemperature(1000, 0), 90.0f);
}

TEST_F(TemperatureTest, ConversionLeavesTheLiveBlockAlone) {
    CameraParams p = Block(kCalibrations[0]);
    // Nonzero marks in the reserved bytes make the comparison at the end notice a block that was
    // rebuilt from its known fields only.
    p.Reserved98 = 0x5A;
    p.Reserved40[3] = 0x11;
    PublishCameraParams(p);
    GetTemperature(9000, 8000);
    GetGrayValueByTemperature(40.0f, 24.0f, 8000);
    uint16_t grays[100] = {};
    float temps[100];
    GetTemperatureMap(grays, temps, 100, 0);
    EXPECT_EQ(std::memcmp(LiveCameraParams(), &p, sizeof p), 0);
}

// The block comes from the calibration-set file read last, whatever its slot.
class LoadedBlockTest : public test::FakePlatformTest {
protected:
    // The override replaces the base fixture's TearDown, so that one has to be called explicitly,
    // here after the shared conversion state is back at its defaults.
    void TearDown() override {
        PublishCameraParams(Block(std::vector<double>(5, 0.0).data(), 0, 0));
        SetShiWen(24.0f, 0);
        test::FakePlatformTest::TearDown();
    }
};

TEST_F(LoadedBlockTest, ConversionsFollowTheFileReadLast) {
    test::TempDir dir;
    const Calibration& a = kCalibrations[0];
    // The two calibrations have different offsets, 0.5 and 2, so at room 23 the first check in
    // expectModel tells them apart: 23.5 against 25.
    const Calibration& b = kCalibrations[3];
    calset::CalibrationSet setA = calset::UniformSet(1.0f, 0.0f);
    setA.params = Block(a);
    setA.params.Reserved98 = 0x42;  // carried as read
    calset::CalibrationSet setB = calset::UniformSet(1.0f, 0.0f);
    setB.params = Block(b);
    // A file that ends before its block (the tail within the records).
    calset::CalibrationSet noBlock = calset::UniformSet(1.0f, 0.0f);
    noBlock.recordCountField = 10;
    noBlock.bodyBytes = calset::ParamsOffset(noBlock) - calset::kTailBytes;
    // This block must never become live. If it did, its offset of -1.25 would give 21.75 where 25
    // is expected.
    noBlock.params = Block(kCalibrations[1]);
    ASSERT_TRUE(calset::WriteCalibrationSet(dir.File("a.kiv"), setA));
    ASSERT_TRUE(calset::WriteCalibrationSet(dir.File("b.kiv"), setB));
    ASSERT_TRUE(calset::WriteCalibrationSet(dir.File("c.kiv"), noBlock));

    const float room = 23.0f;
    SetShiWen(room, 0);
    // Two checks that complement each other: equal grays expose the offset, and the gray
    // conversions expose the coefficients and T0, which cancel out in the first.
    auto expectModel = [&](const Calibration& cal, const char* step) {
        EXPECT_EQ(GetTemperature(9000, 9000), static_cast<float>(double(room) + cal.offset)) << step;
        for (float t : {-20.0f, 36.6f, 250.0f}) {
            EXPECT_EQ(GetGrayValueByTemperature(t, room, 9000), ExpectedGray(cal, t, room, 9000)) << step;
        }
    };
    ASSERT_TRUE(CalibStore().LoadSet(dir.File("a.kiv").c_str(), CCalibData::Slot::Current));
    EXPECT_EQ(std::memcmp(GetCameraParameter(), &setA.params, sizeof(CameraParams)), 0);
    expectModel(a, "after a");
    ASSERT_TRUE(CalibStore().LoadSet(dir.File("b.kiv").c_str(), CCalibData::Slot::Lower));
    expectModel(b, "after b into the lower slot");
    // Loading succeeds although the file has no block, and the block of b stays in force.
    ASSERT_TRUE(CalibStore().LoadSet(dir.File("c.kiv").c_str(), CCalibData::Slot::Upper));
    expectModel(b, "after a file without a block");
    EXPECT_EQ(std::memcmp(GetCameraParameter(), &setB.params, sizeof(CameraParams)), 0);
}

// ---- the whole-frame map -------------------------------------------------

std::vector<uint16_t> SceneGrays(size_t count) {
    std::vector<uint16_t> g(count);
    uint32_t noise = 12345;
    for (size_t i = 0; i < count; ++i) {
        // A fixed start value and unsigned arithmetic, which wraps by definition, give the same
        // noise on every run.
        noise = noise * 1664525u + 1013904223u;
        // A ramp of 3 levels per column, one level per row and 0 to 15 levels of noise: at most
        // 9000 + 1917 + 511 + 15 = 11443.
        g[i] = static_cast<uint16_t>(9000 + (i % 640) * 3 + (i / 640) % 512 + (noise >> 28));
    }
    return g;
}

void ExpectSameAsSingleCalls(const std::vector<uint16_t>& grays, uint16_t roomGray, const char* what) {
    // The extra last element holds a value that must survive, so a write past count shows.
    std::vector<float> map(grays.size() + 1, -7.0f);
    // A failed ASSERT leaves only this helper; the calling test goes on with its next scene.
    ASSERT_EQ(GetTemperatureMap(grays.data(), map.data(), static_cast<int32_t>(grays.size()), roomGray),
              static_cast<int32_t>(grays.size()));
    size_t mismatches = 0;
    for (size_t i = 0; i < grays.size(); ++i) {
        float single = GetTemperature(grays[i], roomGray);
        // Compares bits, not values: with == a NaN would differ from itself and -0 would pass for
        // 0.
        mismatches += std::memcmp(&single, &map[i], sizeof single) != 0 ? 1 : 0;
    }
    EXPECT_EQ(mismatches, 0u) << what;
    EXPECT_EQ(map.back(), -7.0f) << what << ": wrote past count";
}

// A scene whose rows darken downwards: each part of the frame reaches
// below the levels of the parts before it.
std::vector<uint16_t> FallingScene(size_t count) {
    std::vector<uint16_t> g = SceneGrays(count);
    std::reverse(g.begin(), g.end());
    return g;
}

// A scene with a hot spot in its last rows: the grays of the frame's end
// span far more levels than the rest.
std::vector<uint16_t> SceneWithLateHotSpot(size_t count) {
    std::vector<uint16_t> g = SceneGrays(count);
    // Levels 20000 to 49999, against at most 11443 elsewhere. count must be at least 2000, or the
    // unsigned subtraction wraps.
    for (size_t i = count - 2000; i < count; ++i) g[i] = static_cast<uint16_t>(20000 + (i * 7) % 30000);
    return g;
}

TEST_F(TemperatureTest, MapGivesExactlyTheSingleResults) {
    std::vector<uint16_t> every(65536);
    // The counter is an int because a 16-bit one could never reach 65536 and the loop would not
    // end.
    for (int g = 0; g < 65536; ++g) every[g] = static_cast<uint16_t>(g);
    for (const auto& cal : kCalibrations) {
        PublishCameraParams(Block(cal));
        SetShiWen(21.5f, 0);
        ExpectSameAsSingleCalls(SceneGrays(640 * 512), 9500, cal.name);
        // Each with another room gray than the call before, so that a level
        // left unsolved would show what that call's table held.
        ExpectSameAsSingleCalls(FallingScene(640 * 512), 9400, cal.name);
        ExpectSameAsSingleCalls(SceneWithLateHotSpot(640 * 512), 9300, cal.name);
        ExpectSameAsSingleCalls(every, 0, cal.name);
        // Ten neighbouring levels, then a frame of one single level at the very top of the range:
        // the smallest spans of gray a map can meet.
        ExpectSameAsSingleCalls(std::vector<uint16_t>(every.begin() + 8000, every.begin() + 8010), 7000, cal.name);
        ExpectSameAsSingleCalls(std::vector<uint16_t>(1000, 65535), 0, cal.name);
    }
    // Also where the solver finds no root (the zero block).
    PublishCameraParams(Block(std::vector<double>(5, 0.0).data(), 0, 0));
    ExpectSameAsSingleCalls(SceneGrays(5000), 100, "zero block");
}

TEST_F(TemperatureTest, MapRejectsBadArguments) {
    uint16_t grays[4] = {1, 2, 3, 4};
    float temps[4] = {-1, -1, -1, -1};
    EXPECT_EQ(GetTemperatureMap(nullptr, temps, 4, 0), -1);
    EXPECT_EQ(GetTemperatureMap(grays, nullptr, 4, 0), -1);
    // Null pointers are refused even for a count of 0, while valid pointers with a count of 0
    // succeed and return 0.
    EXPECT_EQ(GetTemperatureMap(nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(GetTemperatureMap(grays, temps, -1, 0), -1);
    EXPECT_EQ(GetTemperatureMap(grays, temps, INT32_MIN, 0), -1);
    EXPECT_EQ(GetTemperatureMap(grays, temps, 0, 0), 0);
    // Neither the refused calls nor the empty one may touch the output.
    for (float t : temps) EXPECT_EQ(t, -1.0f);
    // Results written over grays not yet read would be garbage: refused.
    std::vector<unsigned char> shared(800, 0);  // room for 200 floats or 400 grays
    auto* sharedGrays = reinterpret_cast<uint16_t*>(shared.data());
    auto* sharedTemps = reinterpret_cast<float*>(shared.data());
    EXPECT_EQ(GetTemperatureMap(sharedGrays, sharedTemps, 200, 0), -1);
    // The grays take bytes 200 to 399 and the floats bytes 0 to 399, so they overlap although they
    // start apart. In the next call the grays begin at byte 400, just where the floats end.
    EXPECT_EQ(GetTemperatureMap(sharedGrays + 100, sharedTemps, 100, 0), -1);
    EXPECT_EQ(GetTemperatureMap(sharedGrays + 200, sharedTemps, 100, 0), 100) << "adjacent, not overlapping";
}

TEST_F(TemperatureTest, MapUsesOneBlockWhileBlocksAreReplaced) {
    // One thread swaps between two calibrations; every map taken meanwhile
    // must match one of them entirely.
    const Calibration& a = kCalibrations[0];
    const Calibration& b = kCalibrations[3];
    const std::vector<uint16_t> grays = SceneGrays(20000);
    std::vector<float> expectA(grays.size()), expectB(grays.size());
    PublishCameraParams(Block(a));
    GetTemperatureMap(grays.data(), expectA.data(), static_cast<int32_t>(grays.size()), 9000);
    PublishCameraParams(Block(b));
    GetTemperatureMap(grays.data(), expectB.data(), static_cast<int32_t>(grays.size()), 9000);
    // If both calibrations gave the same map, a match below would prove nothing.
    ASSERT_NE(expectA, expectB);

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 200000 && !stop.load(); ++i) PublishCameraParams(Block(i % 2 ? a : b));
    });
    std::vector<std::thread> readers;
    std::atomic<int> mixed{0};
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            std::vector<float> out(grays.size());
            for (int n = 0; n < 20; ++n) {
                GetTemperatureMap(grays.data(), out.data(), static_cast<int32_t>(grays.size()), 9000);
                // The whole map is compared with each expectation, so a map that changed blocks
                // halfway matches neither.
                if (out != expectA && out != expectB) mixed.fetch_add(1);
            }
        });
    }
    for (auto& t : readers) t.join();
    // The writer is stopped only after the readers are done, so that blocks can keep changing
    // under them.
    stop.store(true);
    writer.join();
    EXPECT_EQ(mixed.load(), 0);
}

TEST(CameraParamsTest, SnapshotsAreNeverAMixture) {
    // Writers publish blocks whose 116 bytes all hold one value; a reader
    // must never see two values in one snapshot.
    const CameraParams before = SnapshotCameraParams();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            CameraParams p;
            for (int i = 0; i < 100000 && !stop.load(); ++i) {
                // Values run from 1 to 200, which fits a byte, and w keeps the two writers one
                // value apart at equal i.
                std::memset(&p, 1 + (i + w) % 200, sizeof p);
                PublishCameraParams(p);
            }
        });
    }
    int mixtures = 0;
    for (int n = 0; n < 100000; ++n) {
        CameraParams s = SnapshotCameraParams();
        // An unsigned char pointer may look at the bytes of any object. Comparing each with the
        // first is enough, as a whole block holds a single value.
        const auto* bytes = reinterpret_cast<const unsigned char*>(&s);
        for (size_t i = 1; i < sizeof s; ++i) {
            if (bytes[i] != bytes[0]) {
                ++mixtures;
                break;
            }
        }
    }
    stop.store(true);
    for (auto& t : writers) t.join();
    EXPECT_EQ(mixtures, 0);
    // This has to follow the joins; a writer still running could publish over the restored block.
    PublishCameraParams(before);
}

}  // namespace
}  // namespace ircam
