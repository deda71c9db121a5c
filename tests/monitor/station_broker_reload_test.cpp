// A reload that moves the station to another broker: two real mosquitto
// brokers, the simulated camera's rule tripped and cleared by switching its
// scene. The event the first broker could not take is delivered by the
// second with its number, those after the reload go there too, none is
// lost, and the station's retained states are at the second broker. A
// broker section that cannot serve is refused and the link stays.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "monitor/broker.h"
#include "support/camera_port.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using ircam::test::ChildProcess;
using ircam::test::TempDir;

// --check takes the broker section as the station would: a credentials file
// or TLS files that cannot serve make the file bad (the daemon would not
// start on it, a reload would refuse it).
TEST(MonitorCheck, BrokerSectionThatCannotServe) {
    TempDir dir;
    ASSERT_TRUE(ircam::test::WriteTextFile(dir.File("open.txt"), "user:secret\n", 0644));
    ASSERT_TRUE(ircam::test::WriteTextFile(dir.File("good.txt"), "user:secret\n", 0600));
    struct Case {
        std::string broker;  // the lines after the broker's host
        std::string error;   // empty: good
    };
    const std::vector<Case> cases = {
        {"  credentials_file: " + dir.File("good.txt") + "\n", ""},
        {"  credentials_file: " + dir.File("none.txt") + "\n",
         "broker: cannot read the credentials file " + dir.File("none.txt")},
        {"  credentials_file: " + dir.File("open.txt") + "\n",
         "broker: the credentials file " + dir.File("open.txt") + " may be read by others than its owner"},
        {"  tls: {ca_file: " + dir.File("none.pem") + "}\n", "broker: cannot use the TLS files (CA " + dir.File("none.pem")},
    };
    for (const Case& c : cases) {
        const std::string file = dir.File("station.yaml");
        ASSERT_TRUE(ircam::test::WriteTextFile(
            file, "station:\n  name: s\nbroker:\n  host: 127.0.0.1\n" + c.broker +
                      "cameras:\n  - name: sim\n    address: 127.0.0.2\n"));
        ChildProcess check({IRCAM_MONITOR_TOOL, "--check", file}, dir.File("c.out"), dir.File("c.err"));
        const int code = check.Wait(20000);
        const std::string err = ircam::test::ReadTextFile(dir.File("c.err"));
        EXPECT_EQ(code, c.error.empty() ? 0 : 1) << c.broker << err;
        if (!c.error.empty()) {
            EXPECT_NE(err.find(file + ": " + c.error), std::string::npos) << c.broker << err;
        }
        EXPECT_EQ(err.find("secret"), std::string::npos) << err;
    }
}

}  // namespace

