// The broker link against a real mosquitto on 127.0.0.1 (in a network
// namespace of the test's own where the machine allows one), read by a
// real subscriber: the topics and their JSON, a broker restarted while
// events are published, a link killed while the broker is down, the queue's
// bound, TLS and the credentials.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "monitor/broker.h"
#include "monitor/mqtt_link.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ircam::monitor {
namespace {

using nlohmann::json;
using test::Broker;
using test::Message;
using test::Subscriber;

// The upper limit in milliseconds for a wait, generous so that a slow machine does not fail the
// tests.
constexpr int kWaitMs = 30000;

// The log lines of a link, kept for the test.
class LogLines {
public:
    // The returned function keeps a pointer to this object, so the log has to be declared before
    // the link that writes to it and outlive it. The lock lets the link call it from another
    // thread while the test reads.
    Logger Sink() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        };
    }
    std::string All() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const auto& l : lines_) all += l + "\n";
        return all;
    }
    // Takes the lock through All, so it must not be called with the mutex already held: a
    // std::mutex cannot be locked twice by one thread.
    bool Has(const std::string& part) const { return All().find(part) != std::string::npos; }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The events among the messages, parsed.
std::vector<json> Events(const std::vector<Message>& messages, const std::string& topic) {
    // The topic must be equal, wildcards are not understood. A payload that is not JSON makes
    // parse throw, which fails the test.
    std::vector<json> out;
    for (const Message& m : messages)
        if (m.topic == topic) out.push_back(json::parse(m.payload));
    return out;
}

// Dropping repeats (same seq, same payload) leaves exactly first..last in order.
void ExpectInOrderWithoutGaps(const std::vector<json>& events, uint64_t first, uint64_t last) {
    // An event may arrive again after a reconnection, so repeats are allowed but must be
    // identical. For 1 to 3, the sequence 1, 2, 2, 3 passes, while 1, 3 fails at 3 because 2 was
    // due.
    std::map<uint64_t, std::string> seen;
    uint64_t next = first;
    for (const json& e : events) {
        const uint64_t seq = e.at("seq").get<uint64_t>();
        const auto it = seen.find(seq);
        if (it != seen.end()) {
            EXPECT_EQ(it->second, e.dump()) << "a repeat of " << seq << " differs";
            continue;
        }
        EXPECT_EQ(seq, next) << "out of order";
        seen[seq] = e.dump();
        // Goes on from the number received and not from the one expected, so that a single gap is
        // reported once and not again for each later event.
        next = seq + 1;
    }
    // Catches events missing at the end, and an empty list too, where next is still first.
    EXPECT_EQ(next, last + 1);
}

// The tests' broker: a port that another program took between FreePort
// and the broker's start is not mistaken for the broker listening there.
TEST(TestBroker, AFirstStartOnATakenPortTakesAnother) {
    if (test::MosquittoProgram().empty()) GTEST_SKIP() << "mosquitto is not installed";
    const int taken = test::FreePort();
    ASSERT_GT(taken, 0);
    // This socket plays the other program. It listens as well, so that a mere attempt to connect
    // to the port would succeed and look like a running broker.
    const int other = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(taken));
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(other, 4), 0);
    test::TempDir dir;
    Broker broker(dir.Path(), taken);
    ASSERT_TRUE(broker.Start()) << broker.Log();
    EXPECT_NE(broker.port(), taken);
    // A completed subscription proves that a real broker answers on the new port, which an open
    // port alone would not.
    Subscriber sub(broker.port(), "#");
    EXPECT_TRUE(sub.WaitSubscribed(20000));
    close(other);
}

class MqttLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the body of the test from running.
        if (test::MosquittoProgram().empty()) GTEST_SKIP() << "mosquitto is not installed";
        // Only the port is chosen here. Each test starts its broker itself, because some need the
        // link to run before there is one.
        port_ = test::FreePort();
        ASSERT_GT(port_, 0);
    }

    MqttSettings Settings(const std::string& station) const {
        MqttSettings s;
        s.station = station;
        s.port = port_;
        // One folder per station name, as a spool locks its folder. Links made one after the other
        // with the same name share the spool, which the tests of a restart rely on.
        s.state_folder = dir_.Path() + "/state-" + station;
        s.statistics_interval_seconds = 0;
        // Short times, so that a link finds a restarted broker well within the tests' waits.
        s.reconnect_max_seconds = 2;
        s.keepalive_seconds = 5;
        return s;
    }

    static EventRecord Event(int i) {
        // Odd numbers are alarms and even ones the return to normal, so a series alternates as a
        // real rule would. Value and frame follow from i: Event(1) has the value 41 and frame 1.
        EventRecord e;
        e.camera = "cam";
        e.rule = "hot";
        e.state = i % 2 ? "alarm" : "normal";
        e.previous = i % 2 ? "normal" : "alarm";
        e.value = 40.0 + i;
        e.frame = static_cast<uint64_t>(i);
        e.time = Clock::now();
        return e;
    }

    static bool WaitEvents(Subscriber& sub, const std::string& topic, size_t distinct) {
        return sub.WaitFor(
            [&](const std::vector<Message>& ms) {
                // Counts different numbers and not messages, so that a repeated event cannot end
                // the wait too early.
                std::set<uint64_t> seqs;
                for (const json& e : Events(ms, topic)) seqs.insert(e.at("seq").get<uint64_t>());
                return seqs.size() >= distinct;
            },
            kWaitMs);
    }

    test::TempDir dir_;
    int port_ = 0;
};

