// ircam-sim - a simulated infrared camera on the wire.
//
// Streams frame datagrams of a synthetic thermal scene from a chosen source
// address to the host's port 6351, with scripted faults, and records or
// replays datagrams. It also writes the calibration-set files whose tables
// undo its sensor model, so the library shows the scene with the stripes
// removed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>

#include <CLI/CLI.hpp>

#include "../common/cli.h"
#include "sim.h"
#include "sim_files.h"

namespace {

using namespace ircam::sim;

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_uniformRequest = 0;  // 1 on, 2 off, 0 none

void OnStop(int) { g_stop = 1; }
void OnUniformOn(int) { g_uniformRequest = 1; }
void OnUniformOff(int) { g_uniformRequest = 2; }

uint64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void SleepUntil(uint64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
    ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && !g_stop) {
    }
}

bool ParseAddress(const std::string& text, uint32_t* out) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    *out = ntohl(a.s_addr);
    return true;
}

std::string AddressText(uint32_t address) {
    in_addr a{};
    a.s_addr = htonl(address);
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// A UDP socket bound to one local address.
class Socket {
public:
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    bool Bind(uint32_t address, uint16_t port, std::string* error) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd_ < 0) {
            *error = std::string("cannot create a UDP socket: ") + std::strerror(errno);
            return false;
        }
        // Room for many frames both ways: a receiving socket with the system's
        // default buffer loses most datagrams of a frame that arrives at once.
        int size = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(address);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            *error = "cannot bind " + AddressText(address) + ":" + std::to_string(port) + ": " +
                     std::strerror(errno);
            if (errno == EADDRNOTAVAIL)
                *error += " (the address is not on this machine; 127.0.0.0/8 always is)";
            return false;
        }
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        address_ = address;
        return true;
    }
    bool SendTo(const uint8_t* data, size_t length, uint32_t address, uint16_t port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(address);
        for (int attempt = 0; attempt < 100; ++attempt) {
            ssize_t n = sendto(fd_, data, length, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            if (n == static_cast<ssize_t>(length)) return true;
            if (n < 0 && (errno == ENOBUFS || errno == EAGAIN || errno == EINTR)) {
                usleep(100);  // the local send queue is full for a moment
                continue;
            }
            return false;
        }
        return false;
    }
    // Receives one datagram within timeoutMs; returns its length, 0 on
    // time-out, -1 on error.
    int Receive(uint8_t* buffer, size_t capacity, int timeoutMs, uint32_t* from, uint16_t* fromPort) {
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, timeoutMs);
        if (r <= 0) return r < 0 && errno != EINTR ? -1 : 0;
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ssize_t n = recvfrom(fd_, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&sa), &len);
        if (n < 0) return errno == EINTR ? 0 : -1;
        *from = ntohl(sa.sin_addr.s_addr);
        *fromPort = ntohs(sa.sin_port);
        return static_cast<int>(n);
    }
    uint32_t address() const { return address_; }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint32_t address_ = 0;
    uint16_t port_ = 0;
};

struct Options {
    std::string source = "127.0.0.2";
    std::string host = "127.0.0.1";
    bool hostGiven = false;
    int hostPort = kCameraPort;
    double rate = 50.0;
    long long frames = 0;
    double duration = 10.0;
    bool burst = false;
    double ambient = 24.0;
    uint32_t seed = 1;
    double noise = 2.0;
    double vignette = 150.0;
    SceneOptions scene;
    bool uniform = false;
    long long uniformFirst = 0;
    double uniformTemp = -1000.0;
    std::vector<std::string> faults;
    double dropRatio = 0.0;
    uint32_t faultSeed = 1;
    int startSegment = 0;
    std::string foreignSource = "127.0.0.3";
    std::string record;
    std::string replay;
    std::string writeCalibration;
    std::vector<double> calibrationAmbients{20.0, 24.0, 30.0};
    std::string writeRaw;
    bool waitForStart = false;
    double startTimeout = 10.0;
    bool receive = false;
    std::string listen = "0.0.0.0";
    std::string camera;
    bool quiet = false;
};

