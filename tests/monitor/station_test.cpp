// The station as its users run it: ircam-monitor --check on a file, and the
// daemon against the simulated camera (its lines in the topic layout on
// standard output), through a good reload, a bad one and SIGTERM.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recording.h"
#include "support/camera_port.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using ircam::test::ChildProcess;
using ircam::test::TempDir;

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool Eventually(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

std::string StationFile(const std::string& calibration, const std::string& rule, const std::string& clips = "/clips",
                        int streamTimeoutMs = 2000) {
    std::ostringstream s;
    s << "station:\n  name: test-1\nbroker:\n  host: 127.0.0.1\n  prefix: ircam\n"
      << "publish:\n  statistics_interval_seconds: 0.1\n"
      << "clips: {folder: " << clips << ", before_seconds: 0.5, after_seconds: 0.5}\n"
      << "cameras:\n  - name: sim\n    address: 127.0.0.2\n    calibration: " << calibration << "\n"
      << "    stream_timeout_ms: " << streamTimeoutMs << "\n"
      << "    regions:\n      - \"all=rect:0,0,511,639\"\n"
      << "    alarms:\n      - \"" << rule << "\"\n";
    return s.str();
}

TEST(MonitorCheck, GoodAndBadFilesAndExitCodes) {
    TempDir dir;
    WriteText(dir.File("good.yaml"), StationFile("/etc/ircam/sim", "hot=max(all)>50"));
    WriteText(dir.File("bad.yaml"), StationFile("/etc/ircam/sim", "hot=max(wall)>50") + "extra: 1\n");
    ChildProcess good({IRCAM_MONITOR_TOOL, "--check", dir.File("good.yaml")}, dir.File("g.out"), dir.File("g.err"));
    EXPECT_EQ(good.Wait(20000), 0) << ReadText(dir.File("g.err"));
    EXPECT_EQ(ReadText(dir.File("g.out")),
              dir.File("good.yaml") + ": good: station test-1, 1 camera, 1 regions, 1 alarm rules\n");
    ChildProcess bad({IRCAM_MONITOR_TOOL, "--check", dir.File("bad.yaml")}, dir.File("b.out"), dir.File("b.err"));
    EXPECT_EQ(bad.Wait(20000), 1);
    const std::string err = ReadText(dir.File("b.err"));
    EXPECT_NE(err.find(dir.File("bad.yaml") + ":17: cameras[0].alarms[0]: rule \"hot=max(wall)>50\": no region"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(dir.File("bad.yaml") + ":18: extra: unknown key"), std::string::npos) << err;
    EXPECT_NE(err.find(": 2 problems"), std::string::npos) << err;
    // The daemon refuses the same file.
    ChildProcess run({IRCAM_MONITOR_TOOL, dir.File("bad.yaml")}, dir.File("r.out"), dir.File("r.err"));
    EXPECT_EQ(run.Wait(20000), 1);
    EXPECT_NE(ReadText(dir.File("r.err")).find("refusing to start"), std::string::npos);
}

#ifdef IRCAM_SIM_TOOL
TEST(MonitorStation, MeasuresAlarmsReloadsAndStops) {
    if (!ircam::test::CameraPortFree()) GTEST_SKIP() << "UDP port 6351 is taken";
    TempDir dir;
    const std::string cal = dir.File("cal");
    std::filesystem::create_directories(cal);
    ChildProcess writer({IRCAM_SIM_TOOL, "--write-calibration", cal}, dir.File("w.out"), dir.File("w.err"));
    ASSERT_EQ(writer.Wait(60000), 0) << ReadText(dir.File("w.err"));
    // The simulator's cup is at 60 degrees: above 50 the rule trips.
    const std::string file = dir.File("station.yaml");
    const std::string clips = dir.File("clips");
    WriteText(file, StationFile(cal, "hot=max(all)>50", clips));
    ChildProcess sim({IRCAM_SIM_TOOL, "--duration", "0", "--rate", "25"}, dir.File("sim.out"), dir.File("sim.err"));
    ChildProcess monitor({IRCAM_MONITOR_TOOL, "--print", "--library", IRCAM_BUILD_LIBRARY, file}, dir.File("m.out"),
                         dir.File("m.err"));
    auto out = [&] { return ReadText(dir.File("m.out")); };
    auto err = [&] { return ReadText(dir.File("m.err")); };
    const std::string base = "ircam/test-1/camera/sim/";

    ASSERT_TRUE(Eventually([&] { return out().find(base + "status {\"state\":\"online\"") != std::string::npos; },
                           20000))
        << out() << err();
    // The rule's event and a region's statistics (a frame's statistics may
    // come out after the event its rule made of it). On a loaded machine
    // the stream may be reported lost before its first frame: that event
    // then takes the first number.
    const std::regex hotEvent("ircam/test-1/events \\{\"seq\":\\d+,\"camera\":\"sim\",\"rule\":\"hot\",");
    ASSERT_TRUE(Eventually([&] { return std::regex_search(out(), hotEvent) &&
                                        out().find(base + "region/all ") != std::string::npos; }, 20000))
        << out() << err();
    const std::string first = out();
    // The event, the rule's retained state and the region's statistics, as JSON.
    EXPECT_TRUE(std::regex_search(first, std::regex("ircam/test-1/events \\{\"seq\":\\d+,\"camera\":\"sim\",\"rule\":\"hot\","
                                                    "\"kind\":\"state\",\"state\":\"alarm\",\"previous\":\"normal\","
                                                    "\"value\":(5\\d|6\\d)(\\.\\d+)?,\"frame\":\\d+,\"time\":\"20\\d\\d-[^\"]+\","
                                                    "\"clip\":\"(sim-[0-9TZ]+\\.h5)\"\\}")))
        << first;
    std::smatch clip;
    ASSERT_TRUE(std::regex_search(first, clip, std::regex("\"clip\":\"(sim-[^\"]+)\"")));
    const std::string clipFile = clips + "/" + clip[1].str();
    EXPECT_NE(err().find("clips in " + clips), std::string::npos) << err();
    EXPECT_TRUE(std::regex_search(first, std::regex(base + "alarm/hot \\{\"state\":\"alarm\",\"value\":")))
        << first;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first, m, std::regex(base + "region/all \\{\"time\":\"[0-9T:.-]+Z\",\"frame\":(\\d+),"
                                                              "\"unit\":\"degC\",\"min\":[-0-9.e]+,\"max\":([0-9.]+),")))
        << first;
    EXPECT_GT(std::stod(m[2]), 50.0);
    EXPECT_NE(err().find("camera sim: offline -> online"), std::string::npos) << err();
    EXPECT_NE(err().find("alarm sim/hot: normal -> alarm"), std::string::npos) << err();

    // A reload that only raises the level: the rule is set again (normal),
    // the camera keeps streaming (not closed, no new open).
    WriteText(file, StationFile(cal, "hot=max(all)>100", clips));
    monitor.Signal(SIGHUP);
    ASSERT_TRUE(Eventually([&] { return err().find("reloaded ") != std::string::npos; }, 20000)) << err();
    EXPECT_EQ(Count(err(), ": opened"), 1u) << err();
    EXPECT_EQ(err().find("camera sim: closed"), std::string::npos) << err();
    EXPECT_NE(err().find("regions, rules or object parameters changed"), std::string::npos) << err();
    const size_t regionLines = Count(out(), base + "region/all ");
    ASSERT_TRUE(Eventually([&] { return Count(out(), base + "region/all ") >= regionLines + 3; }, 20000)) << err();
    EXPECT_EQ(Count(out(), "ircam/test-1/events "), 1u) << out();  // no alarm at 100

    // A bad file is refused and the running configuration stays.
    WriteText(file, StationFile(cal, "hot=max(nowhere)>100", clips));
    monitor.Signal(SIGHUP);
    ASSERT_TRUE(Eventually([&] { return err().find("reload refused") != std::string::npos; }, 20000)) << err();
    EXPECT_NE(err().find(file + ":17: cameras[0].alarms[0]"), std::string::npos) << err();
    const size_t after = Count(out(), base + "region/all ");
    ASSERT_TRUE(Eventually([&] { return Count(out(), base + "region/all ") >= after + 3; }, 20000)) << err();

    // A changed stream setting opens the camera again; it streams on.
    WriteText(file, StationFile(cal, "hot=max(all)>100", clips, 3000));
    monitor.Signal(SIGHUP);
    ASSERT_TRUE(Eventually([&] { return Count(err(), "reloaded ") == 2; }, 20000)) << err();
    EXPECT_NE(err().find("camera sim: stream settings changed, opening again"), std::string::npos) << err();
    EXPECT_EQ(Count(err(), ": opened"), 2u) << err();
    ASSERT_TRUE(Eventually([&] { return Count(err(), "camera sim: offline -> online") == 2; }, 20000)) << err();
    const size_t reopened = Count(out(), base + "region/all ");
    ASSERT_TRUE(Eventually([&] { return Count(out(), base + "region/all ") >= reopened + 3; }, 20000)) << err();

    // SIGTERM: the camera closed, its last status offline, exit 0.
    monitor.Signal(SIGTERM);
    EXPECT_EQ(monitor.Wait(20000), 0) << err();
    const std::string last = out();
    const size_t offline = last.rfind(base + "status {\"state\":\"offline\"");
    ASSERT_NE(offline, std::string::npos) << last;
    EXPECT_EQ(last.find(base + "status ", offline + 1), std::string::npos) << "a status after the last: " << last;
    EXPECT_NE(err().find("camera sim: online -> offline"), std::string::npos) << err();
    EXPECT_NE(err().find("stopped"), std::string::npos) << err();
    // The clip of the trip was written and closed: a recording with the
    // region, the rule, its trip and frames up to and past it.
    std::string error;
    auto reader = ircam::record::RecordingReader::Open(clipFile, &error);
    ASSERT_NE(reader, nullptr) << error;
    ASSERT_EQ(reader->regions().size(), 1u);
    EXPECT_EQ(reader->regions()[0].name, "all");
    ASSERT_EQ(reader->rules().size(), 1u);
    EXPECT_EQ(reader->rules()[0].name, "hot");
    ASSERT_FALSE(reader->alarmEvents().empty());
    const IrcamAlarmEvent& trip = reader->alarmEvents()[0];
    EXPECT_EQ(trip.kind, IRCAM_EVENT_STATE);
    EXPECT_EQ(trip.state, IRCAM_ALARM_ALARM);
    ASSERT_GT(reader->frames(), 0);
    EXPECT_LE(reader->frameNumbers().front(), trip.frameNumber);
    EXPECT_GE(reader->frameNumbers().back(), trip.frameNumber);
}
#endif

}  // namespace

