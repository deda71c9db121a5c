// options.cpp - ircam-capture's command line.
#include "options.h"

#include <arpa/inet.h>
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
    // Without a build path compiled in, null takes the place of the last fallback.
    return tools::DefaultLibrary(argv0, nullptr);
#endif
}

// "ADDRESS[:FOLDER]": a dotted-decimal IPv4 address, and after the first
// colon a folder (which may hold colons of its own).
bool ParseCamera(const std::string& text, CameraEntry* entry) {
    const size_t colon = text.find(':');
    entry->address = text.substr(0, colon);
    entry->folder = colon == std::string::npos ? "" : text.substr(colon + 1);
    in_addr parsed{};
    // The binary form is discarded: the call serves as a syntax check, and the address stays text.
    // Host names fail here.
    if (inet_pton(AF_INET, entry->address.c_str(), &parsed) != 1) {
        std::cerr << "ircam-capture: --camera: '" << entry->address << "' is not a dotted-decimal IPv4 address"
                  << std::endl;
        return false;
    }
    if (colon != std::string::npos && entry->folder.empty()) {
        std::cerr << "ircam-capture: --camera: '" << text << "' names no folder after the colon" << std::endl;
        return false;
    }
    return true;
}

}  // namespace

std::string WithSuffix(const std::string& path, const std::string& suffix) {
    const size_t slash = path.find_last_of('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.find_last_of('.');
    // A dot in a folder name must not count as the extension. In "a.b/capture" the dot is at 1 and
    // the name starts at 4, so the suffix goes at the end.
    if (dot == std::string::npos || dot <= nameStart) dot = path.size();  // no extension (or a hidden file)
    return path.substr(0, dot) + "-" + suffix + path.substr(dot);
}

// Makes one full copy of the options for each entry in cameras, in command-line order.
// ParseOptions must have filled cameras first; an empty list gives no runs.
std::vector<Options> CameraRuns(const Options& o) {
    std::vector<Options> runs;
    const bool several = o.cameras.size() > 1;
    for (const CameraEntry& entry : o.cameras) {
        Options run = o;
        run.camera = entry.address;
        run.folder = entry.folder;
        // A single camera keeps the file names as given. With several, the address keeps one
        // camera's files from overwriting another's. Empty paths stay empty because they mean "no
        // such output", and rawFrame is left out because it is an input.
        if (several) {
            for (std::string* path : {&run.png, &run.png16, &run.csv, &run.floatFile, &run.sideBySide})
                if (!path->empty()) *path = WithSuffix(*path, entry.address);
        }
        runs.push_back(run);
    }
    return runs;
}

std::string Directory(const std::string& path) {
    size_t p = path.find_last_of('/');
    // The three cases: "x.so" gives ".", "/x.so" gives "/", and "/usr/lib/x.so" gives "/usr/lib".
    if (p == std::string::npos) return ".";
    return p == 0 ? "/" : path.substr(0, p);
}

std::string RealPath(const std::string& path) {
    // With a null buffer realpath allocates the result, which must be freed once it is copied. It
    // fails for a path that does not exist, and the caller then gets the text unchanged, possibly
    // relative.
    char* r = realpath(path.c_str(), nullptr);
    if (!r) return path;
    std::string s = r;
    std::free(r);
    return s;
}

// Registers the options, parses them, then derives fields and checks combinations that the parser
// does not. An empty result means carry on. Pass a freshly constructed Options: cameras is
// appended to, so entries from an earlier call would be reported as given twice.
std::optional<int> ParseOptions(int argc, char** argv, Options* options) {
    Options& o = *options;
    // Set before the option is registered, so that the help can show it and --library can still
    // replace it.
    o.library = DefaultLibrary(argv[0]);
    CLI::App app{
        "ircam-capture: loads the ircam library, collects frames from the camera and writes the last one\n"
        "as a thermal picture with a colour bar in degrees Celsius. Run it in the folder that holds\n"
        "libircam.so and the calibration files (kivset*.kiv): the library finds the numbered files only\n"
        "when the working directory is its own folder.",
        "ircam-capture"};
    // Option defaults apply to options added afterwards, so this has to come before the first
    // add_option.
    app.option_defaults()->always_capture_default();
    app.add_option("--library", o.library,
                   "The library to load (default: beside this program, else the installed one of its prefix, "
                   "else the build's)");
    // expected(1) takes one value per occurrence and take_all keeps them all, so repeating the
    // option fills the vector. The texts are split into address and folder after parsing.
    app.add_option("--camera", o.cameraArgs,
                   "Camera address, with its calibration folder after a colon: ADDRESS[:FOLDER]. Give it once\n"
                   "for each camera: with several, each camera writes its own pictures and files, named\n"
                   "after it (capture-127.0.0.3.png). Without a folder, and for one camera only, the library\n"
                   "lists the calibration files in the working directory (the simulator's default source is\n"
                   "127.0.0.2; ircam-sim --cameras N plays 127.0.0.2, 127.0.0.3, ...)")
        ->expected(1)
        ->take_all()
        ->default_str("127.0.0.2");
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
    // default_str changes the help text alone: range stays empty when the option is absent, and
    // fixedRange depends on that. The "none" defaults below work the same way.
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
    tools::AddRoomReferenceOptions(app, o.roomTemperature, o.roomGray);
    app.add_flag("--quiet", o.quiet, "No progress output");
    app.add_option("--emissivity", o.emissivity, "Emissivity of the object, 0.01 to 1 (1: a black body)")
        ->check(CLI::Range(0.01, 1.0));
    app.add_option("--reflected", o.reflected,
                   "Reflected apparent temperature of the object's surroundings, degrees C")
        ->check(CLI::Range(-273.15, 3000.0));
    app.add_option("--record", o.record,
                   "Record the camera into this HDF5 file (docs/recording.md) instead of writing pictures")
        ->default_str("none");
    auto* seconds = app.add_option("--seconds", o.seconds, "Length of the recording in seconds (else --frames)")
                        ->check(CLI::Range(0.001, 1e6));
    // get_option looks up an option that is already registered, so --frames has to be added before
    // this line.
    seconds->excludes(app.get_option("--frames"));

    if (const auto exitCode = ircam::tools::ParseCommandLine(app, argc, argv, "ircam-capture", " (see --help)"))
        return exitCode;
    // IsMember has already limited the name to the four accepted words.
    ParsePalette(o.paletteName, &o.palette);
    o.fixedRange = !o.range.empty();
    if (o.fixedRange) {
        char extra = 0;
        // The trailing %c catches leftover text: "20:40" converts two items, "20:40C" three and
        // "20" one, and just two passes. Writing the comparison as !(high > low) also refuses NaN,
        // for which every ordering test is false.
        if (std::sscanf(o.range.c_str(), "%lf:%lf%c", &o.rangeLo, &o.rangeHi, &extra) != 2 ||
            !(o.rangeHi > o.rangeLo)) {
            std::cerr << "ircam-capture: --range: '" << o.range << "' is not LOW:HIGH with LOW below HIGH" << std::endl;
            return 2;
        }
    }
    // The parser accepts no value below 0.001, so a positive number means --seconds was given.
    if (o.seconds > 0.0 && o.record.empty()) {
        std::cerr << "ircam-capture: --seconds is the length of a recording: give --record FILE.h5" << std::endl;
        return 2;
    }
    if (!o.record.empty() && o.lensCap) {
        std::cerr << "ircam-capture: --record does not run the lens-cap calibration; run it first without --record"
                  << std::endl;
        return 2;
    }
    if (!o.sideBySide.empty() && o.rawFrame.empty()) {
        std::cerr << "ircam-capture: --side-by-side needs --raw-frame FILE" << std::endl;
        return 2;
    }
    // The default address takes the same path as a given one. This also guarantees at least one
    // entry for cameras[0] below.
    if (o.cameraArgs.empty()) o.cameraArgs.push_back(o.camera);
    for (const std::string& text : o.cameraArgs) {
        CameraEntry entry;
        if (!ParseCamera(text, &entry)) return 2;
        // Addresses must differ because the names of the output files are told apart by address
        // alone.
        for (const CameraEntry& earlier : o.cameras)
            if (earlier.address == entry.address) {
                std::cerr << "ircam-capture: --camera " << entry.address << " is given twice" << std::endl;
                return 2;
            }
        o.cameras.push_back(entry);
    }
    // Set for several cameras or for one camera with a folder; a lone address without a folder
    // leaves it false.
    o.handles = o.cameras.size() > 1 || !o.cameras[0].folder.empty();
    o.camera = o.cameras[0].address;
    // This check and the next count cameras, so they have to follow the loop that fills the list.
    if (o.cameras.size() > 1 && !o.sideBySide.empty()) {
        std::cerr << "ircam-capture: --side-by-side takes one camera (its --raw-frame is one camera's)" << std::endl;
        return 2;
    }
    if (o.cameras.size() > 1 && !o.record.empty()) {
        std::cerr << "ircam-capture: --record records one camera: give one --camera" << std::endl;
        return 2;
    }
    return std::nullopt;
}

}  // namespace ircam::capture
