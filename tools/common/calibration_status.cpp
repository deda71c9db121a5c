// calibration_status.cpp - the calibration set in use in words.
#include "common/calibration_status.h"

#include <cstdio>
#include <cstring>

namespace ircam::tools {

namespace {

// Rounds to one decimal, so 23.96 gives "24.0 C"; a text longer than the buffer is cut to 31
// characters.
std::string Celsius(float t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f C", static_cast<double>(t));
    return text;
}

}  // namespace

// k indexes fileName unchecked, so the caller keeps it in range; DescribeCalibration passes only 0
// and 1.
std::string CalibrationFileName(const IrcamCalibrationStatus& status, int k) {
    const char* name = status.fileName[k];
    return std::string(name, strnlen(name, sizeof status.fileName[k]));
}

std::string DescribeCalibration(const IrcamCalibrationStatus& s, CalibrationWords words) {
    const bool temperatures = words == CalibrationWords::kTemperatures;
    switch (s.source) {
        case IRCAM_CALIBRATION_FILE:
            // Celsius returns a std::string, which makes the whole conditional one, so + joins
            // text even when the empty literal is chosen.
            return (temperatures ? Celsius(s.ambientTemperature) + " from " : "") + CalibrationFileName(s, 0);
        case IRCAM_CALIBRATION_INTERPOLATED: {
            std::string text = (temperatures ? Celsius(s.ambientTemperature) + " " : "") + "interpolated";
            // The loop below reads entries 0 and 1, so it needs exactly two files.
            if (s.fileCount != 2) return text;
            for (int k = 0; k < 2; ++k) {
                text += (k == 0 ? " between " : " and ") + CalibrationFileName(s, k);
                if (temperatures) text += " (" + Celsius(s.fileTemperature[k]) + ")";
            }
            return text;
        }
        case IRCAM_CALIBRATION_DEFAULT_FILE:
            return CalibrationFileName(s, 0) + (temperatures ? ", the default set" : " (default)");
        // Any source value not listed above also ends here.
        default: return "none";
    }
}

}  // namespace ircam::tools
