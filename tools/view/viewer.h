// viewer.h - the live viewer's host side: it runs the library's device
// session, keeps the newest frames, turns them into temperatures and
// answers the web page's requests.
//
// Every request is a method that returns a Reply; server.cpp maps the
// HTTP routes onto them. The library's callbacks (frames, messages) go to
// the one Viewer of the process.
#ifndef IRCAM_TOOLS_VIEW_VIEWER_H
#define IRCAM_TOOLS_VIEW_VIEWER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "calibration_files.h"
#include "common/ircam_api.h"
#include "frame_store.h"
#include "message_bridge.h"

namespace ircam::view {

struct ViewerOptions {
    std::string camera = "127.0.0.2";
    std::string libraryDir = ".";              // where the calibration files lie
    double roomTemperature = 24.0;             // SetShiWen
    int roomGray = -1;                         // below 0: from the calibration polynomial
    std::chrono::milliseconds messageTimeout{120000};
    std::string coverCommand;                  // run when the library asks to cover the lens
    std::string uncoverCommand;                // run when the lens-cap calibration is done
    int settleFrames = 4;                      // frames let pass after the cover command
    // A lens-cap calibration that gets no frame for this long is given up.
    std::chrono::milliseconds lensCapTimeout{10000};
};

// One HTTP answer.
struct Reply {
    int status = 200;
    std::string body;
    std::string type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

class Viewer {
public:
    Viewer(const tools::IrcamApi& api, ViewerOptions options);
    ~Viewer();
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    // Installs the message handler, sets the camera address and opens the
    // device session. False with a reason when OpenDevice fails.
    bool Open(std::string* error);
    // Releases every waiting request and message, ends the lens-cap request
    // and closes the device session. Safe to call twice.
    void Stop();

    // This run of the viewer: frame and message numbers start from 1 in
    // every run, so they mean something only together with it. Random, 16
    // hexadecimal digits; every answer carries it (X-Viewer-Run).
    const std::string& Run() const { return run_; }

    // GET /frame?after=ID&run=RUN: the newest frame numbered above after,
    // waiting at most wait for one: 200 with the temperatures (float32,
    // row-major, 512 x 640) and the frame's number, age, minimum, maximum and
    // centre in headers; 204 when none came in time. A run other than this
    // one (a page left open across a restart) asks for the newest frame.
    Reply Frame(uint64_t after, std::chrono::milliseconds wait, const std::string& run = "");
    // GET /temperature?frame=ID&x=X&y=Y&run=RUN: the temperature of one
    // pixel of a frame still held, converted with GetTemperatureMap from its
    // gray values; 409 for a frame of another run.
    Reply Temperature(uint64_t frame, int x, int y, const std::string& run = "");
    // GET /status: stream statistics, rates, the newest frame's age, lens-cap
    // state, ambient selection, the messages waiting for an answer and the
    // last notices.
    Reply Status();
    // GET /palette/NAME: the palette as 256 RGB entries; GET /palettes.
    Reply PaletteTable(const std::string& name) const;
    Reply Palettes() const;
    // POST /lens-cap: starts a lens-cap calibration (202), or 409 while one
    // runs. It is given up when no frame comes for lensCapTimeout.
    Reply StartLensCap();
    // POST /lens-cap/cancel: stops waiting for the running calibration and
    // answers its prompt if it is open; 409 when none runs.
    Reply CancelLensCap();
    // POST /message/answer?id=ID: the user pressed OK.
    Reply AnswerMessage(uint64_t id);
    // POST /focus?type=near|far|auto.
    Reply Focus(const std::string& type);
    // POST /ambient?celsius=T: selects the calibration for T (5 to 40).
    Reply Ambient(double celsius);

    // The focus buttons and the AutoFocus type each sends.
    static constexpr std::pair<const char*, int32_t> kFocusTypes[] = {{"near", 0}, {"far", 1}, {"auto", 2}};

private:
    static void IRCAM_CALL OnFrame(void* context);
    static void IRCAM_CALL OnMessage(const char* text, const char* caption, unsigned int style);
    void ShowMessage(const char* text, const char* caption, unsigned style);
    // The lens-cap worker after BeginHandJiaoYan: waits until the
    // calibration ends, is cancelled or gets no frame for lensCapTimeout.
    void AwaitLensCap();
    void RunCommand(const std::string& command);
    // After a selection: room gray value, camera number, set in use.
    void UpdateCalibration();
    // Temperatures of frame id (cached for the newest request).
    struct Map {
        uint64_t id = 0;
        std::vector<float> celsius;
        float min = 0, max = 0, centre = 0;
        int minAt = 0, maxAt = 0;  // pixel index
    };
    bool Convert(uint64_t id, const uint16_t* grays, Map* out);

    enum LensCap { kIdle, kCovering, kCalibrating, kDone, kFailed, kCancelled };
    using Clock = std::chrono::steady_clock;

    tools::IrcamApi api_;
    ViewerOptions options_;
    CalibrationFiles files_;
    FrameStore store_;
    MessageBridge bridge_;
    std::vector<uint16_t> buffer_;       // the library writes each frame here
    const std::string run_;
    std::atomic<bool> open_{false};
    Clock::time_point openedAt_;
    std::atomic<bool> lensWorkerRunning_{false};
    std::thread lensWorker_;
    std::mutex lensMutex_;               // one lens-cap start at a time
    // The lens-cap calibration's state, shared by the worker, the library's
    // threads and the requests.
    std::mutex lensStateMutex_;
    std::condition_variable lensChanged_;
    int lensCap_ = kIdle;
    std::string lensDetail_;             // why it failed, or what to do next
    Clock::time_point calibratingSince_;
    bool coverCommandRan_ = false;
    bool lensStop_ = false;
    std::atomic<uint64_t> coverPromptId_{0};  // the open cover prompt, 0 when none
    std::mutex controlMutex_;            // selection and command exports, one thread at a time
    std::atomic<int> roomGray_{0};
    // Written under controlMutex_, read under stateMutex_ as well.
    mutable std::mutex stateMutex_;
    double ambient_ = 24.0;
    std::string setInUse_;
    std::string cameraNumber_;
    std::string warning_;
    std::string lastFocus_;
    std::mutex mapMutex_;
    Map map_;                            // the last frame converted
};

// Text escaped for a JSON string (without the quotes).
std::string JsonEscape(const std::string& text);

}  // namespace ircam::view

#endif  // IRCAM_TOOLS_VIEW_VIEWER_H
