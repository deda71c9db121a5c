// The simulator's schedule of scene temperatures and the scene model that
// follows it: lines read strictly, ramps and steps between them, and a
// model that recomputes only the pixels of changed objects yet always gives
// the picture SceneTemperatures makes of the same scene from scratch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "sim.h"
#include "support/temp_dir.h"

namespace ircam::sim {
namespace {

constexpr const char* kText =
    "# warm the cup, then the room\n"
    "\n"
    "0    cup 40\n"
    "10   cup 80   # a ramp over 10 s\n"
    "10   hand 36\n"
    "20   cup 80\n"
    "20   cup 30   # a step down at 20 s\n"
    "30.5 wall 26\n";

Schedule Parsed(const std::string& text) {
    Schedule s;
    std::string error;
    EXPECT_TRUE(s.Parse(text, "s.txt", &error)) << error;
    return s;
}

TEST(SimSchedule, ReadsLinesInTimeOrderWithTheirLineNumbers) {
    const Schedule s = Parsed(kText);
    struct Line {
        double seconds;
        SceneObject object;
        double temperature;
        int line;
    };
    const Line want[] = {{0, SceneObject::Cup, 40, 3},  {10, SceneObject::Cup, 80, 4},
                         {10, SceneObject::Hand, 36, 5}, {20, SceneObject::Cup, 80, 6},
                         {20, SceneObject::Cup, 30, 7},  {30.5, SceneObject::Wall, 26, 8}};
    ASSERT_EQ(s.lines().size(), std::size(want));
    for (size_t i = 0; i < s.lines().size(); ++i) {
        const ScheduleLine& l = s.lines()[i];
        EXPECT_EQ(l.seconds, want[i].seconds) << i;
        EXPECT_EQ(l.object, want[i].object) << i;
        EXPECT_EQ(l.temperature, want[i].temperature) << i;
        EXPECT_EQ(l.line, want[i].line) << i;
    }
    EXPECT_TRUE(s.Sets(SceneObject::Cup));
    EXPECT_FALSE(s.Sets(SceneObject::Coffee));

    // The same text from a file.
    test::TempDir dir;
    { std::ofstream(dir.File("s.txt")) << kText; }
    Schedule loaded;
    std::string error;
    ASSERT_TRUE(loaded.Load(dir.File("s.txt"), &error)) << error;
    EXPECT_EQ(loaded.lines().size(), s.lines().size());
    EXPECT_FALSE(loaded.Load(dir.File("absent.txt"), &error));
    EXPECT_NE(error.find("cannot read the schedule"), std::string::npos) << error;
}

// Before an object's first line it is not scheduled; between two of its
// lines on the straight line through them; two lines at one time are a
// step; after its last line it holds.
TEST(SimSchedule, RampsBetweenLinesOfOneObjectStepsAndHolds) {
    const Schedule s = Parsed(kText);
    struct Case {
        SceneObject object;
        double seconds;
        bool scheduled;
        double temperature;
    };
    const Case cases[] = {
        {SceneObject::Cup, 0.0, true, 40.0},     {SceneObject::Cup, 2.5, true, 50.0},
        {SceneObject::Cup, 9.999, true, 79.996}, {SceneObject::Cup, 10.0, true, 80.0},
        {SceneObject::Cup, 15.0, true, 80.0},    {SceneObject::Cup, 19.999, true, 80.0},
        {SceneObject::Cup, 20.0, true, 30.0},    {SceneObject::Cup, 1e6, true, 30.0},
        {SceneObject::Hand, 9.99, false, 0.0},   {SceneObject::Hand, 10.0, true, 36.0},
        {SceneObject::Wall, 30.4, false, 0.0},   {SceneObject::Wall, 31.0, true, 26.0},
        {SceneObject::Table, 5.0, false, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(SceneObjectName(c.object)) + " at " + std::to_string(c.seconds));
        double t = -1.0;
        ASSERT_EQ(s.At(c.object, c.seconds, &t), c.scheduled);
        if (c.scheduled) {
            EXPECT_NEAR(t, c.temperature, 1e-9);
        }
    }
}

// What SIGUSR1 steps to: the time of the next line after now, whichever
// object it sets; none after the last.
TEST(SimSchedule, NextLineAfterATime) {
    const Schedule s = Parsed(kText);
    const std::pair<double, double> steps[] = {{0.0, 10.0}, {3.0, 10.0}, {10.0, 20.0}, {20.0, 30.5}};
    for (auto [now, next] : steps) {
        double t = -1.0;
        ASSERT_TRUE(s.NextAfter(now, &t)) << now;
        EXPECT_EQ(t, next) << now;
    }
    double t = -1.0;
    EXPECT_FALSE(s.NextAfter(30.5, &t));
}

// The scene at a time: scheduled objects take the schedule's values (the
// cup's offset of a further camera on the cup and the coffee), the others
// keep the options'; the coffee follows the cup unless it is scheduled.
TEST(SimSchedule, SceneAtATimeKeepsUnscheduledObjects) {
    SceneOptions options;
    options.hand = 33.0;
    options.table = 21.0;
    const SceneOptions early = Parsed(kText).SceneAt(options, 5.0, 8.0);
    EXPECT_DOUBLE_EQ(early.cup, 68.0);
    EXPECT_DOUBLE_EQ(CoffeeTemperature(early), 70.0);
    EXPECT_DOUBLE_EQ(early.hand, 33.0);
    EXPECT_DOUBLE_EQ(early.table, 21.0);
    EXPECT_DOUBLE_EQ(early.room, options.room);
    const SceneOptions late = Parsed(std::string(kText) + "40 coffee 90\n").SceneAt(options, 50.0);
    EXPECT_DOUBLE_EQ(late.cup, 30.0);
    EXPECT_DOUBLE_EQ(CoffeeTemperature(late), 90.0);
    EXPECT_DOUBLE_EQ(late.hand, 36.0);
    EXPECT_DOUBLE_EQ(late.room, 26.0);
}

TEST(SimSchedule, BadSchedulesNameTheirLine) {
    struct Case {
        const char* text;
        const char* said;
    };
    const Case cases[] = {
        {"0 cup 40\n5 cup\n", "s.txt:2: expected SECONDS OBJECT TEMPERATURE, not 2 fields"},
        {"0 cup 40 41\n", "s.txt:1: expected SECONDS OBJECT TEMPERATURE, not 4 fields"},
        {"# only\n\n5\n", "s.txt:3: expected SECONDS OBJECT TEMPERATURE, not 1 field"},
        {"0 mug 40\n", "s.txt:1: unknown object 'mug' (objects: wall, table, hand, cup, coffee)"},
        {"0 Cup 40\n", "s.txt:1: unknown object 'Cup'"},
        {"-1 cup 40\n", "s.txt:1: '-1' is not a time in seconds (0 or more)"},
        {"1s cup 40\n", "s.txt:1: '1s' is not a time in seconds"},
        {"nan cup 40\n", "s.txt:1: 'nan' is not a time in seconds"},
        {"inf cup 40\n", "s.txt:1: 'inf' is not a time in seconds"},
        {"0 cup hot\n", "s.txt:1: 'hot' is not a temperature in degrees C"},
        {"0 cup 40C\n", "s.txt:1: '40C' is not a temperature in degrees C"},
        {"0 cup 120.5\n", "s.txt:1: temperature 120.5 C is outside -20 .. 120 C"},
        {"0 wall -21\n", "s.txt:1: temperature -21 C is outside -20 .. 120 C"},
        {"0 cup 40\n10 cup 50\n\n5 hand 30\n", "s.txt:4: 5 s is before 10 s of line 2 (lines go in time order)"},
        {"", "s.txt: no schedule lines"},
        {"# nothing\n   \n", "s.txt: no schedule lines"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Schedule s;
        std::string error;
        EXPECT_FALSE(s.Parse(c.text, "s.txt", &error));
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
        EXPECT_TRUE(s.empty()) << "a refused text adds no line";
    }
}

TEST(SimSchedule, CupRampIsAScheduleOfTheCup) {
    Schedule s;
    std::string error;
    ASSERT_TRUE(s.AddCupRamp("60:90.5:30", &error)) << error;
    double t = 0.0;
    ASSERT_TRUE(s.At(SceneObject::Cup, 0.0, &t));
    EXPECT_DOUBLE_EQ(t, 60.0);
    ASSERT_TRUE(s.At(SceneObject::Cup, 15.0, &t));
    EXPECT_DOUBLE_EQ(t, 75.25);
    ASSERT_TRUE(s.At(SceneObject::Cup, 99.0, &t));
    EXPECT_DOUBLE_EQ(t, 90.5);
    ASSERT_TRUE(s.NextAfter(0.0, &t));
    EXPECT_EQ(t, 30.0);

    // With a schedule of other objects: merged in time order.
    Schedule both = Parsed("5 hand 30\n40 wall 20\n");
    ASSERT_TRUE(both.AddCupRamp("20:70:10", &error)) << error;
    std::vector<double> times;
    for (const ScheduleLine& l : both.lines()) times.push_back(l.seconds);
    EXPECT_EQ(times, (std::vector<double>{0, 5, 10, 40}));

    const std::pair<const char*, const char*> bad[] = {
        {"60:90", "expected FROM:TO:SECONDS"},      {"60:90:30:1", "expected FROM:TO:SECONDS"},
        {"60:x:30", "expected FROM:TO:SECONDS"},    {"60:90:0", "SECONDS must be above 0"},
        {"60:90:-5", "SECONDS must be above 0"},    {"60:130:5", "temperature 130 C is outside -20 .. 120 C"},
        {"60:90:nan", "expected FROM:TO:SECONDS"},
    };
    for (auto [text, said] : bad) {
        Schedule r;
        EXPECT_FALSE(r.AddCupRamp(text, &error)) << text;
        EXPECT_NE(error.find(std::string("--cup-ramp '") + text + "': " + said), std::string::npos) << error;
        EXPECT_TRUE(r.empty());
    }
    Schedule cup = Parsed("0 cup 50\n");
    EXPECT_FALSE(cup.AddCupRamp("60:90:30", &error));
    EXPECT_NE(error.find("the schedule already sets the cup"), std::string::npos) << error;
    EXPECT_EQ(cup.lines().size(), 1u);
}

// A sequence of scenes through one model: each picture equals the one made
// from scratch, the pixels it did not list kept their temperature, and the
// frame maker fed only the listed pixels expects what a whole new scene
// gives.
TEST(SimSceneModel, ChangedPixelsOnlyYetTheWholeScene) {
    SceneOptions metal;
    metal.cupEmissivity = 0.3;
    metal.cup = 80.0;
    SceneOptions coffee = metal;
    coffee.coffee = 95.0;
    SceneOptions warm = coffee;
    warm.room = 30.0;
    SceneOptions hand = warm;
    hand.hand = 37.0;
    const SceneOptions scenes[] = {SceneOptions{}, SceneOptions{}, metal, coffee, warm, hand, SceneOptions{}};
    const size_t most[] = {kPixels, 0, 40000, 2000, kPixels, 60000, kPixels};  // pixels a change may reach

    SceneModel model;
    std::vector<float> t;
    std::vector<int> changed;
    const Polynomial p = DefaultPolynomial();
    const Calibration cal = MakeCalibration(24.0, 1);
    FrameMaker maker(p, cal, SensorOptions{}, 7), fresh(p, cal, SensorOptions{}, 7);
    for (size_t k = 0; k < std::size(scenes); ++k) {
        SCOPED_TRACE("scene " + std::to_string(k));
        const std::vector<float> before = t;
        model.Update(scenes[k], &t, &changed);
        const std::vector<float> truth = SceneTemperatures(scenes[k]);
        ASSERT_EQ(t.size(), truth.size());
        float worst = 0.0f;
        for (size_t i = 0; i < t.size(); ++i) worst = std::max(worst, std::fabs(t[i] - truth[i]));
        EXPECT_LT(worst, 2e-4f);
        EXPECT_LE(changed.size(), most[k]);
        if (k == 0) {
            EXPECT_EQ(changed.size(), static_cast<size_t>(kPixels));
            maker.SetScene(t);
        } else {
            std::vector<char> listed(kPixels, 0);
            for (int i : changed) {
                EXPECT_EQ(listed[static_cast<size_t>(i)], 0) << "listed twice: " << i;
                listed[static_cast<size_t>(i)] = 1;
            }
            for (size_t i = 0; i < t.size(); ++i) {
                if (listed[i]) continue;
                ASSERT_EQ(t[i], before[i]) << "pixel " << i << " changed unlisted";
            }
            maker.SetPixels(t, changed);
        }
        fresh.SetScene(t);
        for (int i = 0; i < kPixels; ++i) ASSERT_EQ(maker.Expected(i), fresh.Expected(i)) << i;
    }
    // The cup's change reached the cup, not the wall or the palm.
    model.Update(metal, &t, &changed);
    const int cup = RawIndexOfHostPixel(kCup.x, kCup.y);
    EXPECT_NE(std::find(changed.begin(), changed.end(), cup), changed.end());
    for (const Landmark& l : {kWall, kPalm})
        EXPECT_EQ(std::find(changed.begin(), changed.end(), RawIndexOfHostPixel(l.x, l.y)), changed.end()) << l.name;
}

}  // namespace
}  // namespace ircam::sim
