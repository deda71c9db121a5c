// diagnosis.h - what ircam-capture tells the user when something is
// missing: why no frame arrived, why the session did not open, and which
// calibration the library uses.
#ifndef IRCAM_TOOLS_CAPTURE_DIAGNOSIS_H
#define IRCAM_TOOLS_CAPTURE_DIAGNOSIS_H

#include <cstdint>
#include <string>
#include <vector>

#include "ircam.h"
#include "options.h"

namespace ircam::capture {

// Explains on standard error, from the stream counters, why no frame
// arrived within the time-out. foreign: the datagrams on the port from
// other addresses (for a handle camera, those no open camera took, which
// its own counters do not hold); echoes: how many of those are the
// library's own start commands come back over the loopback.
void DiagnoseNoFrame(const IrcamStreamStats& stats, uint64_t foreign, uint64_t echoes, const Options& options);

// How many of the cameras have a loopback address (127.x.x.x): each one's
// start command comes back to the library's own socket.
uint64_t LoopbackCameras(const std::vector<CameraEntry>& cameras);

// The calibration in use, as the library reports it, in words: the file
// of the selected temperature, the two files it was interpolated between,
// or the default file. none: no calibration file was loaded. folder: where
// the camera's files are read; listedHere: whether the library lists the
// numbered ones in the working directory (the default camera) rather than
// in folder.
std::string CalibrationInUse(const IrcamCalibrationStatus& status, const std::string& folder, bool listedHere,
                             bool* none);

}  // namespace ircam::capture

#endif  // IRCAM_TOOLS_CAPTURE_DIAGNOSIS_H
