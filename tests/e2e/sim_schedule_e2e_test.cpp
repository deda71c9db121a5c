// The simulator's schedule seen through the library: the mean temperature
// of a region over the cup follows the scheduled cup (held, ramped, stepped
// by SIGUSR1) while a region over the wall stays put; bad schedules end the
// simulator with status 2 and the line at fault.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "sim.h"
#include "sim_harness.h"

namespace ircam::e2e {
namespace {

IrcamRegion Rectangle(float x0, float y0, float x1, float y1) {
    IrcamRegion r{};
    r.size = sizeof r;
    r.shape = IRCAM_REGION_RECTANGLE;
    r.pointCount = 2;
    r.points[0] = {x0, y0};
    r.points[1] = {x1, y1};
    return r;
}

// The regions' means of every frame the camera delivers.
struct Means {
    std::mutex lock;
    std::vector<float> cup, wall;

    static void IRCAM_CALL OnFrame(IrcamCamera*, const IrcamFrame* frame, void* context) {
        auto* self = static_cast<Means*>(context);
        if (frame->regionCount != 2) return;
        std::lock_guard<std::mutex> guard(self->lock);
        self->cup.push_back(frame->regionStatistics[0].mean);
        self->wall.push_back(frame->regionStatistics[1].mean);
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return cup.size();
    }
    std::vector<float> Cup() {
        std::lock_guard<std::mutex> guard(lock);
        return cup;
    }
    // Whether the last n frames after the first `from` all read the cup
    // within tolerance of t.
    bool CupSettled(size_t from, double t, size_t n = 10, double tolerance = 0.4) {
        std::lock_guard<std::mutex> guard(lock);
        if (cup.size() < from + n) return false;
        for (size_t i = cup.size() - n; i < cup.size(); ++i)
            if (std::fabs(cup[i] - t) > tolerance) return false;
        return true;
    }
};

class SimSchedule : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CameraPortFree()) << kPortTaken;
        ASSERT_TRUE(WriteSimFolder(dir_));
    }
    std::string Schedule(const std::string& text) {
        const std::string path = dir_.File("schedule-" + std::to_string(++files_) + ".txt");
        std::ofstream(path) << text;
        return path;
    }
    TempDir dir_;
    int files_ = 0;
};

