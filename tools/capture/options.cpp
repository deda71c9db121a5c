// options.cpp - ircam-capture's command line.
#include "options.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "../common/cli.h"
#include "../common/paths.h"

namespace ircam::capture {

namespace {

// The library beside this program, else the installed one of its prefix,
// else the one of the build.
std::string DefaultLibrary(const char* argv0) {
#ifdef IRCAM_BUILD_LIBRARY
    return tools::DefaultLibrary(argv0, IRCAM_BUILD_LIBRARY);
#else
    return tools::DefaultLibrary(argv0, nullptr);
#endif
}

}  // namespace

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

std::optional<int> ParseOptions(int argc, char** argv, Options* options) {
    Options& o = *options;
    o.library = DefaultLibrary(argv[0]);
    CLI::App app{
        "ircam-capture: loads the ircam library, collects frames from the camera and writes the last one\n"
        "as a thermal picture with a colour bar in degrees Celsius. Run it in the folder that holds\n"
        "libircam.so and the calibration files (kivset*.kiv): the library finds the numbered files only\n"
        "when the working directory is its own folder.",
        "ircam-capture"};
    app.option_defaults()->always_capture_default();
    app.add_option("--library", o.library,
                   "The library to load (default: beside this program, else the installed one of its prefix, "
                   "else the build's)");
    app.add_option("--camera", o.camera, "Camera address (the simulator's default source is 127.0.0.2)");
    app.add_option("--frames", o.frames, "Frames to collect")->check(CLI::Range(1, 100000));
    app.add_option("--timeout", o.timeout, "Seconds to wait for a frame before giving up")
        ->check(CLI::Range(0.1, 3600.0));
    app.add_flag("--lens-cap", o.lensCap, "Run the lens-cap calibration first (the tool answers the prompt)");
    tools::AddLensCoverOptions(app, o.coverCommand, o.uncoverCommand, o.settleFrames,
                               "; without it the tool waits for Enter on a terminal");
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
        return exitCode;
    ParsePalette(o.paletteName, &o.palette);
    o.fixedRange = !o.range.empty();
    if (o.fixedRange) {
        char extra = 0;
        if (std::sscanf(o.range.c_str(), "%lf:%lf%c", &o.rangeLo, &o.rangeHi, &extra) != 2 ||
            !(o.rangeHi > o.rangeLo)) {
            std::cerr << "ircam-capture: --range: '" << o.range << "' is not LOW:HIGH with LOW below HIGH" << std::endl;
            return 2;
        }
    }
    if (!o.sideBySide.empty() && o.rawFrame.empty()) {
        std::cerr << "ircam-capture: --side-by-side needs --raw-frame FILE" << std::endl;
        return 2;
    }
    return std::nullopt;
}

}  // namespace ircam::capture
