// The station with a real broker: mosquitto on a free port of 127.0.0.1
// and a libmosquitto subscriber check the topics and their JSON while the
// station watches the simulated camera, and the last status at SIGTERM.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "monitor/broker.h"
#include "support/camera_port.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#ifdef IRCAM_SIM_TOOL
namespace {

using ircam::test::Broker;
using ircam::test::ChildProcess;
using ircam::test::Message;
using ircam::test::Subscriber;
using ircam::test::TempDir;
using nlohmann::json;

// One match anywhere in ms is enough, so messages on the same topic that fail check, before or
// after it, do no harm. The topic must be equal in full; MQTT wildcards play no part here.
bool Has(const std::vector<Message>& ms, const std::string& topic, const std::function<bool(const json&)>& check) {
    for (const Message& m : ms) {
        if (m.topic != topic) continue;
        // With exceptions turned off by the last argument, a payload that isn't JSON, an empty one
        // included, gives a discarded value and is passed over instead of ending the test.
        json j = json::parse(m.payload, nullptr, false);
        if (!j.is_discarded() && check(j)) return true;
    }
    return false;
}

TEST(MonitorStationBroker, TopicsAndJsonThroughMosquitto) {
    if (ircam::test::MosquittoProgram().empty()) GTEST_SKIP() << "mosquitto is not installed";
    if (!ircam::test::CameraPortFree()) GTEST_SKIP() << "UDP port 6351 is taken";
    TempDir dir;
    // Declared after dir, so it is destroyed before the folder object whose path it was given.
    Broker broker(dir.Path(), ircam::test::FreePort());
    ASSERT_TRUE(broker.Start()) << broker.Log();
    const std::string cal = dir.File("cal");
    std::filesystem::create_directories(cal);
    // The calibration has to be complete before the station starts, since the station file names
    // this folder; hence the wait for exit code 0.
    ChildProcess writer({IRCAM_SIM_TOOL, "--write-calibration", cal}, dir.File("w.out"), dir.File("w.err"));
    ASSERT_EQ(writer.Wait(60000), 0) << ircam::test::ReadTextFile(dir.File("w.err"));
    const std::string file = dir.File("station.yaml");
    // The rule fires once the hottest pixel of region all exceeds 50. The short statistics
    // interval and clip times keep the waits below brief, and home_assistant: true is what the
    // discovery check further down relies on.
    ASSERT_TRUE(ircam::test::WriteTextFile(
        file, "station:\n  name: test-2\n  state_folder: " + dir.File("state") + "\nbroker:\n  host: 127.0.0.1\n  port: " +
                  std::to_string(broker.port()) + "\n  prefix: ircam\n  home_assistant: true\n" +
                  "publish:\n  statistics_interval_seconds: 0.2\n" + "clips: {folder: " + dir.File("clips") +
                  ", before_seconds: 0.5, after_seconds: 0.5}\n" +
                  "cameras:\n  - name: sim\n    address: 127.0.0.2\n    calibration: " + cal + "\n" +
                  "    regions:\n      - \"all=rect:0,0,511,639\"\n    alarms:\n      - \"hot=max(all)>50\"\n"));
    // Subscribed before the simulator and station start, so that messages sent once, such as
    // events, can't be missed. The filter "#" also takes in the homeassistant/ topics, which lie
    // outside the ircam prefix.
    Subscriber sub(broker.port(), "#");
    ASSERT_TRUE(sub.WaitSubscribed(20000));
    ChildProcess sim({IRCAM_SIM_TOOL, "--duration", "0", "--rate", "25"}, dir.File("sim.out"), dir.File("sim.err"));
    ChildProcess monitor({IRCAM_MONITOR_TOOL, "--library", IRCAM_BUILD_LIBRARY, file}, dir.File("m.out"),
                         dir.File("m.err"));
    // Reads the file anew at each call, so a failed check prints the log as it stands at that
    // moment.
    auto err = [&] { return ircam::test::ReadTextFile(dir.File("m.err")); };
    const std::string base = "ircam/test-2/";

    EXPECT_TRUE(sub.WaitFor([&](const std::vector<Message>& ms) {
        return Has(ms, base + "camera/sim/status", [](const json& j) {
            return j.value("state", "") == "online" && j.value("address", "") == "127.0.0.2" &&
                   j.contains("frames_delivered") && j.contains("frames_dropped") && j.contains("time");
        });
    }, 20000)) << err();
    EXPECT_TRUE(sub.WaitFor([&](const std::vector<Message>& ms) {
        // Both corners of rect:0,0,511,639 belong to the region: 0 to 511 is 512 pixels and 0 to
        // 639 is 640, 327680 together. The is_number test comes before get, which would throw on a
        // null.
        return Has(ms, base + "camera/sim/region/all", [](const json& j) {
            return j.value("unit", "") == "degC" && j["max"].is_number() && j["max"].get<double>() > 50 &&
                   j["min"].is_number() && j["pixels"].get<int>() == 512 * 640 && j.contains("frame");
        });
    }, 20000)) << err();
    EXPECT_TRUE(sub.WaitFor([&](const std::vector<Message>& ms) {
        // On a const object, operator[] needs the key to exist, so contains("rule") must stand
        // before j["rule"]. The rfind from position 0 tests for a prefix: the clip's name has to
        // begin with the camera's.
        return Has(ms, base + "events", [](const json& j) {
            // A stream lost before the first frame (a loaded machine) takes
            // the first number and has no rule.
            return j.contains("seq") && j["seq"].is_number_unsigned() && j.value("station", "") == "test-2" &&
                   j.value("camera", "") == "sim" && j.contains("rule") && j["rule"] == "hot" &&
                   j.value("kind", "") == "state" && j.value("state", "") == "alarm" &&
                   j["clip"].is_string() && j["clip"].get<std::string>().rfind("sim-", 0) == 0;
        });
    }, 20000)) << err();
    EXPECT_TRUE(sub.WaitFor([&](const std::vector<Message>& ms) {
        return Has(ms, base + "camera/sim/alarm/hot", [](const json& j) { return j.value("state", "") == "alarm"; });
    }, 20000)) << err();
    EXPECT_TRUE(sub.WaitFor([&](const std::vector<Message>& ms) {
        // The discovery entry must point at the very topic on which the region's statistics were
        // seen above.
        return Has(ms, "homeassistant/sensor/test-2_sim_all_max/config",
                   [&](const json& j) { return j.value("state_topic", "") == base + "camera/sim/region/all"; });
    }, 20000)) << err();

    monitor.Signal(SIGTERM);
    // A clean stop means exit code 0. The broker and subscriber are still running here, so the
    // offline messages checked next can arrive.
    EXPECT_EQ(monitor.Wait(30000), 0) << err();
    EXPECT_TRUE(sub.WaitFor([&](const std::vector<Message>& ms) {
        return Has(ms, base + "camera/sim/status", [](const json& j) { return j.value("state", "") == "offline"; }) &&
               Has(ms, base + "status", [](const json& j) { return j.value("state", "") == "offline"; });
    }, 20000)) << err();
    // The log says what the station saw.
    EXPECT_NE(err().find("camera sim: offline -> online"), std::string::npos) << err();
}

}  // namespace
#endif
