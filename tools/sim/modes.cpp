// modes.cpp - the simulator's modes.
#include "modes.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network.h"
#include "sim_files.h"

namespace ircam::sim {

namespace {

// Set by the signal handlers, read by every camera's thread.
std::atomic<int> g_stop{0};
// Holds just the latest request, so of two signals that land between frames the second wins.
// Stream takes it at the start of a frame and puts it back to 0.
std::atomic<int> g_uniformRequest{0};  // 1 on, 2 off, 0 none
// A running count that is not reset: every camera's thread compares it with its own stepsSeen, so
// one camera taking a step does not take it away from the others.
std::atomic<int> g_steps{0};           // SIGUSR1s that stepped the schedule
static_assert(std::atomic<int>::is_always_lock_free, "the signal handlers need a lock-free flag");

void OnStop(int) { g_stop = 1; }
void OnUniformOn(int) { g_uniformRequest = 1; }
void OnUniformOff(int) { g_uniformRequest = 2; }
void OnStep(int) { g_steps.fetch_add(1); }

// Passing g_stop lets a stop signal cut the sleep short, so callers must test g_stop again
// afterwards.
void SleepUntil(uint64_t ns) { SleepUntilNs(ns, &g_stop); }

void LogCommand(const uint8_t* d, int n, uint32_t from, uint16_t port) {
    std::string hex;
    char b[4];
    // At most the first 16 bytes are shown. Each needs two digits, a space and the terminator,
    // which is exactly the four chars of b.
    for (int k = 0; k < n && k < 16; ++k) {
        std::snprintf(b, sizeof b, "%02x ", d[k]);
        hex += b;
    }
    // The sequence number is the first two bytes, low byte first: 01 02 prints as 1 + 256 * 2 =
    // 513. A datagram of fewer than two bytes prints 0.
    std::cout << "ircam-sim: " << CommandName(d, n) << " from " << AddressText(from) << ":" << port << ": " << hex
              << "(sequence " << (n >= 2 ? d[0] + 256 * d[1] : 0) << ")" << std::endl;
}

// Sends datagrams; owns the camera's socket and the foreign one.
class Sender {
public:
    // Keeps the reference and the pointers without owning them, so the options, sockets and writer
    // must outlive the Sender. record may be null, for no recording. Recorded times count from
    // this construction.
    Sender(const Options& o, Socket* camera, Socket* foreign, uint32_t host, RecordWriter* record)
        : o_(o), camera_(camera), foreign_(foreign), host_(host), record_(record), start_(MonotonicNs()) {}

