// The simulator's model without a process: its raw frames and its
// calibration tables must agree with the library's correction, the fault
// script must produce exactly the datagrams it names, and record files must
// come back as written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "ircam.h"
#include "measurement/calvoro.h"
#include "measurement/camera_params.h"
#include "measurement/object_temperature.h"
#include "sim.h"
#include "support/default_camera.h"
#include "support/temp_dir.h"

namespace ircam::sim {
namespace {

// The factory calibration (the tables of the calibration files) gives back
// the scene's gray value at every pixel and every ambient, the vignette
// taken out, up to the drift; the sensor's bare response leaves the
// vignette in, deeper for the hotter cup than for the wall.
TEST(SimModel, FactoryCalibrationGivesBackTheSceneGrayUpToTheDrift) {
    const Polynomial p = DefaultPolynomial();
    const std::vector<float> v = VignetteFactors(150.0);
    const std::vector<float> drift = MakeDrift(6.0, 1);
    const std::vector<float> scene = SceneTemperatures(SceneOptions{});
    for (double ambient : {20.0, 24.0, 30.0}) {
        const Calibration factory = FactoryCalibration(ambient, 1, 150.0);
        const Calibration bare = MakeCalibration(ambient, 1);
        FrameMaker maker(p, bare, SensorOptions{150.0, 0.0, 6.0}, 3);
        maker.SetScene(scene);
        std::vector<uint16_t> raw(kPixels);
        maker.Make(raw.data());
        int worst = 0;
        double worstBare = 0.0;
        for (int i = 0; i < kPixels; ++i) {
            const size_t k = static_cast<size_t>(i);
            double e = maker.Expected(i);
            ASSERT_TRUE(e > 0.0 && e < 65535.0) << "raw value clamped at pixel " << i;
            const double gray = p.GrayOf(scene[k]);
            const int32_t corrected = Correct(factory.gain[k], factory.offset[k], raw[k]);
            worst = std::max(worst, static_cast<int>(std::fabs(corrected - gray - drift[k] / v[k]) + 0.5));
            const int32_t uncorrected = Correct(bare.gain[k], bare.offset[k], raw[k]);
            const double vignette = gray * (v[k] - 1.0) + drift[k];
            ASSERT_NEAR(uncorrected, gray + vignette, 2.0) << "pixel " << i;
            worstBare = std::max(worstBare, std::fabs(uncorrected - gray));
        }
        // Half a raw step times the gain, plus the truncation.
        EXPECT_LE(worst, 2) << "ambient " << ambient;
        EXPECT_GT(worstBare, 150.0) << "ambient " << ambient;  // the vignette, without the factory's tables
    }
    // The vignette scales the signal: at a corner the cup's gray level
    // would lose more than the wall's.
    EXPECT_NEAR(p.GrayOf(24.0) * (1.0 - v[0]), 150.0, 1.0);
    EXPECT_GT(p.GrayOf(60.0) * (1.0 - v[0]), 190.0);
}

// The drift: the sensor's own (the same seed, the same pattern; another
// seed, another), at most its amplitude, and zero on average over the
// reference block, the level the lens-cap calibration brings every pixel to.
TEST(SimModel, DriftIsTheSensorsOwnSmallAndZeroAtTheReferenceBlock) {
    const std::vector<float> d = MakeDrift(6.0, 1);
    EXPECT_EQ(d, MakeDrift(6.0, 1));
    EXPECT_NE(d, MakeDrift(6.0, 2));
    double peak = 0.0, block = 0.0, sum2 = 0.0;
    for (float x : d) {
        peak = std::max(peak, std::fabs(static_cast<double>(x)));
        sum2 += static_cast<double>(x) * x;
    }
    for (int r = kReferenceRow0; r <= kReferenceRow1; ++r)
        for (int c = kReferenceCol0; c <= kReferenceCol1; ++c) block += d[static_cast<size_t>(r * kWidth + c)];
    EXPECT_NEAR(peak, 6.0, 1e-4);
    EXPECT_NEAR(block / 25.0, 0.0, 1e-4);
    EXPECT_GT(std::sqrt(sum2 / kPixels), 1.0);  // spread over the picture, not one pixel
    // Column stripes: neighbouring raw columns differ by more than the tilt.
    double step = 0.0;
    for (int c = 1; c < kWidth; ++c) step += std::fabs(d[static_cast<size_t>(c)] - d[static_cast<size_t>(c - 1)]);
    EXPECT_GT(step / (kWidth - 1), 0.3);
    EXPECT_EQ(MakeDrift(0.0, 1), std::vector<float>(kPixels, 0.0f));
}

TEST(SimModel, RawFramesCarryAVisibleFixedPattern) {
    // Without the correction the stripes must show: neighbouring columns of
    // a uniform scene differ by many gray levels (degrees, not noise).
    Calibration cal = MakeCalibration(24.0, 1);
    // With no vignette and one temperature everywhere, the differences between neighbours come
    // from the calibration's gains and offsets.
    FrameMaker maker(DefaultPolynomial(), cal, SensorOptions{0.0, 0.0}, 3);
    maker.SetScene(UniformTemperatures(24.0));
    double spread = 0.0;
    // Adds up the absolute steps between neighbours along row 100. The loop starts at column 1, so
    // there are kWidth - 1 steps, which is the divisor below.
    for (int c = 1; c < kWidth; ++c) spread += std::fabs(maker.Expected(100 * kWidth + c) - maker.Expected(100 * kWidth + c - 1));
    EXPECT_GT(spread / (kWidth - 1), 60.0);  // about one degree per column on average
}

TEST(SimModel, TablesBetweenTwoAmbientsInterpolateToTheMiddleOne) {
    // The library interpolates when the file of 24.0 is missing: the
    // sensor's change with the ambient is linear, so the files of 20.0 and
    // 30.0 give back the 24.0 tables.
    Calibration lo = FactoryCalibration(20.0, 9, 150.0), mid = FactoryCalibration(24.0, 9, 150.0),
                hi = FactoryCalibration(30.0, 9, 150.0);
    for (int i = 0; i < kPixels; i += 997) {
        size_t k = static_cast<size_t>(i);
        double g = lo.gain[k] + (hi.gain[k] - lo.gain[k]) / 10.0 * 4.0;
        double o = lo.offset[k] + (hi.offset[k] - lo.offset[k]) / 10.0 * 4.0;
        EXPECT_NEAR(g, mid.gain[k], 1e-5) << i;
        EXPECT_NEAR(o, mid.offset[k], 1e-3) << i;
    }
}

TEST(SimModel, VignetteIsZeroAtTheReferenceBlockAndDeepestInTheCorners) {
    std::vector<float> v = MakeVignette(150.0);
    double block = 0.0;
    for (int r = kReferenceRow0; r <= kReferenceRow1; ++r)
        for (int c = kReferenceCol0; c <= kReferenceCol1; ++c) block += v[static_cast<size_t>(r * kWidth + c)];
    // The loop bounds are inclusive and the block counts 25 pixels. Its mean has to be near zero,
    // not each of its pixels.
    EXPECT_NEAR(block / 25.0, 0.0, 0.5);
    EXPECT_NEAR(v[0], -150.0, 1.0);
    EXPECT_NEAR(v[kPixels - 1], -150.0, 1.0);
    // The zero belongs to the reference block and not to the middle of the frame, so the vignette
    // may rise above zero at row 256, column 320.
    EXPECT_GT(v[static_cast<size_t>(256 * kWidth + 320)], 0.0);
}

TEST(SimModel, LandmarksHoldTheirTemperatures) {
    std::vector<float> t = SceneTemperatures(SceneOptions{});
    // Landmarks are given in host coordinates, but the scene vector is in raw order. Indexing it
    // with x and y directly would read another pixel.
    auto at = [&](const Landmark& l) { return t[static_cast<size_t>(RawIndexOfHostPixel(l.x, l.y))]; };
    EXPECT_NEAR(at(kPalm), 34.0, 0.01);
    EXPECT_NEAR(at(kCup), 60.0, 0.01);
    EXPECT_NEAR(at(kWall), 24.0, 0.3);
}

// The cup as a metal plate: emissivity 0.3 at 80 C, reflecting 24 C
// surroundings. Corrected as the library corrects, the flat conversion
// reads what a black body would need (far too low); the object
// conversion with the plate's parameters gives its 80 C back.
TEST(SimModel, GreyCupIsReadWithItsObjectParameters) {
    const Polynomial p = DefaultPolynomial();
    const Calibration cal = MakeCalibration(24.0, 1);
    FrameMaker maker(p, cal, SensorOptions{0.0, 0.0, 0.0}, 3);
    SceneOptions scene;
    scene.cup = 80.0;
    scene.cupEmissivity = 0.3;
    scene.reflected = 24.0;
    maker.SetScene(SceneTemperatures(scene));
    std::vector<uint16_t> raw(kPixels);
    maker.Make(raw.data());
    const size_t i = static_cast<size_t>(RawIndexOfHostPixel(kCup.x, kCup.y));
    const uint16_t gray = static_cast<uint16_t>(Correct(cal.gain[i], cal.offset[i], raw[i]));

    PublishCameraParams(MakeCameraParams(p));
    const uint16_t roomGray = static_cast<uint16_t>(std::lround(p.GrayOf(24.0)));
    const CCalvoro solver;
    ObjectParameters plate;
    plate.emissivity = 0.3f;
    plate.reflectedTemperature = 24.0f;
    const float flat = GetTemperature(gray, roomGray);  // the room temperature is 24.0 from load
    const float object = ObjectConverter(solver, DefaultParams().Model(), 24.0f, roomGray, plate).Convert(gray);
    CameraParams zero;
    std::memset(&zero, 0, sizeof zero);
    PublishCameraParams(zero);
    EXPECT_NEAR(object, 80.0f, 0.2f);
    EXPECT_LT(flat, 50.0f);
    // The default cup is a black body: the scene is the same as ever.
    EXPECT_EQ(SceneTemperatures(SceneOptions{}), SceneTemperatures([] {
                  SceneOptions o;
                  o.reflected = -10.0;
                  return o;
              }()));
}

TEST(SimModel, DatagramLayout) {
    std::vector<uint16_t> raw(kPixels);
    // The products wrap at 16 bits, which keeps neighbouring values different and fills both
    // bytes. A payload that is shifted or has its bytes swapped therefore shows at the two ends
    // checked below.
    for (int i = 0; i < kPixels; ++i) raw[static_cast<size_t>(i)] = static_cast<uint16_t>(i * 7);
    std::vector<uint8_t> d(kDatagramBytes);
    BuildDatagram(raw.data(), 5, 0x01020304u, d.data());
    EXPECT_EQ(d[2], 0x81);
    EXPECT_EQ(d[3], 0x02);
    // The segment number is read low byte first, as the pixel values are.
    EXPECT_EQ(d[8] | (d[9] << 8), 5);
    EXPECT_EQ(d[10], 0x02);
    // Payload: rows 160 to 191, little-endian.
    const int first = 5 * 32 * kWidth;
    EXPECT_EQ(d[14] | (d[15] << 8), raw[static_cast<size_t>(first)]);
    const int last = first + kSegmentValues - 1;
    EXPECT_EQ(d[kDatagramBytes - 2] | (d[kDatagramBytes - 1] << 8), raw[static_cast<size_t>(last)]);
}

TEST(SimModel, CommandsAreBuiltAndNamedByTheirBytes) {
    EXPECT_EQ(StartCommand(0), (std::array<uint8_t, 7>{0x00, 0x00, 0x01, 0x13, 0x01, 0x00, 0x12}));
    // The argument fills the first two bytes, low byte first; 0x1234 has two different bytes, so
    // the order shows.
    EXPECT_EQ(StartCommand(0x1234)[0], 0x34);
    EXPECT_EQ(StartCommand(0x1234)[1], 0x12);
    struct Case {
        std::vector<uint8_t> bytes;
        const char* name;
        bool start;
    };
    const Case cases[] = {
        {{0x05, 0x00, 0x01, 0x13, 0x01, 0x00, 0x12}, "start command", true},
        {{0x05, 0x00, 0x01, 0x13, 0x01, 0x00, 0x00}, "start command", true},  // the argument is not checked
        {{0x01, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00}, "focus command (type 0)", false},
        {{0x01, 0x00, 0x01, 0x01, 0x01, 0x00, 0x03}, "focus command (type 1)", false},
        {{0x01, 0x00, 0x01, 0x01, 0x01, 0x00, 0x04}, "focus command (type 2)", false},
        {{0x01, 0x00, 0x01, 0x01, 0x01, 0x00, 0x07}, "focus command (unknown argument)", false},
        {{0x05, 0x00, 0x01, 0x13, 0x01, 0x00}, "command", false},               // one byte short
        {{0x05, 0x00, 0x01, 0x13, 0x01, 0x00, 0x12, 0x00}, "command", false},   // one byte long
        {{0x05, 0x00, 0x02, 0x13, 0x01, 0x00, 0x12}, "command", false},         // another kind
    };
    for (const Case& c : cases) {
        // The length is checked along with the bytes: a packet of 6 or 8 bytes falls back to the
        // plain name even though its first bytes match.
        const int n = static_cast<int>(c.bytes.size());
        EXPECT_STREQ(CommandName(c.bytes.data(), n), c.name) << c.name << ", " << n << " bytes";
        EXPECT_EQ(IsStartCommand(c.bytes.data(), n), c.start) << c.name << ", " << n << " bytes";
    }
}

TEST(SimFaultScript, BadFaultTextIsRefusedWithAReason) {
    // Besides missing or surplus fields and an unknown kind, the list holds values just outside a
    // range: segments end at 15, a swap needs a following segment and so ends at 14, and a count
    // starts at 1.
    const char* bad[] = {"",          "drop",        "drop:1",     "drop:1:16", "swap:1:15", "repeat:x:2",
                         "foreign:1:0", "short:-1",  "melt:1:2",   "drop:1:2:3", "badseg:1:1001", "notframe::1"};
    for (const char* text : bad) {
        Fault f{};
        std::string error;
        EXPECT_FALSE(ParseFault(text, &f, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    Fault f{};
    std::string error;
    ASSERT_TRUE(ParseFault("swap:*:14", &f, &error)) << error;
    EXPECT_EQ(f.kind, Fault::Kind::Swap);
    // The star is kept as frame -1. The refusal of "short:-1" above means that a written -1 cannot
    // stand for it.
    EXPECT_EQ(f.frame, -1);
    EXPECT_EQ(f.segment, 14);
    ASSERT_TRUE(ParseFault("foreign:7:3", &f, &error)) << error;
    // The third field depends on the kind: for swap it was a segment, for foreign it is the count.
    EXPECT_EQ(f.frame, 7);
    EXPECT_EQ(f.count, 3);
}

// A compact picture of a frame's datagrams: segment numbers, and letters
// for the injected ones (F foreign, N not a frame, S short, B bad segment).
std::string Picture(const std::vector<Send>& sends) {
    std::string s;
    for (const Send& x : sends) {
        if (!s.empty()) s += ' ';
        // The segment number is used for the Segment kind alone; the injected kinds are shown by
        // their letter.
        switch (x.kind) {
            case Send::Kind::Segment: s += std::to_string(x.segment); break;
            case Send::Kind::Foreign: s += 'F'; break;
            case Send::Kind::NotFrame: s += 'N'; break;
            case Send::Kind::Short: s += 'S'; break;
            case Send::Kind::BadSegment: s += 'B'; break;
        }
    }
    return s;
}

TEST(SimFaultScript, PlanSendsWhatTheScriptNames) {
    struct Case {
        std::vector<std::string> faults;
        int startSegment;
        long long frame;
        const char* picture;
    };
    // What the cases fix: a fault for frame 3 leaves frame 4 whole, repeat sends its segment twice
    // in a row, swap exchanges a segment with the next one, injected datagrams go between 7 and 8
    // in script order, and a start segment shortens frame 0 only.
    const Case cases[] = {
        {{}, 0, 3, "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"},
        {{"drop:3:0", "drop:3:15"}, 0, 3, "1 2 3 4 5 6 7 8 9 10 11 12 13 14"},
        {{"drop:3:0"}, 0, 4, "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"},
        {{"repeat:*:2", "swap:*:4"}, 0, 9, "0 1 2 2 3 5 4 6 7 8 9 10 11 12 13 14 15"},
        {{"foreign:0:2", "short:0", "badseg:0", "notframe:0"}, 0, 0,
         "0 1 2 3 4 5 6 7 F F S B N 8 9 10 11 12 13 14 15"},
        {{}, 12, 0, "12 13 14 15"},
        {{}, 12, 1, "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"},
    };
    for (const Case& c : cases) {
        FaultOptions o;
        for (const auto& text : c.faults) {
            Fault f{};
            std::string error;
            ASSERT_TRUE(ParseFault(text, &f, &error)) << error;
            o.faults.push_back(f);
        }
        o.startSegment = c.startSegment;
        FaultPlan plan(o);
        std::string got;
        // Asks for each frame from 0 on, as a running stream would, and keeps the last picture.
        // With a start segment of 12, frame 1 is whole because frame 0 has gone by.
        for (long long f = 0; f <= c.frame; ++f) got = Picture(plan.Frame(f));
        EXPECT_EQ(got, c.picture) << "frame " << c.frame << " of " << ::testing::PrintToString(c.faults);
    }
}

TEST(SimFaultScript, DropRatioLosesAboutThatShareAndOnlySegments) {
    FaultOptions o;
    o.dropRatio = 0.25;
    o.seed = 5;
    Fault f{};
    std::string error;
    // Without a count one foreign datagram goes into each frame, so 200 frames must show exactly
    // 200 of them whatever the drop ratio does.
    ASSERT_TRUE(ParseFault("foreign:*", &f, &error));
    o.faults.push_back(f);
    FaultPlan plan(o);
    int segments = 0, foreign = 0;
    // The conditional in the loop chooses which of the two counters is raised.
    for (int frame = 0; frame < 200; ++frame)
        for (const Send& s : plan.Frame(frame)) (s.kind == Send::Kind::Segment ? segments : foreign)++;
    EXPECT_EQ(foreign, 200);
    // 200 frames of 16 segments are 3200; a quarter lost leaves about 2400, and the margin admits
    // 2304 to 2496.
    EXPECT_NEAR(segments / 3200.0, 0.75, 0.03);
}

TEST(SimRecord, EntriesComeBackAsWrittenAndDamageIsReported) {
    test::TempDir dir;
    const std::string path = dir.File("x.rec");
    std::vector<uint8_t> big(kDatagramBytes, 0xAB), small{1, 2, 3};
    {
        RecordWriter w;
        std::string error;
        ASSERT_TRUE(w.Open(path, &error)) << error;
        ASSERT_TRUE(w.Write(10, 0x7F000002u, 6351, big.data(), big.size()));
        ASSERT_TRUE(w.Write(2000000000ull, 0x7F000003u, 40000, small.data(), small.size()));
        // An entry without data may come with a null pointer; it is still an entry and is read
        // back as an empty one.
        ASSERT_TRUE(w.Write(2000000001ull, 0x7F000002u, 6351, nullptr, 0));
        ASSERT_TRUE(w.Close());
    }
    {
        RecordReader r;
        std::string error;
        ASSERT_TRUE(r.Open(path, &error)) << error;
        RecordEntry e;
        ASSERT_TRUE(r.Next(&e, &error));
        EXPECT_EQ(e.timeNs, 10u);
        EXPECT_EQ(e.source, 0x7F000002u);
        EXPECT_EQ(e.port, 6351);
        EXPECT_EQ(e.data, big);
        ASSERT_TRUE(r.Next(&e, &error));
        EXPECT_EQ(e.timeNs, 2000000000ull);
        EXPECT_EQ(e.source, 0x7F000003u);
        EXPECT_EQ(e.data, small);
        ASSERT_TRUE(r.Next(&e, &error));
        EXPECT_TRUE(e.data.empty());
        // Next gives false both at the end and on damage. An error text left empty is what marks
        // the regular end.
        EXPECT_FALSE(r.Next(&e, &error));
        EXPECT_EQ(error, "");
    }
    // Cut inside the first datagram: the reader says so instead of
    // handing out a short datagram.
    std::filesystem::resize_file(path, 16 + 20 + 100);
    // The cut leaves 100 bytes of the first payload. Opening still succeeds, since the start of
    // the file is whole; the damage is found when the entry is read.
    RecordReader r;
    std::string error;
    ASSERT_TRUE(r.Open(path, &error));
    RecordEntry e;
    EXPECT_FALSE(r.Next(&e, &error));
    EXPECT_NE(error.find("ends inside"), std::string::npos) << error;

    // Not a record file at all.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // The text is 19 bytes long and replaces the former content, so the refusal comes from what
    // the file holds and not from its being empty.
    std::fputs("hello, this is text", f);
    std::fclose(f);
    RecordReader r2;
    EXPECT_FALSE(r2.Open(path, &error));
    EXPECT_NE(error.find("not a record file"), std::string::npos) << error;
}

}  // namespace
}  // namespace ircam::sim
