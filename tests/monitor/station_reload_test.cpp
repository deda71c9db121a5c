// The station with several cameras streaming at once while SIGHUP replaces,
// removes and adds them: every camera's delivery thread runs on while
// others are closed and opened (the sanitizer builds catch a camera's state
// freed under its thread), each change reaches the topics, and the station
// stops cleanly.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/broker.h"
#include "support/camera_port.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#ifdef IRCAM_SIM_TOOL
namespace {

using ircam::test::ChildProcess;
using ircam::test::Count;
using ircam::test::Eventually;
using ircam::test::TempDir;

std::string ReadText(const std::string& path) { return ircam::test::ReadTextFile(path); }

void WriteText(const std::string& path, const std::string& text) {
    ASSERT_TRUE(ircam::test::WriteTextFile(path, text)) << path;
}

struct Cam {
    int index;          // 1..4: the simulator's camera k is at 127.0.0.(k + 1)
    int timeoutMs;      // a change opens the camera again
    std::string rule;   // a change sets the rules again
};

std::string File(const std::string& dir, const std::vector<Cam>& cams) {
    std::ostringstream s;
    s << "station:\n  name: many\nbroker:\n  host: 127.0.0.1\n"
      << "publish:\n  statistics_interval_seconds: 0.05\n"
      << "clips: {folder: " << dir << "/clips, before_seconds: 0.2, after_seconds: 0.2}\n";
    if (cams.empty()) {
        s << "cameras: []\n";
        return s.str();
    }
    s << "cameras:\n";
    for (const Cam& c : cams) {
        s << "  - name: c" << c.index << "\n    address: 127.0.0." << c.index + 1 << "\n    calibration: " << dir
          << "/cal/camera" << c.index << "\n    stream_timeout_ms: " << c.timeoutMs << "\n"
          << "    regions: [\"all=rect:0,0,511,639\", \"left=rect:0,0,255,639\"]\n"
          << "    alarms: [\"" << c.rule << "\"]\n";
    }
    return s.str();
}

TEST(MonitorStationReload, CamerasReplacedRemovedAndAddedWhileOthersStream) {
    if (!ircam::test::CameraPortFree()) GTEST_SKIP() << "UDP port 6351 is taken";
    TempDir dir;
    std::filesystem::create_directories(dir.File("cal"));
    ChildProcess writer({IRCAM_SIM_TOOL, "--cameras", "4", "--write-calibration", dir.File("cal")}, dir.File("w.out"),
                        dir.File("w.err"));
    ASSERT_EQ(writer.Wait(120000), 0) << ReadText(dir.File("w.err"));
    ChildProcess sim({IRCAM_SIM_TOOL, "--cameras", "4", "--duration", "0", "--rate", "25"}, dir.File("sim.out"),
                     dir.File("sim.err"));
    // The cups are at 60 C and warmer: "hot" trips on every camera (clips
    // run while the cameras are closed under them), "never" on none.
    const std::string hot = "hot=max(all)>50", never = "hot=max(all)>500";
    const std::vector<Cam> all = {{1, 2000, hot}, {2, 2000, hot}, {3, 2000, hot}, {4, 2000, hot}};
    const std::string file = dir.File("station.yaml");
    WriteText(file, File(dir.Path(), all));
    ChildProcess monitor({IRCAM_MONITOR_TOOL, "--print", "--library", IRCAM_BUILD_LIBRARY, file}, dir.File("m.out"),
                         dir.File("m.err"));
    auto out = [&] { return ReadText(dir.File("m.out")); };
    auto err = [&] { return ReadText(dir.File("m.err")); };
    auto online = [&](int k) { return Count(err(), "camera c" + std::to_string(k) + ": offline -> online"); };
    auto regions = [&](int k) { return Count(out(), "ircam/many/camera/c" + std::to_string(k) + "/region/left "); };
    for (int k = 1; k <= 4; ++k) {
        ASSERT_TRUE(Eventually([&] { return online(k) == 1 && regions(k) > 0; }, 60000)) << k << err();
    }

    // Each step: the file, then what must follow in the log.
    struct Step {
        std::vector<Cam> cams;
        std::vector<std::string> lines;
    };
    const std::vector<Step> steps = {
        // Two removed while their clips run, one set again, one untouched.
        {{{1, 2000, never}, {2, 2000, hot}},
         {"camera c3: removed from the file", "camera c4: removed from the file", "camera c1: regions, rules"}},
        // One opened again, two added back.
        {{{1, 2000, never}, {2, 3000, hot}, {3, 2000, hot}, {4, 2000, hot}},
         {"camera c2: stream settings changed, opening again", "camera c3: added", "camera c4: added"}},
        // Every camera gone is refused: the file needs one.
        {{}, {"reload refused"}},
        // All replaced at once.
        {{{1, 3000, hot}, {2, 2000, hot}, {3, 3000, hot}, {4, 3000, never}},
         {"camera c1: stream settings changed", "camera c3: stream settings changed",
          "camera c4: stream settings changed"}},
    };
    size_t reloads = 0, refusals = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        const std::vector<size_t> before = {regions(1), regions(2), regions(3), regions(4)};
        WriteText(file, File(dir.Path(), step.cams));
        monitor.Signal(SIGHUP);
        if (step.cams.empty()) {
            ASSERT_TRUE(Eventually([&] { return Count(err(), "reload refused") == refusals + 1; }, 60000)) << err();
            ++refusals;
        } else {
            ASSERT_TRUE(Eventually([&] { return Count(err(), "reloaded ") == reloads + 1; }, 60000)) << err();
            ++reloads;
        }
        for (const std::string& line : step.lines) EXPECT_NE(err().find(line), std::string::npos) << i << line << err();
        // Every camera of the running file measures on (those of a refused
        // file are the last good one's: all four).
        const std::vector<Cam>& running = step.cams.empty() ? steps[i - 1].cams : step.cams;
        for (const Cam& c : running) {
            ASSERT_TRUE(Eventually([&] { return regions(c.index) >= before[size_t(c.index - 1)] + 3; }, 60000))
                << "step " << i << " camera " << c.index << "\n"
                << err();
        }
    }
    monitor.Signal(SIGTERM);
    EXPECT_EQ(monitor.Wait(60000), 0) << err();
    const std::string text = out();
    for (int k = 1; k <= 4; ++k) {
        // The last word of every camera is offline.
        const std::string status = "ircam/many/camera/c" + std::to_string(k) + "/status ";
        const size_t last = text.rfind(status);
        ASSERT_NE(last, std::string::npos) << k;
        const std::string offline = "{\"state\":\"offline\"";
        EXPECT_EQ(text.compare(last + status.size(), offline.size(), offline), 0) << text.substr(last, 200);
    }
    EXPECT_NE(err().find("stopped"), std::string::npos) << err();
    EXPECT_EQ(err().find("Sanitizer"), std::string::npos) << err();
}

}  // namespace
#endif