    // Only datagrams that went out are recorded, under the address and port of the socket they
    // left from, which is what lets Replay tell the camera's from the foreign ones. A failed send
    // is counted and does not end the stream.
    bool Send(Socket* from, const uint8_t* data, size_t length) {
        bool ok = from->SendTo(data, length, host_, static_cast<uint16_t>(o_.hostPort));
        if (ok) {
            ++sent_;
            if (record_) record_->Write(MonotonicNs() - start_, from->address(), from->port(), data, length);
        } else {
            ++failed_;
        }
        return ok;
    }
    // Logs commands that reach the camera's socket (only when it is port 6351).
    void PollCommands() {
        if (!o_.waitForStart) return;
        // With a time-out of 0 the loop below takes what is already queued and returns without
        // waiting, so it does not upset the pacing of the frames.
        uint8_t buf[64];
        uint32_t from = 0;
        uint16_t port = 0;
        int n;
        while ((n = camera_->Receive(buf, sizeof buf, 0, &from, &port)) > 0) LogCommand(buf, n, from, port);
    }
    Socket* camera() { return camera_; }
    Socket* foreign() { return foreign_; }
    long long sent() const { return sent_; }
    long long failed() const { return failed_; }

private:
    const Options& o_;
    Socket* camera_;
    Socket* foreign_;
    uint32_t host_;
    RecordWriter* record_;
    uint64_t start_;
    long long sent_ = 0, failed_ = 0;
};

// Each pass makes one frame: choose the scene, render it to raw counts, let the fault plan turn it
// into a list of sends, and pace those over the period. A stop signal counts as a normal end and
// returns 0.
int Stream(const Options& o, Sender& sender) {
    Polynomial poly = DefaultPolynomial();
    Calibration cal = MakeCalibration(o.ambient, o.seed);
    // The offset of 1000 keeps this seed apart from the calibration's. Cameras take consecutive
    // seeds, so the two ranges would meet only with more than 1000 cameras.
    FrameMaker maker(poly, cal, SensorOptions{o.vignette, o.noise, o.drift}, o.seed + 1000);
    // A scheduled scene is kept by a scene model, which recomputes only the
    // pixels of the objects that changed; a fixed one is made once.
    const bool scheduled = !o.schedule.empty();
    std::unique_ptr<SceneModel> model;
    std::vector<float> scene;
    std::vector<int> changed;
    double skipped = 0.0;  // seconds of the schedule passed over by SIGUSR1
    // Starts below zero so that schedule lines at 0 s count as new in the first frame and are
    // logged.
    double scheduleTime = -1.0;
    int stepsSeen = 0;  // from the start: a signal just before the first frame still steps
    if (scheduled) {
        model = std::make_unique<SceneModel>();
        // Builds the model and the full scene before the clock of the first frame starts. The
        // Update in the loop then has only the differences to work out.
        model->Update(o.schedule.SceneAt(o.scene, 0.0, o.cupOffset), &scene, &changed);
    } else {
        scene = SceneTemperatures(o.scene);
    }
    // Anything at or below -999 means no temperature was given (the default is -1000), and the
    // room's is used. A real value such as -40 is taken as it is.
    const std::vector<float> uniform = UniformTemperatures(o.uniformTemp > -999.0 ? o.uniformTemp : o.scene.room);

    FaultOptions fo;
    for (const auto& text : o.faults) {
        Fault f{};
        std::string error;
        ParseFault(text, &f, &error);  // validated when the options were parsed
        fo.faults.push_back(f);
    }
    fo.dropRatio = o.dropRatio;
    fo.seed = o.faultSeed;
    fo.startSegment = o.startSegment;
    FaultPlan plan(fo);

    std::vector<uint16_t> raw(kPixels);
    std::vector<uint8_t> datagram(kDatagramBytes);
    // Nanoseconds per frame: 50 Hz gives 20,000,000.
    const uint64_t period = static_cast<uint64_t>(1e9 / o.rate);
    const uint64_t begin = MonotonicNs();
    // Without a duration the end is the largest time there is, so the test against it in the loop
    // does not stop the stream.
    const uint64_t end = o.duration > 0 ? begin + static_cast<uint64_t>(o.duration * 1e9) : UINT64_MAX;
    bool uniformNow = o.uniform;
    bool current = !uniformNow;  // forces the first SetScene
    long long frame = 0;

    for (; !g_stop; ++frame) {
        if (o.frames > 0 && frame >= o.frames) break;
        // Counted from begin, not from the previous frame, so delays do not add up: at 50 Hz frame
        // 100 is due 2 s after begin even if frame 99 ran late.
        uint64_t frameStart = begin + static_cast<uint64_t>(frame) * period;
        // The planned start decides, not the current time: 10 s at 50 Hz gives frames 0 to 499, as
        // frame 500 would start exactly at the end.
        if (frameStart >= end) break;
        SleepUntil(frameStart);
        if (g_stop) break;
        if (o.followsUniformSignals && g_uniformRequest) {
            uniformNow = g_uniformRequest == 1;
            g_uniformRequest = 0;
            if (!o.quiet)
                std::cout << "ircam-sim: frame " << frame << ": "
                          << (uniformNow ? "uniform scene (lens cap on)" : "thermal scene (lens cap off)")
                          << std::endl;
        }
        bool wantUniform = uniformNow || frame < o.uniformFirst;
        bool sceneMoved = false;
        if (scheduled) {
            const double before = scheduleTime;
            double now = static_cast<double>(frame) / o.rate + skipped;
            // One pass per signal not yet seen. With lines at 5 s and 12 s and now at 3 s, two
            // signals add 2 and then 7 to skipped, and now ends at 12. Later frames go on from
            // there because skipped stays in their time.
            for (int steps = g_steps.load(); stepsSeen != steps; ++stepsSeen) {
                double next = 0.0;
                // After the last line there is nothing to step to; the signal still counts as
                // seen, since continue runs the increment.
                if (!o.schedule.NextAfter(now, &next)) continue;
                skipped += next - now;
                now = next;
                if (!o.quiet)
                    std::cout << "ircam-sim: frame " << frame << ": schedule stepped to " << now << " s"
                              << std::endl;
            }
            scheduleTime = now;
            if (!o.quiet) {
                for (const ScheduleLine& l : o.schedule.lines()) {
                    // The window excludes before and includes now, so a line is logged once, also
                    // when a step jumped over or onto it.
                    if (l.seconds > before && l.seconds <= now)
                        std::cout << "ircam-sim: frame " << frame << ": schedule "
                                  << (l.line ? "line " + std::to_string(l.line) : std::string("--cup-ramp")) << ": "
                                  << l.seconds << " s " << SceneObjectName(l.object) << " " << l.temperature
                                  << " C" << std::endl;
                }
            }
            // Runs even while the uniform scene is shown, so that scene is up to date when the
            // thermal one returns.
            model->Update(o.schedule.SceneAt(o.scene, now, o.cupOffset), &scene, &changed);
            sceneMoved = !changed.empty();
        }
        if (wantUniform != current) {
            maker.SetScene(wantUniform ? uniform : scene);
            current = wantUniform;
        } else if (sceneMoved && !current) {
            // Hands over just the pixels that moved. Changes made under the uniform scene need no
            // list of their own: switching back passes the whole scene to SetScene.
            maker.SetPixels(scene, changed);
        }
        maker.Make(raw.data());
        if (frame == 0 && !o.writeRaw.empty()) {
            std::FILE* f = std::fopen(o.writeRaw.c_str(), "wb");
            bool ok = f != nullptr;
            for (int i = 0; ok && i < kPixels; ++i) {
                // Split by hand so that the file is low byte first on any machine: 0x1234 is
                // written as 34 12.
                uint8_t b[2] = {static_cast<uint8_t>(raw[static_cast<size_t>(i)] & 0xFF),
                                static_cast<uint8_t>(raw[static_cast<size_t>(i)] >> 8)};
                ok = std::fwrite(b, 1, 2, f) == 2;
            }
            // Buffered bytes may reach the disk only at the close, so its failure counts as a
            // failed write too.
            if (f && std::fclose(f) != 0) ok = false;
            if (!ok) {
                std::cerr << "ircam-sim: cannot write the raw frame to " << o.writeRaw << std::endl;
                return 1;
            }
        }

        std::vector<Send> sends = plan.Frame(frame);
        // Spreads the sends over the first 80 % of the period and leaves the rest for making the
        // next frame: 8 sends at 50 Hz are 2,000,000 ns apart. The test for an empty list also
        // prevents a division by zero, and 0 means no sleeping between sends.
        uint64_t spacing = o.burst || sends.empty() ? 0 : period * 8 / 10 / sends.size();
        uint32_t number = static_cast<uint32_t>(frame);
        for (size_t k = 0; k < sends.size() && !g_stop; ++k) {
            if (spacing) SleepUntil(frameStart + spacing * k);
            const Send& s = sends[k];
            Socket* from = sender.camera();
            size_t length = kDatagramBytes;
            int segment = s.segment;
            // The datagram is built as a valid segment 0 first; its index byte is then overwritten
            // below with kSegments, one past the last index.
            if (s.kind == Send::Kind::BadSegment) segment = 0;
            BuildDatagram(raw.data(), segment, number, datagram.data());
            switch (s.kind) {
                case Send::Kind::Segment: break;
                case Send::Kind::Foreign: from = sender.foreign(); break;
                case Send::Kind::NotFrame: datagram[kFrameKindByte] = kCommandKind; break;
                // Only the length sent shrinks; the buffer keeps its full size for the next
                // datagram.
                case Send::Kind::Short: length = 1000; break;
                case Send::Kind::BadSegment: datagram[kSegmentIndexByte] = kSegments; break;
            }
            sender.Send(from, datagram.data(), length);
        }
        sender.PollCommands();
    }
    if (!o.quiet)
        std::cout << "ircam-sim: sent " << frame << " frames, " << sender.sent() << " datagrams"
                  << (sender.failed() ? ", " + std::to_string(sender.failed()) + " sends failed" : "")
                  << std::endl;
    return 0;
}

int Replay(const Options& o, Sender& sender, uint32_t cameraAddress) {
    RecordReader reader;
    std::string error;
    if (!reader.Open(o.replay, &error)) {
        std::cerr << "ircam-sim: " << error << std::endl;
        return 1;
    }
    // Datagrams recorded from the camera's address leave from the camera's
    // socket, every other one from a socket bound to its recorded address.
    std::map<uint32_t, std::unique_ptr<Socket>> others;
    RecordEntry e;
    const uint64_t begin = MonotonicNs();
    long long count = 0;
    while (!g_stop && reader.Next(&e, &error)) {
        // Recorded times count from the start of the recording, so adding them to begin reproduces
        // the original gaps.
        SleepUntil(begin + e.timeNs);
        Socket* from = sender.camera();
        if (e.source != cameraAddress) {
            // Looking up a new source inserts an empty pointer, which the next test turns into a
            // bound socket. Later datagrams of that source reuse it and so keep the same port, a
            // free one rather than the recorded one.
            auto& s = others[e.source];
            if (!s) {
                s = std::make_unique<Socket>();
                if (!s->Bind(e.source, 0, &error)) {
                    std::cerr << "ircam-sim: " << error << std::endl;
                    return 1;
                }
            }
            from = s.get();
        }
        sender.Send(from, e.data.data(), e.data.size());
        ++count;
    }
    // Next returns false both at the end of the file and on a damaged entry; only the error text
    // tells them apart.
    if (!error.empty()) {
        std::cerr << "ircam-sim: " << o.replay << ": " << error << " (after " << count << " datagrams)"
                  << std::endl;
        return 1;
    }
    if (!o.quiet) std::cout << "ircam-sim: replayed " << count << " datagrams" << std::endl;
    return 0;
}

// Waits on the camera's socket for the start command, logging every
// command; unless the host was given, the stream goes to whoever sent it.
// false (the reason on standard error) when none came in time.
bool WaitForStart(const Options& o, Socket& camera, uint32_t* host) {
    if (!o.quiet) std::cout << "ircam-sim: waiting for the start command on " << o.source << ":6351" << std::endl;
    uint8_t buf[64];
    const uint64_t deadline = MonotonicNs() + static_cast<uint64_t>(o.startTimeout * 1e9);
    while (!g_stop && MonotonicNs() < deadline) {
        uint32_t from = 0;
        uint16_t port = 0;
        // Waits in slices of 100 ms so that a stop signal and the deadline are noticed soon. A
        // time-out or an error just leads to the next try.
        int n = camera.Receive(buf, sizeof buf, 100, &from, &port);
        if (n <= 0) continue;
        LogCommand(buf, n, from, port);
        if (IsStartCommand(buf, n)) {
            if (!o.hostGiven) *host = from;  // stream to whoever started the camera
            return true;
        }
    }
    std::cerr << "ircam-sim: no start command within " << o.startTimeout << " s" << std::endl;
    return false;
}

}  // namespace

void InstallSignalHandlers(bool steps) {
    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);
    // A signal has one handler, so with a schedule SIGUSR1 steps it and can no longer ask for the
    // uniform scene.
    std::signal(SIGUSR1, steps ? OnStep : OnUniformOn);
    std::signal(SIGUSR2, OnUniformOff);
}