TEST_F(MqttLinkTest, PublishesTheTopicLayoutAsJson) {
    Broker broker(dir_.Path(), port_);
    ASSERT_TRUE(broker.Start());
    Subscriber sub(port_, "#");
    // Subscribed before the link starts: events and region statistics are not retained, so a
    // subscriber that came later would miss them.
    ASSERT_TRUE(sub.WaitSubscribed(kWaitMs));
    LogLines log;
    MqttSettings s = Settings("line-3");
    s.home_assistant = true;
    MqttLink link(s, log.Sink());
    std::string error;
    ASSERT_TRUE(link.Start(&error)) << error;
    // Region statistics published without a connection are dropped, so the test has to wait for it
    // first.
    ASSERT_TRUE(test::WaitUntil([&] { return link.Counters().connected; }, kWaitMs)) << log.All();

    const auto t = Clock::time_point(std::chrono::milliseconds(1799056800123));  // 2027-01-04T10:00:00.123Z
    link.PublishCameraStatus("cam1", {"online", "192.168.1.20", 120, 3, 116, 1, t});
    RegionSample r;
    r.time = t;
    r.frame = 77;
    r.min = 20.5;
    r.max = 61.25;
    r.mean = 30;
    // JSON has no way to write a NaN, so it has to arrive as null; the value of the lost stream's
    // event below is treated the same.
    r.std = std::nan("");
    r.pixels = 400;
    r.no_temperature = 2;
    r.max_x = 12;
    r.max_y = 34;
    link.PublishRegion("cam1", "kiln", r);
    link.PublishAlarmState("cam1", "kiln-hot", {"pre_alarm", 61.25, t, 77});
    EventRecord e = Event(1);
    e.camera = "cam1";
    e.rule = "kiln-hot";
    e.clip = "clips/cam1-20270104T100000.h5";
    // The return value is the event's number, which starts at 1 in a new state folder.
    EXPECT_EQ(link.PublishEvent(e), 1u);
    // Rule and clip stay unset here, and must arrive as null and not as empty strings.
    EventRecord lost;
    lost.camera = "cam1";
    lost.kind = "stream_lost";
    lost.value = std::nan("");
    lost.time = t;
    EXPECT_EQ(link.PublishEvent(lost), 2u);
    link.PublishDiscovery("cam1", {"kiln"});
    // Sent as part of the station's status, so a further status message follows the first one.
    link.SetDiskFull(true);

    const std::string base = "ircam/line-3/";
    ASSERT_TRUE(WaitEvents(sub, base + "events", 2));
    // Looks at the latest status only, since the first was sent before the disk was full. The
    // waits here cover events, status and discovery before the messages are read below.
    ASSERT_TRUE(sub.WaitFor(
        [&](const std::vector<Message>& ms) {
            const auto st = test::OnTopic(ms, base + "status");
            return !st.empty() && json::parse(st.back().payload)["disk"] == "full";
        },
        kWaitMs));
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Message>& ms) {
        return test::OnTopic(ms, "homeassistant/sensor/line-3_cam1_kiln_mean/config").size() == 1; }, kWaitMs));

    const auto camera = sub.On(base + "camera/cam1/status");
    ASSERT_EQ(camera.size(), 1u);
    // The whole object is compared, so an extra key fails the test just as a missing one does.
    EXPECT_EQ(json::parse(camera[0].payload),
              (json{{"state", "online"}, {"address", "192.168.1.20"}, {"frames_delivered", 120},
                    {"frames_dropped", 3}, {"frames_handled", 116}, {"frames_lost", 1}, {"time", "2027-01-04T10:00:00.123Z"}}));

    const auto region = sub.On(base + "camera/cam1/region/kiln");
    ASSERT_EQ(region.size(), 1u);
    EXPECT_FALSE(region[0].retained);
    const json rj = json::parse(region[0].payload);
    EXPECT_EQ(rj["time"], "2027-01-04T10:00:00.123Z");
    EXPECT_EQ(rj["frame"], 77);
    EXPECT_EQ(rj["unit"], "degC");
    EXPECT_EQ(rj["max"], 61.25);
    EXPECT_TRUE(rj["std"].is_null());  // not a number
    EXPECT_EQ(rj["pixels"], 400);
    EXPECT_EQ(rj["no_temperature"], 2);
    EXPECT_EQ(rj["max_x"], 12);
    EXPECT_EQ(rj["max_y"], 34);
    for (const char* key : {"min", "mean", "min_x", "min_y"}) EXPECT_TRUE(rj.contains(key)) << key;

    const auto alarm = sub.On(base + "camera/cam1/alarm/kiln-hot");
    ASSERT_EQ(alarm.size(), 1u);
    EXPECT_EQ(json::parse(alarm[0].payload),
              (json{{"state", "pre_alarm"}, {"value", 61.25}, {"time", "2027-01-04T10:00:00.123Z"}, {"frame", 77}}));

    const auto events = Events(sub.Messages(), base + "events");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["seq"], 1);
    EXPECT_EQ(events[0]["station"], "line-3");
    EXPECT_EQ(events[0]["camera"], "cam1");
    EXPECT_EQ(events[0]["rule"], "kiln-hot");
    EXPECT_EQ(events[0]["kind"], "state");
    EXPECT_EQ(events[0]["state"], "alarm");
    EXPECT_EQ(events[0]["previous"], "normal");
    EXPECT_EQ(events[0]["value"], 41.0);
    EXPECT_EQ(events[0]["clip"], "clips/cam1-20270104T100000.h5");
    EXPECT_EQ(events[1]["seq"], 2);
    EXPECT_EQ(events[1]["kind"], "stream_lost");
    EXPECT_TRUE(events[1]["rule"].is_null());
    EXPECT_TRUE(events[1]["clip"].is_null());
    EXPECT_TRUE(events[1]["value"].is_null());
    EXPECT_EQ(events[1]["time"], "2027-01-04T10:00:00.123Z");

    const auto status = sub.On(base + "status");
    EXPECT_EQ(json::parse(status.front().payload)["state"], "online");
    EXPECT_EQ(json::parse(status.front().payload)["events_dropped"], 0);

    const json ha = json::parse(sub.On("homeassistant/sensor/line-3_cam1_kiln_mean/config")[0].payload);
    // The sensor reads the same topic as the region's statistics and picks its field with the
    // template. Mean, max and min each get a discovery message of their own.
    EXPECT_EQ(ha["state_topic"], base + "camera/cam1/region/kiln");
    EXPECT_EQ(ha["value_template"], "{{ value_json.mean }}");
    EXPECT_EQ(ha["availability_topic"], base + "status");
    for (const char* q : {"max", "min"})
        EXPECT_EQ(sub.On(std::string("homeassistant/sensor/line-3_cam1_kiln_") + q + "/config").size(), 1u) << q;

    // After a regular disconnect the broker discards the will, so the link has to send "offline"
    // itself.
    link.Stop();
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Message>& ms) {
        const auto st = test::OnTopic(ms, base + "status");
        return json::parse(st.back().payload)["state"] == "offline"; }, kWaitMs));

    // The retained states as a subscriber arriving later sees them.
    Subscriber late(port_, base + "#");
    // A broker clears the retained mark when it passes a new message to someone already
    // subscribed, so only a later subscriber can show what was kept. Three messages are expected:
    // the station's status, the camera's and the alarm's.
    ASSERT_TRUE(late.WaitFor([&](const std::vector<Message>& ms) { return ms.size() >= 3; }, kWaitMs));
    std::set<std::string> retained;
    for (const Message& m : late.Messages()) {
        EXPECT_TRUE(m.retained) << m.topic;
        retained.insert(m.topic);
    }
    // Comparing the whole set also shows that region statistics and events were not kept, or a
    // newcomer would take old ones for new.
    EXPECT_EQ(retained, (std::set<std::string>{base + "status", base + "camera/cam1/status",
                                               base + "camera/cam1/alarm/kiln-hot"}));
    EXPECT_TRUE(log.Has("broker link: connected to 127.0.0.1:")) << log.All();
}

