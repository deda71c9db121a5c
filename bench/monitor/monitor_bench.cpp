// monitor_bench.cpp - ircam-monitor-bench: the monitoring station's figures.
//
// The station runs as it does in service: the ircam-monitor program, fed
// over the loopback by the simulator (ircam-sim --cameras N, cameras on
// 127.0.0.2, .3, ...) or, for the latency, by a sender in this program, and
// publishing to a mosquitto this program starts on 127.0.0.1. Its CPU is
// read from outside: the nanoseconds its threads ran
// (/proc/PID/task/*/schedstat, the figure utime + stime of /proc/PID/stat
// gives in 10 ms steps; no thread of the station ends while it is read),
// divided by the frames the library delivered to it, which the station
// reports in each camera's status once a second: the median of those
// one-second rounds, the lowest over --repeat runs.
//
//   monitor_8_cameras_*   8 cameras at 50 fps: a station with neither regions
//                         nor a broker (--print) as the floor, one with 16
//                         regions a camera (--print), one with the regions
//                         and the broker; CPU per frame.
//   monitor_event_*       one camera whose frames trip an alarm rule every
//                         half second: from the tripping frame's last
//                         datagram sent to the event at a subscriber,
//                         against the least path of an event (a line synced
//                         into the state folder, then one QoS 1 message
//                         through the same broker), measured between the trips.
//   monitor_32_cameras*   32 cameras with 16 regions each and the broker:
//                         frames lost and CPU per frame against one camera's.
//
// The station runs on --station-cpus (default: the last two CPUs this
// program may use); this program, the broker and the simulator on the
// others. Run it in a network namespace of its own (scripts/bench-monitor.sh
// does), so that nothing else on the machine holds UDP port 6351.
//
//   ircam-monitor-bench [--short] [--figures cpu,latency,scale] [--seconds S]
//                       [--trips N] [--repeat N] [--cameras N] [--scale-cameras N]
//                       [--station-cpus LIST] [--other-cpus LIST] [--keep]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/suite/figures.h"
#include "monitor/broker.h"
#include "sim.h"
#include "support/child_process.h"

namespace {

using ircam::bench::Record;
using ircam::test::Broker;
using ircam::test::ChildProcess;
using ircam::test::Message;
using ircam::test::Subscriber;
using nlohmann::json;

constexpr int kRate = 50;              // frames a second of every camera
constexpr int kRegions = 16;           // regions a camera
constexpr double kIntervalSeconds = 1;  // the statistics interval: one status round a second
const char* const kTaskset = "/usr/bin/taskset";

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// When the test subscriber received a message, on NowNs()'s clock.
int64_t ReceivedNs(const Message& m) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(m.arrived.time_since_epoch()).count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct Options {
    bool shortMode = false;
    std::set<std::string> figures{"cpu", "latency", "scale"};
    double seconds = 20.0;  // the measured window of each CPU run
    int trips = 200;
    int cameras = 8;
    int scaleCameras = 32;
    int repeat = 2;  // runs of each CPU setup, in turn
    std::vector<int> stationCpus, otherCpus;
    bool keep = false;
};

// ---- CPUs -------------------------------------------------------------------

std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

bool ParseCpuList(const std::string& text, std::vector<int>* out) {
    out->clear();
    std::stringstream s(text);
    std::string item;
    while (std::getline(s, item, ',')) {
        int a = 0, b = 0;
        char dash = 0;
        std::stringstream i(item);
        if (!(i >> a)) return false;
        b = a;
        if (i >> dash && (dash != '-' || !(i >> b))) return false;
        if (a < 0 || b < a || b >= CPU_SETSIZE) return false;
        for (int c = a; c <= b; ++c) out->push_back(c);
    }
    return !out->empty();
}

std::string CpuList(const std::vector<int>& cpus) {
    std::string text;
    for (int c : cpus) text += (text.empty() ? "" : ",") + std::to_string(c);
    return text;
}

bool PinSelf(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The nanoseconds the threads of pid have run (0 when it is gone).
int64_t ProcessCpuNs(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    int64_t total = 0;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            FILE* f = std::fopen((folder + "/" + e->d_name + "/schedstat").c_str(), "r");
            if (f == nullptr) continue;
            long long ns = 0;
            if (std::fscanf(f, "%lld", &ns) == 1) total += ns;
            std::fclose(f);
        }
        closedir(dir);
    }
    return total;
}

std::string LoadAverage() {
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) return "?";
    double a = 0, b = 0, c = 0;
    const int n = std::fscanf(f, "%lf %lf %lf", &a, &b, &c);
    std::fclose(f);
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", a, b, c);
    return n == 3 ? text : "?";
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t k = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(k, v.size() - 1)];
}

