// regions_test.cpp - the measurement regions through the exports: the
// statistics with the camera's conversions (and a region's own object
// parameters), every refusal leaving everything as it was, the masks, and
// the per-frame statistics of a camera whose regions change while frames
// flow, equal bit for bit to IrcamMeasureRegions of the delivered pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/library.h"
#include "ircam.h"
#include "measurement/region.h"
#include "platform/platform.h"
#include "support/calibration_cases.h"
#include "support/fake_fixture.h"
#include "support/frames.h"
#include "support/regions.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tools/calset/calset.h"

namespace ircam {
namespace {

constexpr uint16_t kPort = 6351;
// The longest one delivery may take before Deliver gives up with a fatal failure.
constexpr int kWaitMs = 10000;

// The calibration polynomial of these tests, its lowest coefficient first and its argument counted
// from 20 degrees. The delivery test works out its expected room grays from the same five numbers,
// so both places must change together.
CameraParams Block() {
    const double c[5] = {8000.0, 60.0, 0.25, -0.0005, 0.000001};
    return test::CalibrationBlock(c, 20.0, 0.0);
}

using test::Shape;

// Works on its own copy of the region, so the caller's stays without object parameters.
IrcamRegion WithOwn(IrcamRegion r, IrcamObjectParameters p) {
    r.useObjectParameters = 1;
    r.objectParameters = p;
    return r;
}

// A frame of the turned size with grays around room temperature's.
std::vector<uint16_t> Scene(uint32_t seed) {
    // Repeatable for a seed: the generator wraps modulo 2^32, its top nine bits add 0 to 511 and
    // the column ramp another 0 to 511. The grays therefore run from 7800 to at most 8822.
    std::vector<uint16_t> f(IRCAM_ROTATED_PIXELS);
    for (size_t i = 0; i < f.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        f[i] = static_cast<uint16_t>(7800 + (i % 512) + (seed >> 23));
    }
    return f;
}

// The tests rely on the positions: index 5 is the region with its own parameters, index 2 one that
// follows the camera's, and index 6 lies beyond column 511 and stays empty. Add new shapes with
// care, since slices of this list are used as well.
std::vector<IrcamRegion> MixedRegions() {
    return {
        Shape(IRCAM_REGION_POINT, {{100.0f, 200.0f}}),
        Shape(IRCAM_REGION_LINE, {{0.0f, 0.0f}, {511.0f, 639.0f}}),
        Shape(IRCAM_REGION_RECTANGLE, {{10.5f, 20.0f}, {300.0f, 400.0f}}),
        Shape(IRCAM_REGION_ELLIPSE, {{200.0f, 100.0f}, {500.0f, 600.0f}}),
        Shape(IRCAM_REGION_POLYGON, {{5.0f, 5.0f}, {400.0f, 30.0f}, {250.0f, 630.0f}}),
        WithOwn(Shape(IRCAM_REGION_RECTANGLE, {{0.0f, 0.0f}, {511.0f, 639.0f}}), {0.5f, 30.0f, 20.0f, 0.9f}),
        Shape(IRCAM_REGION_RECTANGLE, {{600.0f, 0.0f}, {700.0f, 10.0f}}),  // outside: no pixel
    };
}

// Compares bytes, not values, because the mean of an empty region is NaN and NaN never equals
// itself with ==.
bool SameStatistics(const IrcamRegionStatistics* a, const IrcamRegionStatistics* b, int count) {
    return std::memcmp(a, b, sizeof(IrcamRegionStatistics) * static_cast<size_t>(count)) == 0;
}

// Opens a camera on the fake platform, feeds it datagrams and keeps a copy of the last frame its
// callback received. Tests that need no frames use the default camera and leave the handle null.
class RegionsTest : public test::FakePlatformTest {
protected:
    // Closing the camera here ends its use of the seen member before the fixture is destroyed. The
    // default camera is not created per test, so its regions are cleared even when a test stopped
    // halfway.
    void TearDown() override {
        if (handle != nullptr) IrcamClose(handle);
        IrcamSetRegions(IrcamDefaultCamera(), nullptr, 0);
        FakePlatformTest::TearDown();
    }