void LogCommand(const uint8_t* d, int n, uint32_t from, uint16_t port) {
    std::string hex;
    char b[4];
    for (int k = 0; k < n && k < 16; ++k) {
        std::snprintf(b, sizeof b, "%02x ", d[k]);
        hex += b;
    }
    const char* what = "command";
    if (n == 7 && d[2] == 0x01 && d[3] == 0x13) what = "start command";
    if (n == 7 && d[2] == 0x01 && d[3] == 0x01) {
        what = d[6] == 0x00 ? "focus command (type 0)"
               : d[6] == 0x03 ? "focus command (type 1)"
               : d[6] == 0x04 ? "focus command (type 2)"
                              : "focus command (unknown argument)";
    }
    std::cout << "ircam-sim: " << what << " from " << AddressText(from) << ":" << port << ": " << hex
              << "(sequence " << (n >= 2 ? d[0] + 256 * d[1] : 0) << ")" << std::endl;
}

// Sends datagrams; owns the camera's socket and the foreign one.
class Sender {
public:
    Sender(const Options& o, Socket* camera, Socket* foreign, uint32_t host, RecordWriter* record)
        : o_(o), camera_(camera), foreign_(foreign), host_(host), record_(record), start_(NowNs()) {}

    bool Send(Socket* from, const uint8_t* data, size_t length) {
        bool ok = from->SendTo(data, length, host_, static_cast<uint16_t>(o_.hostPort));
        if (ok) {
            ++sent_;
            if (record_) record_->Write(NowNs() - start_, from->address(), from->port(), data, length);
        } else {
            ++failed_;
        }
        return ok;
    }
    // Logs commands that reach the camera's socket (only when it is port 6351).
    void PollCommands() {
        if (!o_.waitForStart) return;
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

int Stream(const Options& o, Sender& sender) {
    Polynomial poly = DefaultPolynomial();
    Calibration cal = MakeCalibration(o.ambient, o.seed);
    FrameMaker maker(poly, cal, SensorOptions{o.vignette, o.noise}, o.seed + 1000);
    const std::vector<float> scene = SceneTemperatures(o.scene);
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
    const uint64_t period = static_cast<uint64_t>(1e9 / o.rate);
    const uint64_t begin = NowNs();
    const uint64_t end = o.duration > 0 ? begin + static_cast<uint64_t>(o.duration * 1e9) : UINT64_MAX;
    bool uniformNow = o.uniform;
    bool current = !uniformNow;  // forces the first SetScene
    long long frame = 0;

    for (; !g_stop; ++frame) {
        if (o.frames > 0 && frame >= o.frames) break;
        uint64_t frameStart = begin + static_cast<uint64_t>(frame) * period;
        if (frameStart >= end) break;
        SleepUntil(frameStart);
        if (g_stop) break;
        if (g_uniformRequest) {
            uniformNow = g_uniformRequest == 1;
            g_uniformRequest = 0;
            if (!o.quiet)
                std::cout << "ircam-sim: frame " << frame << ": "
                          << (uniformNow ? "uniform scene (lens cap on)" : "thermal scene (lens cap off)")
                          << std::endl;
        }
        bool wantUniform = uniformNow || frame < o.uniformFirst;
        if (wantUniform != current) {
            maker.SetScene(wantUniform ? uniform : scene);
            current = wantUniform;
        }
        maker.Make(raw.data());
        if (frame == 0 && !o.writeRaw.empty()) {
            std::FILE* f = std::fopen(o.writeRaw.c_str(), "wb");
            bool ok = f != nullptr;
            for (int i = 0; ok && i < kPixels; ++i) {
                uint8_t b[2] = {static_cast<uint8_t>(raw[static_cast<size_t>(i)] & 0xFF),
                                static_cast<uint8_t>(raw[static_cast<size_t>(i)] >> 8)};
                ok = std::fwrite(b, 1, 2, f) == 2;
            }
            if (f && std::fclose(f) != 0) ok = false;
            if (!ok) {
                std::cerr << "ircam-sim: cannot write the raw frame to " << o.writeRaw << std::endl;
                return 1;
            }
        }

        std::vector<Send> sends = plan.Frame(frame);
        uint64_t spacing = o.burst || sends.empty() ? 0 : period * 8 / 10 / sends.size();
        uint32_t number = static_cast<uint32_t>(frame);
        for (size_t k = 0; k < sends.size() && !g_stop; ++k) {
            if (spacing) SleepUntil(frameStart + spacing * k);
            const Send& s = sends[k];
            Socket* from = sender.camera();
            size_t length = kDatagramBytes;
            int segment = s.segment;
            if (s.kind == Send::Kind::BadSegment) segment = 0;
            BuildDatagram(raw.data(), segment, number, datagram.data());
            switch (s.kind) {
                case Send::Kind::Segment: break;
                case Send::Kind::Foreign: from = sender.foreign(); break;
                case Send::Kind::NotFrame: datagram[2] = 0x01; break;
                case Send::Kind::Short: length = 1000; break;
                case Send::Kind::BadSegment: datagram[8] = 16; break;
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
    const uint64_t begin = NowNs();
    long long count = 0;
    while (!g_stop && reader.Next(&e, &error)) {
        SleepUntil(begin + e.timeNs);
        Socket* from = sender.camera();
        if (e.source != cameraAddress) {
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
    if (!error.empty()) {
        std::cerr << "ircam-sim: " << o.replay << ": " << error << " (after " << count << " datagrams)"
                  << std::endl;
        return 1;
    }
    if (!o.quiet) std::cout << "ircam-sim: replayed " << count << " datagrams" << std::endl;
    return 0;
}

// Host side: takes port 6351 itself, optionally starts a camera, and
// records what arrives, to replay it later to the library.
int Receive(const Options& o) {
    uint32_t listen = 0;
    ParseAddress(o.listen, &listen);
    Socket s;
    std::string error;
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
        const uint8_t start[7] = {0x00, 0x00, 0x01, 0x13, 0x01, 0x00, 0x12};
        s.SendTo(start, sizeof start, camera, kCameraPort);
    }
    std::vector<uint8_t> buf(65536);
    const uint64_t begin = NowNs();
    const uint64_t end = begin + static_cast<uint64_t>(o.duration * 1e9);
    long long count = 0;
    while (!g_stop && NowNs() < end) {
        uint32_t from = 0;
        uint16_t port = 0;
        int n = s.Receive(buf.data(), buf.size(), 100, &from, &port);
        if (n < 0) break;
        if (n == 0) continue;
        writer.Write(NowNs() - begin, from, port, buf.data(), static_cast<size_t>(n));
        ++count;
    }
    if (!writer.Close()) {
        std::cerr << "ircam-sim: writing " << o.record << " failed" << std::endl;
        return 1;
    }
    if (!o.quiet) std::cout << "ircam-sim: recorded " << count << " datagrams to " << o.record << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{
        "ircam-sim: a simulated 640 x 512 infrared camera. Streams frame datagrams of a synthetic\n"
        "scene (room-temperature wall, a hand at about 34 C, a cup at about 60 C) to the host's\n"
        "port 6351, with scripted faults; writes the matching calibration files; records and\n"
        "replays datagrams. SIGUSR1 switches to a uniform scene (lens cap on), SIGUSR2 back.",
        "ircam-sim"};
    app.option_defaults()->always_capture_default();

    app.add_option("--source", o.source, "Camera address the frames come from (any local address)");
    auto* hostOpt = app.add_option("--host", o.host, "Host address the frames go to");
    app.add_option("--host-port", o.hostPort, "Host port the frames go to")->check(CLI::Range(1, 65535));
    app.add_option("--rate", o.rate, "Frames per second")->check(CLI::Range(0.1, 1000.0));
    app.add_option("--frames", o.frames, "Number of frames to send (0: no limit)")->check(CLI::NonNegativeNumber);
    app.add_option("--duration", o.duration, "Seconds to stream (0: no limit; --frames or a signal stops)")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--burst", o.burst, "Send each frame's datagrams back to back (default: spread over the frame)");
    app.add_option("--ambient", o.ambient, "Ambient temperature of the sensor, degrees C (its raw data follow "
                                           "this calibration)")
        ->check(CLI::Range(5.0, 40.0));
    app.add_option("--seed", o.seed, "Sensor seed: the fixed pattern of gain and offset");
    app.add_option("--noise", o.noise, "Temporal noise, gray levels (standard deviation)")->check(CLI::Range(0.0, 1000.0));
    app.add_option("--vignette", o.vignette, "Vignette depth at the corners, gray levels")->check(CLI::Range(0.0, 5000.0));
    app.add_option("--room", o.scene.room, "Wall temperature, degrees C")->check(CLI::Range(-20.0, 120.0));
    app.add_option("--table", o.scene.table, "Table temperature, degrees C")->check(CLI::Range(-20.0, 120.0));
    app.add_option("--hand", o.scene.hand, "Palm temperature, degrees C")->check(CLI::Range(-20.0, 120.0));
    app.add_option("--cup", o.scene.cup, "Cup temperature, degrees C")->check(CLI::Range(-20.0, 120.0));
    app.add_flag("--uniform", o.uniform, "Send a uniform scene (lens cap on) from the start");
    app.add_option("--uniform-first", o.uniformFirst, "Send a uniform scene for the first N frames")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--uniform-temp", o.uniformTemp, "Temperature of the uniform scene (default: --room)")
        ->default_str("room")
        ->check(CLI::Range(-20.0, 120.0));
    app.add_option("--fault", o.faults,
                   "Scripted fault, repeatable: drop:F:S, repeat:F:S, swap:F:S (S+1 before S), "
                   "foreign:F[:N], notframe:F[:N], short:F[:N], badseg:F[:N]; F is the frame index "
                   "from 0 or *; injected datagrams go after segment 7")
        ->check([](const std::string& s) {
            Fault f{};
            std::string error;
            return ParseFault(s, &f, &error) ? std::string() : error;
        });
    app.add_option("--drop-ratio", o.dropRatio, "Lose each segment datagram with this probability")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--fault-seed", o.faultSeed, "Seed of --drop-ratio");
    app.add_option("--start-segment", o.startSegment, "Begin the first frame at this segment (start mid-frame)")
        ->check(CLI::Range(0, 15));
    app.add_option("--foreign-source", o.foreignSource, "Address of the foreign datagrams");
    app.add_option("--record", o.record, "Save every datagram sent (or, with --receive, received) to this file")
        ->default_str("none");
    app.add_option("--replay", o.replay, "Send the datagrams of a record file, with their timing, instead of a scene")
        ->default_str("none");
    app.add_option("--write-calibration", o.writeCalibration,
                   "Write kivset<tenths>.kiv of every --calibration-ambients, kivset.kiv and adjtmp.dat "
                   "into this folder, then exit")
        ->default_str("none");
    app.add_option("--calibration-ambients", o.calibrationAmbients, "Ambient temperatures of the numbered files")
        ->check(CLI::Range(5.0, 40.0));
    app.add_option("--write-raw", o.writeRaw, "Write the first frame's raw values (655,360 bytes, little-endian, "
                                              "640 x 512) to this file")
        ->default_str("none");
    app.add_flag("--wait-for-start", o.waitForStart,
                 "Bind port 6351 at --source, wait for the start command, then stream; log focus commands "
                 "(needs --source on its own network namespace when the host runs on this machine)");
    app.add_option("--start-timeout", o.startTimeout, "Seconds to wait for the start command")
        ->check(CLI::Range(0.1, 3600.0));
    app.add_flag("--receive", o.receive,
                 "Host side: bind --listen:--host-port, send a start command to --camera (if given) and "
                 "record what arrives for --duration seconds into --record");
    app.add_option("--listen", o.listen, "Address to listen on with --receive");
    app.add_option("--camera", o.camera, "Camera to start with --receive")->default_str("none");
    app.add_flag("--quiet", o.quiet, "Print only errors");

    if (const auto exitCode = ircam::tools::ParseCommandLine(app, argc, argv, "ircam-sim", " (see --help)"))
        return *exitCode;
    o.hostGiven = hostOpt->count() > 0;

    uint32_t source = 0, host = 0, foreign = 0, probe = 0;
    for (auto [text, out, name] : {std::tuple{&o.source, &source, "--source"}, {&o.host, &host, "--host"},
                                   {&o.foreignSource, &foreign, "--foreign-source"},
                                   {&o.listen, &probe, "--listen"}}) {
        if (!ParseAddress(*text, out)) {
            std::cerr << "ircam-sim: " << name << ": '" << *text << "' is not a dotted IPv4 address" << std::endl;
            return 2;
        }
    }
    if (!o.camera.empty() && !ParseAddress(o.camera, &probe)) {
        std::cerr << "ircam-sim: --camera: '" << o.camera << "' is not a dotted IPv4 address" << std::endl;
        return 2;
    }

    if (!o.writeCalibration.empty()) {
        CalibrationFilesOptions co;
        co.ambients = o.calibrationAmbients;
        co.seed = o.seed;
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

    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);
    std::signal(SIGUSR1, OnUniformOn);
    std::signal(SIGUSR2, OnUniformOff);

    if (o.receive) {
        if (o.record.empty()) {
            std::cerr << "ircam-sim: --receive needs --record FILE" << std::endl;
            return 2;
        }
        if (o.duration <= 0) {
            std::cerr << "ircam-sim: --receive needs a --duration above 0" << std::endl;
            return 2;
        }
        return Receive(o);
    }
    if (o.frames == 0 && o.duration == 0 && o.replay.empty())
        std::cerr << "ircam-sim: no --frames and no --duration: streaming until stopped" << std::endl;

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
    if (!o.record.empty() && !writer.Open(o.record, &error)) {
        std::cerr << "ircam-sim: " << error << std::endl;
        return 1;
    }

    if (o.waitForStart) {
        if (!o.quiet) std::cout << "ircam-sim: waiting for the start command on " << o.source << ":6351" << std::endl;
        uint8_t buf[64];
        const uint64_t deadline = NowNs() + static_cast<uint64_t>(o.startTimeout * 1e9);
        bool started = false;
        while (!g_stop && !started && NowNs() < deadline) {
            uint32_t from = 0;
            uint16_t port = 0;
            int n = camera.Receive(buf, sizeof buf, 100, &from, &port);
            if (n <= 0) continue;
            LogCommand(buf, n, from, port);
            if (n == 7 && buf[2] == 0x01 && buf[3] == 0x13) {
                started = true;
                if (!o.hostGiven) host = from;  // stream to whoever started the camera
            }
        }
        if (!started) {
            std::cerr << "ircam-sim: no start command within " << o.startTimeout << " s" << std::endl;
            return 1;
        }
    }

    Options run = o;
    Sender sender(run, &camera, &foreignSocket, host, o.record.empty() ? nullptr : &writer);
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
    int rc = o.replay.empty() ? Stream(run, sender) : Replay(run, sender, source);
    if (!o.record.empty() && !writer.Close()) {
        std::cerr << "ircam-sim: writing " << o.record << " failed" << std::endl;
        return 1;
    }
    return rc;
}