TEST_F(MqttLinkTest, ThinsStatisticsToTheConfiguredRate) {
    Broker broker(dir_.Path(), port_);
    ASSERT_TRUE(broker.Start());
    MqttSettings s = Settings("thin");
    // An hour, so that no second sample of a region falls due while the test runs.
    s.statistics_interval_seconds = 3600;
    MqttLink link(s, nullptr);
    // Down: dropped, never queued.
    RegionSample r;
    link.PublishRegion("cam", "a", r);
    std::string error;
    ASSERT_TRUE(link.Start(&error)) << error;
    ASSERT_TRUE(test::WaitUntil([&] { return link.Counters().connected; }, kWaitMs));
    // The interval is kept per region. Of these five samples the first goes out and four are
    // dropped. With the one sent before the start that makes five dropped, and that early one did
    // not use up region a's turn.
    for (int i = 0; i < 5; ++i) link.PublishRegion("cam", "a", r);
    link.PublishRegion("cam", "b", r);
    const LinkCounters c = link.Counters();
    EXPECT_EQ(c.statistics_published, 2u);  // a's first and b's first
    EXPECT_EQ(c.statistics_dropped, 5u);
}

TEST_F(MqttLinkTest, BrokerRestartedWhileEventsArePublished) {
    // The subscriber's session and the broker's messages survive the
    // restart (persistence), so every event that reached the broker reaches
    // the subscriber.
    Broker broker(dir_.Path(), port_);
    ASSERT_TRUE(broker.Start());
    Subscriber::Options o;
    // A fixed client id, by which the restarted broker can recognise the subscriber's session.
    o.clientId = "watcher";
    Subscriber sub(port_, "ircam/restart/events", o);
    ASSERT_TRUE(sub.WaitSubscribed(kWaitMs));
    LogLines log;
    MqttLink link(Settings("restart"), log.Sink());
    std::string error;
    ASSERT_TRUE(link.Start(&error)) << error;
    ASSERT_TRUE(test::WaitUntil([&] { return link.Counters().connected; }, kWaitMs));
    // The counter runs on through three phases: events 1 to 20 with the broker up, 21 to 50 while
    // it is down, 51 to 60 once it is back.
    int n = 0;
    for (; n < 20; ++n) link.PublishEvent(Event(n + 1));
    broker.Stop();
    // Waits until the link has noticed the loss, so that the next events are published without a
    // connection.
    ASSERT_TRUE(test::WaitUntil([&] { return !link.Counters().connected; }, kWaitMs));
    for (; n < 50; ++n) link.PublishEvent(Event(n + 1));
    EXPECT_GT(link.Counters().events_pending, 0u);
    ASSERT_TRUE(broker.Start());
    // These may come while the backlog is still being sent, and must queue up behind it to keep
    // the order.
    for (; n < 60; ++n) link.PublishEvent(Event(n + 1));
    ASSERT_TRUE(WaitEvents(sub, "ircam/restart/events", 60)) << log.All() << broker.Log();
    ExpectInOrderWithoutGaps(Events(sub.Messages(), "ircam/restart/events"), 1, 60);
    // The subscriber may have an event before the link has the broker's acknowledgement of it, so
    // the count is waited for and not read at once.
    ASSERT_TRUE(test::WaitUntil([&] { return link.Counters().events_pending == 0; }, kWaitMs));
    // An event sent twice counts once.
    EXPECT_EQ(link.Counters().events_acknowledged, 60u);
    EXPECT_TRUE(log.Has("broker link: lost")) << log.All();
}

