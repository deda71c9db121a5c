// cli.h - the command-line parse shared by the tools.
//
// ParseCommandLine parses argv with the tool's CLI11 app. --help prints the
// help on stdout and gives exit code 0; any other parse error prints one line
// on stderr, "<tool>: <reason><hint>", without the usage text, and gives exit
// code 2. On success it gives nothing and the tool goes on.
#ifndef IRCAM_TOOLS_COMMON_CLI_H
#define IRCAM_TOOLS_COMMON_CLI_H

#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "arguments.h"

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
        ->check(CLI::Range(-40.0, 100.0));
    app.add_option("--room-gray", roomGray,
                   "Gray value of the room temperature (default: from the calibration polynomial)")
        ->default_str("auto")
        ->check(CLI::Range(0, 65535));
}

// The object parameters' options, in the ranges the library takes.
inline void AddObjectParameterOptions(CLI::App& app, ObjectParameterOptions& o) {
    app.add_option("--emissivity", o.emissivity, "Emissivity of the object, 0.01 to 1 (1: a black body)")
        ->check(CLI::Range(0.01, 1.0));
    app.add_option("--reflected", o.reflected,
                   "Reflected apparent temperature of the object's surroundings, degrees C")
        ->check(CLI::Range(-273.15, 3000.0));
    app.add_option("--atmosphere", o.atmosphere,
                   "Temperature of the atmosphere between the camera and the object, degrees C")
        ->check(CLI::Range(-273.15, 3000.0));
    app.add_option("--transmission", o.transmission,
                   "Transmission of the atmosphere between the camera and the object, 0.01 to 1 (1: none absorbed)")
        ->check(CLI::Range(0.01, 1.0));
}

}  // namespace ircam::tools

#endif
