// ircam-capture - a host program for the ircam library.
//
// Loads libircam.so like any host (dlopen), points it at the camera, opens
// the device session, collects frames, optionally runs the lens-cap
// calibration, and writes the last frame as a thermal PNG with a colour bar
// in degrees Celsius (and, on request, a 16-bit PNG, CSV or raw float
// temperatures and a "raw | corrected" picture). Prints a summary.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "../common/cli.h"
#include "common/ircam_api.h"
#include "common/messages.h"
#include "ircam.h"
#include "render.h"

namespace {

using namespace ircam::capture;
using ircam::tools::kCalibrationDone;
using ircam::tools::kCoverPrompt;
using ircam::tools::ToUtf8;
using Clock = std::chrono::steady_clock;

constexpr int kW = IRCAM_ROTATED_WIDTH;   // 512
constexpr int kH = IRCAM_ROTATED_HEIGHT;  // 640
constexpr int kPixels = IRCAM_ROTATED_PIXELS;

struct Options {
    std::string library;
    std::string camera = "127.0.0.2";
    int frames = 10;
    double timeout = 5.0;
    bool lensCap = false;
    std::string coverCommand;
    std::string uncoverCommand;
    int settleFrames = 4;
    double lensCapTimeout = 30.0;
    std::string png = "capture.png";
    std::string paletteName = "iron";
    std::string range;
    std::string png16;
    std::string csv;
    std::string floatFile;
    std::string sideBySide;
    std::string rawFrame;
    double roomTemperature = 24.0;
    int roomGray = -1;
    bool quiet = false;
};

// State shared with the callbacks that run on the library's threads.
struct Session {
    std::mutex mutex;
    std::condition_variable changed;
    long long frames = 0;
    std::vector<uint16_t> buffer = std::vector<uint16_t>(kPixels);  // the library writes it
    std::vector<uint16_t> last = std::vector<uint16_t>(kPixels);    // copy of the newest frame
    std::atomic<bool> calibrationDone{false};
    const Options* options = nullptr;
};
Session* g_session = nullptr;

void IRCAM_CALL OnFrame(void* context) {
    auto* s = static_cast<Session*>(context);
    std::lock_guard<std::mutex> lock(s->mutex);
    std::copy(s->buffer.begin(), s->buffer.end(), s->last.begin());
    ++s->frames;
    s->changed.notify_all();
}

long long FrameCount(Session& s) {
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.frames;
}

// Waits until at least `count` frames have arrived; false on time-out.
bool WaitFrames(Session& s, long long count, double seconds) {
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return s.frames >= count; });
}

int RunCommand(const std::string& command) {
    std::cout << "ircam-capture: running: " << command << std::endl;
    int rc = std::system(command.c_str());
    if (rc != 0) std::cerr << "ircam-capture: the command exited with status " << rc << std::endl;
    return rc;
}

// Answers the library's message boxes: the lens-cap prompt (cover the lens,
// let a few frames of the covered scene pass, then "press OK") and the
// completion message.
void IRCAM_CALL OnMessage(const char* text, const char* caption, unsigned int) {
    Session& s = *g_session;
    std::cout << "ircam-capture: library message [" << ToUtf8(caption) << "] " << ToUtf8(text) << std::endl;
    if (text && std::strcmp(text, kCoverPrompt) == 0) {
        const Options& o = *s.options;
        if (!o.coverCommand.empty()) {
            RunCommand(o.coverCommand);
        } else if (isatty(STDIN_FILENO)) {
            std::cout << "ircam-capture: cover the lens, then press Enter" << std::endl;
            std::string line;
            std::getline(std::cin, line);
        }
        // Frames already on their way still show the uncovered scene.
        WaitFrames(s, FrameCount(s) + o.settleFrames, o.timeout);
    } else if (text && std::strcmp(text, kCalibrationDone) == 0) {
        s.calibrationDone = true;
    }
}

bool PortTaken() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(6351);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    bool taken = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

std::string Directory(const std::string& path) {
    size_t p = path.find_last_of('/');
    if (p == std::string::npos) return ".";
    return p == 0 ? "/" : path.substr(0, p);
}

std::string RealPath(const std::string& path) {
    char* r = realpath(path.c_str(), nullptr);
    if (!r) return path;
    std::string s = r;
    std::free(r);
    return s;
}

