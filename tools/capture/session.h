// session.h - one camera of ircam-capture: the frames the library delivers,
// the answers to its messages, and the run from the first frame through the
// lens-cap calibration to the frames collected.
//
// A camera is either the library's default camera (one camera without a
// folder: OpenDevice, the flat functions) or a camera of the handle API
// (IrcamOpen with its own folder, the Ircam* functions); the calls below
// take the one that fits, so the rest of the tool does not care.
#ifndef IRCAM_TOOLS_CAPTURE_SESSION_H
#define IRCAM_TOOLS_CAPTURE_SESSION_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/ircam_api.h"
#include "options.h"

namespace ircam::capture {

// Sets the options' regions and alarm rules on an open camera; false with
// the reason on standard error when the library lacks them or refuses.
bool SetMeasurement(const tools::IrcamApi& api, IrcamCamera* camera, const Options& options);

// A region's statistics over the frames of a run: its extremes over every
// frame, and the mean and population deviation of all its pixel values.
struct RegionRun {
    long long frames = 0;         // frames in which it had pixels with a temperature
    long long framesWithout = 0;  // frames in which it had none
    long long pixels = 0;         // pixel values summed over the frames
    double minimum = 0, maximum = 0;
    double sum = 0, sumOfSquares = 0;  // of the pixel values, from each frame's mean and deviation
    void Add(const IrcamRegionStatistics& frame);
    double Mean() const;
    double Deviation() const;
};

// What the regions and alarms of a run came to.
struct Measurement {
    std::vector<IrcamRegionStatistics> last;  // of the picture's frame; empty when it had none
    std::vector<int32_t> states;              // the rules' states after that frame
    std::vector<RegionRun> run;               // from the start of the collection to the picture's frame
    std::vector<IrcamAlarmEvent> events;      // in order, the first kMaxEvents of the session
    long long eventsLost = 0;                 // beyond them
    uint64_t firstTimestampNs = 0;            // of the session's first frame or event
    static constexpr size_t kMaxEvents = 1000;
};

// State shared with the callbacks that run on the library's threads. It
// answers the library's messages about its camera while it lives.
class Session {
public:
    // options: this camera's run (CameraRuns).
    explicit Session(const Options& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Installs the process-wide message handler: the flat one, which
    // answers the default camera's messages, else the handle API's, which
    // shows what is about none of the cameras (each handle camera's own
    // messages come through the callback its open gives it).
    static void RouteMessages(const tools::IrcamApi& api, bool handles);

    // Opens the camera; true when its stream runs. Otherwise
    // DiagnoseOpenFailure says why.
    bool Open(const tools::IrcamApi& api);
    void DiagnoseOpenFailure(const tools::IrcamApi& api) const;
    // Closes it (once; nothing when it did not open).
    void Close(const tools::IrcamApi& api);

    // ---- this camera's reports and conversions (while it is open)
    IrcamStreamStats Stats(const tools::IrcamApi& api) const;
    // Datagrams on the port that this camera did not take: from another
    // address (for a handle camera, from one that no open camera has, since
    // it opened).
    uint64_t ForeignDatagrams(const tools::IrcamApi& api) const;
    IrcamCalibrationStatus Calibration(const tools::IrcamApi& api) const;
    CameraParams Parameters(const tools::IrcamApi& api) const;
    std::string CameraNumber(const tools::IrcamApi& api) const;
    // The temperatures of count gray values at the room temperature given,
    // with roomGray its gray value; false when the library refused.
    bool TemperatureMap(const tools::IrcamApi& api, const uint16_t* grays, float* temperatures, int32_t count,
                        float roomTemperature, uint16_t roomGray) const;

    const Options& options() const { return options_; }

    long long FrameCount();
    // Waits until at least count frames have arrived; false on time-out.
    bool WaitFrames(long long count, double seconds);
    // A copy of the newest frame and the number of frames delivered; the
    // library's number of that frame (handle cameras; 0 otherwise).
    long long Last(std::vector<uint16_t>* frame, uint64_t* frameNumber = nullptr);
    // The regions and alarms up to the frame Last gave; the run's
    // statistics stop growing at Last.
    Measurement TakeMeasurement();

    enum class Outcome {
        Collected,  // the frames asked for arrived
        NoFrame,    // not one frame within the time-out
        Failed,     // stopped later; the reason is on standard error
    };
    // Waits for the first frame, runs the lens-cap calibration when asked
    // for, then collects the frames asked for.
    Outcome Collect(const tools::IrcamApi& api);

private:
    static void IRCAM_CALL OnFrame(void* context);
    static void IRCAM_CALL OnCameraFrame(IrcamCamera* camera, const IrcamFrame* frame, void* context);
    static void IRCAM_CALL OnAlarm(IrcamCamera* camera, const IrcamAlarmEvent* event, void* context);
    // The default camera's messages (the flat handler).
    static void IRCAM_CALL OnMessage(const char* text, const char* caption, unsigned int style);
    // A handle camera's own messages (context: its Session), from its open's first on.
    static void IRCAM_CALL OnCameraMessage(IrcamCamera* camera, const char* text, const char* caption,
                                           unsigned int style, void* context);
    // The library's messages about none of the sessions' cameras.
    static void IRCAM_CALL OnOtherMessage(IrcamCamera* camera, const char* text, const char* caption,
                                          unsigned int style, void* context);
    void Answer(const char* text, const char* caption);
    // " of camera 2 (127.0.0.3)" through the handle API, "" for the default camera.
    std::string Of() const;
    // Sets the options' object parameters on the camera and prints the set
    // it converts with; false, saying why, when the library refuses them.
    bool ApplyObjectParameters(const tools::IrcamApi& api);
    void Took(const uint16_t* pixels, uint64_t frameNumber, const IrcamFrame* frame);
    void StartRun();
    bool RunLensCap(const tools::IrcamApi& api);
    bool LensCapDone(const tools::IrcamApi& api) const;

    const Options options_;
    IrcamCamera* camera_ = nullptr;  // the handle camera while open
    bool open_ = false;
    int32_t openResult_ = IRCAM_OK;
    bool measurementRefused_ = false;  // opened, but its regions, rules or object parameters were refused
    uint64_t unroutedAtOpen_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    long long frames_ = 0;
    uint64_t lastNumber_ = 0;
    std::vector<uint16_t> buffer_ = std::vector<uint16_t>(IRCAM_ROTATED_PIXELS);  // the library writes it
    std::vector<uint16_t> last_ = std::vector<uint16_t>(IRCAM_ROTATED_PIXELS);    // copy of the newest frame
    std::atomic<bool> calibrationDone_{false};
    // Under mutex_: the regions and alarms as the frames and events come.
    Measurement measurement_;
    bool running_ = false;  // the run's statistics grow (from the collection's start to Last)
    std::vector<IrcamRegionStatistics> lastStatistics_ =
        std::vector<IrcamRegionStatistics>(IRCAM_MAX_REGIONS);  // of the newest frame
    size_t lastRegionCount_ = 0;
    std::vector<int32_t> lastStates_ = std::vector<int32_t>(IRCAM_MAX_REGIONS);
    size_t lastRuleCount_ = 0;
};

}  // namespace ircam::capture

#endif  // IRCAM_TOOLS_CAPTURE_SESSION_H