// ---- The bench's folder, broker and station ---------------------------------

struct Bench {
    Options options;
    std::string folder;  // calibrations, station files, state and clips
    std::unique_ptr<Broker> broker;
    bool pin = false;  // taskset found and the CPUs split
};

// 16 regions tiling the frame (4 x 4 rectangles of 128 x 160); with
// wholeFirst the first is the whole frame (for a rule on its maximum).
std::vector<std::string> Regions(bool wholeFirst) {
    std::vector<std::string> out;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const int x = c * 128, y = r * 160;
            out.push_back("g" + std::to_string(out.size() + 1) + "=rect:" + std::to_string(x) + "," +
                          std::to_string(y) + "," + std::to_string(x + 127) + "," + std::to_string(y + 159));
        }
    }
    if (wholeFirst) out[0] = "all=rect:0,0,511,639";
    return out;
}

struct StationSetup {
    int cameras = 1;
    std::vector<std::string> regions;
    std::vector<std::string> rules;
    bool broker = true;  // else --print: the topics on standard output
    std::string name;    // of the run's files
};

std::string CameraAddress(int k) { return "127.0.0." + std::to_string(2 + k); }

std::string StationFile(const Bench& b, const StationSetup& s) {
    std::ostringstream y;
    y << "station:\n  name: " << s.name << "\n  state_folder: " << b.folder << "/" << s.name << "-state\n"
      << "broker:\n  host: 127.0.0.1\n  port: " << b.broker->port() << "\n"
      << "publish:\n  statistics_interval_seconds: " << kIntervalSeconds << "\n"
      << "clips: {folder: " << b.folder << "/" << s.name << "-clips, before_seconds: 0.1, after_seconds: 0}\n"
      << "cameras:\n";
    for (int k = 0; k < s.cameras; ++k) {
        y << "  - name: c" << (k + 1) << "\n    address: " << CameraAddress(k) << "\n    calibration: " << b.folder
          << "/cal/camera" << (k + 1) << "\n";
        if (!s.regions.empty()) {
            y << "    regions:\n";
            for (const auto& r : s.regions) y << "      - \"" << r << "\"\n";
        }
        if (!s.rules.empty()) {
            y << "    alarms:\n";
            for (const auto& r : s.rules) y << "      - \"" << r << "\"\n";
        }
    }
    return y.str();
}

std::vector<std::string> Pinned(const Bench& b, const std::vector<int>& cpus, std::vector<std::string> argv) {
    if (!b.pin) return argv;
    argv.insert(argv.begin(), {kTaskset, "-c", CpuList(cpus)});
    return argv;
}

// Each camera's status as the station reports it, from the broker or from
// its standard output (--print); a round is complete when every camera has
// reported since the last one, and its sample is taken then.
class StatusWatch {
public:
    struct Round {
        int64_t atNs = 0;
        int64_t cpuNs = 0;  // the station's CPU when the round completed
        uint64_t delivered = 0, dropped = 0;
        bool online = false;  // every camera
    };

    StatusWatch(const Bench& b, const std::string& station, int cameras, bool broker, std::string outPath)
        : cameras_(cameras), outPath_(std::move(outPath)) {
        if (broker) subscriber_ = std::make_unique<Subscriber>(b.broker->port(), "ircam/" + station + "/camera/+/status");
    }
    bool Ready() { return !subscriber_ || subscriber_->WaitSubscribed(20000); }
    void SetStation(pid_t pid) { pid_ = pid; }

    // Reads what came; returns the rounds completed so far.
    const std::vector<Round>& Poll() {
        for (const auto& [topic, payload] : NewLines()) {
            const size_t a = topic.find("/camera/"), z = topic.rfind("/status");
            if (a == std::string::npos || z == std::string::npos || z <= a + 8) continue;
            const json j = json::parse(payload, nullptr, false);
            if (j.is_discarded() || !j.is_object()) continue;
            Camera& c = latest_[topic.substr(a + 8, z - a - 8)];
            c.delivered = j.value("frames_delivered", uint64_t{0});
            c.dropped = j.value("frames_dropped", uint64_t{0});
            c.online = j.value("state", "") == "online";
            fresh_.insert(topic);
            if (static_cast<int>(fresh_.size()) < cameras_) continue;
            fresh_.clear();
            Round r;
            r.atNs = NowNs();
            r.cpuNs = pid_ > 0 ? ProcessCpuNs(pid_) : 0;
            r.online = true;
            for (const auto& [name, cam] : latest_) {
                r.delivered += cam.delivered;
                r.dropped += cam.dropped;
                r.online = r.online && cam.online;
            }
            rounds_.push_back(r);
        }
        return rounds_;
    }

