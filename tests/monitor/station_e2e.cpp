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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "monitor/broker.h"
#include "recording.h"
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

[[maybe_unused]] double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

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
[[maybe_unused]] long RssKiB(pid_t pid) {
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
// once, at its first arrival. A repeat must carry the same content as the
// first (recorded in *repeatsDiffer), and the first arrivals must come in
// rising seq order (*outOfOrder).
struct EventView {
    std::vector<Payload> events;
    int repeats = 0;
    bool repeatsDiffer = false, outOfOrder = false;
};
EventView Events(const std::vector<Message>& ms) {
    EventView v;
    std::map<uint64_t, json> seen;
    for (Payload& p : Parsed(ms, std::string(kBase) + "events")) {
        const uint64_t seq = p.j.value("seq", uint64_t{0});
        auto it = seen.find(seq);
        if (it != seen.end()) {
            ++v.repeats;
            v.repeatsDiffer = v.repeatsDiffer || it->second != p.j;
            continue;
        }
        if (!v.events.empty() && seq <= v.events.back().j.value("seq", uint64_t{0})) v.outOfOrder = true;
        seen[seq] = p.j;
        v.events.push_back(std::move(p));
    }
    return v;
}

std::string Show(const EventView& v) {
    std::string s;
    for (const Payload& p : v.events) s += p.j.dump() + "\n";
    return s;
}

// A camera of the station's file.
struct CameraSpec {
    std::string name, address, calibration;
    int streamTimeoutMs = 2000;
    std::vector<std::string> regions{"all=rect:0,0,511,639"};
    std::vector<std::string> rules;
};

struct StationSpec {
    int keepaliveSeconds = 30;
    double intervalSeconds = 0.2;
    double beforeSeconds = 1, afterSeconds = 1;
    std::vector<CameraSpec> cameras;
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

    std::string StationFile(const StationSpec& spec) {
        std::ostringstream s;
        s << "station:\n  name: e2e\n  state_folder: " << dir_.File("state") << "\n"
          << "broker:\n  host: " << brokerAddr_ << "\n  port: " << kBrokerPort
          << "\n  allow_plain_remote: true\n  keepalive_seconds: " << spec.keepaliveSeconds << "\n"
          << "publish:\n  statistics_interval_seconds: " << spec.intervalSeconds << "\n"
          << "clips: {folder: " << clips() << ", before_seconds: " << spec.beforeSeconds
          << ", after_seconds: " << spec.afterSeconds << "}\ncameras:\n";
        for (const CameraSpec& c : spec.cameras) {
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
    // Waits for the n-th event (counting each seq once) and returns it.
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
    StationSpec spec;
    spec.intervalSeconds = 0.1;
    spec.beforeSeconds = before;
    spec.afterSeconds = after;
    std::ostringstream rule;
    rule << "hot=max(all)>" << kAlarm << "/" << kPre << ";hysteresis=" << kHysteresis << ";delay=" << kDelay;
    spec.cameras.push_back({"sim", "127.0.0.2", cal, 2000, {"all=rect:0,0,511,639"}, {rule.str()}});
    const std::string file = StationFile(spec);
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
        EXPECT_EQ(e["seq"], events);
        EXPECT_EQ(e["rule"], "hot");
        EXPECT_EQ(e["kind"], "state");
        EXPECT_EQ(e["previous"], steps[k].previous);
        EXPECT_EQ(e["state"], steps[k].state);
        EXPECT_TRUE(e["value"].is_number() && steps[k].band(e["value"].get<double>())) << e;
        // The change waited for the delay on the frames' clock: at least
        // the delay after the first sample in the band (less one sampling
        // interval: the band's first frame may come just before it), and
        // not much more.
        const double waited = double(IsoMs(e["time"]) - firstMs) / 1000.0;
        EXPECT_GE(waited, kDelay - spec.intervalSeconds - 0.02) << e;
        EXPECT_LE(waited, kDelay + 1.0) << e;
        lastEventMs = IsoMs(e["time"]);
        // The rule's retained state follows.
        EXPECT_TRUE(WaitPayload(std::string(kBase) + "camera/sim/alarm/hot",
                                [&](const json& j) { return j.value("state", "") == steps[k].state &&
                                                            j.value("frame", uint64_t{0}) == e["frame"]; },
                                20000));
    }
    const EventView view = Events(sub_->Messages());
    ASSERT_EQ(view.events.size(), 4u) << Show(view);
    EXPECT_FALSE(view.outOfOrder) << Show(view);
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
    ASSERT_EQ(reader->alarmEvents().size(), 4u);
    const IrcamAlarmEvent& tripEvent = reader->alarmEvents().front();
    const IrcamAlarmEvent& clearEvent = reader->alarmEvents().back();
    EXPECT_EQ(tripEvent.frameNumber, trip["frame"].get<uint64_t>());
    EXPECT_EQ(tripEvent.state, IRCAM_ALARM_PRE_ALARM);
    EXPECT_EQ(clearEvent.frameNumber, clear["frame"].get<uint64_t>());
    EXPECT_EQ(clearEvent.state, IRCAM_ALARM_NORMAL);
    // From before_seconds before the trip (one delivered frame's spacing
    // short at most) to after_seconds after the clear, and no longer: the
    // clip ended by itself, seconds before the stop.
    const double period = 2.0 / rate;
    EXPECT_GE(double(tripEvent.timestampNs - times.front()) / 1e9, before - period - 0.01)
        << "the clip starts " << double(tripEvent.timestampNs - times.front()) / 1e9 << " s before the trip";
    EXPECT_GE(double(times.back() - clearEvent.timestampNs) / 1e9, after - period - 0.01);
    EXPECT_LE(double(times.back() - clearEvent.timestampNs) / 1e9, after + 1.0);
    // Every frame of the span once, in order: the clip lost none, the
    // station's queue none (the library delivers every other frame of the
    // wire, so its numbers step by 2, more where its receiver dropped one).
    EXPECT_EQ(reader->framesLost(), 0u);
    EXPECT_TRUE(std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<uint64_t>()) == numbers.end());
    EXPECT_GE(numbers.size(), (numbers.back() - numbers.front()) / 2 * 9 / 10) << "frames missing from the clip";
    std::cout << "clip " << trip["clip"] << ": " << numbers.size() << " frames, "
              << double(tripEvent.timestampNs - times.front()) / 1e9 << " s before the trip, "
              << double(times.back() - clearEvent.timestampNs) / 1e9 << " s after the clear\n";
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
