// record.h - ircam-capture --record: the camera into an HDF5 recording.
#ifndef IRCAM_TOOLS_CAPTURE_RECORD_H
#define IRCAM_TOOLS_CAPTURE_RECORD_H

#include "common/ircam_api.h"
#include "options.h"

namespace ircam::capture {

// Opens the camera through the handle API (its calibration files in the
// library's folder), records --seconds or --frames frames with the object
// parameters of the options, closes it and prints what was written.
// Returns the tool's exit code: 0, or 1 when nothing or not all could be
// recorded (the reason on standard error).
int RunRecording(const tools::IrcamApi& api, const Options& o);

}  // namespace ircam::capture

#endif
