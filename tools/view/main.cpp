// ircam-view - a live viewer of the camera in the browser.
//
// Loads libircam.so like any host (dlopen), opens one or more cameras with
// its handle API and serves one page on 127.0.0.1: every camera's live
// picture, and for the one chosen the thermal picture in a palette with its
// colour bar, the temperature under the cursor, minimum, maximum and
// centre, the stream statistics, the lens-cap calibration (the page answers
// the library's prompts), focus and the ambient temperature's calibration.
#include <httplib.h>

#include <csignal>
#include <chrono>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/cli.h"
#include "common/ircam_api.h"
#include "common/paths.h"
#include "playback.h"
#include "server.h"
#include "viewer.h"

namespace {

// Reads the command line, binds a local web server and then serves either a recording or live
// cameras until a signal or the time limit ends the run. Both ways share the server, its port and
// the serve loop, but playback returns before the library is loaded. The port is bound early and
// answered only once the listener thread starts, after the routes are added. The signal handler
// does no more than set this flag, which the serve loop polls. Bad camera arguments end with code
// 2, and failures to open, bind or load with 1.
volatile std::sig_atomic_t g_stop = 0;
// Only the flag is written, because little else is allowed inside a signal handler; the shutdown
// itself runs in main.
void OnStop(int) { g_stop = 1; }

#ifdef IRCAM_BUILD_LIBRARY
constexpr const char* kBuiltLibrary = IRCAM_BUILD_LIBRARY;
#else
// With no build path compiled in, DefaultLibrary gets null as its second argument.
constexpr const char* kBuiltLibrary = nullptr;
#endif

}  // namespace