TEST_F(MqttLinkTest, RetainedStatesOutliveABrokerThatForgotThem) {
    // No persistence: the restarted broker has no retained message left; the
    // link sends the latest of each again, including one changed while down.
    Broker broker(dir_.Path(), port_, "persistence false\nallow_anonymous true\n");
    ASSERT_TRUE(broker.Start());
    MqttLink link(Settings("forgot"), nullptr);
    std::string error;
    ASSERT_TRUE(link.Start(&error)) << error;
    ASSERT_TRUE(test::WaitUntil([&] { return link.Counters().connected; }, kWaitMs));
    link.PublishCameraStatus("cam", {"online", "10.0.0.5", 1, 0, 1, 0, Clock::now()});
    link.PublishAlarmState("cam", "hot", {"normal", 20.0, Clock::now(), 1});
    broker.Stop();
    ASSERT_TRUE(test::WaitUntil([&] { return !link.Counters().connected; }, kWaitMs));
    // Changed without a connection: the link must remember this state and not the earlier
    // "normal".
    link.PublishAlarmState("cam", "hot", {"alarm", 90.0, Clock::now(), 2});
    ASSERT_TRUE(broker.Start());
    // The count of connections tells the second one from the first, which a plain "connected"
    // could not.
    ASSERT_TRUE(test::WaitUntil([&] { return link.Counters().connections == 2; }, kWaitMs));
    Subscriber late(port_, "ircam/forgot/#");
    ASSERT_TRUE(late.WaitFor([&](const std::vector<Message>& ms) {
        const auto alarm = test::OnTopic(ms, "ircam/forgot/camera/cam/alarm/hot");
        const auto camera = test::OnTopic(ms, "ircam/forgot/camera/cam/status");
        const auto status = test::OnTopic(ms, "ircam/forgot/status");
        return !alarm.empty() && !camera.empty() && !status.empty(); }, kWaitMs));
    const auto alarm = late.On("ircam/forgot/camera/cam/alarm/hot");
    EXPECT_EQ(json::parse(alarm.back().payload)["state"], "alarm");
    EXPECT_EQ(json::parse(late.On("ircam/forgot/status").back().payload)["state"], "online");
}

TEST_F(MqttLinkTest, EventsOfALinkKilledWhileTheBrokerIsDownArriveAfterItsRestart) {
    const std::string state = dir_.Path() + "/state-killed";
    const std::string fixture = IRCAM_LINK_FIXTURE;
    {
        // No broker runs yet, so none of the five events can be delivered. The fixture writes
        // "published 5" after the last call has returned, and from then on the events must survive
        // a kill.
        test::ChildProcess first({fixture, std::to_string(port_), state, "killed", "5", "hold"},
                                 dir_.File("first.out"), dir_.File("first.err"));
        ASSERT_TRUE(test::WaitUntil([&] { return test::ReadTextFile(dir_.File("first.out")).find("published 5") !=
                                                 std::string::npos; }, kWaitMs));
        // SIGKILL cannot be caught, so no destructor and no flush gets to run in the child.
        first.Signal(SIGKILL);
        EXPECT_EQ(first.Wait(kWaitMs), -1);
    }
    Broker broker(dir_.Path(), port_);
    ASSERT_TRUE(broker.Start());
    Subscriber sub(port_, "ircam/killed/events");
    ASSERT_TRUE(sub.WaitSubscribed(kWaitMs));
    // Same state folder and station as the first run. Its two new events follow the five read
    // back, which makes the numbers 1 to 7.
    test::ChildProcess second({fixture, std::to_string(port_), state, "killed", "2", "deliver"},
                              dir_.File("second.out"), dir_.File("second.err"));
    // Longer than the 60 seconds the fixture allows itself, so that a failure shows as its own
    // exit code and error output.
    EXPECT_EQ(second.Wait(90000), 0) << test::ReadTextFile(dir_.File("second.err"));
    ASSERT_TRUE(WaitEvents(sub, "ircam/killed/events", 7)) << test::ReadTextFile(dir_.File("second.err"));
    const auto events = Events(sub.Messages(), "ircam/killed/events");
    ExpectInOrderWithoutGaps(events, 1, 7);
    EXPECT_EQ(events.front()["frame"], 1);  // the first run's first event
    EXPECT_TRUE(test::ReadTextFile(dir_.File("second.err")).find("5 undelivered events read back") !=
                std::string::npos);
}

