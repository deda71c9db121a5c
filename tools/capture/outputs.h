// outputs.h - what ircam-capture makes of the last frame: its temperatures,
// the pictures and files asked for, and the printed summary.
#ifndef IRCAM_TOOLS_CAPTURE_OUTPUTS_H
#define IRCAM_TOOLS_CAPTURE_OUTPUTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/ircam_api.h"
#include "options.h"
#include "session.h"

namespace ircam::capture {

// The raw frame file of ircam-sim --write-raw (640 x 512, little-endian),
// turned the way the library turns frames, as floats. false with a reason.
bool ReadRawFrame(const std::string& path, std::vector<float>* out, std::string* error);

struct Temperatures {
    std::vector<float> values;     // one a pixel, the host's picture order
    int roomGray = 0;              // the gray value of the room temperature used
    double min = 0, max = 0;       // over the finite values; NaN when there is none
    double centre = 0;             // at the picture's centre
    double lo = 0, hi = 0;         // the palette's range
};

// Converts frame with the session's camera (open) at the room temperature
// of its options; the room's gray value is the option's or, by default, the
// calibration polynomial's. false (the reason on standard error) when the
// library refuses the conversion.
bool ConvertFrame(const tools::IrcamApi& api, const Session& session, const std::vector<uint16_t>& frame,
                  Temperatures* out);

// Writes the thermal picture and every optional output asked for; false
// when one could not be written (each reason on standard error).
bool WriteOutputs(const Options& options, const std::vector<uint16_t>& frame, const std::vector<float>& rawPicture,
                  const Temperatures& temperatures);

struct Summary {
    long long delivered = 0;       // frames delivered in the session
    uint64_t frameNumber = 0;      // the library's number of the picture's frame (handle cameras)
    IrcamStreamStats stats{};      // at the end of the session
    std::string calibration;       // the calibration in use, as text
    std::string cameraNumber;
    bool noCalibration = false;    // no calibration file was loaded
    Measurement measurement;       // the regions' statistics and the alarms' events
};

// Prints the summary on standard output; with several cameras it starts
// with the camera it is about. Each region's statistics (of the picture's
// frame and over the run) and each alarm rule's state follow, then the
// alarm events of the session.
void PrintSummary(const Options& options, const Summary& summary, const Temperatures& temperatures);

}  // namespace ircam::capture

#endif  // IRCAM_TOOLS_CAPTURE_OUTPUTS_H