std::vector<int> NumberedCalibrationFiles(const std::string& dir, bool* hasDefault) {
    std::vector<int> numbers;
    *hasDefault = false;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "kivset.kiv") *hasDefault = true;
            if (n.size() > 10 && n.compare(0, 6, "kivset") == 0 && n.compare(n.size() - 4, 4, ".kiv") == 0) {
                std::string digits = n.substr(6, n.size() - 10);
                if (!digits.empty() && std::all_of(digits.begin(), digits.end(), ::isdigit))
                    numbers.push_back(std::stoi(digits));
            }
        }
        closedir(d);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// Which calibration the library selected for 24.0 degrees when it opened
// the device: the file of that number, two neighbours it interpolates
// between, or the default file.
std::string CalibrationInUse(const std::string& libraryDir, bool* none) {
    bool hasDefault = false;
    std::vector<int> numbers = NumberedCalibrationFiles(libraryDir, &hasDefault);
    bool sameDir = RealPath(".") == RealPath(libraryDir);
    *none = false;
    if (sameDir && !numbers.empty()) {
        if (std::find(numbers.begin(), numbers.end(), 240) != numbers.end()) return "24.0 C from kivset240.kiv";
        std::vector<int> usable;
        for (int n : numbers)
            if (n >= 51 && n <= 399) usable.push_back(n);
        if (!usable.empty()) {
            std::string list;
            for (int n : usable) list += " kivset" + std::to_string(n) + ".kiv";
            return "24.0 C interpolated from the nearest of" + list;
        }
    }
    std::string note = !sameDir && !numbers.empty()
                           ? " (numbered files are found only when the working directory is the library's folder)"
                           : "";
    if (hasDefault) return "kivset.kiv, the default set" + note;
    *none = true;
    return "none: no kivset*.kiv in " + libraryDir + note;
}

void Diagnose(const IrcamStreamStats& st, const Options& o) {
    std::cerr << "ircam-capture: no frame arrived within " << o.timeout << " s." << std::endl;
    // A camera address on this machine's loopback is the library's own
    // socket too: its start command comes back as one foreign datagram.
    uint64_t echo = 0;
    in_addr a{};
    if (inet_pton(AF_INET, o.camera.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127 &&
        st.ignoredForeignSource > 0)
        echo = 1;
    if (st.datagramsReceived - echo == 0) {
        std::cerr << "  No datagram reached UDP port 6351. Check that the camera (or ircam-sim) is running and\n"
                     "  streams to this machine, that nothing filters UDP port 6351, and for a real camera that\n"
                     "  it is powered and on this network (it starts streaming on the start command sent to "
                  << o.camera << ")." << std::endl;
        return;
    }
    std::cerr << "  " << st.datagramsReceived - echo << " datagrams arrived: " << st.ignoredForeignSource - echo
              << " from another address than " << o.camera << ", " << st.ignoredNotFrame << " not frame datagrams, "
              << st.ignoredBadLength << " too short, " << st.ignoredBadSegment << " with a bad segment index; "
              << st.framesCompleted << " frames completed, " << st.framesDropped << " dropped." << std::endl;
    if (st.ignoredForeignSource > echo && (st.ignoredForeignSource - echo) * 2 >= st.datagramsReceived - echo)
        std::cerr << "  Most datagrams come from another address: give the camera's address with --camera\n"
                     "  (ircam-sim sends from 127.0.0.2 unless told otherwise)." << std::endl;
    if (st.framesDropped > 0 && st.framesCompleted == 0)
        std::cerr << "  Every frame lost datagrams on the way. The socket's receive buffer is "
                  << st.receiveBufferBytes << " bytes; raise net.core.rmem_max, check the network." << std::endl;
}

bool WriteFile(const std::string& path, const void* data, size_t size, std::string* error) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(data, 1, size, f) == size;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) *error = "cannot write " + path;
    return ok;
}

bool WriteCsv(const std::string& path, const std::vector<float>& t, std::string* error) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    for (int y = 0; y < kH && ok; ++y)
        for (int x = 0; x < kW && ok; ++x)
            ok = std::fprintf(f, "%.2f%c", t[static_cast<size_t>(y) * kW + x], x + 1 < kW ? ',' : '\n') > 0;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) *error = "cannot write " + path;
    return ok;
}

// The raw frame file of ircam-sim --write-raw (640 x 512, little-endian),
// turned the way the library turns frames, as floats.
bool ReadRawFrame(const std::string& path, std::vector<float>* out, std::string* error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(kPixels) * 2);
    size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    if (got != bytes.size()) {
        *error = path + " holds " + std::to_string(got) + " bytes, not a raw frame of 655360";
        return false;
    }
    out->assign(kPixels, 0.0f);
    for (int r = 0; r < 512; ++r)
        for (int c = 0; c < 640; ++c) {
            size_t i = static_cast<size_t>(r) * 640 + c;
            (*out)[static_cast<size_t>(511 - r) + 512 * static_cast<size_t>(c)] =
                static_cast<float>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        }
    return true;
}