TEST_F(MqttLinkTest, TheWillMarksAKilledStationOffline) {
    Broker broker(dir_.Path(), port_);
    ASSERT_TRUE(broker.Start());
    Subscriber sub(port_, "ircam/willing/status");
    ASSERT_TRUE(sub.WaitSubscribed(kWaitMs));
    test::ChildProcess link({IRCAM_LINK_FIXTURE, std::to_string(port_), dir_.Path() + "/s", "willing", "0", "hold"},
                            dir_.File("out"), dir_.File("err"));
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Message>& ms) {
        return !ms.empty() && json::parse(ms.back().payload)["state"] == "online"; }, kWaitMs));
    // The process ends without an MQTT disconnect, and that is when the broker publishes the will.
    // The fixture itself has no chance to send "offline".
    link.Signal(SIGKILL);
    link.Wait(kWaitMs);
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Message>& ms) {
        return json::parse(ms.back().payload)["state"] == "offline"; }, kWaitMs));
}

TEST_F(MqttLinkTest, StopsWhileOtherThreadsPublish) {
    Broker broker(dir_.Path(), port_);
    ASSERT_TRUE(broker.Start());
    MqttSettings s = Settings("busy");
    s.stop_flush_seconds = 0;  // stop with events still in flight
    // Held by pointer so that it can be destroyed before the second link opens the same state
    // folder.
    auto link = std::make_unique<MqttLink>(s, nullptr);
    std::string error;
    ASSERT_TRUE(link->Start(&error)) << error;
    ASSERT_TRUE(test::WaitUntil([&] { return link->Counters().connected; }, kWaitMs));
    std::atomic<bool> stopped{false};
    std::atomic<uint64_t> last{0};
    std::thread worker([&] {
        RegionSample r;
        // The upper bound ends the thread even if the flag is not set, so that joining it cannot
        // hang.
        for (int i = 1; i <= 200000 && !stopped; ++i) {
            link->PublishRegion("cam", "a", r);
            link->PublishAlarmState("cam", "hot", {"alarm", 1.0 * i, Clock::now(), static_cast<uint64_t>(i)});
            // Zero means that the event was not accepted, as happens once the link has stopped, so
            // last keeps the highest number really given out.
            if (const uint64_t seq = link->PublishEvent(Event(i))) last = seq;
        }
    });
    // Makes sure that publishing is well under way, so that the stop falls into the middle of it.
    ASSERT_TRUE(test::WaitUntil([&] { return last >= 50; }, kWaitMs));
    link->Stop();
    stopped = true;
    worker.join();
    // Read after the join, when no further event can be published and change the counts.
    const LinkCounters c = link->Counters();
    link.reset();
    // Every event is delivered or waits in the spool for the next start.
    MqttLink again(s, nullptr);
    ASSERT_TRUE(again.Start(&error)) << error;
    // Numbers start at 1 in the new folder, so the last one is also how many were published.
    EXPECT_EQ(c.events_published, last.load());
    // What is neither acknowledged nor dropped must come back. With 100 published, 60 acknowledged
    // and 5 dropped, 35 would be replayed.
    EXPECT_EQ(again.Counters().events_replayed, c.events_published - c.events_acknowledged - c.events_dropped);
    EXPECT_EQ(again.PublishEvent(Event(0)), last + 1);
}

TEST_F(MqttLinkTest, AFullQueueDropsTheOldestAndTellsTheCount) {
    MqttSettings s = Settings("bounded");
    s.event_queue = 3;
    LogLines log;
    MqttLink link(s, log.Sink());
    std::string error;
    // Starting succeeds without a broker, as the link keeps trying to connect.
    ASSERT_TRUE(link.Start(&error)) << error;
    // A queue of three holds 3, 4 and 5 in the end, with 1 and 2 dropped. The call still returns a
    // number each time, since it is an older event that makes room and not the new one.
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(link.PublishEvent(Event(i)), static_cast<uint64_t>(i));
    EXPECT_EQ(link.Counters().events_dropped, 2u);
    EXPECT_EQ(link.Counters().events_pending, 3u);
    Broker broker(dir_.Path(), port_);
    ASSERT_TRUE(broker.Start());
    Subscriber sub(port_, "ircam/bounded/#");
    ASSERT_TRUE(sub.WaitSubscribed(kWaitMs));
    ASSERT_TRUE(WaitEvents(sub, "ircam/bounded/events", 3)) << log.All();
    ExpectInOrderWithoutGaps(Events(sub.Messages(), "ircam/bounded/events"), 3, 5);
    const auto status = sub.On("ircam/bounded/status");
    ASSERT_FALSE(status.empty());
    // The receivers learn of the gap from the station's status, as the dropped events themselves
    // do not reach them.
    EXPECT_EQ(json::parse(status.back().payload)["events_dropped"], 2);
    EXPECT_TRUE(log.Has("event queue full")) << log.All();
    // The dropped ones are not replayed by the next start either.
    link.Stop();
    // The stop above has released the state folder, so a second link can open it while the first
    // object still exists.
    MqttLink again(s, nullptr);
    ASSERT_TRUE(again.Start(&error)) << error;
    // Three were delivered and two dropped, and both kinds must be gone from the spool. The
    // numbers go on at 6 all the same.
    EXPECT_EQ(again.Counters().events_replayed, 0u);
    EXPECT_EQ(again.PublishEvent(Event(6)), 6u);
}

