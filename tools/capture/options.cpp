// options.cpp - ircam-capture's command line.
#include "options.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "../common/cli.h"
#include "../common/paths.h"
#include "../common/units.h"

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

// "ADDRESS[:FOLDER]": a dotted-decimal IPv4 address, and after the first
// colon a folder (which may hold colons of its own).
bool ParseCamera(const std::string& text, CameraEntry* entry) {
    const size_t colon = text.find(':');
    entry->address = text.substr(0, colon);
    entry->folder = colon == std::string::npos ? "" : text.substr(colon + 1);
    // inet_pton gives 1 only for four complete decimal parts, so host names, an empty address and
    // short forms such as 127.1 stop here. The parsed value itself is not kept; the address
    // travels on as text.
    in_addr parsed{};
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

// Appends to items and never clears it, so a caller that reuses the vector must empty it first.
// When a file cannot be read, the items of the arguments before it are already in the vector.
bool ItemsOf(const std::vector<std::string>& args, std::vector<std::string>* items, std::string* error) {
    for (const std::string& arg : args) {
        std::string text = arg;
        if (!arg.empty() && arg[0] == '@') {  // a file of items
            std::ifstream in(arg.substr(1));
            if (!in) {
                *error = "cannot read " + arg.substr(1);
                return false;
            }
            // An empty file makes the insertion set the stream's fail bit, but str() still gives
            // an empty text, so it needs no case of its own.
            std::stringstream content;
            content << in.rdbuf();
            text = content.str();
        }
        // One argument is one item list (a file's comment and blank lines
        // left out); an argument that holds nothing else is an empty item,
        // which the parser names.
        std::vector<std::string> own = tools::SplitItems(text);
        // A file with nothing but comments thus adds no item and raises no error, while an empty
        // argument on the command line reaches the parser and is reported.
        if (own.empty() && (arg.empty() || arg[0] != '@')) own.push_back(text);
        items->insert(items->end(), own.begin(), own.end());
    }
    return true;
}

// Works on the last dot, but only when it lies inside the file name. "out/capture.png" has its
// name start at 4 and its dot at 11, giving "out/capture-127.0.0.3.png". In "out.d/frame" the dot
// at 3 belongs to the folder, and in ".hidden" it is the name's first character; both get the
// suffix at the end.
std::string WithSuffix(const std::string& path, const std::string& suffix) {
    const size_t slash = path.find_last_of('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || dot <= nameStart) dot = path.size();  // no extension (or a hidden file)
    return path.substr(0, dot) + "-" + suffix + path.substr(dot);
}

// Each run is a full copy of the options, the whole camera list included, so code that sees only a
// run can still tell from cameras.size() that there are several. The runs keep the order of the
// list. The file names stay distinct only because ParseOptions refuses the same address twice.
std::vector<Options> CameraRuns(const Options& o) {
    std::vector<Options> runs;
    const bool several = o.cameras.size() > 1;
    for (const CameraEntry& entry : o.cameras) {
        Options run = o;
        run.camera = entry.address;
        // Taken before the push_back below, so the first run counts 0 + 1 = 1.
        run.cameraNumber = static_cast<int>(runs.size()) + 1;
        run.folder = entry.folder;
        if (several) {
            // An empty path means that output was not asked for, and must stay empty: a suffix
            // would turn it into a file name and switch the output on. rawFrame is left out
            // because it is read, not written.
            for (std::string* path : {&run.png, &run.png16, &run.csv, &run.floatFile, &run.sideBySide})
                if (!path->empty()) *path = WithSuffix(*path, entry.address);
        }
        runs.push_back(run);
    }
    return runs;
}

// The values are matched to the struct's fields by position. All four are floats, so swapping two
// of them would still compile and quietly give wrong temperatures.
IrcamObjectParameters ObjectParameters(const Options& o) {
    return {static_cast<float>(o.emissivity), static_cast<float>(o.reflected), static_cast<float>(o.atmosphere),
            static_cast<float>(o.transmission)};
}

// Only these two matter: the reflected part is weighted by 1 - emissivity and the atmosphere's by
// 1 - transmission, so at exactly 1 both temperatures drop out whatever their values. The exact
// comparison works because 1.0 is the default and has an exact double.
bool NeutralObject(const Options& o) { return o.emissivity == 1.0 && o.transmission == 1.0; }

std::string CameraPrefix(const Options& o) {
    return o.handles ? tools::CameraName(o.cameraNumber, o.camera) + ": " : "";
}

// "lib/libircam.so" gives "lib", and "lib/" gives "lib" too. The root needs its own case: for
// "/libircam.so" the slash is at 0 and substr would give an empty string.
std::string Directory(const std::string& path) {
    size_t p = path.find_last_of('/');
    if (p == std::string::npos) return ".";
    return p == 0 ? "/" : path.substr(0, p);
}

std::string RealPath(const std::string& path) {
    // With a null buffer realpath allocates the result itself, so it is copied into a string and
    // then freed. It fails, among other cases, when a part of the path does not exist.
    char* r = realpath(path.c_str(), nullptr);
    if (!r) return path;
    std::string s = r;
    std::free(r);
    return s;
}

// CLI11 writes the plain values straight into options; the code after the parse derives the rest
// and checks combinations that no single option can check. The order matters: regions before the
// rules that refer to them, and both before handles is decided. With an exit code, options may be
// only partly filled.
std::optional<int> ParseOptions(int argc, char** argv, Options* options) {
    Options& o = *options;
    // Set before --library is added, because the option captures its default for the help text at
    // the moment it is added.
    o.library = DefaultLibrary(argv[0]);
    CLI::App app{
        "ircam-capture: loads the ircam library, collects frames from the camera and writes the last one\n"
        "as a thermal picture with a colour bar in degrees Celsius. Run it in the folder that holds\n"
        "libircam.so and the calibration files (kivset*.kiv): the library finds the numbered files only\n"
        "when the working directory is its own folder.",
        "ircam-capture"};
    // Must come before the add_option calls: an option takes over these defaults when it is
    // created, so later changes would not reach it.
    app.option_defaults()->always_capture_default();
    app.add_option("--library", o.library,
                   "The library to load (default: beside this program, else the installed one of its prefix, "
                   "else the build's)");
    // expected(1) with take_all takes one value for each --camera and keeps them all. The
    // default_str is only text for the help: cameraArgs stays empty when the option is not given,
    // and the default address is added after the parse.
    app.add_option("--camera", o.cameraArgs,
                   "Camera address, with its calibration folder after a colon: ADDRESS[:FOLDER]. Give it once\n"
                   "for each camera (numbered from 1 in this order, as the output names them: camera 2\n"
                   "(127.0.0.3)): with several, each camera writes its own pictures and files, named\n"
                   "after it (capture-127.0.0.3.png). Without a folder, and for one camera only, the library\n"
                   "lists the calibration files in the working directory (the simulator's default source is\n"
                   "127.0.0.2; ircam-sim --cameras N plays 127.0.0.2, 127.0.0.3, ...)")
        ->expected(1)
        ->take_all()
        ->default_str("127.0.0.2");
    app.add_option("--frames", o.frames, "Frames to collect")->check(CLI::Range(1, 100000));
    app.add_option("--timeout", o.timeout, "Seconds to wait for a frame before giving up")
        ->check(tools::Range(0.1, 3600.0));
    app.add_flag("--lens-cap", o.lensCap, "Run the lens-cap calibration first (the tool answers the prompt)");
    tools::AddLensCoverOptions(app, o.coverCommand, o.uncoverCommand, o.settleFrames,
                               "; without it the tool waits for Enter on a terminal");
    tools::AddLensCapTimeoutOption(app, o.lensCapTimeout);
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
    tools::AddRoomReferenceOptions(app, o.roomTemperature, o.roomGray);
    app.add_flag("--quiet", o.quiet, "No progress output");
    tools::AddObjectParameterOptions(app, o.emissivity, o.reflected, o.atmosphere, o.transmission);
    app.add_option("--record", o.record,
                   "Record the camera into this HDF5 file (docs/recording.md) instead of writing pictures")
        ->default_str("none");
    auto* duration = app.add_option("--duration", o.seconds, "Length of the recording in seconds (else --frames)")
                         ->check(tools::Range(0.001, 1e6));
    // A recording is measured either in seconds or in frames, so giving both is an error instead
    // of one quietly winning.
    duration->excludes(app.get_option("--frames"));
    // The name it had before the tools agreed on --duration, still taken.
    auto* seconds = app.add_option("--seconds", o.seconds)->check(tools::Range(0.001, 1e6))->group("");
    // The empty group above hides --seconds from the help. It writes to the same o.seconds as
    // --duration, so the two exclude each other; otherwise one would overwrite the other.
    seconds->excludes(app.get_option("--frames"));
    seconds->excludes(duration);
    app.add_option("--region", o.regionArgs,
                   "A measurement region, [NAME=]SHAPE:X,Y[,X,Y...][;OPTION...] in the turned frame (x 0..511,\n"
                   "y 0..639): SHAPE point (1 point), line (2), rect (2 corners), ellipse (2 corners of its\n"
                   "rectangle) or polygon (3 to 64 points); OPTIONs e=EMISSIVITY, reflected=DEGREES,\n"
                   "atmosphere=DEGREES, transmission=T give it object parameters of its own. NAME: letters,\n"
                   "digits, _ - . (default r1, r2 ... by position). Repeat it, separate items with '|', or give\n"
                   "@FILE (one item a line, # comments). Its statistics are in the summary. Example:\n"
                   "  --region 'bearing=rect:100,120,180,200;e=0.95'")
        ->expected(1)
        ->take_all()
        ->default_str("none");
    app.add_option("--alarm", o.alarmArgs,
                   "An alarm rule on the regions, [NAME=]QUANTITY(REGION[-REGION])>ALARM[/PRE][;OPTION...]\n"
                   "(< for below; QUANTITY max, min or mean; two regions: their difference), or\n"
                   "[NAME=]rise(QUANTITY(REGION),WINDOW_SECONDS)>ALARM[/PRE] in degrees per second; REGION by\n"
                   "name or 1-based position; OPTIONs hysteresis=DEGREES, delay=SECONDS. Repeatable, '|' or\n"
                   "@FILE as --region. Its events are in the summary. Example:\n"
                   "  --alarm 'hot=max(bearing)>80/70;hysteresis=2;delay=5'")
        ->expected(1)
        ->take_all()
        ->default_str("none");
    app.add_option("--isotherm", o.isothermArgs,
                   "Colour the pixels of a band of temperatures over the pictures: above:LOW, below:HIGH or\n"
                   "within:LOW:HIGH in degrees C, optionally @RRGGBB (default @00FF00). Repeatable (later\n"
                   "over earlier). Example: --isotherm above:60@FF00FF")
        ->expected(1)
        ->take_all()
        ->default_str("none");

    if (const auto exitCode = ircam::tools::ParseCommandLine(app, argc, argv, "ircam-capture", " (see --help)"))
        return exitCode;
    // The name is already one of those IsMember admits, so no failure is handled here.
    ParsePalette(o.paletteName, &o.palette);
    o.fixedRange = !o.range.empty();
    if (o.fixedRange) {
        // The extra %c catches anything left after the second number: "20:80" scans 2 values and
        // passes, "20:80C" scans 3 and "20" only 1, and both are refused. Writing !(hi > lo)
        // instead of hi <= lo also refuses "nan:80", as comparisons with NaN are false.
        char extra = 0;
        if (std::sscanf(o.range.c_str(), "%lf:%lf%c", &o.rangeLo, &o.rangeHi, &extra) != 2 ||
            !(o.rangeHi > o.rangeLo)) {
            std::cerr << "ircam-capture: --range: '" << o.range << "' is not LOW:HIGH with LOW below HIGH" << std::endl;
            return 2;
        }
    }
    // Zero means not given: the range check on both option names admits nothing below 0.001.
    if (o.seconds > 0.0 && o.record.empty()) {
        std::cerr << "ircam-capture: --duration is the length of a recording: give --record FILE.h5" << std::endl;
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
    std::vector<std::string> items;
    std::string error;
    // Both steps fill the same error, and the second runs only if the first succeeded, so the
    // message is the reason of the step that failed.
    if (!ItemsOf(o.regionArgs, &items, &error) || !tools::ParseRegionItems(items, &o.regions, &error)) {
        std::cerr << "ircam-capture: --region: " << error << std::endl;
        return 2;
    }
    // ItemsOf appends; without this the region items would be parsed again as alarm rules.
    items.clear();
    if (!ItemsOf(o.alarmArgs, &items, &error) || !tools::ParseRuleItems(items, o.regions, &o.rules, &error)) {
        std::cerr << "ircam-capture: --alarm: " << error << std::endl;
        return 2;
    }
    // The order given is kept, since later isotherms colour over earlier ones. These arguments do
    // not pass through ItemsOf, so it splits no lists and reads no files for them.
    for (const std::string& text : o.isothermArgs) {
        tools::Isotherm isotherm;
        if (!tools::ParseIsotherm(text, &isotherm, &error)) {
            std::cerr << "ircam-capture: --isotherm: " << error << std::endl;
            return 2;
        }
        o.isotherms.push_back(isotherm);
    }
    // The default address goes through the same parsing as a given one. From here on the list has
    // at least one entry, which the cameras[0] below rely on.
    if (o.cameraArgs.empty()) o.cameraArgs.push_back(o.camera);
    for (const std::string& text : o.cameraArgs) {
        CameraEntry entry;
        if (!ParseCamera(text, &entry)) return 2;
        for (const CameraEntry& earlier : o.cameras)
            if (earlier.address == entry.address) {
                std::cerr << "ircam-capture: --camera " << entry.address << " is given twice" << std::endl;
                return 2;
            }
        o.cameras.push_back(entry);
    }
    // Regions and alarms need the handle API: their statistics and events
    // come with its frames.
    o.handles = o.cameras.size() > 1 || !o.cameras[0].folder.empty() || !o.regions.empty();
    o.camera = o.cameras[0].address;
    // These two checks have to wait until the list of cameras is complete.
    if (o.cameras.size() > 1 && !o.sideBySide.empty()) {
        std::cerr << "ircam-capture: --side-by-side takes one camera (its --raw-frame is one camera's)" << std::endl;
        return 2;
    }
    if (o.cameras.size() > 1 && !o.record.empty()) {
        std::cerr << "ircam-capture: --record records one camera: give one --camera" << std::endl;
        return 2;
    }
    // No value means carry on. main tests whether there is a value, not whether it is zero, so the
    // 0 after --help also ends the program.
    return std::nullopt;
}

}  // namespace ircam::capture