TEST_F(SimSchedule, BadSchedulesEndTheSimulatorNamingTheLine) {
    const std::string bad = Schedule("0 cup 40\n10 mug 50\n");
    const std::string late = Schedule("10 cup 40\n5 cup 50\n");
    const std::string cup = Schedule("0 cup 40\n");
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    const Case cases[] = {
        {{"--schedule", bad}, "ircam-sim: " + bad + ":2: unknown object 'mug'"},
        {{"--schedule", late}, "ircam-sim: " + late + ":2: 5 s is before 10 s of line 1"},
        {{"--schedule", dir_.File("absent.txt")}, "ircam-sim: cannot read the schedule " + dir_.File("absent.txt")},
        {{"--cup-ramp", "60:90"}, "ircam-sim: --cup-ramp '60:90': expected FROM:TO:SECONDS"},
        {{"--schedule", cup, "--cup-ramp", "60:90:5"}, "the schedule already sets the cup"},
        {{"--cup-ramp", "60:90:5", "--replay", dir_.File("run.rec")}, "no --receive, --replay"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        std::string out, err;
        EXPECT_EQ(RunTool(dir_, "ircam-sim", c.args, &out, &err), 2) << out << err;
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        EXPECT_EQ(out.find("streaming"), std::string::npos) << out;
    }
}

// The cup held at 40 C; SIGUSR1 steps to the ramp to 80 C over 4 s, which
// the frames follow upwards, then holds; SIGUSR1 again steps to 30 C. The
// schedule's hour-long gaps are reached by the signal only.
TEST_F(SimSchedule, TheCupsMeasuredTemperatureFollowsTheSchedule) {
    Library& lib = SharedLibrary();
    if (lib.IrcamSetRegions == nullptr) GTEST_SKIP() << "the library has no measurement regions";
    const std::string schedule = Schedule(
        "0    cup 40\n"
        "3600 cup 40\n"
        "3604 cup 80\n"
        "7200 cup 80\n"
        "7200 cup 30\n");
    auto sim = StartSimWritingRaw(dir_, {"--schedule", schedule, "--rate", "50", "--duration", "120"});
    ASSERT_TRUE(Eventually([&] { return sim->Out().find("schedule line 1: 0 s cup 40 C") != std::string::npos; },
                           5000))
        << sim->Out() << sim->Err();

    Means means;
    IrcamCameraOptions options{};
    options.size = sizeof options;
    options.address = "127.0.0.2";
    const std::string folder = dir_.Path();
    options.calibrationFolder = folder.c_str();
    options.callback = Means::OnFrame;
    options.context = &means;
    IrcamCamera* camera = nullptr;
    ASSERT_EQ(lib.IrcamOpen(&options, &camera), IRCAM_OK);
    // Inside the cup's body (clear of its rim, the coffee and the handle),
    // and on the wall.
    const IrcamRegion regions[] = {Rectangle(340, 410, 400, 500), Rectangle(420, 60, 480, 140)};
    ASSERT_EQ(lib.IrcamSetRegions(camera, regions, 2), IRCAM_OK);

    ASSERT_TRUE(Eventually([&] { return means.CupSettled(0, 40.0); }, 20000)) << "the cup never read 40 C";
    const size_t held = means.Count();
    sim->Signal(SIGUSR1);
    ASSERT_TRUE(Eventually([&] { return sim->Out().find("schedule line 3: 3604 s cup 80 C") != std::string::npos; },
                           30000))
        << sim->Out();
    ASSERT_TRUE(Eventually([&] { return means.CupSettled(held, 80.0); }, 20000)) << "the cup never read 80 C";
    EXPECT_NE(sim->Out().find("schedule stepped to 3600 s"), std::string::npos) << sim->Out();

    // On the way up: between the two levels, never falling back, through
    // the middle (the ramp is 200 frames long).
    const std::vector<float> ramp = means.Cup();
    size_t middle = 0;
    for (size_t i = held; i < ramp.size(); ++i) {
        EXPECT_GE(ramp[i], 39.6) << "frame " << i;
        EXPECT_LE(ramp[i], 80.4) << "frame " << i;
        if (i > held) {
            EXPECT_GE(ramp[i], ramp[i - 1] - 0.3) << "frame " << i << " fell back";
        }
        if (ramp[i] > 45.0 && ramp[i] < 75.0) ++middle;
    }
    EXPECT_GE(middle, 20u) << "too few frames on the ramp";

    const size_t top = means.Count();
    sim->Signal(SIGUSR1);
    ASSERT_TRUE(Eventually([&] { return means.CupSettled(top, 30.0); }, 20000)) << "the cup never read 30 C";
    EXPECT_NE(sim->Out().find("schedule stepped to 7200 s"), std::string::npos) << sim->Out();
    EXPECT_NE(sim->Out().find("schedule line 5: 7200 s cup 30 C"), std::string::npos) << sim->Out();
    EXPECT_EQ(lib.IrcamClose(camera), IRCAM_OK);

    // The wall took no part in it.
    std::lock_guard<std::mutex> guard(means.lock);
    for (size_t i = 0; i < means.wall.size(); ++i) EXPECT_NEAR(means.wall[i], means.wall[0], 0.2) << "frame " << i;
    std::printf("cup: %zu frames held, %zu on the ramp's middle, %zu in all; wall %.2f C\n", held, middle,
                means.cup.size(), means.wall.empty() ? 0.0 : means.wall[0]);
}

}  // namespace
}  // namespace ircam::e2e
