// units.h - how the tools write what they print: numbers as a person writes
// them (no trailing zeros), times in seconds, temperatures in degrees C,
// object parameters, and cameras by their number from 1 with their address.
#ifndef IRCAM_TOOLS_COMMON_UNITS_H
#define IRCAM_TOOLS_COMMON_UNITS_H

#include <cmath>
#include <cstdio>
#include <string>

#include "ircam.h"

namespace ircam::tools {

// value with at most decimals digits after the point, and none that ends
// it in zeros: 3, 2.5, 0.001, -12.25 ("0" for a value that rounds to zero).
inline std::string Decimal(double value, int decimals) {
    if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string s = text;
    if (s.find('.') != std::string::npos) {
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.') s.pop_back();
    }
    if (s == "-0") s = "0";
    return s;
}

// A time: "3 s", "2.5 s", "0.25 s".
inline std::string Seconds(double seconds) { return Decimal(seconds, 3) + " s"; }

// A temperature: "24 C", "22.5 C".
inline std::string Degrees(double celsius) { return Decimal(celsius, 2) + " C"; }

// The whole set of object parameters the conversion uses: "emissivity 0.95,
// reflected 22 C, atmosphere 24 C, transmission 1".
inline std::string ObjectParametersText(const IrcamObjectParameters& p) {
    return "emissivity " + Decimal(p.emissivity, 3) + ", reflected " + Degrees(p.reflectedTemperature) +
           ", atmosphere " + Degrees(p.atmosphereTemperature) + ", transmission " +
           Decimal(p.atmosphereTransmission, 3);
}

// A camera of a tool's --camera list: "camera 2 (127.0.0.3)" for the second.
inline std::string CameraName(int number, const std::string& address) {
    return "camera " + std::to_string(number) + " (" + address + ")";
}

}  // namespace ircam::tools

#endif  // IRCAM_TOOLS_COMMON_UNITS_H
