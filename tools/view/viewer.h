// viewer.h - the live viewer's host side: it opens the cameras through the
// library's handle API, keeps each camera's newest frames, turns them into
// temperatures and answers the web page's requests.
//
// Every request is a method that returns a Reply; server.cpp maps the
// HTTP routes onto them. The library's callbacks (frames, messages) carry
// the camera they are about.
#ifndef IRCAM_TOOLS_VIEW_VIEWER_H
#define IRCAM_TOOLS_VIEW_VIEWER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "answers.h"
#include "camera_source.h"
#include "library_source.h"
#include "common/ircam_api.h"
#include "frame_store.h"
#include "message_bridge.h"
#include "region_set.h"

namespace ircam::record {
class CameraRecorder;
}

namespace ircam::view {

// One camera of the viewer as the command line names it: its address and
// the folder of its calibration files (empty: the library's folder).
struct CameraConfig {
    std::string address;
    std::string folder;
};

// Parses ADDRESS[:FOLDER] (the address dotted-decimal IPv4, the folder an
// existing directory; everything after the first colon is the folder).
// False with a reason otherwise.
bool ParseCameraConfig(const std::string& text, CameraConfig* out, std::string* error);

struct ViewerOptions {
    // The cameras, in the order the page shows them; the first is the one
    // requests without a camera act on.
    std::vector<CameraConfig> cameras{CameraConfig{"127.0.0.2", ""}};
    double roomTemperature = 24.0;             // each camera's room temperature for its conversion
    int roomGray = -1;                         // below 0: from each camera's calibration polynomial
    std::chrono::milliseconds messageTimeout{120000};
    std::string coverCommand;                  // run when the library asks to cover the lens
    std::string uncoverCommand;                // run when the lens-cap calibration is done
    int settleFrames = 4;                      // frames let pass after the cover command
    // A lens-cap calibration that gets no frame for this long is given up.
    std::chrono::milliseconds lensCapTimeout{10000};
    std::string recordFolder = ".";            // where recordings and snapshots go
    // Every camera's object parameters from its open on (the page may
    // change them); null: the library's, a black body in clear air.
    std::optional<IrcamObjectParameters> object;
};

class Viewer {
public:
    Viewer(const tools::IrcamApi& api, ViewerOptions options);
    // The cameras of source, which their owner runs: the viewer opens none
    // and shows them as the source gives them; a source with a
    // ReadOnlyReason has every request that would change a camera refused
    // (409, with that reason). options.cameras is not used.
    Viewer(CameraSource& source, ViewerOptions options);
    ~Viewer();
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    // Installs the message handler and opens every camera with IrcamOpen.
    // False with a reason (the camera that failed and why) when one cannot
    // be opened; the others are closed again then.
    bool Open(std::string* error);
    // Releases every waiting request and message, ends the lens-cap
    // requests and closes the cameras. Safe to call twice.
    void Stop();

    // This run of the viewer: frame and message numbers start from 1 in
    // every run, so they mean something only together with it. Random, 16
    // hexadecimal digits; every answer carries it (X-Viewer-Run).
    const std::string& Run() const { return run_; }

    // The cameras: requests name one by its number (1 for the first) or its
    // address; FindCamera gives its index (0 for the first), nothing when
    // no camera has that number or address.
    size_t CameraCount() const { return cameras_.size(); }
    std::optional<size_t> FindCamera(const std::string& name) const;
    // "1 (127.0.0.2), 2 (127.0.0.3)", for a reply that names them.
    std::string CameraList() const;

    // Every request below acts on camera index camera (< CameraCount()).

    // GET /frame?after=ID&run=RUN&step=S: the newest frame numbered above
    // after, waiting at most wait for one: 200 with the temperatures
    // (float32, row-major, 512 x 640, or every step-th pixel of every
    // step-th row) and the frame's number, age, minimum, maximum and centre
    // in headers; 204 when none came in time. A run other than this one (a
    // page left open across a restart) asks for the newest frame.
    Reply Frame(size_t camera, uint64_t after, std::chrono::milliseconds wait, const std::string& run = "",
                int step = 1);
    // GET /temperature?frame=ID&x=X&y=Y&run=RUN: the temperature of one
    // pixel of a frame still held, converted with the camera's
    // IrcamGetTemperatureMap from its gray values; 409 for a frame of
    // another run.
    Reply Temperature(size_t camera, uint64_t frame, int x, int y, const std::string& run = "");
    // GET /status: the camera's stream statistics, rates, the newest frame's
    // age, lens-cap state, ambient selection; a line for every camera; the
    // messages waiting for an answer and the last notices (of all cameras).
    Reply Status(size_t camera);
    // POST /lens-cap: starts a lens-cap calibration (202), or 409 while one
    // runs. It is given up when no frame comes for lensCapTimeout.
    Reply StartLensCap(size_t camera);
    // POST /lens-cap/cancel: stops waiting for the running calibration and
    // answers its prompt if it is open; 409 when none runs.
    Reply CancelLensCap(size_t camera);
    // POST /message/answer?id=ID: the user pressed OK (message ids are the
    // viewer's, whichever camera the message is about).
    Reply AnswerMessage(uint64_t id);
    // POST /focus?type=near|far|auto.
    Reply Focus(size_t camera, const std::string& type);
    // POST /ambient?celsius=T: selects the calibration for T (5 to 40).
    Reply Ambient(size_t camera, double celsius);

    // POST /object?emissivity=E&reflected=R&atmosphere=A&transmission=T:
    // the camera's object parameters, those not given kept as they are.
    struct ObjectChange {
        std::optional<double> emissivity, reflected, atmosphere, transmission;
    };
    Reply Object(size_t camera, const ObjectChange& change);

