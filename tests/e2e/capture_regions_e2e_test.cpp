// The capture tool's measurement regions, alarm rules and isotherms against
// the simulator: each region's statistics in the summary are those of the
// temperatures it wrote for the same frame, the picture colours exactly the
// pixels of the isotherm's band and outlines the regions, the rules' states
// and events follow the scene, and every bad item is refused with its
// reason before the camera is opened.
#include <png.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "sim.h"
#include "sim_harness.h"

namespace ircam::e2e {
namespace {

constexpr int kW = IRCAM_ROTATED_WIDTH, kH = IRCAM_ROTATED_HEIGHT;
// Where the capture tool's thermal picture draws the frame's pixel (0, 0)
// (tools/capture/render.h).
constexpr int kImageX = 10, kImageY = 10;

struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    std::array<uint8_t, 3> At(int x, int y) const {
        const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

::testing::AssertionResult ReadPng(const std::string& path, Picture* out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return ::testing::AssertionFailure() << path << ": " << image.message;
    image.format = PNG_FORMAT_RGB;
    out->width = static_cast<int>(image.width);
    out->height = static_cast<int>(image.height);
    out->rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out->rgb.data(), 0, nullptr))
        return ::testing::AssertionFailure() << path << ": " << image.message;
    return ::testing::AssertionSuccess();
}

// A region's statistics as the summary prints them for the last frame.
struct Printed {
    double min = 0, max = 0, mean = 0, deviation = 0;
    int minX = 0, minY = 0, maxX = 0, maxY = 0;
    long pixels = 0;
    long runFrames = 0;
    double runMin = 0, runMax = 0, runMean = 0;
};

::testing::AssertionResult FindRegion(const std::string& out, const std::string& name, Printed* p) {
    const std::string number = "(-?[0-9.]+)";
    const std::regex line("region " + name + " \\([^\n]*\\): last frame: min " + number +
                          " C at ([0-9]+),([0-9]+), max " + number + " C at ([0-9]+),([0-9]+), mean " + number +
                          " C, deviation " + number + " C, ([0-9]+) pixels?\n  over ([0-9]+) frames: min " + number +
                          " C, max " + number + " C, mean " + number + " C");
    std::smatch m;
    if (!std::regex_search(out, m, line))
        return ::testing::AssertionFailure() << "no region " << name << " in\n" << out;
    p->min = std::stod(m[1]), p->minX = std::stoi(m[2]), p->minY = std::stoi(m[3]);
    p->max = std::stod(m[4]), p->maxX = std::stoi(m[5]), p->maxY = std::stoi(m[6]);
    p->mean = std::stod(m[7]), p->deviation = std::stod(m[8]), p->pixels = std::stol(m[9]);
    p->runFrames = std::stol(m[10]), p->runMin = std::stod(m[11]), p->runMax = std::stod(m[12]);
    p->runMean = std::stod(m[13]);
    return ::testing::AssertionSuccess();
}

class CaptureRegions : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CameraPortFree()) << kPortTaken;
        ASSERT_TRUE(WriteSimFolder(dir_));
    }

    int Capture(const std::vector<std::string>& extra, std::string* out, std::string* err) {
        std::vector<std::string> args{"--library", dir_.File("libircam.so"),
                                      "--camera",  "127.0.0.2:" + dir_.Path(),
                                      "--frames",  "4",
                                      "--timeout", "5",
                                      "--png",     dir_.File("capture.png"),
                                      "--float",   dir_.File("t.f32"),
                                      "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunTool(dir_, "ircam-capture", args, out, err, 60000, dir_.Path());
    }

    TempDir dir_;
};