#ifdef IRCAM_SIM_TOOL
namespace {

using ircam::test::Broker;
using ircam::test::Count;
using ircam::test::Message;
using ircam::test::Subscriber;
using nlohmann::json;

// The events' payloads by seq; false when one seq came with two contents.
bool EventsBySeq(const std::vector<Message>& ms, const std::string& topic, std::map<int, std::string>* out) {
    for (const Message& m : ms) {
        if (m.topic != topic) continue;
        const json j = json::parse(m.payload, nullptr, false);
        if (j.is_discarded() || !j.contains("seq")) return false;
        auto [it, added] = out->emplace(j["seq"].get<int>(), m.payload);
        if (!added && it->second != m.payload) return false;
    }
    return true;
}

bool HasEvent(const std::vector<Message>& ms, int seq, const std::string& state) {
    for (const Message& m : ms) {
        if (m.topic != "ircam/move/events") continue;
        const json j = json::parse(m.payload, nullptr, false);
        if (!j.is_discarded() && j.value("seq", 0) == seq && j.value("state", "") == state) return true;
    }
    return false;
}

std::string File(const TempDir& dir, int port, const std::string& brokerExtra = "") {
    return "station:\n  name: move\n  state_folder: " + dir.File("state") + "\nbroker:\n  host: 127.0.0.1\n  port: " +
           std::to_string(port) + "\n" + brokerExtra + "publish:\n  statistics_interval_seconds: 0.2\n" +
           "clips: {folder: " + dir.File("clips") + ", before_seconds: 0.2, after_seconds: 0.2}\n" +
           "cameras:\n  - name: sim\n    address: 127.0.0.2\n    calibration: " + dir.File("cal") + "\n" +
           "    regions: [\"all=rect:0,0,511,639\"]\n    alarms: [\"hot=max(all)>50\"]\n";
}

// Broker A stopped (the event waits in the station's queue) or hung (the
// event went out to it and its acknowledgement never comes: after the
// reload's bounded wait it goes to B with its number, and A may deliver it
// too once it runs again).
class MonitorStationBrokerReload : public ::testing::TestWithParam<bool> {};

TEST_P(MonitorStationBrokerReload, EventsFollowTheStationToTheNewBroker) {
    const bool hung = GetParam();
    if (ircam::test::MosquittoProgram().empty()) GTEST_SKIP() << "mosquitto is not installed";
    if (!ircam::test::CameraPortFree()) GTEST_SKIP() << "UDP port 6351 is taken";
    TempDir dir;
    std::filesystem::create_directories(dir.File("a"));
    std::filesystem::create_directories(dir.File("b"));
    std::filesystem::create_directories(dir.File("cal"));
    Broker a(dir.File("a"), ircam::test::FreePort());
    Broker b(dir.File("b"), ircam::test::FreePort());
    ASSERT_TRUE(a.Start()) << a.Log();
    ASSERT_TRUE(b.Start()) << b.Log();
    ChildProcess writer({IRCAM_SIM_TOOL, "--write-calibration", dir.File("cal")}, dir.File("w.out"), dir.File("w.err"));
    ASSERT_EQ(writer.Wait(60000), 0) << ircam::test::ReadTextFile(dir.File("w.err"));
    Subscriber atA(a.port(), "#");
    Subscriber atB(b.port(), "#");
    ASSERT_TRUE(atA.WaitSubscribed(20000));
    ASSERT_TRUE(atB.WaitSubscribed(20000));

    const std::string file = dir.File("station.yaml");
    ASSERT_TRUE(ircam::test::WriteTextFile(file, File(dir, a.port())));
    // The cup at 60 C trips the rule; SIGUSR1 puts the lens cap on (a
    // uniform room), SIGUSR2 takes it off.
    ChildProcess sim({IRCAM_SIM_TOOL, "--duration", "0", "--rate", "25"}, dir.File("sim.out"), dir.File("sim.err"));
    ChildProcess monitor({IRCAM_MONITOR_TOOL, "--library", IRCAM_BUILD_LIBRARY, file}, dir.File("m.out"),
                         dir.File("m.err"));
    auto err = [&] { return ircam::test::ReadTextFile(dir.File("m.err")); };
    ASSERT_TRUE(atA.WaitFor([](const std::vector<Message>& ms) { return HasEvent(ms, 1, "alarm"); }, 30000)) << err();

    // Broker A goes away or hangs; the rule clears: A cannot take that event.
    if (hung) {
        a.Pause();
    } else {
        a.Stop();
    }
    sim.Signal(SIGUSR1);
    ASSERT_TRUE(ircam::test::Eventually([&] { return err().find("alarm sim/hot: alarm -> normal") != std::string::npos; },
                                        30000))
        << err();

    // The reload moves the station to broker B.
    ASSERT_TRUE(ircam::test::WriteTextFile(file, File(dir, b.port())));
    monitor.Signal(SIGHUP);
    ASSERT_TRUE(ircam::test::Eventually([&] { return Count(err(), "reloaded ") == 1; }, 30000)) << err();
    // Whether A's acknowledgement of event 1 reached the station before A
    // went away is the machine's timing: the line may count it or not.
    EXPECT_TRUE(std::regex_search(err(), std::regex("settings changed, left 127\\.0\\.0\\.1:" + std::to_string(a.port()) +
                                                    "( with [12] events? unacknowledged)?; connecting to")))
        << err();
    ASSERT_TRUE(atB.WaitFor([](const std::vector<Message>& ms) { return HasEvent(ms, 2, "normal"); }, 30000)) << err();
    if (hung) a.Resume();
    sim.Signal(SIGUSR2);
    ASSERT_TRUE(atB.WaitFor([](const std::vector<Message>& ms) { return HasEvent(ms, 3, "alarm"); }, 30000)) << err();

    // A broker section that cannot serve is refused; the link stays at B.
    ASSERT_TRUE(ircam::test::WriteTextFile(file, File(dir, b.port(), "  credentials_file: " + dir.File("none") + "\n")));
    monitor.Signal(SIGHUP);
    ASSERT_TRUE(ircam::test::Eventually([&] { return Count(err(), "reload refused") == 1; }, 30000)) << err();
    EXPECT_NE(err().find("broker: cannot read the credentials file " + dir.File("none")), std::string::npos) << err();
    sim.Signal(SIGUSR1);
    ASSERT_TRUE(atB.WaitFor([](const std::vector<Message>& ms) { return HasEvent(ms, 4, "normal"); }, 30000)) << err();

    // A new subscriber at B finds the station's retained states there.
    Subscriber late(b.port(), "ircam/move/#");
    ASSERT_TRUE(late.WaitSubscribed(20000));
    EXPECT_TRUE(late.WaitFor([](const std::vector<Message>& ms) {
        bool station = false, camera = false, rule = false;
        for (const Message& m : ms) {
            if (!m.retained) continue;
            const json j = json::parse(m.payload, nullptr, false);
            if (j.is_discarded()) continue;
            station = station || (m.topic == "ircam/move/status" && j.value("state", "") == "online");
            camera = camera || (m.topic == "ircam/move/camera/sim/status" && j.contains("frames_delivered"));
            rule = rule || m.topic == "ircam/move/camera/sim/alarm/hot";
        }
        return station && camera && rule;
    }, 30000)) << [&] {
        std::string seen;
        for (const Message& m : late.Messages()) seen += (m.retained ? "retained " : "") + m.topic + " " + m.payload + "\n";
        return seen;
    }() << err();
    EXPECT_TRUE(late.WaitFor([](const std::vector<Message>& ms) {
        const std::vector<Message> rule = ircam::test::OnTopic(ms, "ircam/move/camera/sim/alarm/hot");
        return !rule.empty() && json::parse(rule.back().payload).value("state", "") == "normal";
    }, 30000));

    monitor.Signal(SIGTERM);
    EXPECT_EQ(monitor.Wait(30000), 0) << err();
    // Every event in all, a repeat only with its seq and content, in order
    // at each broker, none lost: 1 at A, 2 to 4 at B (and 2 at a hung A
    // that woke up).
    std::vector<Message> both = atA.Messages();
    const std::vector<Message> fromB = atB.Messages();
    both.insert(both.end(), fromB.begin(), fromB.end());
    std::map<int, std::string> all, onlyA, onlyB;
    ASSERT_TRUE(EventsBySeq(both, "ircam/move/events", &all));
    ASSERT_TRUE(EventsBySeq(atA.Messages(), "ircam/move/events", &onlyA));
    ASSERT_TRUE(EventsBySeq(fromB, "ircam/move/events", &onlyB));
    std::set<int> seqsA, seqsB;
    for (const auto& [seq, payload] : onlyA) seqsA.insert(seq);
    for (const auto& [seq, payload] : onlyB) seqsB.insert(seq);
    seqsA.erase(hung ? 2 : 0);
    EXPECT_EQ(seqsA, (std::set<int>{1}));
    // Event 1 goes to B again when A's acknowledgement had not come back
    // (with the same seq and content, checked above).
    seqsB.erase(1);
    EXPECT_EQ(seqsB, (std::set<int>{2, 3, 4}));
    std::vector<int> order;
    for (const Message& m : atB.On("ircam/move/events")) order.push_back(json::parse(m.payload)["seq"].get<int>());
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    // The station's last word at B: offline.
    EXPECT_TRUE(atB.WaitFor([](const std::vector<Message>& ms) {
        const std::vector<Message> statuses = ircam::test::OnTopic(ms, "ircam/move/status");
        return !statuses.empty() && json::parse(statuses.back().payload).value("state", "") == "offline";
    }, 30000));
}

INSTANTIATE_TEST_SUITE_P(AStoppedOrHung, MonitorStationBrokerReload, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Hung" : "Stopped"; });

}  // namespace
#endif
