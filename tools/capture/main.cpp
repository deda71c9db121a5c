// ircam-capture - a host program for the ircam library.
//
// Loads libircam.so like any host (dlopen), points it at the camera, opens
// the device session, collects frames, optionally runs the lens-cap
// calibration, and writes the last frame as a thermal PNG with a colour bar
// in degrees Celsius (and, on request, a 16-bit PNG, CSV or raw float
// temperatures and a "raw | corrected" picture). Prints a summary.
//
// The parts: options.h (the command line), session.h (the device session
// and the answers to the library's messages), diagnosis.h (what to tell the
// user when something is missing), outputs.h (temperatures, files, summary).
#include <iostream>
#include <string>
#include <vector>

#include "common/ircam_api.h"
#include "diagnosis.h"
#include "options.h"
#include "outputs.h"
#include "session.h"
#ifdef IRCAM_CAPTURE_RECORDING
#include "record.h"
#endif

using namespace ircam::capture;

int main(int argc, char** argv) {
    Options o;
    if (const auto exitCode = ParseOptions(argc, argv, &o)) return *exitCode;
    std::vector<float> rawPicture;
    std::string error;
    if (!o.rawFrame.empty() && !ReadRawFrame(o.rawFrame, &rawPicture, &error)) {
        std::cerr << "ircam-capture: " << error << std::endl;
        return 1;
    }

    ircam::tools::IrcamLibrary api;
    if (!api.Load(o.library, &error)) {
        std::cerr << "ircam-capture: " << error << std::endl;
        return 1;
    }

    if (!o.record.empty()) {
#ifdef IRCAM_CAPTURE_RECORDING
        return RunRecording(api, o);
#else
        std::cerr << "ircam-capture: this build has no recordings (HDF5 was not found)" << std::endl;
        return 1;
#endif
    }

    Session session(o);
    const std::string libraryDir = Directory(RealPath(o.library));
    if (!session.Open(api)) {
        DiagnoseOpenFailure();
        return 1;
    }
    Summary summary;
    summary.calibration = CalibrationInUse(api.CalibrationStatus(), libraryDir, &summary.noCalibration);
    if (summary.noCalibration)
        std::cerr << "ircam-capture: warning: no calibration-set file was loaded (" << summary.calibration
                  << "); every pixel corrects to 0. Put the camera's kivset*.kiv files (and adjtmp.dat) in "
                  << libraryDir << " and run there; for ircam-sim write its own with: ircam-sim --write-calibration "
                  << libraryDir << std::endl;

    const Session::Outcome outcome = session.Collect(api);
    if (outcome == Session::Outcome::NoFrame) DiagnoseNoFrame(api.Stats(), o);
    std::vector<uint16_t> frame;
    summary.delivered = session.Last(&frame);
    summary.stats = api.Stats();
    api.CloseDevice();
    if (outcome != Session::Outcome::Collected || summary.delivered == 0) return 1;

    Temperatures temperatures;
    if (!ConvertFrame(api, frame, o, &temperatures)) return 1;
    const bool written = WriteOutputs(o, frame, rawPicture, temperatures);
    char number[16] = {};
    api.GetCameraNo(number);
    summary.cameraNumber = number;
    PrintSummary(o, summary, temperatures);
    return written ? 0 : 1;
}
