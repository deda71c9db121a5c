// ircam-capture - a host program for the ircam library.
//
// Loads libircam.so like any host (dlopen), points it at the camera (or at
// several: one --camera ADDRESS[:FOLDER] each, through the handle API),
// opens them, collects frames, optionally runs the lens-cap calibration,
// and writes each camera's last frame as a thermal PNG with a colour bar in
// degrees Celsius (and, on request, a 16-bit PNG, CSV or raw float
// temperatures and a "raw | corrected" picture). Prints a summary for each.
//
// The parts: options.h (the command line), session.h (one camera and the
// answers to the library's messages), diagnosis.h (what to tell the user
// when something is missing), outputs.h (temperatures, files, summary).
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/ircam_api.h"
#include "common/units.h"
#include "diagnosis.h"
#include "options.h"
#include "outputs.h"
#include "session.h"
#ifdef IRCAM_CAPTURE_RECORDING
#include "record.h"
#endif

using namespace ircam::capture;

namespace {

// Warns when the camera has no calibration loaded; the calibration in words.
std::string CheckCalibration(const ircam::tools::IrcamApi& api, const Session& session,
                             const std::string& libraryDir, bool* none) {
    const Options& o = session.options();
    const std::string folder = o.folder.empty() ? libraryDir : o.folder;
    const std::string text = CalibrationInUse(session.Calibration(api), folder, !o.handles, none);
    if (!*none) return text;
    std::cerr << "ircam-capture: warning: no calibration-set file was loaded";
    if (o.handles) std::cerr << " for " << ircam::tools::CameraName(o.cameraNumber, o.camera);
    std::cerr << " (" << text << "); every pixel corrects to 0. Put the camera's kivset*.kiv files (and adjtmp.dat) in "
              << folder << (o.handles ? "" : " and run there")
              << "; for ircam-sim write its own with: ircam-sim --write-calibration " << folder
              << (o.cameras.size() > 1 ? " --cameras N (one folder camera1, camera2, ... for each)" : "") << std::endl;
    return text;
}

}  // namespace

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

    if (o.handles && !api.HasHandleApi()) {
        std::cerr << "ircam-capture: " << o.library
                  << " has no handle API (IrcamOpen): several cameras, or a camera with a folder of its own, need "
                     "a newer library"
                  << std::endl;
        return 1;
    }

    // Every camera opens first, so that all of them stream while each in
    // turn is collected from.
    std::vector<std::unique_ptr<Session>> sessions;
    for (const Options& run : CameraRuns(o)) sessions.push_back(std::make_unique<Session>(run));
    Session::RouteMessages(api, o.handles);
    auto closeAll = [&] {
        for (auto& s : sessions) s->Close(api);
    };
    const std::string libraryDir = Directory(RealPath(o.library));
    std::vector<Summary> summaries(sessions.size());
    for (size_t i = 0; i < sessions.size(); ++i) {
        if (!sessions[i]->Open(api)) {
            sessions[i]->DiagnoseOpenFailure(api);
            closeAll();
            return 1;
        }
        summaries[i].calibration = CheckCalibration(api, *sessions[i], libraryDir, &summaries[i].noCalibration);
    }

    // Each camera in turn: its frames (the others stream on meanwhile), then
    // its picture and summary; all close at the end.
    const uint64_t echoes = LoopbackCameras(o.cameras);
    std::vector<Session::Outcome> outcomes;
    for (auto& session : sessions) {
        outcomes.push_back(session->Collect(api));
        if (outcomes.back() == Session::Outcome::NoFrame)
            DiagnoseNoFrame(session->Stats(api), session->ForeignDatagrams(api), echoes, session->options());
    }
    bool allWritten = true;
    for (size_t i = 0; i < sessions.size(); ++i) {
        Session& session = *sessions[i];
        Summary& summary = summaries[i];
        std::vector<uint16_t> frame;
        summary.delivered = session.Last(&frame, &summary.frameNumber);
        summary.stats = session.Stats(api);
        summary.measurement = session.TakeMeasurement();
        Temperatures temperatures;
        bool written = outcomes[i] == Session::Outcome::Collected && summary.delivered > 0 &&
                       ConvertFrame(api, session, frame, &temperatures);
        if (written) {
            written = WriteOutputs(api, session.options(), frame, rawPicture, temperatures);
            summary.cameraNumber = session.CameraNumber(api);
            PrintSummary(session.options(), summary, temperatures);
        }
        allWritten = allWritten && written;
    }
    closeAll();  // after the conversions, which need the cameras open
    return allWritten ? 0 : 1;
}