    // Polls until condition holds of the rounds, at most timeoutMs.
    bool WaitFor(const std::function<bool(const std::vector<Round>&)>& condition, int timeoutMs) {
        const int64_t end = NowNs() + int64_t{timeoutMs} * 1000000;
        while (!condition(Poll())) {
            if (NowNs() > end) return false;
            SleepMs(5);
        }
        return true;
    }

private:
    struct Camera {
        uint64_t delivered = 0, dropped = 0;
        bool online = false;
    };

    std::vector<std::pair<std::string, std::string>> NewLines() {
        std::vector<std::pair<std::string, std::string>> lines;
        if (subscriber_) {
            const std::vector<Message> ms = subscriber_->Since(seen_);
            seen_ += ms.size();
            for (const Message& m : ms)
                if (!m.retained) lines.emplace_back(m.topic, m.payload);
            return lines;
        }
        // --print: lines "TOPIC PAYLOAD"; a line not yet ended waits.
        FILE* f = std::fopen(outPath_.c_str(), "r");
        if (f == nullptr) return lines;
        std::fseek(f, static_cast<long>(offset_), SEEK_SET);
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) pending_.append(buffer, n), offset_ += n;
        std::fclose(f);
        size_t start = 0, end;
        while ((end = pending_.find('\n', start)) != std::string::npos) {
            const std::string line = pending_.substr(start, end - start);
            start = end + 1;
            const size_t space = line.find(' ');
            if (space != std::string::npos && line.find("/status ") != std::string::npos)
                lines.emplace_back(line.substr(0, space), line.substr(space + 1));
        }
        pending_.erase(0, start);
        return lines;
    }

    int cameras_;
    std::string outPath_;
    std::unique_ptr<Subscriber> subscriber_;
    size_t seen_ = 0, offset_ = 0;
    std::string pending_;
    pid_t pid_ = -1;
    std::map<std::string, Camera> latest_;
    std::set<std::string> fresh_;
    std::vector<Round> rounds_;
};

class Station {
public:
    Station(const Bench& b, const StationSetup& s) : b_(b), setup_(s) {
        const std::string base = b.folder + "/" + s.name;
        file_ = base + ".yaml";
        out_ = base + ".out";
        err_ = base + ".err";
        ircam::test::WriteTextFile(file_, StationFile(b, s), 0644);
        watch_ = std::make_unique<StatusWatch>(b, s.name, s.cameras, s.broker, out_);
    }
    ~Station() { Stop(); }

    // Starts the station and waits until every camera was reported.
    bool Start(std::string* error) {
        if (!watch_->Ready()) return Fail("the subscriber did not subscribe", error);
        std::vector<std::string> argv{IRCAM_MONITOR_TOOL, "--library", IRCAM_BUILD_LIBRARY};
        if (!setup_.broker) argv.push_back("--print");
        argv.push_back(file_);
        process_ = std::make_unique<ChildProcess>(Pinned(b_, b_.options.stationCpus, argv), out_, err_);
        watch_->SetStation(process_->pid());
        if (!watch_->WaitFor([](const auto& rounds) { return !rounds.empty(); }, 60000))
            return Fail("the station reported no status in 60 s", error);
        return true;
    }
    StatusWatch& Watch() { return *watch_; }
    pid_t Pid() const { return process_ ? process_->pid() : -1; }
    std::string Log() const { return ircam::test::ReadTextFile(err_); }

    // SIGTERM; its exit status (-1 when it had to be killed).
    int Stop() {
        if (!process_) return -1;
        process_->Signal(SIGTERM);
        const int status = process_->Wait(30000);
        process_.reset();
        return status;
    }

private:
    bool Fail(const std::string& what, std::string* error) {
        *error = setup_.name + ": " + what + "; its log:\n" + Log();
        return false;
    }

    const Bench& b_;
    StationSetup setup_;
    std::string file_, out_, err_;
    std::unique_ptr<StatusWatch> watch_;
    std::unique_ptr<ChildProcess> process_;
};

// ---- CPU per frame and frames lost ------------------------------------------

struct CpuRun {
    bool ok = false;
    double cpuPerFrameUs = 0;  // the median of the window's rounds
    double meanUs = 0;         // the window's mean
    uint64_t window = 0;  // frames delivered in the measured window
    uint64_t sent = 0, delivered = 0, dropped = 0;
    uint64_t expected = 0;  // every other frame sent
    uint64_t droppedBefore = 0, droppedIn = 0;  // before the window, in it
    long long socketDrops = 0;  // datagrams the system dropped at the station's socket
    std::vector<double> values;  // of each repeat (MeasureRepeated)
};