// Bad items end the tool with status 2 and the item's fault, before any
// camera is opened (no simulator runs here).
TEST_F(CaptureRegions, BadItemsAreRefusedWithTheirReason) {
    {
        std::ofstream file(dir_.File("regions.txt"));
        file << "# the kiln\ncup=rect:330,390,430,520\n\nhand=ellipse:110,240\n";
    }
    struct Case {
        std::vector<std::string> args;
        const char* said;
    };
    const Case cases[] = {
        {{"--region", "rect:1,2"}, "ircam-capture: --region: region 1 \"rect:1,2\": rect takes 2 points, not 1"},
        {{"--region", "point:1,2", "--region", "oval:1,2,3,4"},
         "ircam-capture: --region: region 2 \"oval:1,2,3,4\": unknown shape \"oval\""},
        {{"--region", "a=point:1,2|a=point:3,4"}, "region 2 \"a=point:3,4\": the name \"a\" is taken by region 1"},
        {{"--region", "@" + dir_.File("regions.txt")},
         "ircam-capture: --region: region 2 \"hand=ellipse:110,240\": ellipse takes 2 points, not 1"},
        {{"--region", "@" + dir_.File("absent.txt")}, "ircam-capture: --region: cannot read"},
        {{"--region", ""}, "ircam-capture: --region: region 1 \"\": no ':'"},
        {{"--region", "a=point:1,2", "--alarm", "max(b)>1"},
         "ircam-capture: --alarm: rule 1 \"max(b)>1\": no region \"b\" (regions: a)"},
        {{"--alarm", "max(1)>1"},
         "ircam-capture: --alarm: rule 1 \"max(1)>1\": no region \"1\" (no regions are given)"},
        {{"--region", "a=point:1,2", "--alarm", "max(a)>80/90"}, "the pre-alarm level 90 is beyond the alarm level 80"},
        {{"--isotherm", "over:50"}, "ircam-capture: --isotherm: isotherm \"over:50\": unknown band \"over\""},
        {{"--isotherm", "within:40:30"}, "LOW 40 is not below HIGH 30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::string out, err;
        EXPECT_EQ(Capture(c.args, &out, &err), 2) << out << err;
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        EXPECT_EQ(out.find("ircam-capture: " + dir_.File("libircam.so")), std::string::npos) << "opened: " << out;
    }
}

// The statistics of a rectangle around the cup and one over the wall, read
// from the summary, against the same frame's temperatures (--float): the
// pixels of a rectangle are those whose centres lie within its corners.
TEST_F(CaptureRegions, StatisticsAreThoseOfTheFramesTemperatures) {
    auto sim = StartSimWritingRaw(dir_, {"--rate", "100", "--duration", "30"});
    std::string out, err;
    struct Box {
        const char* name;
        int x0, y0, x1, y1;
    };
    const Box boxes[] = {{"cup", 330, 390, 430, 520}, {"wall", 400, 60, 480, 140}};
    std::string regions;
    for (const Box& b : boxes)
        regions += std::string(regions.empty() ? "" : "|") + b.name + "=rect:" + std::to_string(b.x1) + "," +
                   std::to_string(b.y1) + "," + std::to_string(b.x0) + "," + std::to_string(b.y0);  // corners swapped
    ASSERT_EQ(Capture({"--region", regions, "--region",
                       "spot=point:" + std::to_string(sim::kPalm.x) + "," + std::to_string(sim::kPalm.y)},
                      &out, &err),
              0)
        << out << err;
    sim->Signal(SIGTERM);
    EXPECT_EQ(sim->Wait(5000), 0) << sim->Err();
    const std::vector<float> t = ReadFrameFloats(dir_.File("t.f32"));

    for (const Box& b : boxes) {
        SCOPED_TRACE(b.name);
        Printed p;
        ASSERT_TRUE(FindRegion(out, b.name, &p));
        double sum = 0, sum2 = 0, lo = HUGE_VAL, hi = -HUGE_VAL;
        int loX = -1, loY = -1, hiX = -1, hiY = -1;
        long n = 0;
        for (int y = b.y0; y <= b.y1; ++y)
            for (int x = b.x0; x <= b.x1; ++x) {
                const double v = t[static_cast<size_t>(y) * kW + x];
                if (v < lo) lo = v, loX = x, loY = y;  // the first in row order where tied
                if (v > hi) hi = v, hiX = x, hiY = y;
                sum += v, sum2 += v * v, ++n;
            }
        const double mean = sum / n;
        EXPECT_EQ(p.pixels, n);
        EXPECT_NEAR(p.min, lo, 0.006);
        EXPECT_NEAR(p.max, hi, 0.006);
        EXPECT_NEAR(p.mean, mean, 0.006);
        EXPECT_NEAR(p.deviation, std::sqrt(sum2 / n - mean * mean), 0.006);
        EXPECT_EQ(p.minX, loX);
        EXPECT_EQ(p.minY, loY);
        EXPECT_EQ(p.maxX, hiX);
        EXPECT_EQ(p.maxY, hiY);
        // Over the run: the collected frames and the picture's, its
        // extremes around the last frame's and its mean near it (the scene
        // stands still but for the sensor's noise).
        EXPECT_GE(p.runFrames, 4);
        EXPECT_LE(p.runMin, p.min);
        EXPECT_GE(p.runMax, p.max);
        EXPECT_NEAR(p.runMean, p.mean, 0.1);
    }
    Printed spot;
    ASSERT_TRUE(FindRegion(out, "spot", &spot));
    EXPECT_EQ(spot.pixels, 1);
    EXPECT_NEAR(spot.mean, t[static_cast<size_t>(sim::kPalm.y) * kW + sim::kPalm.x], 0.006);
    EXPECT_NEAR(spot.mean, 34.0, 1.0);
}

// The picture as a person sees it: every pixel of the frame above 50
// degrees (the cup) in the isotherm's colour and no other, the colour bar's
// band in it too, and the region outlined in white along its edge.
TEST_F(CaptureRegions, TheIsothermColoursExactlyItsBandAndTheRegionIsOutlined) {
    auto sim = StartSimWritingRaw(dir_, {"--rate", "100", "--duration", "30"});
    std::string out, err;
    ASSERT_EQ(Capture({"--isotherm", "above:50@FF00FF", "--region", "box=rect:20,30,120,90"}, &out, &err), 0)
        << out << err;
    sim->Signal(SIGTERM);
    EXPECT_EQ(sim->Wait(5000), 0) << sim->Err();
    EXPECT_NE(out.find("isotherm above:50@FF00FF"), std::string::npos) << out;
    const std::vector<float> t = ReadFrameFloats(dir_.File("t.f32"));
    Picture picture;
    ASSERT_TRUE(ReadPng(dir_.File("capture.png"), &picture));
    ASSERT_GE(picture.width, kImageX + kW);
    ASSERT_GE(picture.height, kImageY + kH);

    const std::array<uint8_t, 3> magenta{255, 0, 255}, white{255, 255, 255};
    auto outline = [](int x, int y) {
        const bool inside = x >= 20 && x <= 120 && y >= 30 && y <= 90;
        return inside && (x == 20 || x == 120 || y == 30 || y == 90);
    };
    auto centreMark = [](int x, int y) {
        const int dx = std::abs(x - kW / 2), dy = std::abs(y - kH / 2);
        return (dx == 0 && dy >= 3 && dy <= 8) || (dy == 0 && dx >= 3 && dx <= 8);
    };
    long inBand = 0, wrong = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const std::array<uint8_t, 3> c = picture.At(kImageX + x, kImageY + y);
            if (outline(x, y)) {
                wrong += c != white;
                continue;
            }
            if (centreMark(x, y)) continue;
            const bool hot = t[static_cast<size_t>(y) * kW + x] > 50.0f;
            inBand += hot;
            if (hot != (c == magenta) && ++wrong <= 5)
                ADD_FAILURE() << "pixel " << x << "," << y << " at " << t[static_cast<size_t>(y) * kW + x] << " C";
        }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(inBand, 10000);  // the cup
    // The colour bar beside the image: magenta at its top (the hottest), the
    // palette at its foot.
    const int barX = kImageX + kW + 16 + 12;
    EXPECT_EQ(picture.At(barX, kImageY + 1), magenta);
    EXPECT_NE(picture.At(barX, kImageY + kH - 2), magenta);
}

