// ircam-view - a live viewer of the camera in the browser.
//
// Loads libircam.so like any host (dlopen), opens the device session and
// serves one page on 127.0.0.1: the live thermal picture in a palette with
// its colour bar, the temperature under the cursor, minimum, maximum and
// centre, the stream statistics, the lens-cap calibration (the page answers
// the library's prompts), focus and the ambient temperature's calibration.
#include <httplib.h>

#include <csignal>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "common/cli.h"
#include "common/ircam_api.h"
#include "common/paths.h"
#include "server.h"
#include "viewer.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

#ifdef IRCAM_BUILD_LIBRARY
constexpr const char* kBuiltLibrary = IRCAM_BUILD_LIBRARY;
#else
constexpr const char* kBuiltLibrary = nullptr;
#endif

}  // namespace

int main(int argc, char** argv) {
    using namespace ircam;
    std::string library = tools::DefaultLibrary(argv[0], kBuiltLibrary);
    view::ViewerOptions o;
    int port = 8351;
    double duration = 0.0;
    double messageTimeout = 120.0;
    CLI::App app{
        "ircam-view: loads the ircam library, opens the camera and serves a live view of it on\n"
        "http://127.0.0.1:PORT/. Run it in the folder that holds libircam.so and the calibration files\n"
        "(kivset*.kiv): the library finds the numbered files only when the working directory is its own\n"
        "folder. Stops on Ctrl-C.",
        "ircam-view"};
    app.option_defaults()->always_capture_default();
    app.add_option("--library", library,
                   "The library to load (default: beside this program, else the installed one of its prefix, "
                   "else the build's)");
    app.add_option("--camera", o.camera, "Camera address (the simulator's default source is 127.0.0.2)");
    app.add_option("--port", port, "TCP port on 127.0.0.1 (0: any free port)")->check(CLI::Range(0, 65535));
    app.add_option("--room-temp", o.roomTemperature, "Room temperature for the conversion (SetShiWen), degrees C")
        ->check(CLI::Range(-40.0, 100.0));
    app.add_option("--room-gray", o.roomGray,
                   "Gray value of the room temperature (default: from the calibration polynomial)")
        ->default_str("auto")
        ->check(CLI::Range(0, 65535));
    app.add_option("--message-timeout", messageTimeout,
                   "Seconds a library message waits for the page's OK before it counts as dismissed")
        ->check(CLI::Range(1.0, 3600.0));
    tools::AddLensCoverOptions(app, o.coverCommand, o.uncoverCommand, o.settleFrames, "");
    app.add_option("--duration", duration, "Seconds to run (0: until Ctrl-C)")->check(CLI::Range(0.0, 1e6));
    if (const auto exitCode = tools::ParseCommandLine(app, argc, argv, "ircam-view", " (see --help)"))
        return *exitCode;
    o.messageTimeout = std::chrono::milliseconds(static_cast<long long>(messageTimeout * 1000.0));
    o.libraryDir = tools::Directory(tools::RealPath(library));

    tools::IrcamLibrary lib;
    std::string error;
    if (!lib.Load(library, &error)) {
        std::cerr << "ircam-view: " << error << std::endl;
        return 1;
    }

    httplib::Server server;
    // Waiting frame requests hold a worker each: room for a few pages.
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        std::cerr << "ircam-view: cannot listen on 127.0.0.1:" << port
                  << " (taken by another program? choose another with --port)" << std::endl;
        return 1;
    }

    int rc = 0;
    {
        view::Viewer viewer(lib, o);
        view::AddRoutes(server, viewer, view::Page());
        // The server answers before the device opens: a message the library
        // shows while opening is answered in the page too.
        std::thread listener = view::Listen(server);
        std::signal(SIGINT, OnStop);
        std::signal(SIGTERM, OnStop);
        if (!viewer.Open(&error)) {
            std::cerr << "ircam-view: " << error << std::endl;
            rc = 1;
        } else {
            std::cout << "ircam-view: camera " << o.camera << ", library " << library << std::endl;
            std::cout << "ircam-view: open http://127.0.0.1:" << bound << "/ in a browser (Ctrl-C stops)"
                      << std::endl;
            const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(duration);
            while (!g_stop && (duration <= 0.0 || std::chrono::steady_clock::now() < end))
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        viewer.Stop();
        server.stop();
        listener.join();
    }
    std::cout << "ircam-view: stopped" << std::endl;
    return rc;
}
