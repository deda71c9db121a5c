// arguments.h - the values of the tools' options that more than one tool
// takes, parsed alike (cli.h declares the options themselves).
#ifndef IRCAM_TOOLS_COMMON_ARGUMENTS_H
#define IRCAM_TOOLS_COMMON_ARGUMENTS_H

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace ircam::tools {

// One --camera ADDRESS[:FOLDER]: a dotted IPv4 address (four numbers
// 0..255 of one to three digits, as the library takes them) and, after the
// first colon, the camera's calibration folder (which may hold colons of
// its own).
struct CameraArgument {
    std::string address;
    std::string folder;  // empty: the library's folder
};

// false, with the reason, for text that is not ADDRESS[:FOLDER].
inline bool ParseCameraArgument(const std::string& text, CameraArgument* out, std::string* error) {
    const size_t colon = text.find(':');
    CameraArgument given{text.substr(0, colon), colon == std::string::npos ? "" : text.substr(colon + 1)};
    int parts = 0;
    bool valid = !given.address.empty();
    for (size_t at = 0; valid && at <= given.address.size(); ++parts) {
        size_t end = given.address.find('.', at);
        if (end == std::string::npos) end = given.address.size();
        const std::string part = given.address.substr(at, end - at);
        valid = !part.empty() && part.size() <= 3 && std::atoi(part.c_str()) <= 255;
        for (const char c : part) valid = valid && std::isdigit(static_cast<unsigned char>(c));
        at = end + 1;
    }
    if (!valid || parts != 4) {
        *error = "'" + given.address + "' is not a dotted IPv4 address (ADDRESS[:FOLDER], e.g. 127.0.0.3:cal/camera2)";
        return false;
    }
    if (colon != std::string::npos && given.folder.empty()) {
        *error = "'" + text + "' names no folder after the colon";
        return false;
    }
    *out = given;
    return true;
}

// A palette's range of temperatures, LOW:HIGH in degrees C with LOW below
// HIGH; false for any other text.
inline bool ParseTemperatureRange(const std::string& text, double* low, double* high) {
    char extra = 0;
    return std::sscanf(text.c_str(), "%lf:%lf%c", low, high, &extra) == 2 && *high > *low;
}

// The object parameters of a conversion, as the library takes them
// (IrcamObjectParameters). The defaults are the library's: a black body, in
// a room and an atmosphere at 24 C that absorbs nothing.
struct ObjectParameterOptions {
    double emissivity = 1.0;
    double reflected = 24.0;   // reflected apparent temperature, degrees C
    double atmosphere = 24.0;  // degrees C
    double transmission = 1.0;
};

}  // namespace ircam::tools

#endif  // IRCAM_TOOLS_COMMON_ARGUMENTS_H
