// object_parameters_test.cpp - the object parameters of each camera through
// the exports: defaults, refusal of values out of range (never clamped),
// one camera's parameters leaving the others alone, the camera's
// conversions applying them (maps and single values alike, also after the
// block, the room temperature or the parameters change), and the flat
// exports never applying them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "ircam.h"
#include "support/calibration_cases.h"
#include "support/default_camera.h"
#include "support/fake_fixture.h"
#include "support/temp_dir.h"
#include "tools/calset/calset.h"

namespace ircam {
namespace {

// The simulator's polynomial: 60 gray levels a degree near room temperature.
CameraParams Block(double c0 = 8000.0) {
    const double c[5] = {c0, 60.0, 0.25, -0.0005, 0.000001};
    return test::CalibrationBlock(c, 20.0, 0.0);
}
double P(const CameraParams& p, double t) {
    const double x = t - p.ReferenceTemperature;
    const double* c = p.Coefficients;
    return c[0] + x * (c[1] + x * (c[2] + x * (c[3] + x * c[4])));
}

bool SameParameters(const IrcamObjectParameters& a, const IrcamObjectParameters& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool Same(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

IrcamObjectParameters Params(float e, float reflected, float atmosphere, float t) { return {e, reflected, atmosphere, t}; }

IrcamObjectParameters Get(IrcamCamera* camera) {
    IrcamObjectParameters p{};
    EXPECT_EQ(IrcamGetObjectParameters(camera, &p, sizeof p), IRCAM_OK);
    return p;
}

class ObjectParametersTest : public test::FakePlatformTest {
protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        PublishCameraParams(Block());
    }
    void TearDown() override {
        const IrcamObjectParameters neutral = Params(1.0f, 24.0f, 24.0f, 1.0f);
        IrcamSetObjectParameters(IrcamDefaultCamera(), &neutral, sizeof neutral);
        if (handle != nullptr) IrcamClose(handle);
        PublishCameraParams(CameraParams{});
        SetShiWen(24.0f, 0);
        FakePlatformTest::TearDown();
    }
    // A camera of the handle API whose calibration file carries Block().
    IrcamCamera* OpenHandle() {
        calset::CalibrationSet set = calset::UniformSet(1.0f, 0.0f);
        set.params = Block();
        EXPECT_TRUE(calset::WriteCalibrationSet(folder.File("kivset240.kiv"), set));
        IrcamCameraOptions options{};
        options.size = sizeof options;
        options.address = "127.0.0.9";
        const std::string path = folder.Path();
        options.calibrationFolder = path.c_str();
        EXPECT_EQ(IrcamOpen(&options, &handle), IRCAM_OK);
        return handle;
    }

    test::TempDir folder;
    IrcamCamera* handle = nullptr;
};

TEST_F(ObjectParametersTest, DefaultsAreNeutralAndValuesOutOfRangeAreRefused) {
    IrcamCamera* camera = IrcamDefaultCamera();
    const IrcamObjectParameters defaults = Get(camera);
    EXPECT_EQ(defaults.emissivity, 1.0f);
    EXPECT_EQ(defaults.atmosphereTransmission, 1.0f);
    EXPECT_EQ(defaults.reflectedTemperature, 24.0f);
    EXPECT_EQ(defaults.atmosphereTemperature, 24.0f);

    // Taken exactly as given, both ends included.
    const IrcamObjectParameters edge = Params(0.01f, -273.15f, 3000.0f, 0.01f);
    ASSERT_EQ(IrcamSetObjectParameters(camera, &edge, sizeof edge), IRCAM_OK);
    EXPECT_TRUE(SameParameters(edge, Get(camera)));
    const IrcamObjectParameters odd = Params(0.8732f, 31.7f, -5.25f, 0.9999f);
    ASSERT_EQ(IrcamSetObjectParameters(camera, &odd, sizeof odd), IRCAM_OK);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const IrcamObjectParameters refused[] = {
        Params(0.0f, 24, 24, 1),     Params(0.0099f, 24, 24, 1), Params(1.001f, 24, 24, 1), Params(nan, 24, 24, 1),
        Params(0.5f, -274, 24, 1),   Params(0.5f, 3001, 24, 1),  Params(0.5f, nan, 24, 1),  Params(0.5f, 24, -300, 1),
        Params(0.5f, 24, nan, 1),    Params(0.5f, 24, 24, 0.0f), Params(0.5f, 24, 24, 1.5f), Params(0.5f, 24, 24, nan),
        Params(-1.0f, 24, 24, 1),
    };
    for (const IrcamObjectParameters& p : refused) {
        EXPECT_EQ(IrcamSetObjectParameters(camera, &p, sizeof p), IRCAM_E_RANGE)
            << p.emissivity << " " << p.reflectedTemperature << " " << p.atmosphereTemperature << " "
            << p.atmosphereTransmission;
        EXPECT_TRUE(SameParameters(odd, Get(camera))) << "a refused set changed the parameters";
    }

    IrcamObjectParameters out{};
    EXPECT_EQ(IrcamSetObjectParameters(nullptr, &odd, sizeof odd), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamSetObjectParameters(camera, nullptr, sizeof odd), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamSetObjectParameters(camera, &odd, sizeof odd - 1), IRCAM_E_SIZE);
    EXPECT_EQ(IrcamGetObjectParameters(nullptr, &out, sizeof out), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamGetObjectParameters(camera, nullptr, sizeof out), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamGetObjectParameters(camera, &out, 0), IRCAM_E_SIZE);
    // A host built with a longer struct passes its size.
    struct Longer {
        IrcamObjectParameters p;
        float more;
    } longer{odd, 7.0f};
    EXPECT_EQ(IrcamSetObjectParameters(camera, &longer.p, sizeof longer), IRCAM_OK);
    IrcamCamera* closed = OpenHandle();
    ASSERT_EQ(IrcamClose(closed), IRCAM_OK);
    handle = nullptr;
    EXPECT_EQ(IrcamSetObjectParameters(closed, &odd, sizeof odd), IRCAM_E_HANDLE);
    EXPECT_EQ(IrcamGetObjectParameters(closed, &out, sizeof out), IRCAM_E_HANDLE);
}

// A metal plate of emissivity 0.3 at 80 C reflecting 24 C: the camera's
// conversions read 80 C, the flat ones what a black body would need, and
// another camera with neutral parameters reads as the flat ones, bit for bit.
TEST_F(ObjectParametersTest, EachCamerasConversionsApplyItsOwnParameters) {
    IrcamCamera* plate = OpenHandle();
    IrcamCamera* flatCamera = IrcamDefaultCamera();
    const CameraParams block = Block();
    const uint16_t roomGray = static_cast<uint16_t>(std::lround(P(block, 24.0)));
    const uint16_t gray = static_cast<uint16_t>(std::lround(0.3 * P(block, 80.0) + 0.7 * P(block, 24.0)));
    const IrcamObjectParameters metal = Params(0.3f, 24.0f, 24.0f, 1.0f);
    ASSERT_EQ(IrcamSetObjectParameters(plate, &metal, sizeof metal), IRCAM_OK);

    EXPECT_NEAR(IrcamGetTemperature(plate, gray, roomGray), 80.0f, 0.05f);
    EXPECT_LT(GetTemperature(gray, roomGray), 50.0f);
    EXPECT_EQ(Get(flatCamera).emissivity, 1.0f);
    // Neutral: the flat conversion, single values and maps, every level.
    std::vector<uint16_t> levels(65536);
    for (int g = 0; g < 65536; ++g) levels[size_t(g)] = uint16_t(g);
    std::vector<float> flat(65536), neutral(65536), object(65536);
    ASSERT_EQ(GetTemperatureMap(levels.data(), flat.data(), 65536, roomGray), 65536);
    ASSERT_EQ(IrcamGetTemperatureMap(flatCamera, levels.data(), neutral.data(), 65536, roomGray), 65536);
    ASSERT_EQ(IrcamGetTemperatureMap(plate, levels.data(), object.data(), 65536, roomGray), 65536);
    for (int g = 0; g < 65536; ++g) {
        ASSERT_TRUE(Same(neutral[size_t(g)], flat[size_t(g)])) << g;
        ASSERT_TRUE(Same(object[size_t(g)], IrcamGetTemperature(plate, uint16_t(g), roomGray))) << g;
    }
    for (int g = 0; g < 65536; g += 331) {
        ASSERT_TRUE(Same(IrcamGetTemperature(flatCamera, uint16_t(g), roomGray), GetTemperature(uint16_t(g), roomGray)));
    }
    EXPECT_FALSE(Same(object[gray], flat[gray]));

    // The default camera's parameters change its handle conversions only:
    // the flat exports never apply them.
    ASSERT_EQ(IrcamSetObjectParameters(flatCamera, &metal, sizeof metal), IRCAM_OK);
    EXPECT_TRUE(Same(GetTemperature(gray, roomGray), flat[gray]));
    std::vector<float> again(65536);
    ASSERT_EQ(GetTemperatureMap(levels.data(), again.data(), 65536, roomGray), 65536);
    EXPECT_EQ(std::memcmp(again.data(), flat.data(), again.size() * sizeof(float)), 0);
    EXPECT_NEAR(IrcamGetTemperature(flatCamera, gray, roomGray), 80.0f, 0.05f);
}

// The kept table follows every condition: parameters, room temperature,
// room gray and block; small maps give what single values give.
TEST_F(ObjectParametersTest, MapsFollowEveryChangeOfConditions) {
    IrcamCamera* camera = IrcamDefaultCamera();
    const uint16_t roomGray = 8241;
    std::vector<uint16_t> frame(IRCAM_ROTATED_PIXELS);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint16_t>(7000 + (i * 7919) % 6000);
    std::vector<float> map(frame.size());
    auto check = [&](const char* what, uint16_t room, int32_t count) {
        ASSERT_EQ(IrcamGetTemperatureMap(camera, frame.data(), map.data(), count, room), count) << what;
        for (int32_t i = 0; i < count; i += (count > 100 ? 997 : 1)) {
            ASSERT_TRUE(Same(map[size_t(i)], IrcamGetTemperature(camera, frame[size_t(i)], room)))
                << what << " pixel " << i;
        }
    };
    IrcamObjectParameters p = Params(0.5f, 30.0f, 10.0f, 0.9f);
    ASSERT_EQ(IrcamSetObjectParameters(camera, &p, sizeof p), IRCAM_OK);
    check("first", roomGray, IRCAM_ROTATED_PIXELS);
    const float before = map[0];
    p.emissivity = 0.6f;
    ASSERT_EQ(IrcamSetObjectParameters(camera, &p, sizeof p), IRCAM_OK);
    check("emissivity", roomGray, IRCAM_ROTATED_PIXELS);
    EXPECT_NE(map[0], before);
    ASSERT_EQ(IrcamSetRoomTemperature(camera, 26.0f), IRCAM_OK);
    check("room temperature", roomGray, IRCAM_ROTATED_PIXELS);
    check("room gray", roomGray + 40, IRCAM_ROTATED_PIXELS);
    PublishCameraParams(Block(7900.0));
    check("block", roomGray, IRCAM_ROTATED_PIXELS);
    check("a few values", roomGray + 3, 10);
    // The room temperature and gray tie the table to a reference.
    const float room = IrcamGetTemperature(camera, roomGray, roomGray);
    EXPECT_FALSE(std::isnan(room));

    // Bad arguments, as the flat map.
    EXPECT_EQ(IrcamGetTemperatureMap(camera, nullptr, map.data(), 4, roomGray), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamGetTemperatureMap(camera, frame.data(), nullptr, 4, roomGray), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamGetTemperatureMap(camera, frame.data(), map.data(), -1, roomGray), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamGetTemperatureMap(camera, frame.data(), reinterpret_cast<float*>(frame.data()), 100, roomGray),
              IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamGetTemperatureMap(camera, frame.data(), map.data(), 0, roomGray), 0);
}

// Maps on several threads while another thread switches the parameters:
// every map is wholly the map of one parameter set, never a mixture.
TEST_F(ObjectParametersTest, MapsWhileTheParametersChangeAreEachOfOneSet) {
    IrcamCamera* camera = IrcamDefaultCamera();
    const uint16_t roomGray = 8241;
    std::vector<uint16_t> frame(20000);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint16_t>(6000 + (i * 104729) % 9000);
    const IrcamObjectParameters sets[2] = {Params(0.4f, 30.0f, 24.0f, 1.0f), Params(0.9f, 10.0f, 0.0f, 0.8f)};
    std::vector<float> expected[2];
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(IrcamSetObjectParameters(camera, &sets[k], sizeof sets[k]), IRCAM_OK);
        expected[k].resize(frame.size());
        ASSERT_EQ(IrcamGetTemperatureMap(camera, frame.data(), expected[k].data(), int32_t(frame.size()), roomGray),
                  int32_t(frame.size()));
    }
    // Levels without a temperature are NaN in a map: a map is one set's when
    // every value is that set's, NaN counting as equal to NaN.
    auto mapOf = [&](const std::vector<float>& out, int k) {
        for (size_t i = 0; i < out.size(); ++i) {
            if (!Same(out[i], expected[k][i])) return false;
        }
        return true;
    };
    ASSERT_GT(std::count_if(expected[0].begin(), expected[0].end(), [](float v) { return std::isnan(v); }), 0)
        << "the case needs levels without a temperature";
    ASSERT_FALSE(mapOf(expected[0], 1));
    std::vector<std::thread> mappers;
    std::vector<int> mixtures(3, 0);
    std::atomic<int> finished{0};
    for (int t = 0; t < 3; ++t) {
        mappers.emplace_back([&, t] {
            std::vector<float> out(frame.size());
            for (int round = 0; round < 20; ++round) {
                IrcamGetTemperatureMap(camera, frame.data(), out.data(), int32_t(frame.size()), roomGray);
                if (!mapOf(out, 0) && !mapOf(out, 1)) ++mixtures[size_t(t)];
            }
            finished.fetch_add(1);
        });
    }
    // The switching goes on while the mappers run (bounded, in case they
    // never finish), so that maps meet changes under way.
    for (int round = 0; round < 200000 && finished.load() < 3; ++round) {
        IrcamSetObjectParameters(camera, &sets[round % 2], sizeof sets[0]);
    }
    for (auto& m : mappers) m.join();
    for (int t = 0; t < 3; ++t) EXPECT_EQ(mixtures[size_t(t)], 0) << "thread " << t;
}

}  // namespace
}  // namespace ircam