// The datagrams the system dropped at the socket bound to port 6351 of this
// network namespace (/proc/net/udp; -1 when none is bound).
long long SocketDrops() {
    FILE* f = std::fopen("/proc/net/udp", "r");
    if (f == nullptr) return -1;
    char line[512];
    long long drops = -1;
    while (std::fgets(line, sizeof line, f)) {
        std::stringstream fields(line);
        std::string slot, local, field, last;
        fields >> slot >> local;
        if (local.size() < 5 || local.substr(local.size() - 5) != ":18CF") continue;
        while (fields >> field) last = field;
        drops = std::atoll(last.c_str());
    }
    std::fclose(f);
    return drops;
}

// The station of setup fed by ircam-sim with its cameras: CPU per frame over
// the window after two rounds of warming up, frames sent and delivered.
CpuRun MeasureCpu(const Bench& b, const StationSetup& setup, std::string* error) {
    CpuRun run;
    Station station(b, setup);
    if (!station.Start(error)) return run;
    const int warm = 2;
    const double seconds = b.options.seconds;
    // An even number of frames a camera: the library delivers every other
    // whole frame, half of them.
    long long frames = static_cast<long long>((warm + 2 + seconds + 2) * kRate);
    frames += frames & 1;
    const std::vector<std::string> argv{IRCAM_SIM_TOOL, "--cameras", std::to_string(setup.cameras), "--rate",
                                  std::to_string(kRate), "--frames", std::to_string(frames), "--duration", "0",
                                  "--quiet"};
    const std::string simErr = b.folder + "/" + setup.name + "-sim.err";
    ChildProcess sim(Pinned(b, b.options.otherCpus, argv), "", simErr);
    StatusWatch& w = station.Watch();
    size_t first = 0;
    const bool warmed = w.WaitFor([&](const auto& rounds) {
        for (size_t i = 0; i + warm < rounds.size(); ++i) {
            if (!rounds[i].online || rounds[i].delivered == 0) continue;
            first = i + warm;
            return true;
        }
        return false;
    }, 60000);
    if (!warmed) {
        *error = setup.name + ": the cameras did not come online; the station's log:\n" + station.Log() +
                 ircam::test::ReadTextFile(simErr);
        return run;
    }
    size_t last = 0;
    const int64_t windowNs = static_cast<int64_t>(seconds * 1e9);
    w.WaitFor([&](const auto& rounds) {
        for (size_t i = first + 1; i < rounds.size(); ++i) {
            if (rounds[i].atNs - rounds[first].atNs < windowNs) continue;
            last = i;
            return true;
        }
        return false;
    }, static_cast<int>(seconds * 1000) + 30000);
    const int simStatus = sim.Wait(static_cast<int>(frames * 1000 / kRate) + 60000);
    // Two more rounds after the last frame: the final counts.
    const size_t ended = w.Poll().size();
    w.WaitFor([&](const auto& rounds) { return rounds.size() >= ended + 2; }, 15000);
    const auto rounds = w.Poll();
    run.socketDrops = SocketDrops();
    if (last == 0 || simStatus != 0) {
        *error = setup.name + ": no window (the simulator ended with " + std::to_string(simStatus) + ")";
        return run;
    }
    const auto& a = rounds[first];
    const auto& z = rounds[last];
    run.window = z.delivered - a.delivered;
    run.meanUs = run.window ? static_cast<double>(z.cpuNs - a.cpuNs) / 1000.0 / static_cast<double>(run.window) : 0;
    // The median of the rounds' figures: a burst of other work on the
    // station's CPUs moves a few rounds, not the median.
    std::vector<double> perRound;
    for (size_t i = first; i < last; ++i) {
        const uint64_t n = rounds[i + 1].delivered - rounds[i].delivered;
        if (n > 0) perRound.push_back(static_cast<double>(rounds[i + 1].cpuNs - rounds[i].cpuNs) / 1000.0 / n);
    }
    run.cpuPerFrameUs = Percentile(perRound, 0.5);
    run.sent = static_cast<uint64_t>(frames) * static_cast<uint64_t>(setup.cameras);
    run.expected = run.sent / 2;
    run.delivered = rounds.back().delivered;
    run.dropped = rounds.back().dropped;
    run.droppedBefore = a.dropped;
    run.droppedIn = z.dropped - a.dropped;
    run.ok = run.window > 0;
    // The window's frames against those its length should bring.
    const double due = static_cast<double>(z.atNs - a.atNs) / 1e9 * kRate / 2 * setup.cameras;
    if (static_cast<double>(run.window) < 0.95 * due)
        std::printf("%s: the window had %llu frames of the %.0f its length brings\n", setup.name.c_str(),
                    static_cast<unsigned long long>(run.window), due);
    const int status = station.Stop();
    std::printf("%s: %d cameras, %.4g us a frame (median of the rounds; mean %.4g) over %llu frames; sent %llu, delivered %llu of %llu, "
                "dropped %llu (%llu before the window, %llu in it), socket drops %lld; station exit %d\n",
                setup.name.c_str(), setup.cameras, run.cpuPerFrameUs, run.meanUs, static_cast<unsigned long long>(run.window),
                static_cast<unsigned long long>(run.sent), static_cast<unsigned long long>(run.delivered),
                static_cast<unsigned long long>(run.expected), static_cast<unsigned long long>(run.dropped),
                static_cast<unsigned long long>(run.droppedBefore), static_cast<unsigned long long>(run.droppedIn),
                run.socketDrops, status);
    std::fflush(stdout);
    return run;
}