double Polynomial(const CameraParams& p, double x) {
    const double* c = p.Coefficients;
    return (((c[0] + c[1] * x) + c[2] * x * x) + c[3] * x * x * x) + c[4] * x * x * x * x;
}

std::string DefaultLibrary(const char* argv0) {
    std::string self = RealPath("/proc/self/exe");
    if (self == "/proc/self/exe") self = argv0;
    std::string beside = Directory(self) + "/libircam.so";
    if (access(beside.c_str(), R_OK) == 0) return beside;
#ifdef IRCAM_BUILD_LIBRARY
    return IRCAM_BUILD_LIBRARY;
#else
    return "libircam.so";
#endif
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    o.library = DefaultLibrary(argv[0]);
    CLI::App app{
        "ircam-capture: loads the ircam library, collects frames from the camera and writes the last one\n"
        "as a thermal picture with a colour bar in degrees Celsius. Run it in the folder that holds\n"
        "libircam.so and the calibration files (kivset*.kiv): the library finds the numbered files only\n"
        "when the working directory is its own folder.",
        "ircam-capture"};
    app.option_defaults()->always_capture_default();
    app.add_option("--library", o.library, "The library to load (default: beside this program, else the build's)");
    app.add_option("--camera", o.camera, "Camera address (the simulator's default source is 127.0.0.2)");
    app.add_option("--frames", o.frames, "Frames to collect")->check(CLI::Range(1, 100000));
    app.add_option("--timeout", o.timeout, "Seconds to wait for a frame before giving up")
        ->check(CLI::Range(0.1, 3600.0));
    app.add_flag("--lens-cap", o.lensCap, "Run the lens-cap calibration first (the tool answers the prompt)");
    app.add_option("--cover-command", o.coverCommand,
                   "Shell command run when the library asks to cover the lens (e.g. kill -USR1 <sim pid>); "
                   "without it the tool waits for Enter on a terminal")
        ->default_str("none");
    app.add_option("--uncover-command", o.uncoverCommand, "Shell command run when the lens-cap calibration is done")
        ->default_str("none");
    app.add_option("--settle-frames", o.settleFrames, "Frames to let pass after covering or uncovering the lens")
        ->check(CLI::Range(0, 1000));
    app.add_option("--lens-cap-timeout", o.lensCapTimeout, "Seconds the lens-cap calibration may take")
        ->check(CLI::Range(1.0, 3600.0));
    app.add_option("--png", o.png, "Thermal picture of the last frame");
    app.add_option("--palette", o.paletteName, "Palette: iron, inferno or gray")
        ->check(CLI::IsMember({"iron", "inferno", "gray", "grey"}));
    app.add_option("--range", o.range, "Temperature range of the palette, LOW:HIGH in degrees C (default: the frame's)")
        ->default_str("auto");
    app.add_option("--png16", o.png16, "Also write the corrected gray values as a 16-bit grayscale PNG")
        ->default_str("none");
    app.add_option("--csv", o.csv, "Also write the temperatures as CSV (640 rows of 512)")->default_str("none");
    app.add_option("--float", o.floatFile, "Also write the temperatures as raw little-endian 32-bit floats")
        ->default_str("none");
    app.add_option("--side-by-side", o.sideBySide, "Also write a \"raw | corrected\" picture (needs --raw-frame)")
        ->default_str("none");
    app.add_option("--raw-frame", o.rawFrame, "Raw frame file for --side-by-side (ircam-sim --write-raw)")
        ->default_str("none");
    app.add_option("--room-temp", o.roomTemperature, "Room temperature for the conversion (SetShiWen), degrees C")
        ->check(CLI::Range(-40.0, 100.0));
    app.add_option("--room-gray", o.roomGray,
                   "Gray value of the room temperature (default: from the calibration polynomial)")
        ->default_str("auto")
        ->check(CLI::Range(0, 65535));
    app.add_flag("--quiet", o.quiet, "No progress output");

    if (const auto exitCode = ircam::tools::ParseCommandLine(app, argc, argv, "ircam-capture", " (see --help)"))
        return *exitCode;
    Palette palette = Palette::Iron;
    ParsePalette(o.paletteName, &palette);
    double rangeLo = 0, rangeHi = 0;
    bool fixedRange = !o.range.empty();
    if (fixedRange) {
        char extra = 0;
        if (std::sscanf(o.range.c_str(), "%lf:%lf%c", &rangeLo, &rangeHi, &extra) != 2 || !(rangeHi > rangeLo)) {
            std::cerr << "ircam-capture: --range: '" << o.range << "' is not LOW:HIGH with LOW below HIGH" << std::endl;
            return 2;
        }
    }
    if (!o.sideBySide.empty() && o.rawFrame.empty()) {
        std::cerr << "ircam-capture: --side-by-side needs --raw-frame FILE" << std::endl;
        return 2;
    }
    std::vector<float> rawPicture;
    std::string error;
    if (!o.rawFrame.empty() && !ReadRawFrame(o.rawFrame, &rawPicture, &error)) {
        std::cerr << "ircam-capture: " << error << std::endl;
        return 1;
    }

    ircam::tools::IrcamLibrary api;
    if (!api.Load(o.library, &error)) {
        std::cerr << "ircam-capture: " << error << std::endl;
        return 1;
    }

    Session session;
    session.options = &o;
    g_session = &session;
    api.SetMessageHandler(OnMessage);
    api.PutCameraIPAddress(o.camera.c_str());
    const std::string libraryDir = Directory(RealPath(o.library));

    if (!o.quiet) std::cout << "ircam-capture: " << o.library << ", camera " << o.camera << std::endl;
    if (api.OpenDevice(&session, 0, OnFrame, session.buffer.data()) != 1) {
        std::cerr << "ircam-capture: the library could not open the device session." << std::endl;
        if (PortTaken())
            std::cerr << "  UDP port 6351 is taken by another program; find it with: ss -ulpn 'sport = :6351'"
                      << std::endl;
        return 1;
    }
    bool noCalibration = false;
    std::string calibration = CalibrationInUse(libraryDir, &noCalibration);
    CameraParams params;
    std::memcpy(&params, api.GetCameraParameter(), sizeof params);
    const CameraParams zero{};
    if (std::memcmp(&params, &zero, sizeof params) == 0) {
        std::cerr << "ircam-capture: warning: no calibration-set file was loaded (" << calibration
                  << "); every pixel corrects to 0. Write one with: ircam-sim --write-calibration "
                  << libraryDir << std::endl;
        noCalibration = true;
    }

    int rc = 0;
    auto fail = [&](const std::string& what) {
        std::cerr << "ircam-capture: " << what << std::endl;
        rc = 1;
    };
    IrcamStreamStats stats{};
    do {
        if (!WaitFrames(session, 1, o.timeout)) {
            api.GetStreamStatistics(&stats, sizeof stats);
            Diagnose(stats, o);
            rc = 1;
            break;
        }
        if (o.lensCap) {
            if (!o.quiet) std::cout << "ircam-capture: lens-cap calibration (60 frames)" << std::endl;
            api.BeginHandJiaoYan();
            auto deadline = Clock::now() + std::chrono::duration<double>(o.lensCapTimeout);
            while (!(session.calibrationDone && api.IsHandJiaoYanOk() == 1) && Clock::now() < deadline)
                WaitFrames(session, FrameCount(session) + 1, 0.2);
            if (!(session.calibrationDone && api.IsHandJiaoYanOk() == 1)) {
                fail("the lens-cap calibration did not finish within " + std::to_string(o.lensCapTimeout) +
                     " s (it takes 60 delivered frames)");
                break;
            }
            if (!o.quiet) std::cout << "ircam-capture: lens-cap calibration done" << std::endl;
            if (!o.uncoverCommand.empty()) RunCommand(o.uncoverCommand);
            WaitFrames(session, FrameCount(session) + o.settleFrames, o.timeout);
        }
        long long first = FrameCount(session);
        for (int k = 1; k <= o.frames; ++k) {
            if (!WaitFrames(session, first + k, o.timeout)) {
                fail("frames stopped after " + std::to_string(k - 1) + " of " + std::to_string(o.frames));
                break;
            }
            if (!o.quiet && isatty(STDOUT_FILENO))
                std::cout << "\rircam-capture: frame " << k << "/" << o.frames << std::flush;
        }
        if (!o.quiet) {
            if (isatty(STDOUT_FILENO)) std::cout << std::endl;
            else std::cout << "ircam-capture: " << o.frames << " frames collected" << std::endl;
        }
    } while (false);

    std::vector<uint16_t> frame;
    long long delivered = 0;
    {
        std::lock_guard<std::mutex> lock(session.mutex);
        frame = session.last;
        delivered = session.frames;
    }
    api.GetStreamStatistics(&stats, sizeof stats);
    api.CloseDevice();
    if (rc != 0 || delivered == 0) return rc ? rc : 1;

    // Temperatures: the library converts with its room temperature and the
    // gray value the room produces; by default that gray value comes from
    // the same polynomial, P(room - T0).
    std::memcpy(&params, api.GetCameraParameter(), sizeof params);
    int roomGray = o.roomGray;
    if (roomGray < 0) {
        double g = Polynomial(params, o.roomTemperature - params.ReferenceTemperature);
        roomGray = static_cast<int>(std::clamp(std::lround(g), 0L, 65535L));
    }
    api.SetShiWen(static_cast<float>(o.roomTemperature), static_cast<uint16_t>(roomGray));
    std::vector<float> temps(kPixels);
    if (api.GetTemperatureMap(frame.data(), temps.data(), kPixels, static_cast<uint16_t>(roomGray)) != kPixels) {
        std::cerr << "ircam-capture: GetTemperatureMap failed" << std::endl;
        return 1;
    }
    double tmin = HUGE_VAL, tmax = -HUGE_VAL;
    for (float t : temps)
        if (std::isfinite(t)) {
            tmin = std::min(tmin, static_cast<double>(t));
            tmax = std::max(tmax, static_cast<double>(t));
        }
    if (tmin > tmax) {
        std::cerr << "ircam-capture: warning: no pixel converted to a finite temperature" << std::endl;
        tmin = tmax = NAN;
    }
    double centre = temps[static_cast<size_t>(kH / 2) * kW + kW / 2];
    double lo = fixedRange ? rangeLo : tmin, hi = fixedRange ? rangeHi : tmax;
    if (!fixedRange && std::isfinite(lo)) NiceRange(&lo, &hi);

    bool ok = true;
    auto check = [&](bool done) {
        if (!done) {
            std::cerr << "ircam-capture: " << error << std::endl;
            ok = false;
        }
    };
    check(WritePngRgb(o.png, ThermalPicture(temps.data(), kW, kH, lo, hi, palette), &error));
    if (!o.png16.empty()) check(WritePngGray16(o.png16, frame.data(), kW, kH, &error));
    if (!o.csv.empty()) check(WriteCsv(o.csv, temps, &error));
    if (!o.floatFile.empty()) check(WriteFile(o.floatFile, temps.data(), temps.size() * sizeof(float), &error));
    if (!o.sideBySide.empty())
        check(WritePngRgb(o.sideBySide,
                          SideBySidePicture(rawPicture.data(), temps.data(), kW, kH, lo, hi, palette), &error));

    char number[16] = {};
    api.GetCameraNo(number);
    std::printf("frames delivered: %lld in the session (the picture is the last of %d collected)\n", delivered,
                o.frames);
    std::printf("stream: %llu datagrams, %llu frames completed, %llu dropped, %llu handed over, %llu merged, "
                "%llu ignored (foreign %llu, not frame %llu, short %llu, bad segment %llu)\n",
                static_cast<unsigned long long>(stats.datagramsReceived),
                static_cast<unsigned long long>(stats.framesCompleted),
                static_cast<unsigned long long>(stats.framesDropped),
                static_cast<unsigned long long>(stats.framesHandedOver),
                static_cast<unsigned long long>(stats.handOversMerged),
                static_cast<unsigned long long>(stats.ignoredForeignSource + stats.ignoredNotFrame +
                                                stats.ignoredBadLength + stats.ignoredBadSegment),
                static_cast<unsigned long long>(stats.ignoredForeignSource),
                static_cast<unsigned long long>(stats.ignoredNotFrame),
                static_cast<unsigned long long>(stats.ignoredBadLength),
                static_cast<unsigned long long>(stats.ignoredBadSegment));
    std::printf("temperature: min %.1f C, max %.1f C, centre %.1f C\n", tmin, tmax, centre);
    std::printf("calibration: %s; camera number \"%s\"; room %.1f C = gray %d\n", calibration.c_str(), number,
                o.roomTemperature, roomGray);
    if (o.lensCap) std::printf("lens-cap correction: applied\n");
    std::printf("picture: %s (palette %s, %.0f to %.0f C)\n", o.png.c_str(), o.paletteName.c_str(), lo, hi);
    if (noCalibration) std::printf("warning: without calibration files the temperatures are meaningless\n");
    return ok ? 0 : 1;
}