    // What the callback saw of the last frame.
    struct Seen {
        // Guards the fields below except the frame counter, which is atomic so that it can be
        // polled without the lock.
        std::mutex mutex;
        std::vector<uint16_t> pixels;
        std::vector<IrcamRegionStatistics> statistics;
        // The count starts at -1 so that a frame with no regions, which reports 0, differs from no
        // frame at all.
        int32_t regionCount = -1, roomGray = -1, size = 0;
        std::atomic<int> frames{0};
    };
    // Copies the pixels and statistics out of the frame, so the test can measure them after the
    // callback has returned.
    static void IRCAM_CALL Take(IrcamCamera*, const IrcamFrame* frame, void* context) {
        auto* seen = static_cast<Seen*>(context);
        {
            std::lock_guard<std::mutex> lock(seen->mutex);
            seen->pixels.assign(frame->pixels, frame->pixels + IRCAM_ROTATED_PIXELS);
            seen->statistics.assign(frame->regionStatistics, frame->regionStatistics + frame->regionCount);
            seen->regionCount = frame->regionCount;
            seen->roomGray = frame->roomGray;
            seen->size = frame->size;
        }
        // Counted last and outside the lock: the release pairs with the acquire in Deliver, so
        // whoever sees the new number also finds the whole copy of that frame.
        seen->frames.fetch_add(1, std::memory_order_release);
    }

    // Writes a calibration with gain 1 and offset 0 plus the polynomial of Block, then opens the
    // camera on that folder. The checks are EXPECT because gtest's ASSERT macros cannot be used in
    // a function that returns a value.
    IrcamCamera* Open() {
        calset::CalibrationSet set = calset::UniformSet(1.0f, 0.0f);
        set.params = Block();
        EXPECT_TRUE(calset::WriteCalibrationSet(folder.File("kivset240.kiv"), set));
        IrcamCameraOptions options{};
        options.size = sizeof options;
        options.address = "127.0.0.2";
        // A named string, since the options hold only a pointer to its characters and it must live
        // until IrcamOpen returns.
        const std::string path = folder.Path();
        options.calibrationFolder = path.c_str();
        options.callback = Take;
        options.context = &seen;
        EXPECT_EQ(IrcamOpen(&options, &handle), IRCAM_OK);
        return handle;
    }
    // One frame in and its callback waited for.
    void Deliver(uint32_t seed) {
        // Read before the first datagram goes in; read later, it could already include this
        // delivery and the wait would run out.
        const int before = seen.frames.load(std::memory_order_acquire);
        // The same frame is sent both times, 2 x 16 datagrams, so the delivered pixels do not
        // depend on which copy is handed over.
        const std::vector<uint16_t> frame = test::TestFrame(seed);
        // Every other completed frame is handed over: two frames, one delivery.
        for (int copy = 0; copy < 2; ++copy) {
            for (int s = 0; s < 16; ++s) {
                const std::vector<uint8_t> d = test::FrameDatagram(frame, s);
                ASSERT_TRUE(fake.InjectDatagram(kPort, test::kTestCamera, d.data(), d.size()));
            }
        }
        // A failure here leaves only Deliver, not the test that called it; loops have to ask
        // HasFatalFailure themselves.
        ASSERT_TRUE(test::WaitUntil([&] { return seen.frames.load(std::memory_order_acquire) > before; }, kWaitMs));
    }

