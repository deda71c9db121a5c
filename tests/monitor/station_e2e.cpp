// station_e2e.cpp - the whole station through a network that can be cut:
// the ircam-monitor process and the simulated cameras on the station's side
// of tests/monitor/netns.sh, a real mosquitto and a libmosquitto
// subscriber on the broker's side, the link between them cut with nftables.
// The subscriber reads what reached the broker: the topics and their JSON,
// the events with their numbers, the cameras' retained status. Each test is
// a CTest test of its own (netns.sh gives it its own pair of namespaces, so
// they run side by side); every wait is bounded and waits on something
// seen (a message, a log line, a file), and where a test is about time (a
// cut of 10 s, a run of a minute, a timeout) it measures it.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "monitor/broker.h"
#include "recording.h"
#include "station.h"
#include "support/child_process.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace {

using ircam::test::Broker;
using ircam::test::ChildProcess;
using ircam::test::Message;
using ircam::test::ReadTextFile;
using ircam::test::Subscriber;
using ircam::test::TempDir;
using ircam::test::WriteTextFile;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr int kBrokerPort = 1883;
constexpr char kBase[] = "ircam/e2e/";

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Milliseconds since 1970 of "2027-01-04T10:00:00.123Z"; -1 when it is not one.
int64_t IsoMs(const std::string& text) {
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &ms) != 7)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