Options CameraOptions(const Options& o, int k) {
    Options c = o;
    uint32_t source = 0;
    ParseAddress(o.source, &source);
    c.source = AddressText(source + static_cast<uint32_t>(k));
    c.seed = o.seed + static_cast<uint32_t>(k);
    c.scene.cup = o.scene.cup + 8.0 * k;
    // The same shift as for the fixed cup above, for scenes that come from the schedule: camera k
    // = 2 runs 16 degrees warmer either way.
    c.cupOffset = o.cupOffset + 8.0 * k;
    c.followsUniformSignals = k == 0;
    // One file, written by the first camera alone (the others would write
    // it at the same time).
    if (k > 0) c.writeRaw.clear();
    c.cameraIndex = k;
    // Depends on o.cameras still being above 1; a single camera writes straight into the given
    // folder.
    if (o.cameras > 1 && !o.writeCalibration.empty()) c.writeCalibration = CameraFolder(o.writeCalibration, k);
    return c;
}

std::string CameraFolder(const std::string& folder, int k) { return folder + "/camera" + std::to_string(k + 1); }

int WriteCalibration(const Options& o) {
    if (o.cameras > 1) {
        for (int k = 0; k < o.cameras; ++k) {
            Options c = CameraOptions(o, k);
            // With an error code create_directories does not throw. Its result is dropped because
            // writing into a folder that is not there fails below with a reason.
            std::error_code ignored;
            std::filesystem::create_directories(c.writeCalibration, ignored);
            // Ends the recursion: the call below takes the single-camera path. It must come after
            // CameraOptions, which picks the folder.
            c.cameras = 1;
            const int rc = WriteCalibration(c);
            if (rc != 0) return rc;
        }
        return 0;
    }
    CalibrationFilesOptions co;
    co.ambients = o.calibrationAmbients;
    co.seed = o.seed;
    co.vignette = o.vignette;
    char number[16];
    // Index 0 gives SIM000001. Even a ten-digit number fits the 16 bytes with its prefix and
    // terminator.
    std::snprintf(number, sizeof number, "SIM%06d", o.cameraIndex + 1);
    co.cameraNumber = number;
    std::string error;
    if (!WriteCalibrationFiles(o.writeCalibration, co, &error)) {
        std::cerr << "ircam-sim: " << error << std::endl;
        return 1;
    }
    if (!o.quiet) {
        std::cout << "ircam-sim: wrote";
        for (double a : co.ambients) std::cout << " " << CalibrationFileName(a);
        std::cout << " kivset.kiv adjtmp.dat into " << o.writeCalibration << std::endl;
    }
    return 0;
}