    test::TempDir folder;
    IrcamCamera* handle = nullptr;
    Seen seen;
};

TEST_F(RegionsTest, MeasureConvertsWithTheCamerasConversionsOrTheRegionsOwn) {
    IrcamCamera* camera = Open();
    ASSERT_EQ(IrcamSetRoomTemperature(camera, 23.5f), IRCAM_OK);
    const IrcamObjectParameters cameraParameters{0.9f, 24.0f, 24.0f, 1.0f};
    ASSERT_EQ(IrcamSetObjectParameters(camera, &cameraParameters, sizeof cameraParameters), IRCAM_OK);
    const std::vector<uint16_t> frame = Scene(3);
    const std::vector<IrcamRegion> regions = MixedRegions();
    const uint16_t roomGray = 8100;
    std::vector<IrcamRegionStatistics> got(regions.size());
    // All regions are measured in one call, before the loop below starts to change the camera's
    // object parameters.
    ASSERT_EQ(IrcamMeasureRegions(camera, frame.data(), 512, 640, roomGray, regions.data(),
                                  static_cast<int32_t>(regions.size()), got.data()),
              IRCAM_OK);
    // The same through the camera's own map, region by region, with the
    // parameters each region converts with.
    for (size_t r = 0; r < regions.size(); ++r) {
        // The temperature map knows only the camera's parameters, so a region's own ones are set
        // on the camera for its turn. Region 5 is thus checked against a map made with 0.5, 30, 20
        // and 0.9.
        const IrcamObjectParameters p = regions[r].useObjectParameters ? regions[r].objectParameters : cameraParameters;
        ASSERT_EQ(IrcamSetObjectParameters(camera, &p, sizeof p), IRCAM_OK);
        std::vector<float> t(frame.size());
        ASSERT_EQ(IrcamGetTemperatureMap(camera, frame.data(), t.data(), static_cast<int32_t>(frame.size()), roomGray),
                  static_cast<int32_t>(frame.size()));
        std::vector<uint8_t> mask(frame.size());
        const int32_t pixels = IrcamRegionMask(&regions[r], 512, 640, mask.data());
        ASSERT_GE(pixels, 0);
        // An index of -1 means no pixel with a temperature has been found yet.
        int32_t count = 0, missing = 0, lowAt = -1, highAt = -1;
        double sum = 0;
        for (size_t i = 0; i < frame.size(); ++i) {
            if (!mask[i]) continue;
            // A pixel without a temperature counts as missing and stays out of the extremes and
            // the sum; one NaN would turn the whole mean into NaN.
            if (std::isnan(t[i])) {
                ++missing;
                continue;
            }
            // The strict comparison keeps the first of equal pixels in row order, which is the
            // position the library has to report too. The test for -1 comes first so that it is
            // never used as an index.
            if (lowAt < 0 || t[i] < t[static_cast<size_t>(lowAt)]) lowAt = static_cast<int32_t>(i);
            if (highAt < 0 || t[i] > t[static_cast<size_t>(highAt)]) highAt = static_cast<int32_t>(i);
            ++count;
            sum += t[i];
        }
        const IrcamRegionStatistics& s = got[r];
        EXPECT_EQ(s.pixelCount + s.noTemperatureCount, pixels) << r;
        EXPECT_EQ(s.pixelCount, count) << r;
        EXPECT_EQ(s.noTemperatureCount, missing) << r;
        // Region 6 comes here with an empty mask. Leaving early also keeps the divisions by count
        // below away from zero.
        if (count == 0) {
            EXPECT_TRUE(std::isnan(s.mean)) << r;
            EXPECT_EQ(s.minimumX, -1) << r;
            continue;
        }
        // A second pass around the finished mean, divided by count and not count - 1: the
        // deviation of the region's pixels themselves.
        double squares = 0;
        for (size_t i = 0; i < frame.size(); ++i)
            if (mask[i] && !std::isnan(t[i])) squares += (t[i] - sum / count) * (t[i] - sum / count);
        EXPECT_EQ(s.minimum, t[static_cast<size_t>(lowAt)]) << r;
        EXPECT_EQ(s.maximum, t[static_cast<size_t>(highAt)]) << r;
        // Position and index are tied by y * 512 + x: column 5 of row 2 is index 1029.
        EXPECT_EQ(s.minimumY * 512 + s.minimumX, lowAt) << r;
        EXPECT_EQ(s.maximumY * 512 + s.maximumX, highAt) << r;
        // Compared exactly: the sum is kept in double, in row order, and narrowed to float once at
        // the end. The deviation below is allowed 1e-5.
        EXPECT_EQ(s.mean, static_cast<float>(sum / count)) << r;
        EXPECT_NEAR(s.standardDeviation, std::sqrt(squares / count), 1e-5) << r;
    }
    // The regions of their own parameters measure alike whatever the camera's are.
    const IrcamObjectParameters other{0.3f, 50.0f, 10.0f, 0.5f};
    // The loop left the camera with the last region's parameters; these differ from
    // cameraParameters in every value.
    ASSERT_EQ(IrcamSetObjectParameters(camera, &other, sizeof other), IRCAM_OK);
    std::vector<IrcamRegionStatistics> again(regions.size());
    ASSERT_EQ(IrcamMeasureRegions(camera, frame.data(), 512, 640, roomGray, regions.data(),
                                  static_cast<int32_t>(regions.size()), again.data()),
              IRCAM_OK);
    // Region 5 must repeat its bytes, while region 2, which follows the camera, must not. The
    // second check shows that the change really took effect.
    EXPECT_TRUE(SameStatistics(&again[5], &got[5], 1));
    EXPECT_FALSE(SameStatistics(&again[2], &got[2], 1)) << "the camera's parameters were not applied";
}

TEST_F(RegionsTest, AnyFrameSizeAndZeroRegions) {
    IrcamCamera* camera = IrcamDefaultCamera();
    const std::vector<uint16_t> frame(4096 * 3, 9000);
    // Both ends lie outside the frame. Clipped to columns 0 to 4095 of row 1, the line covers 4096
    // pixels.
    const IrcamRegion line = Shape(IRCAM_REGION_LINE, {{-10.0f, 1.0f}, {5000.0f, 1.0f}});
    IrcamRegionStatistics s{};
    ASSERT_EQ(IrcamMeasureRegions(camera, frame.data(), 4096, 3, 0, &line, 1, &s), IRCAM_OK);
    // The two counts are added so that the check holds whether or not a gray of 9000 converts to a
    // temperature.
    EXPECT_EQ(s.pixelCount + s.noTemperatureCount, 4096);
    ASSERT_EQ(IrcamMeasureRegions(camera, frame.data(), 1, 1, 0, &line, 1, &s), IRCAM_OK);
    EXPECT_EQ(s.pixelCount + s.noTemperatureCount, 0);  // row 1 of a one-row frame
    // With a count of 0 both null pointers are accepted; with a count of 1 each is refused, as the
    // next test shows.
    EXPECT_EQ(IrcamMeasureRegions(camera, frame.data(), 512, 4, 0, nullptr, 0, nullptr), IRCAM_OK);
}

TEST_F(RegionsTest, EveryRefusalWritesNothing) {
    IrcamCamera* camera = IrcamDefaultCamera();
    const std::vector<uint16_t> frame(512 * 640, 9000);
    const IrcamRegion good = Shape(IRCAM_REGION_RECTANGLE, {{1.0f, 1.0f}, {9.0f, 9.0f}});
    // Each copy is spoiled in exactly one way, so the expected code can only come from that one.
    IrcamRegion small = good, shape = good, far = good, notFinite = good, own = good;
    small.size = 8;
    shape.shape = 9;
    far.points[0].x = 2e5f;
    // Not a number is an argument error, unlike the finite but too large coordinate above, which
    // is a range error.
    notFinite.points[1].y = std::numeric_limits<float>::quiet_NaN();
    own = WithOwn(good, {1.5f, 24.0f, 24.0f, 1.0f});
    const struct {
        const char* name;
        IrcamCamera* camera;
        const uint16_t* pixels;
        int32_t width, height;
        const IrcamRegion* regions;
        int32_t count;
        // Whether the call gets a place for its statistics or null.
        bool statistics;
        int32_t expected;
    } cases[] = {
        {"null camera", nullptr, frame.data(), 512, 640, &good, 1, true, IRCAM_E_ARGUMENT},
        {"null pixels", camera, nullptr, 512, 640, &good, 1, true, IRCAM_E_ARGUMENT},
        {"null regions", camera, frame.data(), 512, 640, nullptr, 1, true, IRCAM_E_ARGUMENT},
        {"null statistics", camera, frame.data(), 512, 640, &good, 1, false, IRCAM_E_ARGUMENT},
        {"count -1", camera, frame.data(), 512, 640, &good, -1, true, IRCAM_E_ARGUMENT},
        {"count 65", camera, frame.data(), 512, 640, &good, 65, true, IRCAM_E_ARGUMENT},
        {"width 0", camera, frame.data(), 0, 640, &good, 1, true, IRCAM_E_RANGE},
        {"height 4097", camera, frame.data(), 1, 4097, &good, 1, true, IRCAM_E_RANGE},
        {"region size", camera, frame.data(), 512, 640, &small, 1, true, IRCAM_E_SIZE},
        {"region shape", camera, frame.data(), 512, 640, &shape, 1, true, IRCAM_E_ARGUMENT},
        {"coordinate beyond the limit", camera, frame.data(), 512, 640, &far, 1, true, IRCAM_E_RANGE},
        {"coordinate not finite", camera, frame.data(), 512, 640, &notFinite, 1, true, IRCAM_E_ARGUMENT},
        {"own parameters out of range", camera, frame.data(), 512, 640, &own, 1, true, IRCAM_E_RANGE},
    };
    for (const auto& c : cases) {
        IrcamRegionStatistics s;
        // A pattern instead of zeros, so that a refusal that cleared the result would be noticed.
        std::memset(&s, 0x5A, sizeof s);
        IrcamRegionStatistics untouched = s;
        EXPECT_EQ(IrcamMeasureRegions(c.camera, c.pixels, c.width, c.height, 0, c.regions, c.count,
                                      c.statistics ? &s : nullptr),
                  c.expected)
            << c.name;
        EXPECT_EQ(std::memcmp(&s, &untouched, sizeof s), 0) << c.name << ": written";
        // Lets through only the cases whose fault lies in the regions themselves; the others
        // concern arguments that IrcamSetRegions does not take, or are tested apart.
        if (c.camera != nullptr && c.pixels != nullptr && c.width == 512 && c.height == 640 && c.statistics &&
            c.count == 1) {
            // The same refusal from IrcamSetRegions, and the mask of the region.
            EXPECT_EQ(IrcamSetRegions(c.camera, c.regions, c.count), c.expected) << c.name;
            if (c.regions != nullptr) {
                // Filled with 7 because a mask holds only 0 and 1, so a single written byte shows.
                // The region with bad object parameters is refused here too, although a mask
                // converts nothing.
                std::vector<uint8_t> mask(16, 7);
                EXPECT_EQ(IrcamRegionMask(c.regions, 4, 4, mask.data()), c.expected) << c.name;
                EXPECT_EQ(mask, std::vector<uint8_t>(16, 7)) << c.name << ": mask written";
            }
        }
    }
    // A region refused among good ones: the camera keeps the regions it had.
    ASSERT_EQ(IrcamSetRegions(camera, &good, 1), IRCAM_OK);
    const IrcamRegion mixed[] = {good, far};
    EXPECT_EQ(IrcamSetRegions(camera, mixed, 2), IRCAM_E_RANGE);
    EXPECT_EQ(DefaultCamera().RegionCount(), 1);
    // The same array with a count of 1 is accepted: the bad region behind the count is not looked
    // at.
    EXPECT_EQ(IrcamSetRegions(camera, mixed, 1), IRCAM_OK);
    // The limit from both sides: 65 regions are refused, 64 accepted.
    std::vector<IrcamRegion> many(65, good);
    EXPECT_EQ(IrcamSetRegions(camera, many.data(), 65), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamSetRegions(camera, many.data(), 64), IRCAM_OK);
    EXPECT_EQ(DefaultCamera().RegionCount(), 64);
    EXPECT_EQ(IrcamSetRegions(camera, nullptr, 0), IRCAM_OK);
    EXPECT_EQ(DefaultCamera().RegionCount(), 0);
    // The room reference: -1 to 65535.
    EXPECT_EQ(IrcamSetRegionRoomGray(camera, -2), IRCAM_E_RANGE);
    EXPECT_EQ(IrcamSetRegionRoomGray(camera, 65536), IRCAM_E_RANGE);
    EXPECT_EQ(IrcamSetRegionRoomGray(nullptr, 0), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamSetRegionRoomGray(camera, 65535), IRCAM_OK);
    // Puts back the derived room gray. TearDown resets only the regions, so another value would
    // stay with the default camera.
    EXPECT_EQ(IrcamSetRegionRoomGray(camera, -1), IRCAM_OK);
    // The mask's own arguments.
    std::vector<uint8_t> mask(16, 7);
    EXPECT_EQ(IrcamRegionMask(&good, 4, 4, nullptr), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamRegionMask(&good, 0, 4, mask.data()), IRCAM_E_RANGE);
    EXPECT_EQ(IrcamRegionMask(nullptr, 4, 4, mask.data()), IRCAM_E_ARGUMENT);
    EXPECT_EQ(mask, std::vector<uint8_t>(16, 7));
    EXPECT_EQ(IrcamRegionMask(&good, 4, 4, mask.data()), 9);  // 1..3 of each axis
    // Inside is 1 and outside 0, row by row: the first pixel inside, column 1 of row 1, is index 1
    // * 4 + 1 = 5.
    EXPECT_EQ(mask, (std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1}));
}

TEST_F(RegionsTest, DeliveredStatisticsEqualMeasureOfTheDeliveredPixels) {
    IrcamCamera* camera = Open();
    const std::vector<IrcamRegion> first = MixedRegions();
    std::vector<IrcamRegion> second(first.begin(), first.begin() + 3);
    // Delivered before any region is set: the frame has to report a count of 0 rather than leave
    // it unset.
    Deliver(1);
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(seen.regionCount, 0);
        EXPECT_TRUE(seen.statistics.empty());
        EXPECT_EQ(seen.size, static_cast<int32_t>(sizeof(IrcamFrame)));
    }
    // P(24 - 20) of the block, rounded.
    const double x = 4.0;
    const double p = 8000.0 + x * (60.0 + x * (0.25 + x * (-0.0005 + x * 0.000001)));
    // For x = 4 the polynomial gives about 8243.97, so the expected room gray is 8244.
    const int32_t derived = static_cast<int32_t>(std::floor(p + 0.5));
    // Measures the delivered pixels again with the room gray the frame reported.
    // IrcamMeasureRegions converts with the camera's present conditions, so this has to run after
    // Deliver and before the next setting changes.
    const auto check = [&](const std::vector<IrcamRegion>& regions, int32_t roomGray, const char* step) {
        std::lock_guard<std::mutex> lock(seen.mutex);
        ASSERT_EQ(seen.regionCount, static_cast<int32_t>(regions.size())) << step;
        EXPECT_EQ(seen.roomGray, roomGray) << step;
        std::vector<IrcamRegionStatistics> measured(regions.size());
        ASSERT_EQ(IrcamMeasureRegions(camera, seen.pixels.data(), 512, 640, static_cast<uint16_t>(seen.roomGray),
                                      regions.data(), static_cast<int32_t>(regions.size()), measured.data()),
                  IRCAM_OK);
        EXPECT_TRUE(SameStatistics(seen.statistics.data(), measured.data(), static_cast<int>(regions.size()))) << step;
        // Keeps the comparison from passing on empty regions alone. The index is 2 for the lists
        // of seven and three regions, and 1 for the list of two.
        EXPECT_GT(seen.statistics[std::min<size_t>(2, regions.size() - 1)].pixelCount, 0) << step;
    };
    ASSERT_EQ(IrcamSetRegions(camera, first.data(), static_cast<int32_t>(first.size())), IRCAM_OK);
    Deliver(2);
    check(first, derived, "regions set");
    ASSERT_EQ(IrcamSetRegions(camera, second.data(), static_cast<int32_t>(second.size())), IRCAM_OK);
    Deliver(3);
    check(second, derived, "regions changed");
    // A set gray takes the place of the derived 8244 and has to stay when the object parameters
    // change in the next step.
    ASSERT_EQ(IrcamSetRegionRoomGray(camera, 8300), IRCAM_OK);
    Deliver(4);
    check(second, 8300, "room reference set");
    // The conditions change: the tables follow.
    const IrcamObjectParameters metal{0.4f, 35.0f, 24.0f, 1.0f};
    ASSERT_EQ(IrcamSetObjectParameters(camera, &metal, sizeof metal), IRCAM_OK);
    Deliver(5);
    check(second, 8300, "object parameters changed");
    // -1 returns to the derived gray, which then follows the room temperature: 26 - 20 = 6 gives
    // about 8368.89, rounded to 8369.
    ASSERT_EQ(IrcamSetRegionRoomGray(camera, -1), IRCAM_OK);
    ASSERT_EQ(IrcamSetRoomTemperature(camera, 26.0f), IRCAM_OK);
    Deliver(6);
    const double x2 = 6.0;
    const double p2 = 8000.0 + x2 * (60.0 + x2 * (0.25 + x2 * (-0.0005 + x2 * 0.000001)));
    check(second, static_cast<int32_t>(std::floor(p2 + 0.5)), "room temperature changed");
    // Only regions of their own parameters: no table of the camera's.
    const std::vector<IrcamRegion> own{first[5], first[5]};
    ASSERT_EQ(IrcamSetRegions(camera, own.data(), 2), IRCAM_OK);
    Deliver(7);
    check(own, static_cast<int32_t>(std::floor(p2 + 0.5)), "own parameters only");
    ASSERT_EQ(IrcamSetRegions(camera, nullptr, 0), IRCAM_OK);
    Deliver(8);
    // Taken only after Deliver has returned: the callback needs this lock, and holding it during
    // the wait would stop the frame being waited for.
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.regionCount, 0);
}