// Settings refused before any connection, with the reason.
TEST_F(MqttLinkTest, RefusesUnsafeOrIncompleteSettings) {
    struct Case {
        const char* name;
        // Each case spoils settings that are otherwise good, so the refusal can come only from
        // what is changed here. The reason is a part of the message and not the whole.
        std::function<void(MqttSettings&)> change;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"plain beyond the loopback", [](MqttSettings& s) { s.host = "10.1.2.3"; }, "allow_plain_remote"},
        {"plain to a name", [](MqttSettings& s) { s.host = "broker.example"; }, "allow_plain_remote"},
        {"certificate without key", [](MqttSettings& s) { s.ca_file = "/dev/null"; s.cert_file = "c.pem"; },
         "both cert_file and key_file"},
        {"certificate without TLS", [](MqttSettings& s) { s.cert_file = "c.pem"; s.key_file = "k.pem"; },
         "needs TLS"},
        {"missing CA file", [](MqttSettings& s) { s.ca_file = "/nonexistent/ca.pem"; }, "cannot use the TLS files"},
        {"no port", [](MqttSettings& s) { s.port = 0; }, "port"},
        {"wildcard prefix", [](MqttSettings& s) { s.prefix = "a/#"; }, "prefix"},
    };
    for (const Case& c : cases) {
        MqttSettings s = Settings("refused");
        c.change(s);
        MqttLink link(s, nullptr);
        std::string error;
        EXPECT_FALSE(link.Start(&error)) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
    // Said explicitly, a plain remote connection is made (and retried).
    MqttSettings s = Settings("remote");
    s.host = "10.1.2.3";
    s.allow_plain_remote = true;
    // Nothing can be delivered to this host, so the link should not wait for it when it is
    // destroyed.
    s.stop_flush_seconds = 0;
    MqttLink link(s, nullptr);
    std::string error;
    // Success says that the settings are accepted, not that a connection exists.
    EXPECT_TRUE(link.Start(&error)) << error;
}

// Credentials: read from an owner-only file or the environment, given to
// the broker, never in the log or a message.
class CredentialsTest : public MqttLinkTest {
protected:
    // Distinctive enough that finding it in a log or a payload can only mean that the password got
    // there.
    static constexpr const char* kSecret = "Zq7-very-secret-Pw";

    // An ASSERT leaves only the function it stands in, so the tests call this through
    // ASSERT_NO_FATAL_FAILURE to stop as well when the broker does not start.
    void StartBroker() {
        const std::string passwords = dir_.File("passwords");
        // The first command creates the password file with the link's user, the second adds one
        // for the subscriber. Joined by &&, a failure of either gives a non-zero result.
        ASSERT_EQ(std::system(("mosquitto_passwd -c -b " + passwords + " station " + kSecret +
                               " >/dev/null && mosquitto_passwd -b " + passwords + " watcher w4tch >/dev/null")
                                  .c_str()),
                  0);
        // Readable by others, so that a broker running under another account can open it.
        chmod(passwords.c_str(), 0644);
        broker_ = std::make_unique<Broker>(dir_.Path(), port_, "allow_anonymous false\npassword_file " + passwords + "\n");
        ASSERT_TRUE(broker_->Start());
        Subscriber::Options o;
        o.user = "watcher";
        o.password = "w4tch";
        sub_ = std::make_unique<Subscriber>(port_, "#", o);
        ASSERT_TRUE(sub_->WaitSubscribed(kWaitMs));
    }

    void ExpectNoSecretAnywhere(const LogLines& log) {
        // The whole log is printed on a failure, as the line around the password shows where it
        // came from.
        EXPECT_EQ(log.All().find(kSecret), std::string::npos) << log.All();
        for (const Message& m : sub_->Messages()) EXPECT_EQ(m.payload.find(kSecret), std::string::npos) << m.topic;
    }

    // Declared before the subscriber and so destroyed after it: members go in reverse order, and
    // the subscriber still has its broker while it shuts down.
    std::unique_ptr<Broker> broker_;
    std::unique_ptr<Subscriber> sub_;
};

