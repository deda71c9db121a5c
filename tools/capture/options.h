// options.h - ircam-capture's command line: what to capture and what to
// write, checked before the library is loaded.
#ifndef IRCAM_TOOLS_CAPTURE_OPTIONS_H
#define IRCAM_TOOLS_CAPTURE_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

#include "common/isotherm.h"
#include "ircam.h"
#include "common/region_text.h"
#include "render.h"

namespace ircam::capture {

// One --camera ADDRESS[:FOLDER].
struct CameraEntry {
    std::string address;
    std::string folder;  // its calibration folder; empty: the library's default camera rules
};

struct Options {
    std::string library;                 // the library to load
    std::vector<std::string> cameraArgs; // every --camera as given
    std::vector<CameraEntry> cameras;     // parsed from them; one, 127.0.0.2, when none was given
    // Through the handle API: several cameras, or one with a folder of its
    // own. Otherwise the one camera is the library's default camera, opened
    // with OpenDevice in the library's folder.
    bool handles = false;
    std::string camera = "127.0.0.2";    // this run's camera address (of CameraRuns)
    int cameraNumber = 1;                // this run's camera's place in the --camera list, from 1
    std::string folder;                  // this run's calibration folder
    int frames = 10;                     // frames to collect
    double timeout = 5.0;                // seconds to wait for a frame
    bool lensCap = false;                // run the lens-cap calibration first
    std::string coverCommand;            // run when the library asks to cover the lens
    std::string uncoverCommand;          // run when the lens-cap calibration is done
    int settleFrames = 4;                // frames to let pass after covering or uncovering
    double lensCapTimeout = 10.0;        // seconds without a frame before the lens-cap calibration is given up
    std::string png = "capture.png";     // the thermal picture
    std::string paletteName = "iron";
    Palette palette = Palette::Iron;
    std::string range;                   // LOW:HIGH, empty for the frame's own range
    bool fixedRange = false;             // range given: rangeLo .. rangeHi
    double rangeLo = 0, rangeHi = 0;
    std::string png16;                   // optional outputs, empty for none
    std::string csv;
    std::string floatFile;
    std::string sideBySide;
    std::string rawFrame;                // raw frame file for sideBySide
    double roomTemperature = 24.0;       // degrees C, for SetShiWen
    int roomGray = -1;                   // gray value of the room, -1: from the polynomial
    bool quiet = false;
    // Object parameters of the conversion (IrcamSetObjectParameters); the
    // defaults are a black body in clear air.
    double emissivity = 1.0;
    double reflected = 24.0;             // reflected apparent temperature, degrees C
    double atmosphere = 24.0;            // degrees C
    double transmission = 1.0;
    // An HDF5 recording (docs/recording.md) in place of the pictures: of
    // --duration seconds, or else of --frames frames.
    std::string record;
    double seconds = 0.0;
    // Measurement regions and alarm rules set on the camera (the text of
    // common/region_text.h; each --region or --alarm one item, items
    // separated by '|', or @FILE for a file of them), and the isotherms
    // coloured over the pictures.
    std::vector<std::string> regionArgs, alarmArgs, isothermArgs;
    std::vector<tools::NamedRegion> regions;
    std::vector<tools::NamedRule> rules;
    std::vector<tools::Isotherm> isotherms;
};

// The items of every --region (or --alarm) argument in order: the item
// lists of the arguments that start with '@' read from those files. false
// with a reason when a file cannot be read.
bool ItemsOf(const std::vector<std::string>& args, std::vector<std::string>* items, std::string* error);

// Parses the command line into options. Gives an exit code when the tool
// is to stop: 0 after --help, 2 for an option it cannot use (the reason on
// standard error).
std::optional<int> ParseOptions(int argc, char** argv, Options* options);

// The object parameters the options give.
IrcamObjectParameters ObjectParameters(const Options& options);
// Whether they leave the temperatures as a black body's in clear air.
bool NeutralObject(const Options& options);
// "camera 2 (127.0.0.3): " for a run through the handle API; "" for the
// default camera of the flat API (there is only the one).
std::string CameraPrefix(const Options& options);

// The options of each camera's run: its address, number and folder, and with
// several cameras every output file named after the camera
// (capture.png -> capture-127.0.0.3.png), so that none overwrites another.
std::vector<Options> CameraRuns(const Options& options);
// path with "-suffix" before the extension of its file name.
std::string WithSuffix(const std::string& path, const std::string& suffix);

// The absolute form of path, or path itself when it does not resolve.
std::string RealPath(const std::string& path);
// The folder part of path: "." without one, "/" for the root.
std::string Directory(const std::string& path);

}  // namespace ircam::capture

#endif  // IRCAM_TOOLS_CAPTURE_OPTIONS_H
