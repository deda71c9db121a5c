// cli.h - the command-line parse shared by the tools.
//
// ParseCommandLine parses argv with the tool's CLI11 app. --help prints the
// help on stdout and gives exit code 0; any other parse error prints one line
// on stderr, "<tool>: <reason><hint>", without the usage text, and gives exit
// code 2. On success it gives nothing and the tool goes on.
//
// The options every tool shares are added here, so that the tools agree on
// their names, units and ranges: times in seconds (--timeout,
// --lens-cap-timeout: seconds without a frame, --duration: seconds to run),
// temperatures in degrees C, fractions from 0 to 1, and cameras numbered
// from 1 in the order of their --camera options.
#ifndef IRCAM_TOOLS_COMMON_CLI_H
#define IRCAM_TOOLS_COMMON_CLI_H

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "arguments.h"
#include "units.h"

namespace ircam::tools {

// tool: the program's name as it prefixes its messages; hint: what follows
// the reason on the same line (empty for nothing).
inline std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv, const char* tool, const char* hint) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << tool << ": " << e.what() << hint << std::endl;
        return 2;
    }
    return std::nullopt;
}

// A range check of a number option, lo to hi: as CLI::Range, with the
// bounds in its help and its error written as a person writes them ("not in
// range 0.1 to 3600", not "0.100000 to 3600.000000").
inline CLI::Validator Range(double lo, double hi) {
    const std::string low = Decimal(lo, 6), high = Decimal(hi, 6);
    return CLI::Validator(
        [lo, hi, low, high](std::string& input) -> std::string {
            char* end = nullptr;
            const double value = std::strtod(input.c_str(), &end);
            if (input.empty() || end == nullptr || *end != '\0') return "Value " + input + " is not a number";
            if (!(value >= lo && value <= hi)) return "Value " + input + " not in range " + low + " to " + high;
            return std::string();
        },
        "FLOAT in [" + low + " - " + high + "]");
}

// The options of a host that runs the lens-cap calibration against a
// simulator or a rig: the commands that cover and uncover the lens, and the
// frames to let pass after each. coverHelp ends the cover command's help.
inline void AddLensCoverOptions(CLI::App& app, std::string& coverCommand, std::string& uncoverCommand,
                                int& settleFrames, const std::string& coverHelp) {
    app.add_option("--cover-command", coverCommand,
                   "Shell command run when the library asks to cover the lens (e.g. kill -USR1 <sim pid>)" + coverHelp)
        ->default_str("none");
    app.add_option("--uncover-command", uncoverCommand, "Shell command run when the lens-cap calibration is done")
        ->default_str("none");
    app.add_option("--settle-frames", settleFrames, "Frames to let pass after covering or uncovering the lens")
        ->check(CLI::Range(0, 1000));
}

// The room reference of the conversion: the room temperature handed to the
// library (SetShiWen) and the gray value the room produces, which stays
// below 0 unless given (the tool then takes it from the camera's
// calibration polynomial).
inline void AddRoomReferenceOptions(CLI::App& app, double& roomTemperature, int& roomGray) {
    app.add_option("--room-temp", roomTemperature, "Room temperature for the conversion (SetShiWen), degrees C")
        ->check(Range(-40.0, 100.0));
    app.add_option("--room-gray", roomGray,
                   "Gray value of the room temperature (default: from the calibration polynomial)")
        ->default_str("auto")
        ->check(CLI::Range(0, 65535));
}

// How long a lens-cap calibration may go without a frame before the tool
// gives it up (it takes 60 delivered frames, however long they take).
inline void AddLensCapTimeoutOption(CLI::App& app, double& seconds) {
    app.add_option("--lens-cap-timeout", seconds, "Seconds without a frame after which a lens-cap calibration is given up")
        ->check(Range(0.1, 3600.0));
}

// The object parameters of the conversion (IrcamSetObjectParameters), in
// the library's units and ranges: emissivity and transmission as fractions,
// the temperatures in degrees C.
inline void AddObjectParameterOptions(CLI::App& app, double& emissivity, double& reflected, double& atmosphere,
                                      double& transmission) {
    app.add_option("--emissivity", emissivity, "Emissivity of the object, 0.01 to 1 (1: a black body)")
        ->check(Range(0.01, 1.0));
    app.add_option("--reflected", reflected, "Reflected apparent temperature of the object's surroundings, degrees C")
        ->check(Range(-273.15, 3000.0));
    app.add_option("--atmosphere", atmosphere, "Temperature of the air between the camera and the object, degrees C")
        ->check(Range(-273.15, 3000.0));
    app.add_option("--transmission", transmission, "Transmission of that air, 0.01 to 1 (1: none absorbed)")
        ->check(Range(0.01, 1.0));
}

// The same into the tools' struct of them.
inline void AddObjectParameterOptions(CLI::App& app, ObjectParameterOptions& o) {
    AddObjectParameterOptions(app, o.emissivity, o.reflected, o.atmosphere, o.transmission);
}

}  // namespace ircam::tools

#endif