// Waits until condition holds, polling; false after timeoutMs.
bool Eventually(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Steady::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The resident memory of a process, KiB (VmRSS of /proc/PID/status); -1 when unknown.
long RssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// The payloads of one topic that parse as JSON, in the order they arrived.
struct Payload {
    json j;
    Steady::time_point arrived;
};
std::vector<Payload> Parsed(const std::vector<Message>& ms, const std::string& topic) {
    std::vector<Payload> out;
    for (const Message& m : ms) {
        if (m.topic != topic) continue;
        json j = json::parse(m.payload, nullptr, false);
        if (!j.is_discarded()) out.push_back({std::move(j), m.arrived});
    }
    return out;
}

// The events as a subscriber that drops repeats by seq sees them: each seq
// once, at its first arrival (with rulesOnly, those of the rules alone: a
// stream may be reported lost too, where a loaded machine starts the
// simulator late). Over all of them: a repeat must carry the same content
// as the first (repeatsDiffer), the first arrivals must come in rising seq
// order (outOfOrder), and the numbers must run from 1 without a gap (gap:
// no event may be dropped here).
struct EventView {
    std::vector<Payload> events;
    int repeats = 0;
    bool repeatsDiffer = false, outOfOrder = false, gap = false;
};
EventView Events(const std::vector<Message>& ms, bool rulesOnly = true) {
    EventView v;
    std::map<uint64_t, json> seen;
    uint64_t last = 0;
    for (Payload& p : Parsed(ms, std::string(kBase) + "events")) {
        const uint64_t seq = p.j.value("seq", uint64_t{0});
        auto it = seen.find(seq);
        if (it != seen.end()) {
            ++v.repeats;
            v.repeatsDiffer = v.repeatsDiffer || it->second != p.j;
            continue;
        }
        v.outOfOrder = v.outOfOrder || seq <= last;
        last = std::max(last, seq);
        seen[seq] = p.j;
        if (!rulesOnly || p.j.value("kind", "") == "state") v.events.push_back(std::move(p));
    }
    v.gap = !seen.empty() && (seen.begin()->first != 1 || seen.rbegin()->first != seen.size());
    return v;
}

std::string Show(const EventView& v) {
    std::string s;
    for (const Payload& p : v.events) s += p.j.dump() + "\n";
    return s;
}

// A camera of the station's file.
struct CameraSetup {
    std::string name, address, calibration;
    int streamTimeoutMs = 2000;
    std::vector<std::string> regions{"all=rect:0,0,511,639"};
    std::vector<std::string> rules;
};

struct StationSetup {
    int keepaliveSeconds = 30;
    double intervalSeconds = 0.2;
    double beforeSeconds = 1, afterSeconds = 1;
    std::vector<CameraSetup> cameras;
};

class StationE2E : public ::testing::Test {
protected:
    void SetUp() override {
        brokerAddr_ = Env("NETNS_BROKER_ADDR");
        ASSERT_FALSE(brokerAddr_.empty()) << "not run by tests/monitor/netns.sh";
        std::filesystem::create_directories(dir_.File("broker"));
        broker_ = std::make_unique<Broker>(dir_.File("broker"), kBrokerPort);
        broker_->RunOn(brokerAddr_, Words(Env("NETNS_BROKER_RUN")));
        ASSERT_TRUE(broker_->Start()) << broker_->Log();
        sub_ = SubscribeBesideBroker("ircam/#", "e2e-audit");
        ASSERT_NE(sub_, nullptr);
        ASSERT_TRUE(sub_->WaitSubscribed(20000)) << "the subscriber beside the broker did not subscribe";
    }

    void TearDown() override {
        if (HasFailure()) {
            const std::string broker = broker_->Log();  // its last lines: it logs every message
            std::cerr << "--- station log\n" << StationLog() << "--- broker log (end)\n"
                      << broker.substr(broker.size() > 4000 ? broker.size() - 4000 : 0);
            for (size_t i = 0; i < sims_.size(); ++i)
                std::cerr << "--- simulator " << i << "\n" << ReadTextFile(dir_.File("sim" + std::to_string(i) + ".out"));
        }
        station_.reset();
        sims_.clear();
        sub_.reset();
        if (Cut()) Link("off");
    }

    // A subscriber on the broker's side of the link (never cut), with a
    // session of its own that outlives a broker restart: its thread enters
    // the broker's network namespace before the subscriber starts, so the
    // connection and every reconnection are made from there.
    std::unique_ptr<Subscriber> SubscribeBesideBroker(const std::string& topic, const std::string& clientId) {
        std::unique_ptr<Subscriber> sub;
        std::string error;
        std::thread t([&] {
            const std::string ns = "/proc/" + Env("NETNS_BROKER_PID") + "/ns/net";
            const int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
                error = "cannot enter " + ns;
                if (fd >= 0) close(fd);
                return;
            }
            close(fd);
            Subscriber::Options o;
            o.clientId = clientId;
            o.host = brokerAddr_;
            sub = std::make_unique<Subscriber>(kBrokerPort, topic, o);
        });
        t.join();
        EXPECT_TRUE(error.empty()) << error;
        return sub;
    }

    // The calibration folder of the simulator (cameras > 1: one folder
    // cameraK each, under the returned one).
    std::string WriteCalibration(int cameras = 1) {
        const std::string cal = dir_.File("cal");
        std::filesystem::create_directories(cal);
        ChildProcess w({IRCAM_SIM_TOOL, "--write-calibration", cal, "--cameras", std::to_string(cameras)},
                       dir_.File("w.out"), dir_.File("w.err"));
        EXPECT_EQ(w.Wait(60000), 0) << ReadTextFile(dir_.File("w.err"));
        return cal;
    }

    // A simulator streaming from its --source until stopped; extra
    // arguments after the common ones.
    ChildProcess& StartSim(std::vector<std::string> args) {
        std::vector<std::string> argv{IRCAM_SIM_TOOL, "--duration", "0"};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string out = dir_.File("sim" + std::to_string(sims_.size()) + ".out");
        sims_.push_back(std::make_unique<ChildProcess>(argv, out, out));
        return *sims_.back();
    }

    std::string Schedule(const std::vector<std::pair<int, double>>& cupAt) {
        std::string text;
        for (const auto& [seconds, cup] : cupAt) text += std::to_string(seconds) + " cup " + std::to_string(cup) + "\n";
        const std::string file = dir_.File("schedule.txt");
        EXPECT_TRUE(WriteTextFile(file, text, 0644));
        return file;
    }

    std::string StationFile(const StationSetup& setup) {
        std::ostringstream s;
        s << "station:\n  name: e2e\n  state_folder: " << dir_.File("state") << "\n"
          << "broker:\n  host: " << brokerAddr_ << "\n  port: " << kBrokerPort
          << "\n  allow_plain_remote: true\n  keepalive_seconds: " << setup.keepaliveSeconds << "\n"
          << "publish:\n  statistics_interval_seconds: " << setup.intervalSeconds << "\n"
          << "clips: {folder: " << clips() << ", before_seconds: " << setup.beforeSeconds
          << ", after_seconds: " << setup.afterSeconds << "}\ncameras:\n";
        for (const CameraSetup& c : setup.cameras) {
            s << "  - name: " << c.name << "\n    address: " << c.address << "\n    calibration: " << c.calibration
              << "\n    stream_timeout_ms: " << c.streamTimeoutMs << "\n    regions:\n";
            for (const auto& r : c.regions) s << "      - \"" << r << "\"\n";
            if (!c.rules.empty()) s << "    alarms:\n";
            for (const auto& r : c.rules) s << "      - \"" << r << "\"\n";
        }
        const std::string file = dir_.File("station.yaml");
        EXPECT_TRUE(WriteTextFile(file, s.str(), 0644));
        return file;
    }

    // Starts (again) the station on file; its log goes to station-N.err.
    ChildProcess& StartStation(const std::string& file) {
        station_.reset();
        ++stationRuns_;
        station_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{IRCAM_MONITOR_TOOL, "--library", IRCAM_BUILD_LIBRARY, file},
            dir_.File("station-" + std::to_string(stationRuns_) + ".out"), StationErr(stationRuns_));
        return *station_;
    }
    std::string StationErr(int run) const { return dir_.File("station-" + std::to_string(run) + ".err"); }
    std::string StationLog(int run = 0) const {
        if (run > 0) return ReadTextFile(StationErr(run));
        std::string all;
        for (int r = 1; r <= stationRuns_; ++r) all += ReadTextFile(StationErr(r));
        return all;
    }
    bool WaitLog(const std::string& text, int timeoutMs) {
        return Eventually([&] { return StationLog(stationRuns_).find(text) != std::string::npos; }, timeoutMs);
    }

    // Waits until some payload of topic passes check.
    bool WaitPayload(const std::string& topic, const std::function<bool(const json&)>& check, int timeoutMs) {
        return sub_->WaitFor(
            [&](const std::vector<Message>& ms) {
                for (const Payload& p : Parsed(ms, topic))
                    if (check(p.j)) return true;
                return false;
            },
            timeoutMs);
    }
    bool WaitOnline(const std::string& camera, int timeoutMs = 30000) {
        return WaitPayload(std::string(kBase) + "camera/" + camera + "/status",
                           [](const json& j) { return j.value("state", "") == "online"; }, timeoutMs);
    }
    // Waits for the n-th event of the rules (each seq once) and returns it.
    json WaitEvent(size_t n, int timeoutMs) {
        sub_->WaitFor([&](const std::vector<Message>& ms) { return Events(ms).events.size() >= n; }, timeoutMs);
        const EventView v = Events(sub_->Messages());
        if (v.events.size() < n) return json();
        return v.events[n - 1].j;
    }
    // Waits for a region sample whose max passes check; returns it.
    json WaitMax(const std::string& camera, const std::function<bool(double)>& check, int timeoutMs,
                 int64_t notBeforeMs = 0) {
        json found;
        const std::string topic = std::string(kBase) + "camera/" + camera + "/region/all";
        sub_->WaitFor(
            [&](const std::vector<Message>& ms) {
                for (const Payload& p : Parsed(ms, topic)) {
                    if (p.j["max"].is_number() && check(p.j["max"].get<double>()) &&
                        IsoMs(p.j.value("time", "")) >= notBeforeMs) {
                        found = p.j;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }

    // When the first payload of topic that passes check arrived after
    // `after`; waits for it.
    std::optional<Steady::time_point> WaitArrival(const std::string& topic, const std::function<bool(const json&)>& check,
                                                  Steady::time_point after, int timeoutMs) {
        std::optional<Steady::time_point> at;
        sub_->WaitFor(
            [&](const std::vector<Message>& ms) {
                for (const Payload& p : Parsed(ms, topic)) {
                    if (p.arrived > after && check(p.j)) {
                        at = p.arrived;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return at;
    }
    // The last payload of a topic (null when none came).
    json Last(const std::string& topic) const {
        const auto all = Parsed(sub_->Messages(), topic);
        return all.empty() ? json() : all.back().j;
    }

    // One camera "sim" whose rule hot=max(all)>60 each SIGUSR1 of its
    // simulator trips or clears: the cup from 40 C to 80 C and back, over
    // and over.
    ChildProcess& StartCupStation(int keepaliveSeconds, std::string* file, double afterSeconds = 1) {
        const std::string cal = WriteCalibration();
        StationSetup setup;
        setup.keepaliveSeconds = keepaliveSeconds;
        setup.afterSeconds = afterSeconds;
        setup.cameras.push_back({"sim", "127.0.0.2", cal, 2000, {"all=rect:0,0,511,639"}, {"hot=max(all)>60"}});
        *file = StationFile(setup);
        ChildProcess& sim = StartSim({"--rate", "25", "--schedule",
                                      Schedule({{0, 40}, {1000, 80}, {2000, 40}, {3000, 80}, {4000, 40}})});
        StartStation(*file);
        return sim;
    }
    bool WaitCold() { return !WaitMax("sim", [](double m) { return m < 50; }, 30000).is_null(); }

    // The link between the two sides: "on" cuts it, "off" restores it.
    bool Link(const std::string& how) {
        const bool ok = std::system((Env("NETNS_CUT") + " " + how).c_str()) == 0;
        cut_ = how == "on";
        return ok;
    }
    bool Cut() const { return cut_; }

    std::string clips() const { return dir_.File("clips"); }

    TempDir dir_;
    std::string brokerAddr_;
    std::unique_ptr<Broker> broker_;
    std::unique_ptr<Subscriber> sub_;
    std::vector<std::unique_ptr<ChildProcess>> sims_;
    std::unique_ptr<ChildProcess> station_;
    int stationRuns_ = 0;
    bool cut_ = false;
};

// The longest time between two frames of a clip, seconds, and at least
// `period`: the ring keeps the frames from before_seconds before a trip
// on, so a clip's first frame lies that far before it less at most the
// gap to the frame before it (one delivered frame's spacing, more where
// the library dropped frames of a loaded machine).
double LongestGap(const std::vector<uint64_t>& timesNs, double period) {
    double gap = period;
    for (size_t i = 1; i < timesNs.size(); ++i) gap = std::max(gap, double(timesNs[i] - timesNs[i - 1]) / 1e9);
    return gap;
}

bool ReadMax(const ircam::record::RecordingReader& reader, size_t i, IrcamRegionStatistics* st) {
    std::string error;
    const bool ok = reader.ReadStatistics(static_cast<int64_t>(i), st, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
}

// The rule's levels and the cup's steps (the scene's hottest pixels, the
// coffee, are about 2 C above the cup): each SIGUSR1 moves the cup to the
// next line.
constexpr float kAlarm = 70, kPre = 60, kHysteresis = 4, kDelay = 1.5;

// Pre-alarm, then alarm only after the delay, held within the hysteresis,
// back through pre-alarm to normal only below each level less the
// hysteresis: one event each, in order, numbered; all in one clip that
// holds the frames from before_seconds before the trip to after_seconds
// after the clear, each frame once.
TEST_F(StationE2E, AlarmLevelsDelayHysteresisAndTheClip) {
    const std::string cal = WriteCalibration();
    // The camera's 50 frames a second on the wire (the library delivers
    // every other one).
    const int rate = ircam::test::kUnderSanitizer ? 25 : 50;
    const double before = 2.0, after = 0.5;
    StationSetup setup;
    setup.intervalSeconds = 0.1;
    setup.beforeSeconds = before;
    setup.afterSeconds = after;
    std::ostringstream rule;
    rule << "hot=max(all)>" << kAlarm << "/" << kPre << ";hysteresis=" << kHysteresis << ";delay=" << kDelay;
    setup.cameras.push_back({"sim", "127.0.0.2", cal, 2000, {"all=rect:0,0,511,639"}, {rule.str()}});
    const std::string file = StationFile(setup);
    // Cup 40 (normal), 63 (pre-alarm), 75 (alarm), 66 (within the alarm's
    // hysteresis), 56 (within the pre-alarm's), 40 (normal).
    ChildProcess& sim = StartSim({"--rate", std::to_string(rate),
                                  "--schedule", Schedule({{0, 40}, {1000, 63}, {2000, 75}, {3000, 66}, {4000, 56}, {5000, 40}})});
    StartStation(file);
    ASSERT_TRUE(WaitOnline("sim")) << StationLog();
    const json cold = WaitMax("sim", [](double m) { return m < kPre - kHysteresis; }, 20000);
    ASSERT_FALSE(cold.is_null());
    // The ring holds before_seconds of frames before the first step.
    ASSERT_FALSE(WaitMax("sim", [](double) { return true; }, 20000, IsoMs(cold["time"]) + int64_t(before * 1000) + 500)
                     .is_null());

    struct Step {
        std::function<bool(double)> band;  // the hottest pixel's temperature after the step
        const char* previous;
        const char* state;  // nullptr: no change
    };
    const std::vector<Step> steps{
        {[](double m) { return m > kPre && m < kAlarm - kHysteresis; }, "normal", "pre_alarm"},
        {[](double m) { return m > kAlarm; }, "pre_alarm", "alarm"},
        {[](double m) { return m > kAlarm - kHysteresis && m < kAlarm; }, "alarm", nullptr},
        {[](double m) { return m > kPre - kHysteresis && m < kPre; }, "alarm", "pre_alarm"},
        {[](double m) { return m < kPre - kHysteresis; }, "pre_alarm", "normal"},
    };
    size_t events = 0;
    int64_t lastEventMs = 0;
    uint64_t lastSeq = 0;
    std::vector<std::function<bool(double)>> bands;  // of each event's new state
    for (size_t k = 0; k < steps.size(); ++k) {
        SCOPED_TRACE("step " + std::to_string(k + 1));
        sim.Signal(SIGUSR1);
        // The first sample of the new temperature (after the last event: a
        // sample of the step before is never taken for this one).
        const json first = WaitMax("sim", steps[k].band, 20000, lastEventMs + 1);
        ASSERT_FALSE(first.is_null()) << Show(Events(sub_->Messages()));
        const int64_t firstMs = IsoMs(first["time"]);
        if (!steps[k].state) {
            // Twice the delay of frames within the hysteresis: no event.
            ASSERT_FALSE(WaitMax("sim", steps[k].band, 20000, firstMs + int64_t(2000 * kDelay)).is_null());
            EXPECT_EQ(Events(sub_->Messages()).events.size(), events) << Show(Events(sub_->Messages()));
            continue;
        }
        const json e = WaitEvent(++events, 20000);
        ASSERT_FALSE(e.is_null()) << Show(Events(sub_->Messages()));
        EXPECT_GT(e["seq"].get<uint64_t>(), lastSeq);
        lastSeq = e["seq"];
        EXPECT_EQ(e["rule"], "hot");
        EXPECT_EQ(e["kind"], "state");
        EXPECT_EQ(e["previous"], steps[k].previous);
        EXPECT_EQ(e["state"], steps[k].state);
        EXPECT_TRUE(e["value"].is_number() && steps[k].band(e["value"].get<double>())) << e;
        // Not before the delay (exactly, on the frames' clock: from the clip below).
        EXPECT_GE(IsoMs(e["time"]) - firstMs, 1000 * kDelay - 1000 * setup.intervalSeconds - 200) << e;
        lastEventMs = IsoMs(e["time"]);
        bands.push_back(steps[k].band);
        // The rule's retained state follows.
        EXPECT_TRUE(WaitPayload(std::string(kBase) + "camera/sim/alarm/hot",
                                [&](const json& j) { return j.value("state", "") == steps[k].state &&
                                                            j.value("frame", uint64_t{0}) == e["frame"]; },
                                20000));
    }
    const EventView view = Events(sub_->Messages());
    ASSERT_EQ(view.events.size(), 4u) << Show(view);
    EXPECT_FALSE(view.outOfOrder) << Show(view);
    EXPECT_FALSE(view.gap) << Show(view);
    EXPECT_FALSE(view.repeatsDiffer) << Show(view);
    // One clip holds them all.
    const json& trip = view.events.front().j;
    const json& clear = view.events.back().j;
    ASSERT_TRUE(trip["clip"].is_string()) << trip;
    for (const Payload& p : view.events) EXPECT_EQ(p.j["clip"], trip["clip"]) << p.j;

    // Frames well past after_seconds after the clear, then the station stops.
    ASSERT_FALSE(WaitMax("sim", [](double) { return true; }, 20000, IsoMs(clear["time"]) + int64_t(after * 1000) + 2000)
                     .is_null());
    station_->Signal(SIGTERM);
    EXPECT_EQ(station_->Wait(30000), 0) << StationLog();

    std::string error;
    auto reader = ircam::record::RecordingReader::Open(clips() + "/" + trip["clip"].get<std::string>(), &error);
    ASSERT_NE(reader, nullptr) << error;
    ASSERT_GT(reader->frames(), 0);
    const auto& numbers = reader->frameNumbers();
    const auto& times = reader->timestampsNs();
    std::vector<IrcamAlarmEvent> changes;  // the rule's (a stream's loss would be there too)
    for (const IrcamAlarmEvent& ev : reader->alarmEvents()) {
        if (ev.kind == IRCAM_EVENT_STATE) changes.push_back(ev);
    }
    ASSERT_EQ(changes.size(), 4u);
    const IrcamAlarmEvent& tripEvent = changes.front();
    const IrcamAlarmEvent& clearEvent = changes.back();
    EXPECT_EQ(tripEvent.frameNumber, trip["frame"].get<uint64_t>());
    EXPECT_EQ(tripEvent.state, IRCAM_ALARM_PRE_ALARM);
    EXPECT_EQ(clearEvent.frameNumber, clear["frame"].get<uint64_t>());
    EXPECT_EQ(clearEvent.state, IRCAM_ALARM_NORMAL);
    // Each change came the delay after the first frame in its band, on the
    // frames' own clock, and not much later.
    ASSERT_TRUE(reader->HasStatistics());
    size_t i = 0;
    for (size_t k = 0; k < changes.size(); ++k) {
        const IrcamAlarmEvent& ev = changes[k];
        IrcamRegionStatistics st{};
        while (i < numbers.size() && ReadMax(*reader, i, &st) && !bands[k](st.maximum)) ++i;
        ASSERT_LT(i, numbers.size()) << "no frame of event " << k + 1 << "'s band in the clip";
        const double waited = double(ev.timestampNs - times[i]) / 1e9;
        EXPECT_GE(waited, kDelay - 1e-6) << "event " << k + 1;
        EXPECT_LE(waited, kDelay + 0.5) << "event " << k + 1;
        while (i < numbers.size() && numbers[i] <= ev.frameNumber) ++i;
    }
    // From before_seconds before the trip (a frame's gap short at most) to
    // after_seconds after the clear, and no longer: the clip ended by
    // itself, seconds before the stop.
    const double period = LongestGap(times, 2.0 / rate);
    EXPECT_GE(double(tripEvent.timestampNs - times.front()) / 1e9, before - period - 0.01)
        << "the clip starts " << double(tripEvent.timestampNs - times.front()) / 1e9 << " s before the trip";
    EXPECT_GE(double(times.back() - clearEvent.timestampNs) / 1e9, after - period - 0.01);
    EXPECT_LE(double(times.back() - clearEvent.timestampNs) / 1e9, after + 1.0);
    // Every frame of the span once, in order: the clip lost none, the
    // station's queue none (the library delivers every other frame of the
    // wire, so its numbers step by 2, more where its receiver dropped one).
    EXPECT_EQ(reader->framesLost(), 0u);
    EXPECT_TRUE(std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<uint64_t>()) == numbers.end());
    EXPECT_EQ(Last(std::string(kBase) + "camera/sim/status").value("frames_lost", uint64_t{1}), 0u);
    std::cout << "clip " << trip["clip"] << ": " << numbers.size() << " frames, "
              << double(tripEvent.timestampNs - times.front()) / 1e9 << " s before the trip, "
              << double(times.back() - clearEvent.timestampNs) / 1e9 << " s after the clear\n";
}

// The link cut for 10 s while the rule trips: the event waits, crosses
// once the link is back with its number, and the clear after it comes next.
TEST_F(StationE2E, LinkCutForTenSecondsWhileAnAlarmTrips) {
    std::string file;
    // A keep-alive shorter than the cut: the link may also be lost and made
    // again meanwhile (an event then sent again carries its number).
    ChildProcess& sim = StartCupStation(5, &file);
    ASSERT_TRUE(WaitOnline("sim")) << StationLog();
    ASSERT_TRUE(WaitCold());
    ASSERT_TRUE(Link("on"));
    const auto cutAt = Steady::now();
    const int64_t cutWallMs = ircam::monitor::WallClockMs();
    sim.Signal(SIGUSR1);
    ASSERT_TRUE(WaitLog("alarm sim/hot: normal -> alarm", 20000)) << StationLog();
    // The cut lasts 10 s; nothing of the trip crosses it meanwhile.
    std::this_thread::sleep_until(cutAt + std::chrono::seconds(10));
    EXPECT_TRUE(Events(sub_->Messages()).events.empty()) << Show(Events(sub_->Messages()));
    ASSERT_TRUE(Link("off"));
    const auto restored = Steady::now();
    const int64_t restoredWallMs = ircam::monitor::WallClockMs();

    const json e = WaitEvent(1, 90000);
    ASSERT_FALSE(e.is_null()) << StationLog();
    const auto arrived = Events(sub_->Messages()).events[0].arrived;
    EXPECT_EQ(e["state"], "alarm");
    EXPECT_EQ(e["previous"], "normal");
    EXPECT_GE(IsoMs(e["time"]), cutWallMs) << e;  // made during the cut
    EXPECT_LE(IsoMs(e["time"]), restoredWallMs) << e;
    EXPECT_GE(arrived, restored);
    sim.Signal(SIGUSR1);
    const json clear = WaitEvent(2, 30000);
    ASSERT_FALSE(clear.is_null()) << StationLog();
    EXPECT_GT(clear["seq"].get<uint64_t>(), e["seq"].get<uint64_t>());
    EXPECT_EQ(clear["state"], "normal");
    const EventView v = Events(sub_->Messages());
    EXPECT_EQ(v.events.size(), 2u) << Show(v);
    EXPECT_FALSE(v.outOfOrder) << Show(v);
    EXPECT_FALSE(v.gap) << Show(Events(sub_->Messages(), false));
    EXPECT_FALSE(v.repeatsDiffer) << Show(v);
    EXPECT_TRUE(WaitOnline("sim"));
    std::cout << "link cut for " << Seconds(restored - cutAt) << " s; the event arrived " << Seconds(arrived - restored)
              << " s after the link was back; " << v.repeats << " repeats; link lost meanwhile: "
              << (StationLog().find("broker link: lost") != std::string::npos ? "yes" : "no") << "\n";
}

// The broker stopped while the rule trips and started again: the event
// comes after it, once, with its number.
TEST_F(StationE2E, BrokerRestartedWhileAnAlarmTrips) {
    std::string file;
    ChildProcess& sim = StartCupStation(30, &file);
    ASSERT_TRUE(WaitOnline("sim")) << StationLog();
    ASSERT_TRUE(WaitCold());
    broker_->Stop();
    ASSERT_TRUE(WaitLog("broker link: lost", 20000)) << StationLog();
    const auto stoppedAt = Steady::now();
    sim.Signal(SIGUSR1);
    ASSERT_TRUE(WaitLog("alarm sim/hot: normal -> alarm", 20000)) << StationLog();
    ASSERT_TRUE(broker_->Start()) << broker_->Log();
    const json e = WaitEvent(1, 60000);
    ASSERT_FALSE(e.is_null()) << StationLog();
    EXPECT_EQ(e["state"], "alarm");
    EXPECT_GT(Events(sub_->Messages()).events[0].arrived, stoppedAt);
    sim.Signal(SIGUSR1);
    const json clear = WaitEvent(2, 30000);
    ASSERT_FALSE(clear.is_null()) << StationLog();
    EXPECT_GT(clear["seq"].get<uint64_t>(), e["seq"].get<uint64_t>());
    EXPECT_EQ(clear["state"], "normal");
    const EventView v = Events(sub_->Messages());
    EXPECT_EQ(v.events.size(), 2u) << Show(v);
    EXPECT_FALSE(v.outOfOrder) << Show(v);
    EXPECT_FALSE(v.gap) << Show(Events(sub_->Messages(), false));
    EXPECT_FALSE(v.repeatsDiffer) << Show(v);
    // The retained states are sent again to the new broker.
    EXPECT_TRUE(WaitArrival(std::string(kBase) + "camera/sim/status",
                            [](const json& j) { return j.value("state", "") == "online"; }, stoppedAt, 30000));
}

// The station killed while the link is down, after the rule tripped, and
// started again: the event it could not send comes from its spool, with
// its number, before the new station's own.
TEST_F(StationE2E, StationKilledWhileTheLinkIsDown) {
    std::string file;
    ChildProcess& sim = StartCupStation(5, &file);
    ASSERT_TRUE(WaitOnline("sim")) << StationLog();
    ASSERT_TRUE(WaitCold());
    ASSERT_TRUE(Link("on"));
    sim.Signal(SIGUSR1);
    ASSERT_TRUE(WaitLog("alarm sim/hot: normal -> alarm", 20000)) << StationLog();
    std::smatch m;
    const std::string first = StationLog(1);
    ASSERT_TRUE(std::regex_search(first, m, std::regex("normal -> alarm \\(value [^,]+, frame (\\d+)")));
    const uint64_t frame = std::stoull(m[1]);
    station_->Signal(SIGKILL);
    EXPECT_EQ(station_->Wait(20000), -1);
    StartStation(file);  // the link still down
    ASSERT_TRUE(WaitLog("undelivered events read back from", 20000)) << StationLog();
    // The new station's rules start normal: the hot cup trips again.
    ASSERT_TRUE(WaitLog("alarm sim/hot: normal -> alarm", 20000)) << StationLog();
    ASSERT_TRUE(Link("off"));
    const json spooled = WaitEvent(1, 90000);
    ASSERT_FALSE(spooled.is_null()) << StationLog();
    EXPECT_EQ(spooled["state"], "alarm");
    EXPECT_EQ(spooled["frame"], frame);
    const json again = WaitEvent(2, 60000);
    ASSERT_FALSE(again.is_null()) << StationLog();
    EXPECT_GT(again["seq"].get<uint64_t>(), spooled["seq"].get<uint64_t>());
    EXPECT_EQ(again["state"], "alarm");
    EXPECT_GT(IsoMs(again["time"]), IsoMs(spooled["time"]));  // frame numbers start again at each open
    const EventView v = Events(sub_->Messages());
    EXPECT_EQ(v.events.size(), 2u) << Show(v);
    EXPECT_FALSE(v.outOfOrder) << Show(v);
    EXPECT_FALSE(v.gap) << Show(Events(sub_->Messages(), false));
    EXPECT_FALSE(v.repeatsDiffer) << Show(v);
    // The station is online again (the dead one's will said offline).
    EXPECT_TRUE(WaitPayload(std::string(kBase) + "status", [](const json& j) { return j.value("state", "") == "online"; },
                            30000));
}

// One of two cameras stopped: its retained status goes offline within its
// stream timeout and 1 s, and online again when it comes back; the other
// camera's statistics keep coming throughout.
TEST_F(StationE2E, CameraStoppedGoesOfflineTheOtherRunsOn) {
    const std::string cal = WriteCalibration();
    const int timeoutMs = 1000;
    StationSetup setup;
    setup.cameras.push_back({"a", "127.0.0.2", cal, timeoutMs, {"all=rect:0,0,511,639"}, {}});
    // b's longer timeout: a loaded machine may hold its simulator back a second.
    setup.cameras.push_back({"b", "127.0.0.3", cal, 3 * timeoutMs, {"all=rect:0,0,511,639"}, {}});
    const std::string file = StationFile(setup);
    const std::string rate = ircam::test::kUnderSanitizer ? "25" : "50";
    ChildProcess* a = &StartSim({"--rate", rate, "--source", "127.0.0.2"});
    StartSim({"--rate", rate, "--source", "127.0.0.3"});
    StartStation(file);
    const std::string statusA = std::string(kBase) + "camera/a/status", statusB = std::string(kBase) + "camera/b/status";
    const std::string regionB = std::string(kBase) + "camera/b/region/all";
    ASSERT_TRUE(WaitOnline("a")) << StationLog();
    ASSERT_TRUE(WaitOnline("b")) << StationLog();
    auto state = [](const char* s) { return [s](const json& j) { return j.value("state", "") == s; }; };
    auto any = [](const json&) { return true; };

    a->Signal(SIGTERM);
    ASSERT_EQ(a->Wait(20000), 0);
    const auto stopped = Steady::now();  // its last frame went before this
    const auto offline = WaitArrival(statusA, state("offline"), stopped, 20000);
    ASSERT_TRUE(offline) << StationLog();
    const double took = Seconds(*offline - stopped);
    EXPECT_LE(took, timeoutMs / 1000.0 + 1.0);
    // A subscriber coming now reads it as the retained status.
    {
        auto late = SubscribeBesideBroker(statusA, "");
        ASSERT_TRUE(late->WaitFor([](const std::vector<Message>& ms) { return !ms.empty(); }, 20000));
        const Message m = late->Messages().front();
        EXPECT_TRUE(m.retained);
        EXPECT_EQ(json::parse(m.payload).value("state", ""), "offline") << m.payload;
    }
    // b runs on: statistics for a second more after a went offline, its status online throughout.
    const auto sampleAfter = [&](Steady::time_point t) { return WaitArrival(regionB, any, t, 20000); };
    ASSERT_TRUE(sampleAfter(*offline + std::chrono::seconds(1))) << StationLog();

    a = &StartSim({"--rate", rate, "--source", "127.0.0.2"});
    const auto restarted = Steady::now();
    const auto online = WaitArrival(statusA, state("online"), restarted, 20000);
    ASSERT_TRUE(online) << StationLog();
    ASSERT_TRUE(sampleAfter(*online)) << StationLog();
    // Once b was online it stayed so (its first status, before its first frame, said offline).
    bool bOnline = false;
    for (const Payload& p : Parsed(sub_->Messages(), statusB)) {
        if (bOnline) {
            EXPECT_EQ(p.j.value("state", ""), "online") << p.j;
        }
        bOnline = bOnline || p.j.value("state", "") == "online";
    }
    // Since the stop, two events of a's stream, none of b's.
    const EventView v = Events(sub_->Messages(), false);
    std::vector<json> since;
    for (const Payload& p : v.events) {
        if (p.arrived > stopped) since.push_back(p.j);
    }
    ASSERT_EQ(since.size(), 2u) << Show(v);
    EXPECT_EQ(since[0]["kind"], "stream_lost");
    EXPECT_EQ(since[0]["camera"], "a");
    EXPECT_EQ(since[1]["kind"], "stream_back");
    EXPECT_EQ(since[1]["camera"], "a");
    EXPECT_FALSE(v.outOfOrder) << Show(v);
    EXPECT_FALSE(v.gap) << Show(v);
    std::cout << "offline " << took << " s after the camera stopped (timeout " << timeoutMs / 1000.0
              << " s); online " << Seconds(*online - restarted) << " s after it started again\n";
}

// SIGTERM while a clip records: the station ends the clip (closed, readable,
// with the frames it kept up to the stop) and says offline last.
TEST_F(StationE2E, SigtermDuringAClip) {
    std::string file;
    ChildProcess& sim = StartCupStation(30, &file, 600);  // the clip runs until the stop
    ASSERT_TRUE(WaitOnline("sim")) << StationLog();
    const json cold = WaitMax("sim", [](double m) { return m < 50; }, 30000);
    ASSERT_FALSE(cold.is_null());
    // The ring full (a second) before the trip.
    ASSERT_FALSE(WaitMax("sim", [](double) { return true; }, 20000, IsoMs(cold["time"]) + 1500).is_null());
    sim.Signal(SIGUSR1);
    const json trip = WaitEvent(1, 30000);
    ASSERT_FALSE(trip.is_null()) << StationLog();
    ASSERT_EQ(trip["state"], "alarm");
    ASSERT_TRUE(trip["clip"].is_string());
    const std::string statusTopic = std::string(kBase) + "camera/sim/status";
    // Two seconds of the clip, and a status after them.
    const json sample = WaitMax("sim", [](double) { return true; }, 20000, IsoMs(trip["time"]) + 2000);
    ASSERT_FALSE(sample.is_null());
    ASSERT_TRUE(WaitPayload(statusTopic, [&](const json& j) { return IsoMs(j.value("time", "")) > IsoMs(sample["time"]); },
                            20000));
    const json lastOnline = Last(statusTopic);
    ASSERT_EQ(lastOnline["state"], "online");

    station_->Signal(SIGTERM);
    EXPECT_EQ(station_->Wait(30000), 0) << StationLog();
    // The last status of the camera and of the station: offline, with the
    // camera's counts of the whole run.
    ASSERT_TRUE(WaitPayload(std::string(kBase) + "status", [](const json& j) { return j.value("state", "") == "offline"; },
                            20000));
    const json last = Last(statusTopic);
    EXPECT_EQ(last["state"], "offline") << last;
    EXPECT_GE(last.value("frames_delivered", uint64_t{0}), lastOnline.value("frames_delivered", uint64_t{0})) << last;
    EXPECT_EQ(last.value("frames_lost", uint64_t{1}), 0u) << last;
    EXPECT_EQ(Last(std::string(kBase) + "status")["state"], "offline");

    std::string error;
    auto reader = ircam::record::RecordingReader::Open(clips() + "/" + trip["clip"].get<std::string>(), &error);
    ASSERT_NE(reader, nullptr) << error;
    ASSERT_FALSE(reader->alarmEvents().empty());
    EXPECT_EQ(reader->alarmEvents()[0].frameNumber, trip["frame"].get<uint64_t>());
    ASSERT_GT(reader->frames(), 0);
    EXPECT_GE(double(reader->alarmEvents()[0].timestampNs - reader->timestampsNs().front()) / 1e9,
              1.0 - LongestGap(reader->timestampsNs(), 2.0 / 25) - 0.01)
        << "the clip does not start a second before the trip";
    EXPECT_GE(reader->frameNumbers().back(), sample["frame"].get<uint64_t>());
    EXPECT_EQ(reader->framesLost(), 0u);
    std::cout << "clip of " << reader->frames() << " frames, ended: " << reader->endReason() << "\n";
}

// Four cameras of 16 regions each for a minute: the station handles every
// frame the library delivers (its queue drops none) and its memory stays
// flat once the rings are full.
TEST_F(StationE2E, FourCamerasSixteenRegionsForAMinute) {
    const int cameras = 4;
    const std::string cal = WriteCalibration(cameras);
    StationSetup setup;
    setup.intervalSeconds = 0.2;
    setup.beforeSeconds = 0.2;  // a ring of 30 frames (19 MiB) a camera
    setup.afterSeconds = 0.2;
    std::vector<std::string> regions;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            std::ostringstream r;
            r << "r" << i * 4 + j + 1 << "=rect:" << i * 128 << "," << j * 160 << "," << i * 128 + 127 << ","
              << j * 160 + 159;
            regions.push_back(r.str());
        }
    }
    for (int k = 0; k < cameras; ++k) {
        // A rule that never trips: every frame goes through the ring.
        setup.cameras.push_back({"c" + std::to_string(k + 1), "127.0.0." + std::to_string(k + 2),
                                cal + "/camera" + std::to_string(k + 1), 2000, regions, {"hot=max(r1)>119"}});
    }
    const std::string file = StationFile(setup);
    StartSim({"--cameras", std::to_string(cameras), "--rate", ircam::test::kUnderSanitizer ? "10" : "50"});
    ChildProcess& station = StartStation(file);
    const auto statusOf = [&](int k) { return std::string(kBase) + "camera/c" + std::to_string(k + 1) + "/status"; };
    // Every region of every camera measured, and the rings full: each
    // camera handled more frames than its ring holds (30).
    for (int k = 0; k < cameras; ++k) {
        ASSERT_TRUE(WaitPayload(statusOf(k), [](const json& j) { return j.value("frames_handled", 0) >= 40; }, 90000))
            << StationLog();
        for (int r = 1; r <= 16; ++r) {
            ASSERT_TRUE(WaitPayload(std::string(kBase) + "camera/c" + std::to_string(k + 1) + "/region/r" + std::to_string(r),
                                    [](const json& j) { return j["max"].is_number(); }, 20000));
        }
    }
    const long rssFull = RssKiB(station.pid());
    const auto start = Steady::now();
    std::vector<json> first;
    for (int k = 0; k < cameras; ++k) first.push_back(Last(statusOf(k)));
    // The run is a minute long.
    std::this_thread::sleep_until(start + std::chrono::seconds(60));
    const long rssEnd = RssKiB(station.pid());
    const auto end = Steady::now();
    for (int k = 0; k < cameras; ++k) {
        SCOPED_TRACE("camera c" + std::to_string(k + 1));
        // A status from the last seconds, and statistics of every region.
        ASSERT_TRUE(WaitArrival(statusOf(k), [](const json&) { return true; }, end - std::chrono::seconds(2), 10000));
        for (int r = 1; r <= 16; ++r) {
            EXPECT_TRUE(WaitArrival(std::string(kBase) + "camera/c" + std::to_string(k + 1) + "/region/r" + std::to_string(r),
                                    [](const json&) { return true; }, end - std::chrono::seconds(3), 10000));
        }
        const json s = Last(statusOf(k));
        EXPECT_EQ(s["state"], "online") << s;
        const uint64_t delivered = s.value("frames_delivered", uint64_t{0}), handled = s.value("frames_handled", uint64_t{0});
        EXPECT_EQ(s.value("frames_lost", uint64_t{1}), 0u) << s;
        // Delivered frames are handled or on their way (the station's
        // queue holds 64 at most; the two counts are read one after the other).
        EXPECT_LE(delivered, handled + 64) << s;
        EXPECT_LE(handled, delivered + 8) << s;
        EXPECT_GT(delivered, first[size_t(k)].value("frames_delivered", uint64_t{0})) << s;
        std::cout << "c" << k + 1 << ": " << delivered - first[size_t(k)].value("frames_delivered", uint64_t{0})
                  << " frames delivered in " << Seconds(end - start) << " s, " << s["frames_dropped"]
                  << " dropped by the receiver since the open, " << s["frames_lost"] << " lost by the station\n";
    }
    std::cout << "station memory: " << rssFull / 1024 << " MiB with the rings full, " << rssEnd / 1024
              << " MiB a minute later (" << (rssEnd - rssFull) << " KiB more)\n";
    // Memory: the rings and the queue's slots are allocated at the start;
    // after that a frame allocates nothing. 4 MiB is the size of six frames
    // and, over the run's 20,000 messages (64 regions at 5 a second), of
    // 200 bytes each: a frame or a message kept would pass it. (Under a
    // sanitizer the runtime's own quarantine and shadow grow.)
    ASSERT_GT(rssFull, 0);
    if (!ircam::test::kUnderSanitizer) {
        EXPECT_LE(rssEnd - rssFull, 4 * 1024);
    }
    station.Signal(SIGTERM);
    EXPECT_EQ(station.Wait(30000), 0) << StationLog();
}

}  // namespace

int main(int argc, char** argv) {
    // Run by netns.sh (which sets NETNS_CUT): else through it, in a network
    // of its own.
    if (Env("NETNS_CUT").empty()) {
        std::vector<std::string> args{IRCAM_NETNS_SCRIPT};
        char* self = realpath("/proc/self/exe", nullptr);
        args.push_back(self ? self : argv[0]);
        std::free(self);
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        std::vector<char*> raw;
        for (auto& a : args) raw.push_back(a.data());
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        std::perror("station_e2e: cannot run tests/monitor/netns.sh");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    if (ircam::test::MosquittoProgram().empty()) {
        std::fprintf(stderr, "station_e2e: SKIP: no mosquitto (Debian: mosquitto)\n");
        return 77;
    }
    return RUN_ALL_TESTS();
}