TEST_F(CredentialsTest, FromAnOwnerOnlyFile) {
    ASSERT_NO_FATAL_FAILURE(StartBroker());
    const std::string file = dir_.File("broker.secret");
    // Mode 0600 matters as much as the content: the same line with 0640 is refused further down.
    ASSERT_TRUE(test::WriteTextFile(file, std::string("station:") + kSecret + "\n", 0600));
    LogLines log;
    MqttSettings s = Settings("secured");
    s.credentials_file = file;
    MqttLink link(s, log.Sink());
    std::string error;
    ASSERT_TRUE(link.Start(&error)) << error;
    ASSERT_TRUE(test::WaitUntil([&] { return link.Counters().connected; }, kWaitMs)) << log.All();
    link.PublishEvent(Event(1));
    ASSERT_TRUE(WaitEvents(*sub_, "ircam/secured/events", 1));
    // Stopped before the search, so that the messages of the shutdown are in the log too. It also
    // frees the state folder for the links made below.
    link.Stop();
    ExpectNoSecretAnywhere(log);

    // Readable by others, or not one USER:PASSWORD line: refused, unquoted.
    ASSERT_TRUE(test::WriteTextFile(file, std::string("station:") + kSecret + "\n", 0640));
    MqttLink open(s, log.Sink());
    EXPECT_FALSE(open.Start(&error));
    EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
    // The colon is missing, so the line cannot be split into user and password. The error must not
    // quote it, because the password is in it.
    ASSERT_TRUE(test::WriteTextFile(file, std::string("station") + kSecret + "\n", 0600));
    MqttLink bad(s, log.Sink());
    EXPECT_FALSE(bad.Start(&error));
    EXPECT_EQ(error.find(kSecret), std::string::npos) << error;
    // Well formed but more than 5000 bytes long, so that only the limit on size can refuse it.
    ASSERT_TRUE(test::WriteTextFile(file, std::string(5000, 'x') + ":" + kSecret, 0600));
    MqttLink big(s, log.Sink());
    EXPECT_FALSE(big.Start(&error));
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;
    ExpectNoSecretAnywhere(log);
}

TEST_F(CredentialsTest, FromTheEnvironmentAndAWrongOneRefused) {
    ASSERT_NO_FATAL_FAILURE(StartBroker());
    setenv("IRCAM_MQTT_USER", "station", 1);
    setenv("IRCAM_MQTT_PASSWORD", kSecret, 1);
    LogLines log;
    {
        // The block ends this link before the environment is changed for the next one.
        MqttLink link(Settings("envcred"), log.Sink());
        std::string error;
        ASSERT_TRUE(link.Start(&error)) << error;
        ASSERT_TRUE(test::WaitUntil([&] { return link.Counters().connected; }, kWaitMs)) << log.All();
    }
    // The wrong password contains the right one, so the single search at the end finds either of
    // them in the log.
    const std::string wrong = std::string(kSecret) + "-wrong";
    setenv("IRCAM_MQTT_PASSWORD", wrong.c_str(), 1);
    {
        MqttLink link(Settings("envwrong"), log.Sink());
        std::string error;
        // Starting still succeeds, because only the broker can judge the password. The refusal
        // comes later and shows in the log.
        ASSERT_TRUE(link.Start(&error)) << error;
        ASSERT_TRUE(test::WaitUntil([&] { return log.Has("refused by the broker"); }, kWaitMs)) << log.All();
        EXPECT_FALSE(link.Counters().connected);
    }
    unsetenv("IRCAM_MQTT_USER");
    unsetenv("IRCAM_MQTT_PASSWORD");
    ExpectNoSecretAnywhere(log);
}

// TLS with certificates made here: a CA, the broker's certificate for
// 127.0.0.1, a client certificate, and a CA that signed none of them.
class TlsTest : public MqttLinkTest {
protected:
    void SetUp() override {
        MqttLinkTest::SetUp();
        // The skip in the base class returns only from its own SetUp, so this one has to check and
        // return as well.
        if (IsSkipped()) return;
        const std::string d = dir_.Path();
        const std::string script =
            "set -e; cd '" + d + "'\n"
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out ca.pem\n"
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca -keyout other.key -out other.pem\n"
            "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext\n"
            "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr\n"
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext "
            "-out server.pem\n"
            "openssl req -newkey rsa:2048 -nodes -subj /CN=station -keyout client.key -out client.csr\n"
            "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out client.pem\n";
        ASSERT_TRUE(test::WriteTextFile(d + "/make.sh", script, 0700));
        ASSERT_EQ(std::system(("sh '" + d + "/make.sh' >'" + d + "/openssl.log' 2>&1").c_str()), 0)
            << test::ReadTextFile(d + "/openssl.log");
        plainPort_ = test::FreePort();
        // TLS with a client certificate on port_, plain for the subscriber.
        broker_ = std::make_unique<Broker>(d, port_,
                                           "cafile " + d + "/ca.pem\ncertfile " + d + "/server.pem\nkeyfile " + d +
                                               "/server.key\nrequire_certificate true\n"
                                               "listener " + std::to_string(plainPort_) +
                                               " 127.0.0.1\nallow_anonymous true\n");
        ASSERT_TRUE(broker_->Start()) << test::ReadTextFile(d + "/broker1.err");
    }

    // Only the CA is left to the caller. The client certificate is the right one in any case, so a
    // refused connection comes from the choice of CA.
    MqttSettings TlsSettings(const std::string& station, const std::string& ca) const {
        MqttSettings s = Settings(station);
        s.ca_file = dir_.File(ca);
        s.cert_file = dir_.File("client.pem");
        s.key_file = dir_.File("client.key");
        return s;
    }

    int plainPort_ = 0;
    std::unique_ptr<Broker> broker_;
};