// Regions change on a host thread while frames flow: every frame carries
// one of the sets whole, equal to IrcamMeasureRegions of its pixels.
TEST_F(RegionsTest, RegionsChangeWhileFramesFlow) {
    IrcamCamera* camera = Open();
    const std::vector<IrcamRegion> a = MixedRegions();
    // Regions 1 to 4 of a, so b has four and a seven: the count in a frame is enough to tell which
    // set it carries.
    const std::vector<IrcamRegion> b(a.begin() + 1, a.begin() + 5);
    ASSERT_EQ(IrcamSetRegions(camera, a.data(), static_cast<int32_t>(a.size())), IRCAM_OK);
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        // Ends at the stop flag, or after a fixed number of rounds at the latest.
        for (int round = 0; round < 100000 && !stop.load(); ++round) {
            const std::vector<IrcamRegion>& set = round % 2 == 0 ? a : b;
            IrcamSetRegions(camera, set.data(), static_cast<int32_t>(set.size()));
        }
    });
    int checked = 0;
    // Checks for a fatal failure because an ASSERT inside Deliver does not end this loop by
    // itself.
    for (uint32_t seed = 10; seed < 40 && !HasFatalFailure(); ++seed) {
        Deliver(seed);
        std::lock_guard<std::mutex> lock(seen.mutex);
        // Seven means a, and anything else is taken for b; the next check then fails for a count
        // that is neither 7 nor 4.
        const std::vector<IrcamRegion>& set = seen.regionCount == static_cast<int32_t>(a.size()) ? a : b;
        ASSERT_EQ(seen.regionCount, static_cast<int32_t>(set.size()));
        std::vector<IrcamRegionStatistics> measured(set.size());
        // The set is passed in, so the thread that keeps changing the camera's regions does not
        // affect this result. The conversions stay the same throughout the test.
        ASSERT_EQ(IrcamMeasureRegions(camera, seen.pixels.data(), 512, 640, static_cast<uint16_t>(seen.roomGray),
                                      set.data(), static_cast<int32_t>(set.size()), measured.data()),
                  IRCAM_OK);
        EXPECT_TRUE(SameStatistics(seen.statistics.data(), measured.data(), static_cast<int>(set.size())));
        ++checked;
    }
    // The flag is set before the join, which would otherwise wait for all the remaining rounds.
    stop.store(true);
    changer.join();
    // Seeds 10 to 39 make 30 frames, so a loop that ended early cannot pass unnoticed.
    EXPECT_EQ(checked, 30);
}

}  // namespace
}  // namespace ircam
