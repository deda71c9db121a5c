// diagnosis.h - what ircam-capture tells the user when something is
// missing: why no frame arrived, why the session did not open, and which
// calibration the library uses.
#ifndef IRCAM_TOOLS_CAPTURE_DIAGNOSIS_H
#define IRCAM_TOOLS_CAPTURE_DIAGNOSIS_H

#include <string>

#include "ircam.h"
#include "options.h"

namespace ircam::capture {

// Explains on standard error, from the stream counters, why no frame
// arrived within the time-out.
void DiagnoseNoFrame(const IrcamStreamStats& stats, const Options& options);

// Explains on standard error why the library could not open the session.
void DiagnoseOpenFailure();

// The calibration in use, as the library reports it, in words: the file
// of the selected temperature, the two files it was interpolated between,
// or the default file. none: no calibration file was loaded.
std::string CalibrationInUse(const IrcamCalibrationStatus& status, const std::string& libraryDir, bool* none);

}  // namespace ircam::capture

#endif  // IRCAM_TOOLS_CAPTURE_DIAGNOSIS_H