TEST_F(TlsTest, ConnectsWithTheRightCaAndAClientCertificate) {
    // Listens on the plain port: the message has to come in over TLS and go out without it.
    Subscriber sub(plainPort_, "ircam/tls/#");
    ASSERT_TRUE(sub.WaitSubscribed(kWaitMs));
    LogLines log;
    MqttLink link(TlsSettings("tls", "ca.pem"), log.Sink());
    std::string error;
    ASSERT_TRUE(link.Start(&error)) << error;
    ASSERT_TRUE(test::WaitUntil([&] { return link.Counters().connected; }, kWaitMs)) << log.All();
    link.PublishEvent(Event(1));
    ASSERT_TRUE(WaitEvents(sub, "ircam/tls/events", 1));
    EXPECT_TRUE(log.Has("over TLS")) << log.All();
}

TEST_F(TlsTest, RefusesABrokerItsCaDidNotSign) {
    LogLines log;
    MqttLink link(TlsSettings("wrongca", "other.pem"), log.Sink());
    std::string error;
    // The CA file can be read and is valid, so the start succeeds. The mismatch shows only in the
    // handshake, and then in the log.
    ASSERT_TRUE(link.Start(&error)) << error;
    ASSERT_TRUE(test::WaitUntil([&] { return log.Has("not trusted by the CA file"); }, kWaitMs)) << log.All();
    // A connection counts only once it is established, so a failed handshake leaves this at zero.
    EXPECT_EQ(link.Counters().connections, 0u);
}

// A new prefix and station name at another broker: the retained states
// follow under the new topics, the old broker is told the station left,
// and the numbers of the events go on. A change of the statistics' rate
// alone keeps the connection.
TEST_F(MqttLinkTest, ReconfiguredToAnotherBrokerAndTopics) {
    Broker a(dir_.Path(), port_);
    ASSERT_TRUE(a.Start()) << a.Log();
    // The second broker gets a folder of its own, so that its files do not mix with those of the
    // first.
    std::filesystem::create_directories(dir_.Path() + "/b");
    Broker b(dir_.Path() + "/b", test::FreePort());
    ASSERT_TRUE(b.Start()) << b.Log();
    Subscriber atA(a.port(), "#");
    Subscriber atB(b.port(), "#");
    ASSERT_TRUE(atA.WaitSubscribed(kWaitMs));
    ASSERT_TRUE(atB.WaitSubscribed(kWaitMs));
    LogLines log;
    MqttLink link(Settings("old"), log.Sink());
    std::string error;
    ASSERT_TRUE(link.Start(&error)) << error;
    CameraStatus cam;
    cam.state = "online";
    cam.address = "10.0.0.5";
    link.PublishCameraStatus("kiln", cam);
    EXPECT_EQ(link.PublishEvent(Event(1)), 1u);
    // The event's arrival proves that the link is connected, which the count of connections below
    // depends on.
    ASSERT_TRUE(WaitEvents(atA, "ircam/old/events", 1)) << log.All();

    MqttSettings same = Settings("old");
    same.statistics_interval_seconds = 5;
    ASSERT_TRUE(link.Reconfigure(same, &error)) << error;
    // Still one: a new rate takes effect without a reconnection.
    EXPECT_EQ(link.Counters().connections, 1u);

    MqttSettings next = Settings("new");
    next.state_folder = "/ignored";  // the spool stays where it is
    next.port = b.port();
    next.prefix = "plant";
    ASSERT_TRUE(link.Reconfigure(next, &error)) << error;
    // The link may not have reached the new broker yet, in which case the event waits in the
    // queue. The number goes on from the old broker's 1.
    EXPECT_EQ(link.PublishEvent(Event(2)), 2u);
    ASSERT_TRUE(WaitEvents(atB, "plant/new/events", 1)) << log.All();
    // The test does not publish the camera's status again, so the link must have kept it and sent
    // it under the new prefix and station. The two topics may arrive in either order, hence one
    // flag for each.
    EXPECT_TRUE(atB.WaitFor([](const std::vector<Message>& ms) {
        bool status = false, camera = false;
        for (const Message& m : ms) {
            status = status || (m.topic == "plant/new/status" && json::parse(m.payload).value("state", "") == "online");
            camera = camera || (m.topic == "plant/new/camera/kiln/status" &&
                                json::parse(m.payload).value("address", "") == "10.0.0.5");
        }
        return status && camera;
    }, kWaitMs)) << log.All();
    EXPECT_TRUE(atA.WaitFor([](const std::vector<Message>& ms) {
        const std::vector<Message> status = test::OnTopic(ms, "ircam/old/status");
        return !status.empty() && json::parse(status.back().payload).value("state", "") == "offline";
    }, kWaitMs));
    EXPECT_TRUE(test::OnTopic(atB.Messages(), "ircam/old/camera/kiln/status").empty());
    // A setting that cannot serve leaves the link where it is.
    MqttSettings bad = next;
    bad.credentials_file = dir_.Path() + "/none";
    // The settings are checked before the present connection is given up. The next event still
    // arrives at the second broker, with number 3.
    EXPECT_FALSE(link.Reconfigure(bad, &error));
    EXPECT_NE(error.find("cannot read the credentials file"), std::string::npos) << error;
    EXPECT_EQ(link.PublishEvent(Event(3)), 3u);
    ASSERT_TRUE(WaitEvents(atB, "plant/new/events", 2)) << log.All();
    link.Stop();
    // The spool is still in the first folder: the folder named in the new settings was not used.
    EXPECT_TRUE(std::filesystem::exists(dir_.Path() + "/state-old/events.spool"));
}

}  // namespace
}  // namespace ircam::monitor