// The rules' states and events through the library: the cup is about 60
// degrees and the wall 24. The regions come from a file.
TEST_F(CaptureRegions, AlarmRulesFollowTheScene) {
    const Library& api = SharedLibrary();
    if (api.IrcamSetAlarmRules == nullptr) GTEST_SKIP() << "the library has no alarm rules yet";
    {
        std::ofstream file(dir_.File("regions.txt"));
        file << "# the regions of the scene\ncup=rect:340,400,420,510\n\n  wall=rect:400,60,480,140\n";
    }
    auto sim = StartSimWritingRaw(dir_, {"--rate", "100", "--duration", "30"});
    std::string out, err;
    ASSERT_EQ(Capture({"--region", "@" + dir_.File("regions.txt"), "--alarm",
                       "hot=max(cup)>50|pre=max(cup)>100/50|cold=min(wall)<0", "--alarm",
                       "apart=mean(cup-wall)>30;hysteresis=1|later=max(cup)>50;delay=3600"},
                      &out, &err),
              0)
        << out << err;
    sim->Signal(SIGTERM);
    EXPECT_EQ(sim->Wait(5000), 0) << sim->Err();
    struct Expect {
        const char* rule;
        const char* state;
        bool changed;
    };
    for (const Expect& e :
         {Expect{"hot", "alarm", true}, Expect{"pre", "pre-alarm", true}, Expect{"cold", "normal", false},
          Expect{"apart", "alarm", true}, Expect{"later", "normal", false}}) {
        SCOPED_TRACE(e.rule);
        EXPECT_TRUE(std::regex_search(out, std::regex("\nalarm " + std::string(e.rule) + " \\([^\n]*\\): " + e.state +
                                                      " after the last frame\n")))
            << out;
        const std::regex event(std::string("frame [0-9]+: ") + e.rule + " normal -> " + e.state +
                               ", value (-?[0-9.]+) C");
        std::smatch m;
        EXPECT_EQ(std::regex_search(out, m, event), e.changed) << out;
        if (e.changed && std::string(e.rule) != "apart") {
            EXPECT_NEAR(std::stod(m[1]), 62.0, 3.0);
        }
    }
    EXPECT_NE(out.find("alarm apart (apart=mean(cup-wall)>30;hysteresis=1)"), std::string::npos) << out;
}

}  // namespace
}  // namespace ircam::e2e