    // POST /record: starts recording the camera into a file of the record
    // folder named by the viewer (ircam-NUMBER-YYYYMMDD-HHMMSS.h5); 409
    // while it records. POST /record/stop ends it: the file's account.
    Reply StartRecording(size_t camera);
    Reply StopRecording(size_t camera);
    // POST /snapshot?palette=NAME: the newest frame as a one-frame
    // recording and its picture (the same name, .png).
    Reply Snapshot(size_t camera, const std::string& palette);

    // GET /regions: the camera's regions and alarm rules as set, and their
    // file. POST /regions with {"regions": [...], "rules": [...]} replaces
    // both on the camera through the library (which checks every value;
    // nothing changes on a refusal) and writes the file.
    Reply Regions(size_t camera);
    Reply SetRegions(size_t camera, const std::string& body);
    // GET /statistics?frame=N: the regions' statistics and the rules'
    // states of a frame still held (0: the newest).
    Reply Statistics(size_t camera, uint64_t frame);
    // GET /events?after=ID: the alarm events numbered above after, oldest
    // first (the viewer keeps the last 256 of each camera), and the rules'
    // states now.
    Reply Events(size_t camera, uint64_t after);
    // GET /trend?region=R: region R's minimum, maximum and mean over the
    // last 5 minutes, 4 samples a second.
    Reply Trend(size_t camera, int region);

    // The focus buttons and the AutoFocus type each sends.
    static constexpr std::pair<const char*, int32_t> kFocusTypes[] = {{"near", 0}, {"far", 1}, {"auto", 2}};

private:
    struct Camera;  // one camera's handle, frames, lens-cap and control state
    using Clock = std::chrono::steady_clock;

    static void IRCAM_CALL OnFrame(IrcamCamera* handle, const IrcamFrame* frame, void* context);
    static void IRCAM_CALL OnAlarm(IrcamCamera* handle, const IrcamAlarmEvent* event, void* context);
    // Keeps the regions' statistics of frame id (the next the store numbers).
    static void KeepMeasure(Camera& camera, uint64_t id, const IrcamFrame& frame);
    // Sets set on the camera (under its controlMutex and regionMutex); the
    // reason when the library refuses it, and the camera keeps its set then.
    bool ApplyRegions(Camera& camera, const RegionSet& set, std::string* error);
    // Reads the camera's file at the start; a bad file is reported and ignored.
    void LoadRegions(Camera& camera);
    // The statistics and states of a measure as JSON members.
    static std::string MeasureJson(const Camera& camera, uint64_t id);
    // The rules' states now: IrcamGetAlarmStates, "[]" without rules.
    std::string AlarmStatesJson(Camera& camera) const;
    // A camera's own messages (context: the Camera), from its open's first on.
    static void IRCAM_CALL OnMessage(IrcamCamera* handle, const char* text, const char* caption, unsigned int style,
                                     void* context);
    // The library's messages about no camera of the viewer's (context: the Viewer).
    static void IRCAM_CALL OnOtherMessage(IrcamCamera* handle, const char* text, const char* caption,
                                          unsigned int style, void* context);
    void ShowMessage(Camera* camera, const char* text, const char* caption, unsigned style);
    // The lens-cap worker after IrcamBeginLensCap: waits until the
    // calibration ends, is cancelled or gets no frame for lensCapTimeout.
    void AwaitLensCap(Camera& camera);
    void RunCommand(const std::string& command);
    // After a selection: room gray value, camera number, set in use.
    void UpdateCalibration(Camera& camera);
    // The camera's line in /status.
    std::string Summary(Camera& camera) const;
    void CloseCameras();
    // A new file name in the record folder, reserved (with a second file of
    // the same stem and that ending when given); empty when none can be.
    std::string NewFileName(const Camera& camera, const std::string& kind, const std::string& second) const;
    std::unique_ptr<record::CameraRecorder> StartRecorder(Camera& camera, const std::string& name,
                                                          std::string* error);
    // Ends the camera's recording (under its recordingMutex): its account.
    std::string EndRecording(Camera& camera);
    // The recording part of /status.
    std::string RecordingJson(Camera& camera);
    // Temperatures of frame id (cached for the newest request), and the
    // object parameters they were converted with.
    struct Map : TemperatureMap {
        IrcamObjectParameters object{1.0f, 24.0f, 24.0f, 1.0f};
    };
    bool Convert(Camera& camera, uint64_t id, const uint16_t* grays, Map* out);

    // The refusal of a request that changes a source's camera; nothing for
    // the viewer's own cameras.
    std::optional<Reply> Refused() const;
    // Takes the source's regions and rules when they changed.
    void SyncRegions(Camera& camera);
    // Takes what another owner says of its camera now (its number, its
    // calibration in use, its warning).
    void TakeOwnersWord(Camera& camera, const SourceCameraInfo& info) const;

    tools::IrcamApi api_;  // the library of the viewer's own cameras (empty for another owner's)
    std::unique_ptr<LibrarySource> ownSource_;  // the viewer's own cameras, opened through api_
    CameraSource* source_ = nullptr;            // where the cameras come from: ownSource_ or the owner's
    ViewerOptions options_;
    MessageBridge bridge_;
    const std::string run_;
    std::vector<std::unique_ptr<Camera>> cameras_;
    std::atomic<bool> handlerInstalled_{false};
};

}  // namespace ircam::view

#endif  // IRCAM_TOOLS_VIEW_VIEWER_H