int Receive(const Options& o) {
    uint32_t listen = 0;
    ParseAddress(o.listen, &listen);
    Socket s;
    std::string error;
    // Bound before the start command is sent, so the first datagrams of the camera find an open
    // socket.
    if (!s.Bind(listen, static_cast<uint16_t>(o.hostPort), &error)) {
        std::cerr << "ircam-sim: " << error << std::endl;
        return 1;
    }
    RecordWriter writer;
    if (!writer.Open(o.record, &error)) {
        std::cerr << "ircam-sim: " << error << std::endl;
        return 1;
    }
    if (!o.camera.empty()) {
        uint32_t camera = 0;
        ParseAddress(o.camera, &camera);
        const auto start = StartCommand(0);
        // Sent from the receiving socket, because a camera may stream to whoever started it, as
        // WaitForStart does.
        s.SendTo(start.data(), start.size(), camera, kCameraPort);
    }
    // Larger than any UDP payload, so no datagram is cut short in the record.
    std::vector<uint8_t> buf(65536);
    const uint64_t begin = MonotonicNs();
    // A duration of 0 records nothing here, unlike in Stream, where it means no limit.
    const uint64_t end = begin + static_cast<uint64_t>(o.duration * 1e9);
    long long count = 0;
    while (!g_stop && MonotonicNs() < end) {
        uint32_t from = 0;
        uint16_t port = 0;
        int n = s.Receive(buf.data(), buf.size(), 100, &from, &port);
        if (n < 0) break;
        if (n == 0) continue;
        writer.Write(MonotonicNs() - begin, from, port, buf.data(), static_cast<size_t>(n));
        ++count;
    }
    // The results of the writes in the loop are not looked at; Close reports a failure of any of
    // them.
    if (!writer.Close()) {
        std::cerr << "ircam-sim: writing " << o.record << " failed" << std::endl;
        return 1;
    }
    if (!o.quiet) std::cout << "ircam-sim: recorded " << count << " datagrams to " << o.record << std::endl;
    return 0;
}