// The frames the library did not deliver of the half of those sent it
// delivers; beside it, the frames it dropped (a segment missing) in the
// measured windows, of the frames sent in them: the steady state, without
// the cameras' start.
void RecordLost(const std::string& name, const CpuRun& run) {
    const uint64_t lost = run.expected > run.delivered ? run.expected - run.delivered : 0;
    Record({name, static_cast<double>(lost), "frames/" + std::to_string(run.expected), 0.0, "-", "0", lost == 0});
    Record({name + "_steady", static_cast<double>(run.droppedIn), "frames/" + std::to_string(2 * run.window), 0.0,
            "-", "0", run.droppedIn == 0});
}

// Each setup options.repeat times, in turn: the lowest CPU per frame of its
// runs (the others' load only adds to it), the frames of all of them.
bool MeasureRepeated(const Bench& b, const std::vector<StationSetup>& setups, std::vector<CpuRun>* out,
                     std::string* error) {
    out->assign(setups.size(), CpuRun{});
    for (int r = 0; r < b.options.repeat; ++r) {
        for (size_t k = 0; k < setups.size(); ++k) {
            StationSetup s = setups[k];
            s.name += "-" + std::to_string(r + 1);
            const CpuRun run = MeasureCpu(b, s, error);
            if (!run.ok) return false;
            CpuRun& sum = (*out)[k];
            sum.values.push_back(run.cpuPerFrameUs);
            sum.cpuPerFrameUs = r == 0 ? run.cpuPerFrameUs : std::min(sum.cpuPerFrameUs, run.cpuPerFrameUs);
            sum.sent += run.sent;
            sum.delivered += run.delivered;
            sum.expected += run.expected;
            sum.dropped += run.dropped;
            sum.droppedBefore += run.droppedBefore;
            sum.droppedIn += run.droppedIn;
            sum.window += run.window;
            sum.ok = true;
        }
    }
    for (size_t k = 0; k < setups.size(); ++k) {
        std::printf("%s: the runs' us a frame:", setups[k].name.c_str());
        for (double v : (*out)[k].values) std::printf(" %.4g", v);
        std::printf("\n");
    }
    return true;
}

bool CpuFigures(const Bench& b, std::string* error) {
    const int n = b.options.cameras;
    const std::string prefix = "monitor_" + std::to_string(n) + "_cameras";
    std::vector<CpuRun> r;
    if (!MeasureRepeated(b, {{n, {}, {}, false, "bare"}, {n, Regions(false), {}, false, "regions"},
                             {n, Regions(false), {}, true, "full"}},
                         &r, error))
        return false;
    const double floor = r[0].cpuPerFrameUs;
    Record({prefix + "_bare", floor, "us", 1.0, prefix + "_bare", "floor", true});
    Record({prefix + "_regions", r[1].cpuPerFrameUs, "us", r[1].cpuPerFrameUs / floor, prefix + "_bare", "-", true});
    Record({prefix + "_full", r[2].cpuPerFrameUs, "us", r[2].cpuPerFrameUs / floor, prefix + "_bare", "-", true});
    const double extra = r[2].cpuPerFrameUs - floor;
    Record({prefix + "_cpu", extra, "us", extra / floor, prefix + "_bare", "<=0.5x", extra / floor <= 0.5});
    RecordLost(prefix + "_lost", r[2]);
    return true;
}

bool ScaleFigures(const Bench& b, std::string* error) {
    const int n = b.options.scaleCameras;
    std::vector<CpuRun> r;
    if (!MeasureRepeated(b, {{1, Regions(false), {}, true, "scale1"},
                             {n, Regions(false), {}, true, "scale" + std::to_string(n)}},
                         &r, error))
        return false;
    const std::string name = "monitor_" + std::to_string(n) + "_cameras";
    Record({"monitor_1_camera", r[0].cpuPerFrameUs, "us", 1.0, "monitor_1_camera", "floor", true});
    Record({name, r[1].cpuPerFrameUs, "us", r[1].cpuPerFrameUs / r[0].cpuPerFrameUs, "monitor_1_camera", "<=1.3x",
            r[1].cpuPerFrameUs / r[0].cpuPerFrameUs <= 1.3});
    RecordLost("monitor_1_camera_lost", r[0]);
    RecordLost(name + "_lost", r[1]);
    return true;
}