#ifdef IRCAM_SIM_TOOL
namespace {

// A camera whose calibration folder gives no calibration streams and says
// so; when its stream stops the camera is reported lost.
TEST(MonitorStation, CameraWithoutCalibrationReportedSo) {
    if (!ircam::test::CameraPortFree()) GTEST_SKIP() << "UDP port 6351 is taken";
    TempDir dir;
    const std::string file = dir.File("station.yaml");
    WriteText(file, StationFile(dir.File("no-such-folder"), "hot=max(all)>50", dir.File("clips")));
    ChildProcess sim({IRCAM_SIM_TOOL, "--duration", "0", "--rate", "25"}, dir.File("sim.out"), dir.File("sim.err"));
    ChildProcess monitor({IRCAM_MONITOR_TOOL, "--print", "--library", IRCAM_BUILD_LIBRARY, file}, dir.File("m.out"),
                         dir.File("m.err"));
    auto out = [&] { return ReadText(dir.File("m.out")); };
    auto err = [&] { return ReadText(dir.File("m.err")); };
    ASSERT_TRUE(Eventually(
        [&] { return out().find("ircam/test-1/camera/sim/status {\"state\":\"no_calibration\"") != std::string::npos; },
        20000))
        << out() << err();
    EXPECT_NE(err().find("without calibration"), std::string::npos) << err();
    EXPECT_NE(err().find("camera sim: offline -> no_calibration"), std::string::npos) << err();
    // The camera goes away: its stream is lost, an event says so and the
    // camera is offline; the station runs on.
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(20000), 0);
    ASSERT_TRUE(Eventually([&] { return err().find("camera sim: no_calibration -> offline") != std::string::npos; },
                           20000))
        << err();
    EXPECT_TRUE(std::regex_search(out(), std::regex("ircam/test-1/events \\{\"seq\":\\d+,\"camera\":\"sim\",\"rule\":null,"
                                                    "\"kind\":\"stream_lost\"")))
        << out();
    EXPECT_NE(out().find("ircam/test-1/camera/sim/status {\"state\":\"offline\""), std::string::npos) << out();
    monitor.Signal(SIGTERM);
    EXPECT_EQ(monitor.Wait(20000), 0) << err();
}

}  // namespace
#endif