int RunCamera(const Options& o, uint32_t source, uint32_t host, uint32_t foreign) {
    std::string error;
    Socket camera, foreignSocket;
    if (!camera.Bind(source, o.waitForStart ? kCameraPort : 0, &error)) {
        std::cerr << "ircam-sim: " << error << std::endl;
        if (o.waitForStart)
            std::cerr << "ircam-sim: port 6351 at " << o.source
                      << " is taken (a host on this machine binds it on every address): run without "
                         "--wait-for-start, or on a network namespace of its own"
                      << std::endl;
        return 1;
    }
    if (!foreignSocket.Bind(foreign, 0, &error)) {
        std::cerr << "ircam-sim: " << error << std::endl;
        return 1;
    }
    RecordWriter writer;
    // Opened before the wait, so a bad path is reported at once and not after a host has started
    // the camera.
    if (!o.record.empty() && !writer.Open(o.record, &error)) {
        std::cerr << "ircam-sim: " << error << std::endl;
        return 1;
    }

    // host is this call's own copy, so replacing it with the sender's address does not affect
    // other cameras.
    if (o.waitForStart && !WaitForStart(o, camera, &host)) return 1;

    // Created after the wait, so the times in the record start with the stream and leave the
    // waiting out.
    Sender sender(o, &camera, &foreignSocket, host, o.record.empty() ? nullptr : &writer);
    if (!o.quiet) {
        std::cout << "ircam-sim: " << (o.replay.empty() ? "streaming" : "replaying " + o.replay) << " from "
                  << o.source << ":" << camera.port() << " to " << AddressText(host) << ":" << o.hostPort;
        if (o.replay.empty()) {
            std::cout << " at " << o.rate << " Hz";
            if (o.frames) std::cout << ", " << o.frames << " frames";
            if (o.duration > 0) std::cout << ", at most " << o.duration << " s";
        }
        std::cout << std::endl;
    }
    int rc = o.replay.empty() ? Stream(o, sender) : Replay(o, sender, source);
    // Closed after the last send and whatever rc is, since a record that could not be written
    // makes the run fail even if the streaming went well.
    if (!o.record.empty() && !writer.Close()) {
        std::cerr << "ircam-sim: writing " << o.record << " failed" << std::endl;
        return 1;
    }
    return rc;
}

int RunCameras(const Options& o, uint32_t source, uint32_t host, uint32_t foreign) {
    std::vector<std::thread> threads;
    // Sized before the first thread starts and not resized after, so each thread can write its own
    // element without a lock.
    std::vector<int> results(static_cast<size_t>(o.cameras), 0);
    for (int k = 0; k < o.cameras; ++k) {
        // k is copied because the loop goes on changing it; the rest may be captured by reference,
        // as the threads are joined before this function returns.
        threads.emplace_back([&, k] {
            // Lives in the thread until RunCamera returns, which the Sender inside needs because
            // it keeps a reference to the options.
            const Options c = CameraOptions(o, k);
            results[static_cast<size_t>(k)] = RunCamera(c, source + static_cast<uint32_t>(k), host, foreign);
        });
    }
    for (std::thread& t : threads) t.join();
    // Read only after every join. The first non-zero code in camera order is returned, not the
    // first in time.
    for (int rc : results)
        if (rc != 0) return rc;
    return 0;
}

}  // namespace ircam::sim