// ---- The event's latency ----------------------------------------------------

// The camera on 127.0.0.2: a uniform room-temperature scene at 50 frames a
// second, every period frames a block of hot frames (the simulator's scene,
// its cup at 60 C). The time each frame's last datagram was sent is kept:
// the library numbers the frames it completes from 1 on, and delivers
// every other one, so the frame an event names is the sender's frame
// number - 1, and the first hot frame delivered is the one that trips.
class TripSender {
public:
    TripSender(int lead, int trips, int period, int hot)
        : lead_(lead), trips_(trips), period_(period), hot_(hot),
          total_(lead + static_cast<long long>(trips) * period + kRate) {
        using namespace ircam::sim;
        const Calibration calibration = MakeCalibration(24.0, 1);
        FrameMaker maker(DefaultPolynomial(), calibration, SensorOptions{}, 1001);
        std::vector<uint16_t> raw(kPixels);
        for (int k = 0; k < 4; ++k) {
            maker.SetScene(k < 2 ? UniformTemperatures(24.0) : SceneTemperatures(SceneOptions{}));
            maker.Make(raw.data());
            auto& frame = frames_[k];
            frame.assign(kSegments, std::vector<uint8_t>(kDatagramBytes));
            for (int s = 0; s < kSegments; ++s) BuildDatagram(raw.data(), s, 0, frame[static_cast<size_t>(s)].data());
        }
        sentNs_.reserve(static_cast<size_t>(total_));
    }
    bool Start(std::string* error) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000002u);
        int size = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            *error = std::string("the sender cannot bind 127.0.0.2: ") + std::strerror(errno);
            return false;
        }
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    ~TripSender() {
        stop_ = true;
        Join();
        if (fd_ >= 0) close(fd_);
    }
    bool Done() const { return done_.load(); }
    // The block of hot frames frame f (from 0) is in, or -1 for a cool one.
    int Block(long long f) const {
        if (f < lead_ || f >= lead_ + static_cast<long long>(trips_) * period_) return -1;
        return (f - lead_) % period_ < hot_ ? static_cast<int>((f - lead_) / period_) : -1;
    }
    const std::vector<int64_t>& SentNs() const { return sentNs_; }  // after Join

private:
    void Run() {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(ircam::sim::kCameraPort);
        to.sin_addr.s_addr = htonl(0x7F000001u);
        const uint64_t begin = ircam::sim::MonotonicNs();
        for (long long f = 0; f < total_ && !stop_; ++f) {
            ircam::sim::SleepUntilNs(begin + static_cast<uint64_t>(f) * (1000000000ull / kRate));
            const auto& frame = frames_[(Block(f) >= 0 ? 2 : 0) + (f & 1)];
            for (const auto& d : frame) sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            sentNs_.push_back(NowNs());
        }
        done_ = true;
    }

    int lead_, trips_, period_, hot_;
    long long total_;
    std::vector<std::vector<uint8_t>> frames_[4];
    std::vector<int64_t> sentNs_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false}, done_{false};
};

// A client that publishes QoS 1 messages to the broker.
class Publisher {
public:
    explicit Publisher(int port) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(nullptr, true, nullptr);
        ok_ = mosq_ && mosquitto_connect(mosq_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
              mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS;
    }
    ~Publisher() {
        if (!mosq_) return;
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    bool Ok() const { return ok_; }
    bool Publish(const std::string& topic, const std::string& payload) {
        return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                 false) == MOSQ_ERR_SUCCESS;
    }

private:
    mosquitto* mosq_ = nullptr;
    bool ok_ = false;
};

