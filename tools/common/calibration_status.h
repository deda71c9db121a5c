// calibration_status.h - the calibration set a camera uses, as the library
// reports it (GetCalibrationStatus, IrcamGetCalibrationStatus), in words.
#ifndef IRCAM_TOOLS_COMMON_CALIBRATION_STATUS_H
#define IRCAM_TOOLS_COMMON_CALIBRATION_STATUS_H

#include <string>

#include "ircam.h"

namespace ircam::tools {

enum class CalibrationWords {
    // The files alone (the viewer, which shows the ambient temperature
    // beside it): "kivset240.kiv", "interpolated between kivset200.kiv and
    // kivset300.kiv", "kivset.kiv (default)", "none".
    kFiles,
    // With the selected temperature and the files' (the capture tool's
    // summary): "24.0 C from kivset240.kiv", "24.0 C interpolated between
    // kivset200.kiv (20.0 C) and kivset300.kiv (30.0 C)", "kivset.kiv, the
    // default set", "none".
    kTemperatures,
};

// A file name of the status without its folder; a name that fills its
// field without a terminator ends there.
std::string CalibrationFileName(const IrcamCalibrationStatus& status, int k);

// The set in use in words. An interpolation between other than two files
// is "interpolated" alone (with its temperature in kTemperatures).
std::string DescribeCalibration(const IrcamCalibrationStatus& status, CalibrationWords words);

}  // namespace ircam::tools

#endif  // IRCAM_TOOLS_COMMON_CALIBRATION_STATUS_H