int main(int argc, char** argv) {
    using namespace ircam;
    // Worked out before the options are declared, since the help captures each variable's value as
    // the default at the moment its option is added.
    std::string library = tools::DefaultLibrary(argv[0], kBuiltLibrary);
    view::ViewerOptions o;
    int port = 8351;
    double duration = 0.0;
    double messageTimeout = 120.0;
    CLI::App app{
        "ircam-view: loads the ircam library, opens the cameras and serves a live view of them on\n"
        "http://127.0.0.1:PORT/. A camera given without a folder uses the calibration files (kivset*.kiv,\n"
        "adjtmp.dat) in the folder of libircam.so. With --recording FILE.h5 it plays a recording instead,\n"
        "with no library or camera. Stops on Ctrl-C.",
        "ircam-view"};
    app.option_defaults()->always_capture_default();
    app.add_option("--library", library,
                   "The library to load (default: beside this program, else the installed one of its prefix, "
                   "else the build's)");
    // This default stands only while no --camera is given; given cameras replace it rather than
    // add to it.
    std::vector<std::string> cameraTexts{"127.0.0.2"};
    // Each --camera takes exactly one value and repeats are collected in order, so a word after
    // the value is not swallowed as another camera.
    app.add_option("--camera", cameraTexts,
                   "A camera as ADDRESS[:FOLDER]: its address and the folder of its calibration files (default: "
                   "the library's folder); repeat it for several cameras, numbered from 1 in this order (the page's "
                   "camera=N and the output name them so); the first is the one chosen at first "
                   "(the simulator's default source is 127.0.0.2)")
        ->take_all()
        ->allow_extra_args(false);
    app.add_option("--port", port, "TCP port on 127.0.0.1 (0: any free port)")->check(CLI::Range(0, 65535));
    tools::AddRoomReferenceOptions(app, o.roomTemperature, o.roomGray);
    app.add_option("--message-timeout", messageTimeout,
                   "Seconds a library message waits for the page's OK before it counts as dismissed")
        ->check(tools::Range(1.0, 3600.0));
    double lensCapTimeout = 10.0;
    tools::AddLensCapTimeoutOption(app, lensCapTimeout);
    tools::AddLensCoverOptions(app, o.coverCommand, o.uncoverCommand, o.settleFrames, "");
    std::string recordFolder = ".";
    app.add_option("--record-folder", recordFolder,
                   "Folder of the recordings and snapshots the page's buttons take (the viewer names the files)")
        ->check(CLI::ExistingDirectory);
    std::string recording;
    // The variable stays empty without the option, which selects the live cameras; the help prints
    // "none" in place of the empty default.
    app.add_option("--recording", recording, "Play this recording (HDF5, docs/recording.md) instead of cameras")
        ->default_str("none");
    app.add_option("--duration", duration, "Seconds to run (0: until Ctrl-C)")->check(tools::Range(0.0, 1e6));
    double emissivity = 1.0, reflected = 24.0, atmosphere = 24.0, transmission = 1.0;
    tools::AddObjectParameterOptions(app, emissivity, reflected, atmosphere, transmission);
    // A value here means the program ends now with that exit code; without one the parsed options
    // are used.
    if (const auto exitCode = tools::ParseCommandLine(app, argc, argv, "ircam-view", " (see --help)"))
        return *exitCode;
    // Whatever list the options start with is dropped, so only the cameras parsed below are
    // opened, and their order gives the numbers.
    o.cameras.clear();
    std::set<std::string> addresses;
    for (const std::string& text : cameraTexts) {
        view::CameraConfig given;
        std::string reason;
        if (!view::ParseCameraConfig(text, &given, &reason)) {
            std::cerr << "ircam-view: --camera: " << reason << std::endl;
            return 2;
        }
        if (!addresses.insert(given.address).second) {
            std::cerr << "ircam-view: --camera: " << given.address << " is given twice" << std::endl;
            return 2;
        }
        o.cameras.push_back(given);
    }
    // The options are in seconds with fractions: 1.5 becomes 1500 ms, and anything below a
    // millisecond is cut off.
    o.messageTimeout = std::chrono::milliseconds(static_cast<long long>(messageTimeout * 1000.0));
    o.lensCapTimeout = std::chrono::milliseconds(static_cast<long long>(lensCapTimeout * 1000.0));
    // Needed only for the printed line that says where a camera without its own folder takes its
    // calibration from.
    const std::string libraryDir = tools::Directory(tools::RealPath(library));
    o.recordFolder = recordFolder;
    // Given: every camera opens with them. Otherwise the library's defaults stay.
    for (const char* name : {"--emissivity", "--reflected", "--atmosphere", "--transmission"}) {
        // One of the four is enough to set the whole group, the others taking the defaults above:
        // --emissivity 0.95 alone gives 0.95, 24, 24 and 1. With none given o.object is left
        // untouched.
        if (app.count(name) > 0) {
            o.object = IrcamObjectParameters{static_cast<float>(emissivity), static_cast<float>(reflected),
                                             static_cast<float>(atmosphere), static_cast<float>(transmission)};
        }
    }

    httplib::Server server;
    view::Configure(server);
    std::string error;
    std::unique_ptr<view::Playback> playback;
    // Opened before the port is bound, so an unreadable recording ends the program without taking
    // the port.
    if (!recording.empty()) {
        playback = view::Playback::Open(recording, &error);
        if (!playback) {
            std::cerr << "ircam-view: " << error << std::endl;
            return 1;
        }
    }
    // The two calls report differently: one returns the port it found or a negative number, the
    // other only success. Both are brought to a port number, with -1 for failure, and the bound
    // port is the one printed for the browser.
    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        std::cerr << "ircam-view: cannot listen on 127.0.0.1:" << port
                  << " (taken by another program? choose another with --port)" << std::endl;
        return 1;
    }
    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);
    auto serve = [&] {
        std::cout << "ircam-view: open http://127.0.0.1:" << bound << "/ in a browser (Ctrl-C stops)" << std::endl;
        // The time counts from here, after the cameras are open, not from the program's start.
        // With a duration of 0 the end has already passed, but the loop does not look at it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(duration);
        // The flag cannot wake a sleeper, so it is polled; a stop is noticed within about 50 ms.
        while (!g_stop && (duration <= 0.0 || std::chrono::steady_clock::now() < end))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    if (playback) {
        view::AddPlaybackRoutes(server, *playback, view::Page());
        std::thread listener = view::Listen(server);
        std::cout << "ircam-view: playing " << recording << std::endl;
        serve();
        // Stopping the player first also wakes page requests that wait for a frame, so they end
        // before the server is stopped. The listener must be joined before its thread object goes
        // out of scope, or the program would be terminated.
        playback->Stop();
        server.stop();
        listener.join();
        std::cout << "ircam-view: stopped" << std::endl;
        return 0;
    }

    // Declared outside the block below, so the library object outlives the viewer that was built
    // on it.
    tools::IrcamLibrary lib;
    if (!lib.Load(library, &error)) {
        std::cerr << "ircam-view: " << error << std::endl;
        return 1;
    }

    int rc = 0;
    {
        view::Viewer viewer(lib, o);
        view::AddRoutes(server, viewer, view::Page());
        // The server answers before the device opens: a message the library
        // shows while opening is answered in the page too.
        std::thread listener = view::Listen(server);
        if (!viewer.Open(&error)) {
            std::cerr << "ircam-view: " << error << std::endl;
            // A failed opening does not return here, because the listener already runs and has to
            // go through the same shutdown as a normal end.
            rc = 1;
        } else {
            for (size_t k = 0; k < o.cameras.size(); ++k)
                std::cout << "ircam-view: camera " << k + 1 << " " << o.cameras[k].address << ", calibration from "
                          << (o.cameras[k].folder.empty() ? libraryDir : o.cameras[k].folder) << std::endl;
            std::cout << "ircam-view: library " << library << ", recordings into " << recordFolder << std::endl;
            serve();
        }
        viewer.Stop();
        server.stop();
        // Joined before the block ends, as the routes were set up with the viewer that is
        // destroyed there.
        listener.join();
    }
    std::cout << "ircam-view: stopped" << std::endl;
    return rc;
}