bool LatencyFigures(const Bench& b, std::string* error) {
    const int trips = b.options.trips;
    const int period = kRate / 2, hot = 3, lead = 2 * kRate;
    StationSetup setup{1, Regions(true), {"hot=max(all)>45"}, true, "latency"};
    Subscriber events(b.broker->port(), "ircam/" + setup.name + "/events");
    Subscriber pings(b.broker->port(), "bench/ping");
    Publisher publisher(b.broker->port());
    if (!events.WaitSubscribed(20000) || !pings.WaitSubscribed(20000) || !publisher.Ok()) {
        *error = "latency: the broker's clients did not connect";
        return false;
    }
    Station station(b, setup);
    if (!station.Start(error)) return false;
    TripSender sender(lead, trips, period, hot);
    if (!sender.Start(error)) return false;

    // The least path of an event, between the trips: a line of an event's
    // size appended and synced in the state folder's file system, then one
    // QoS 1 message through the broker to a subscriber.
    const std::string spool = b.folder + "/latency-floor.spool";
    const int fd = open(spool.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const std::string line(300, 'x');
    std::vector<int64_t> pingStart;
    const int64_t end = NowNs() + (int64_t{lead} + int64_t{trips} * period + 3 * kRate) * 20000000 + 20000000000;
    while (!sender.Done() && NowNs() < end) {
        SleepMs(97);
        const int64_t t0 = NowNs();
        if (fd >= 0 && (write(fd, line.data(), line.size()) < 0 || fdatasync(fd) != 0)) break;
        publisher.Publish("bench/ping", std::to_string(pingStart.size()));
        pingStart.push_back(t0);
    }
    if (fd >= 0) close(fd);
    sender.Join();
    // The last events and pings come within a bounded time.
    const auto alarms = [](const std::vector<Message>& ms) {
        std::vector<json> out;
        for (const Message& m : ms) {
            json j = json::parse(m.payload, nullptr, false);
            if (!j.is_discarded() && j.value("kind", "") == "state" && j.value("state", "") == "alarm") {
                j["received_ns"] = ReceivedNs(m);
                out.push_back(std::move(j));
            }
        }
        return out;
    };
    events.WaitFor([&](const std::vector<Message>& ms) { return alarms(ms).size() >= size_t(trips); }, 10000);
    pings.WaitFor([&](const std::vector<Message>& ms) { return ms.size() >= pingStart.size(); }, 10000);
    const int status = station.Stop();

    std::vector<double> floor;
    for (const Message& m : pings.Messages()) {
        const size_t i = static_cast<size_t>(std::atoll(m.payload.c_str()));
        if (i < pingStart.size()) floor.push_back((ReceivedNs(m) - pingStart[i]) / 1e6);
    }
    // Each trip from the frame it names: a hot frame, the first of its block
    // the station reported.
    const std::vector<int64_t>& sent = sender.SentNs();
    std::vector<double> latency;
    std::set<int> blocks;
    size_t strays = 0;
    for (const json& j : alarms(events.Messages())) {
        const long long f = j.value("frame", 0LL) - 1;
        const int block = f >= 0 && f < static_cast<long long>(sent.size()) ? sender.Block(f) : -1;
        if (block < 0 || !blocks.insert(block).second) {
            ++strays;
            continue;
        }
        latency.push_back((j["received_ns"].get<int64_t>() - sent[static_cast<size_t>(f)]) / 1e6);
    }
    std::printf("latency: %d trips sent, %zu events of them, %zu other alarm events, %zu floor samples; "
                "station exit %d\n",
                trips, latency.size(), strays, floor.size(), status);
    std::fflush(stdout);
    if (latency.empty() || floor.empty()) {
        *error = "latency: no event or no floor sample arrived; the station's log:\n" + station.Log();
        return false;
    }
    const double f50 = Percentile(floor, 0.5), f99 = Percentile(floor, 0.99);
    const double l50 = Percentile(latency, 0.5), l99 = Percentile(latency, 0.99);
    Record({"event_floor_p50", f50, "ms", 1.0, "event_floor_p50", "floor", true});
    Record({"event_floor_p99", f99, "ms", 1.0, "event_floor_p99", "floor", true});
    Record({"monitor_event_latency_p50", l50, "ms", l50 / f50, "event_floor_p50", "<=20ms", l50 <= 20.0});
    Record({"monitor_event_latency_p99", l99, "ms", l99 / f99, "event_floor_p99", "<=100ms", l99 <= 100.0});
    Record({"monitor_event_trips", static_cast<double>(latency.size()), "events/" + std::to_string(trips), 0.0, "-",
            "all", latency.size() == static_cast<size_t>(trips) && strays == 0});
    return true;
}

bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool value = i + 1 < argc;
        if (a == "--short") {
            o->shortMode = true;
        } else if (a == "--keep") {
            o->keep = true;
        } else if (a == "--figures" && value) {
            o->figures.clear();
            std::stringstream s(argv[++i]);
            std::string f;
            while (std::getline(s, f, ',')) {
                if (f != "cpu" && f != "latency" && f != "scale") return false;
                o->figures.insert(f);
            }
        } else if (a == "--seconds" && value) {
            o->seconds = std::atof(argv[++i]);
            if (!(o->seconds >= 1 && o->seconds <= 3600)) return false;
        } else if (a == "--trips" && value) {
            o->trips = std::atoi(argv[++i]);
            if (o->trips < 1 || o->trips > 100000) return false;
        } else if (a == "--repeat" && value) {
            o->repeat = std::atoi(argv[++i]);
            if (o->repeat < 1 || o->repeat > 100) return false;
        } else if (a == "--cameras" && value) {
            o->cameras = std::atoi(argv[++i]);
            if (o->cameras < 1 || o->cameras > 32) return false;
        } else if (a == "--scale-cameras" && value) {
            o->scaleCameras = std::atoi(argv[++i]);
            if (o->scaleCameras < 2 || o->scaleCameras > 32) return false;
        } else if (a == "--station-cpus" && value) {
            if (!ParseCpuList(argv[++i], &o->stationCpus)) return false;
        } else if (a == "--other-cpus" && value) {
            if (!ParseCpuList(argv[++i], &o->otherCpus)) return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Bench b;
    Options& o = b.options;
    if (!ParseOptions(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: ircam-monitor-bench [--short] [--figures cpu,latency,scale] [--seconds S] [--trips N]\n"
                     "       [--repeat N] [--cameras N] [--scale-cameras N] [--station-cpus LIST] [--other-cpus LIST]\n"
                     "       [--keep]\n");
        return 2;
    }
    if (o.shortMode) {
        o.seconds = std::min(o.seconds, 2.0);
        o.trips = std::min(o.trips, 4);
        o.cameras = std::min(o.cameras, 2);
        o.scaleCameras = std::min(o.scaleCameras, 4);
        o.repeat = 1;
    }
    if (ircam::test::MosquittoProgram().empty()) {
        std::fprintf(stderr, "ircam-monitor-bench: mosquitto is not installed (scripts/install-deps.sh)\n");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);

    // The station on its CPUs, everything else on the others.
    const std::vector<int> allowed = AllowedCpus();
    if (o.stationCpus.empty())
        o.stationCpus.assign(allowed.end() - std::min<ptrdiff_t>(2, static_cast<ptrdiff_t>(allowed.size())),
                             allowed.end());
    if (o.otherCpus.empty())
        for (int c : allowed)
            if (std::find(o.stationCpus.begin(), o.stationCpus.end(), c) == o.stationCpus.end())
                o.otherCpus.push_back(c);
    b.pin = access(kTaskset, X_OK) == 0 && !o.otherCpus.empty();
    if (!b.pin) {
        std::printf("note: %s: the station shares its CPUs with the simulator, the broker and this program\n",
                    o.otherCpus.empty() ? "fewer than three CPUs" : "no taskset");
    } else if (!PinSelf(o.otherCpus)) {
        std::fprintf(stderr, "ircam-monitor-bench: cannot move to the CPUs %s\n", CpuList(o.otherCpus).c_str());
        return 1;
    }
    std::printf("machine: %ld CPUs online, this run may use %zu; the station on %s, the rest on %s; load %s\n",
                sysconf(_SC_NPROCESSORS_ONLN), allowed.size(), CpuList(o.stationCpus).c_str(),
                b.pin ? CpuList(o.otherCpus).c_str() : "the same", LoadAverage().c_str());
    std::fflush(stdout);

    char folder[] = "ircam-monitor-bench.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("ircam-monitor-bench: mkdtemp");
        return 1;
    }
    b.folder = std::filesystem::absolute(folder).string();
    int rc = 0;
    std::string error;
    {
        const int cams = std::max({2, o.cameras, o.scaleCameras});
        ChildProcess writer({IRCAM_SIM_TOOL, "--write-calibration", b.folder + "/cal", "--cameras",
                             std::to_string(cams), "--quiet"},
                            "", b.folder + "/cal.err");
        b.broker = std::make_unique<Broker>(b.folder, ircam::test::FreePort());
        if (writer.Wait(300000) != 0) {
            error = "the calibration files: " + ircam::test::ReadTextFile(b.folder + "/cal.err");
        } else if (!b.broker->Start()) {
            error = "the broker did not start: " + b.broker->Log();
        }
        // A program that cannot be started throws: the children started so
        // far are stopped on the way out.
        try {
            if (error.empty() && o.figures.count("cpu")) CpuFigures(b, &error);
            if (error.empty() && o.figures.count("latency")) LatencyFigures(b, &error);
            if (error.empty() && o.figures.count("scale")) ScaleFigures(b, &error);
        } catch (const std::exception& e) {
            error = e.what();
        }
        b.broker.reset();
    }
    if (!error.empty()) {
        std::fprintf(stderr, "ircam-monitor-bench: %s\n", error.c_str());
        rc = 1;
    }
    std::printf("load at the end: %s\n", LoadAverage().c_str());
    ircam::bench::PrintTable();
    if (!o.keep) std::filesystem::remove_all(b.folder);
    return rc;
}
