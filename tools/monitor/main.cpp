// ircam-monitor: the monitoring station (docs/monitor.md).
//
//   ircam-monitor --check FILE   checks the file, prints what is wrong
//   ircam-monitor FILE           runs the station until SIGTERM or SIGINT;
//                                SIGHUP reads the file again
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>

#include "common/cli.h"
#include "common/ircam_api.h"
#include "common/paths.h"
#include "config.h"
#include "log.h"
#include "mqtt_link.h"
#include "station.h"

#ifdef IRCAM_MONITOR_VIEW
#include "station_viewer.h"
#endif

using namespace ircam;
using namespace ircam::monitor;

namespace {

// Runs the monitoring station as one process: reads the YAML file, starts the broker link, the
// optional viewer and the station, then waits for signals. Reports reach a StationOutput, either
// TextOutput, which prints topic lines, or MqttOutput, which converts them for MqttLink; with a
// viewer, the station writes to the viewer's output, which is created with that one. The stop
// begins with the station and ends with the link, so no report comes to a part that has already
// stopped. A SIGHUP loads the file into a second Config, which replaces the running one only after
// the broker link has accepted it.
std::string IsoTime(int64_t ms) {
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

// JSON has no NaN or infinity, so such a value goes out as null and the line still parses.
std::string Number(float v) { return std::isfinite(v) ? tools::FormatFloat(v) : "null"; }

// The station's output as lines "TOPIC PAYLOAD" on standard output, in the
// topic layout of the broker (docs/monitor.md): for looking at a station
// without a broker and for the tests of the station itself.
class TextOutput : public StationOutput {
public:
    explicit TextOutput(std::string base) : base_(std::move(base)) {}
    // A reload's prefix and station name (from the signal thread).
    void SetBase(std::string base) {
        // Base() copies the string under the same mutex, so a report made during a reload gets the
        // old base or the new one, whole.
        std::lock_guard<std::mutex> lock(baseMutex_);
        base_ = std::move(base);
    }
    void CameraStatus(const std::string& camera, const CameraStatusReport& s) override {
        std::ostringstream j;
        j << "{\"state\":\"" << CameraStateName(s.state) << "\",\"address\":\"" << s.address
          << "\",\"frames_delivered\":" << s.framesDelivered << ",\"frames_dropped\":" << s.framesDropped
          << ",\"frames_handled\":" << s.framesHandled << ",\"frames_lost\":" << s.framesLost
          << ",\"time\":\"" << IsoTime(s.timeMs) << "\"}";
        Emit(Base() + "camera/" + camera + "/status", j.str());
    }
    void Region(const std::string& camera, const std::string& region, const RegionReport& r) override {
        const IrcamRegionStatistics& s = r.statistics;
        std::ostringstream j;
        j << "{\"time\":\"" << IsoTime(r.timeMs) << "\",\"frame\":" << r.frame << ",\"unit\":\"degC\",\"min\":"
          << Number(s.minimum) << ",\"max\":" << Number(s.maximum) << ",\"mean\":" << Number(s.mean)
          << ",\"std\":" << Number(s.standardDeviation) << ",\"pixels\":" << s.pixelCount
          << ",\"no_temperature\":" << s.noTemperatureCount << ",\"min_x\":" << s.minimumX
          << ",\"min_y\":" << s.minimumY << ",\"max_x\":" << s.maximumX << ",\"max_y\":" << s.maximumY << "}";
        Emit(Base() + "camera/" + camera + "/region/" + region, j.str());
    }
    void AlarmState(const std::string& camera, const std::string& rule, const AlarmReport& a) override {
        std::ostringstream j;
        j << "{\"state\":\"" << StateName(a.state) << "\",\"value\":" << Number(a.value) << ",\"time\":\""
          << IsoTime(a.timeMs) << "\",\"frame\":" << a.frame << "}";
        Emit(Base() + "camera/" + camera + "/alarm/" + rule, j.str());
    }
    void Event(const EventReport& e) override {
        // Kinds other than state and stream_lost fall through to stream_back, so a new kind of
        // event needs its own branch here and in MqttOutput::Event.
        const char* kind = e.event.kind == IRCAM_EVENT_STATE         ? "state"
                           : e.event.kind == IRCAM_EVENT_STREAM_LOST ? "stream_lost"
                                                                     : "stream_back";
        std::ostringstream j;
        // The numbers start at 1 in each run, since seq_ lives in memory only; events for the
        // broker are numbered by MqttLink. An empty rule or clip becomes a bare null, without
        // quotes.
        j << "{\"seq\":" << ++seq_ << ",\"camera\":\"" << e.camera << "\",\"rule\":"
          << (e.rule.empty() ? "null" : "\"" + e.rule + "\"") << ",\"kind\":\"" << kind << "\",\"state\":\""
          << StateName(e.event.state) << "\",\"previous\":\"" << StateName(e.event.previousState)
          << "\",\"value\":" << Number(e.event.value) << ",\"frame\":" << e.event.frameNumber << ",\"time\":\""
          << IsoTime(e.timeMs) << "\",\"clip\":" << (e.clip.empty() ? "null" : "\"" + e.clip + "\"") << "}";
        Emit(Base() + "events", j.str());
    }

    void DiskFull(bool full) override {
        // The disk state is a member of the status payload, in the shape that
        // MqttLink::StatusPayload gives it, less its events_dropped.
        Emit(Base() + "status", std::string("{\"state\":\"online\",\"time\":\"") + IsoTime(WallClockMs()) +
                                   "\",\"disk\":\"" + (full ? "full" : "ok") + "\"}");
    }

private:
    static const char* StateName(int32_t s) {
        return s == IRCAM_ALARM_ALARM ? "alarm" : s == IRCAM_ALARM_PRE_ALARM ? "pre_alarm" : "normal";
    }
    void Emit(const std::string& topic, const std::string& payload) {
        // Standard output to a pipe or file is buffered in blocks; the flush lets a reader see
        // each report as it is made. One printf for the whole line keeps reports of different
        // threads from mixing within it.
        std::printf("%s %s\n", topic.c_str(), payload.c_str());
        std::fflush(stdout);
    }
    std::string Base() {
        std::lock_guard<std::mutex> lock(baseMutex_);
        return base_;
    }
    std::mutex baseMutex_;
    std::string base_;
    uint64_t seq_ = 0;
};

const char* AlarmName(int32_t s) {
    return s == IRCAM_ALARM_ALARM ? "alarm" : s == IRCAM_ALARM_PRE_ALARM ? "pre_alarm" : "normal";
}

Clock::time_point TimeOf(int64_t ms) { return Clock::time_point(std::chrono::milliseconds(ms)); }

// The start, --check and a reload all build their settings here, so the three judge the same
// values. A setting that is not copied here keeps the default of MqttSettings whatever the file
// says, as the reconnect delays, discovery_prefix and stop_flush_seconds do.
MqttSettings LinkSettings(const Config& c) {
    MqttSettings m;
    m.station = c.stationName;
    m.state_folder = c.stateFolder;
    m.host = c.broker.host;
    m.port = c.broker.port;
    m.prefix = c.broker.prefix;
    m.keepalive_seconds = c.broker.keepaliveSeconds;
    m.ca_file = c.broker.tls.caFile;
    m.cert_file = c.broker.tls.certFile;
    m.key_file = c.broker.tls.keyFile;
    m.credentials_file = c.broker.credentialsFile;
    m.allow_plain_remote = c.broker.allowPlainRemote;
    m.home_assistant = c.broker.homeAssistant;
    m.statistics_interval_seconds = c.statisticsIntervalSeconds;
    m.event_queue = static_cast<size_t>(c.eventQueue);
    return m;
}

// The station's output to the broker.
class MqttOutput : public StationOutput {
public:
    explicit MqttOutput(MqttLink& link) : link_(link) {}
    void CameraStatus(const std::string& camera, const CameraStatusReport& s) override {
        // The qualifier is needed: inside this class CameraStatus names the member function, which
        // hides the struct of the same name.
        monitor::CameraStatus m;
        m.state = CameraStateName(s.state);
        m.address = s.address;
        m.frames_delivered = s.framesDelivered;
        m.frames_dropped = s.framesDropped;
        m.frames_handled = s.framesHandled;
        m.frames_lost = s.framesLost;
        m.time = TimeOf(s.timeMs);
        link_.PublishCameraStatus(camera, m);
    }
    void Region(const std::string& camera, const std::string& region, const RegionReport& r) override {
        const IrcamRegionStatistics& s = r.statistics;
        RegionSample m;
        m.time = TimeOf(r.timeMs);
        m.frame = r.frame;
        m.min = s.minimum;
        m.max = s.maximum;
        m.mean = s.mean;
        m.std = s.standardDeviation;
        // A negative count is raised to 0 before the cast; -1 would otherwise become
        // 18446744073709551615 in the unsigned field.
        m.pixels = static_cast<uint64_t>(std::max(0, s.pixelCount));
        m.no_temperature = static_cast<uint64_t>(std::max(0, s.noTemperatureCount));
        m.min_x = s.minimumX;
        m.min_y = s.minimumY;
        m.max_x = s.maximumX;
        m.max_y = s.maximumY;
        link_.PublishRegion(camera, region, m);
    }
    void AlarmState(const std::string& camera, const std::string& rule, const AlarmReport& a) override {
        AlarmSample m;
        m.state = AlarmName(a.state);
        m.value = a.value;
        m.time = TimeOf(a.timeMs);
        m.frame = a.frame;
        link_.PublishAlarmState(camera, rule, m);
    }
    void Event(const EventReport& e) override {
        EventRecord m;
        m.camera = e.camera;
        m.rule = e.rule;
        m.kind = e.event.kind == IRCAM_EVENT_STATE         ? "state"
                 : e.event.kind == IRCAM_EVENT_STREAM_LOST ? "stream_lost"
                                                           : "stream_back";
        m.state = AlarmName(e.event.state);
        m.previous = AlarmName(e.event.previousState);
        m.value = e.event.value;
        m.frame = e.event.frameNumber;
        m.time = TimeOf(e.timeMs);
        m.clip = e.clip;
        link_.PublishEvent(m);
    }
    void DiskFull(bool full) override { link_.SetDiskFull(full); }

private:
    // Not owned: the link must outlive this object, which main ensures by declaring link before
    // mqtt.
    MqttLink& link_;
};

// Called at the start and again after a reload whose broker section was accepted, so that added
// cameras and regions are announced without a restart.
void PublishDiscovery(MqttLink& link, const Config& config) {
    if (!config.broker.homeAssistant) return;
    for (const CameraConfig& c : config.cameras) {
        std::vector<std::string> regions;
        for (const auto& r : c.regions) regions.push_back(r.name);
        link.PublishDiscovery(c.name, regions);
    }
}

// Judges the file in two stages: LoadConfig can report several problems at once, and only a file
// that passes it has its broker settings checked, which yields a single text. The result is the
// exit code of the program, 0 or 1.
int Check(const std::string& file) {
    Config config;
    std::vector<std::string> errors;
    if (!LoadConfig(file, &config, &errors, Log::JournalAvailable())) {
        for (const auto& e : errors) std::cerr << e << "\n";
        std::cerr << file << ": " << errors.size() << (errors.size() == 1 ? " problem" : " problems") << std::endl;
        return 1;
    }
    // The broker section as the station would take it: its credentials
    // and TLS files (a reload refuses the file on them too).
    std::string error;
    if (!MqttLink::Check(LinkSettings(config), &error)) {
        std::cerr << file << ": broker: " << error << "\n" << file << ": 1 problem" << std::endl;
        return 1;
    }
    size_t regions = 0, rules = 0;
    for (const auto& c : config.cameras) {
        regions += c.regions.size();
        rules += c.rules.size();
    }
    std::cout << file << ": good: station " << config.stationName << ", " << config.cameras.size()
              << (config.cameras.size() == 1 ? " camera, " : " cameras, ") << regions << " regions, " << rules
              << " alarm rules" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"ircam-monitor: the monitoring station of infrared cameras (docs/monitor.md)"};
    std::string file, library;
    bool check = false, print = false;
    app.add_option("file", file, "The station's file (YAML)")->required();
    app.add_flag("--check", check, "Check the file, print what is wrong and exit (1 when it is bad)");
    app.add_flag("--print", print,
                 "Write the topics as lines TOPIC PAYLOAD on standard output in place of the broker");
    app.add_option("--library", library, "The libircam.so to load")->default_str("the installed one");
    // -1 stands for an option not given, since 0 is a valid request for any free port.
    int viewPort = -1;
    app.add_option("--view", viewPort,
                   "Serve the browser viewer of the station's cameras on this TCP port (0: any free port) at the "
                   "file's view.address (default 127.0.0.1); the file's view.port does the same")
        ->check(CLI::Range(0, 65535));
    if (auto code = tools::ParseCommandLine(app, argc, argv, "ircam-monitor", " (see --help)")) return *code;
    if (check) return Check(file);

    // The signals are taken by sigwaitinfo below, blocked in every thread
    // from the start: one that comes while the station starts waits for it
    // (a SIGHUP's default would end the program).
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Threads inherit the mask of the thread that makes them, so this must come before the link,
    // the viewer and the station start theirs. A thread made earlier could be handed a SIGTERM,
    // whose default action would end the process without the stop sequence.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Until the file is loaded the log has no journal and no station name, so complaints about a
    // bad file at the start go to standard error only.
    Log log;
    Config config;
    std::vector<std::string> errors;
    if (!LoadConfig(file, &config, &errors, Log::JournalAvailable())) {
        for (const auto& e : errors) log.Line(kLogError + e);
        log.Line(kLogError + ("refusing to start: " + file + " is bad"));
        return 1;
    }
    log.SetStation(config.stationName);
    log.SetJournal(config.journal);

    // Declared before the viewer and the station, which are handed it by reference, and so
    // destroyed after them.
    tools::IrcamLibrary api;
    if (library.empty()) library = tools::DefaultLibrary(argv[0], IRCAM_BUILD_LIBRARY);
    std::string error;
    if (!api.Load(library, &error)) {
        log.Line(error);
        return 1;
    }
    // Made even when the broker is used, because a reload calls SetBase without asking which
    // output is active.
    TextOutput text(config.broker.prefix + "/" + config.stationName + "/");
    std::unique_ptr<MqttLink> link;
    std::unique_ptr<MqttOutput> mqtt;
    if (!print) {
        link = std::make_unique<MqttLink>(LinkSettings(config), log.Writer());
        if (!link->Start(&error)) {
            log.Line(kLogError + ("broker: " + error));
            return 1;
        }
        mqtt = std::make_unique<MqttOutput>(*link);
        // The connection is made on another thread and may not be up yet; the link stores these
        // messages with its retained ones and sends them on each connection.
        PublishDiscovery(*link, config);
    }
    // The cast gives both branches the type StationOutput&. mqtt is null under --print and is
    // dereferenced only in the other case.
    StationOutput& output = print ? static_cast<StationOutput&>(text) : *mqtt;
    // The option wins over the file. In the file 0 means no viewer, while --view 0 asks for a free
    // port: without --view and with view.port 8080, viewPort goes from -1 to 8080.
    if (viewPort < 0 && config.view.port > 0) viewPort = config.view.port;
#ifdef IRCAM_MONITOR_VIEW
    // The viewer beside the station: its server is bound before the
    // cameras open, so that a viewer that cannot be served stops the start.
    std::unique_ptr<StationViewer> viewer;
    if (viewPort >= 0) {
        viewer = StationViewer::Create(api, config, viewPort, output, &error);
        if (!viewer) {
            log.Line("view: " + error + "; refusing to start");
            if (link) link->Stop();
            return 1;
        }
    }
    // Declared after the viewer, so on the way out of main it is destroyed while the output it was
    // given still exists.
    Station station(api, viewer ? viewer->Output() : output, log.Writer());
    if (viewer) {
        // The station needed the viewer's output and the viewer needs the station, so the two are
        // tied in this second step, before Start.
        viewer->Serve(station);
        log.Line("view: serving " + viewer->Describe());
        if (ViewOnLoopback(config.view) &&
            !(config.view.usersFile.empty() && config.view.certificate.empty() && config.view.keyFile.empty()))
            log.Line("view: on the loopback the viewer speaks plain HTTP to anyone on this machine; view.users_file, "
                     "certificate and key_file are used beyond it only");
    }
#else
    if (viewPort >= 0) {
        log.Line("view: this ircam-monitor is built without the browser viewer (tools/view); refusing to start");
        if (link) link->Stop();
        return 1;
    }
    Station station(api, output, log.Writer());
#endif
    // A failed start is undone in the order of a normal stop: the viewer, then the link, whose
    // Stop publishes offline if connected and closes the spool.
    if (!station.Start(config, &error)) {
        log.Line(error);
#ifdef IRCAM_MONITOR_VIEW
        if (viewer) viewer->Stop();
#endif
        if (link) link->Stop();
        return 1;
    }
    log.Line("station " + config.stationName + ": started with " + std::to_string(config.cameras.size()) +
             " cameras from " + file);
    for (;;) {
        // The cameras that could not be opened are tried again meanwhile.
        const int64_t retryMs = station.RetryOpens();
        timespec wait{};
        // 1500 ms gives tv_sec 1 and tv_nsec 500000000; tv_nsec must stay below one second, hence
        // the remainder.
        wait.tv_sec = static_cast<time_t>(retryMs / 1000);
        wait.tv_nsec = static_cast<long>(retryMs % 1000) * 1000000;
        // A negative retryMs waits without limit. A timeout returns -1, which matches neither
        // branch below, so the loop comes round and calls RetryOpens again.
        const int sig = retryMs < 0 ? sigwaitinfo(&signals, nullptr) : sigtimedwait(&signals, nullptr, &wait);
        if (sig == SIGHUP) {
            Config next;
            // The file is read into next so that a bad one leaves config, the log's settings and
            // the running station untouched.
            if (!LoadConfig(file, &next, &errors, Log::JournalAvailable())) {
                for (const auto& e : errors) log.Line(kLogError + e);
                log.Line(kLogError + ("reload refused: " + file + " is bad, the running configuration stays"));
                continue;
            }
            log.Line("reloading " + file);
            if (next.stateFolder != config.stateFolder) {
                log.Line("station.state_folder: a changed state folder takes effect at the next start");
            }
            {
                const ViewConfig& a = config.view;
                const ViewConfig& b = next.view;
                if (a.address != b.address || a.port != b.port || a.usersFile != b.usersFile ||
                    a.certificate != b.certificate || a.keyFile != b.keyFile)
                    log.Line("view: a changed view section takes effect at the next start");
            }
            if (link) {
                // The new broker settings first: a broker section that does
                // not serve (credentials, TLS files) refuses the whole file.
                if (!link->Reconfigure(LinkSettings(next), &error)) {
                    log.Line(kLogError + ("broker: " + error));
                    log.Line(kLogError + ("reload refused: " + file + " is bad, the running configuration stays"));
                    continue;
                }
                // Only after the link has taken the new settings, as it builds the discovery
                // messages from the settings it holds.
                PublishDiscovery(*link, next);
            }
            // No step from here on is tested for failure, so a check that may refuse the file
            // belongs above this line.
            station.Apply(next);
#ifdef IRCAM_MONITOR_VIEW
            if (viewer) viewer->Apply(next);
#endif
            text.SetBase(next.broker.prefix + "/" + next.stationName + "/");
            log.SetStation(next.stationName);
            log.SetJournal(next.journal);
            // Last, because the comparisons above need the configuration that was running; the
            // next reload is compared with this one.
            config = next;
            log.Line("reloaded " + file);
        } else if (sig == SIGTERM || sig == SIGINT) {
            log.Line(std::string("stopping (") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") + ")");
            break;
        }
    }
    // The station goes first, as the source of the reports. What it still sends while stopping
    // finds the link open, and the link's own Stop then waits for queued events up to its flush
    // deadline.
    station.Stop();
#ifdef IRCAM_MONITOR_VIEW
    if (viewer) viewer->Stop();  // after the station: no frame or event comes to the viewer any more
#endif
    if (link) link->Stop();  // the last status: offline; undelivered events stay in the spool
    log.Line("stopped");
    return 0;
}
