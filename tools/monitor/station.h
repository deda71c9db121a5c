// station.h - the monitoring station: its cameras opened through the
// library's handle API (loaded by name, tools/common/ircam_api.h), their
// object parameters, regions and alarm rules set from the file, and what
// they measure handed to the station's outputs.
//
// Threads: each camera's delivery thread calls the station's callbacks,
// which only copy into bounded queues (frames: a ring of slots allocated at
// start, the oldest-not-taken dropped and counted when the worker lags;
// alarm events: a queue bounded by publish.event_queue, never thinned) and
// wake the worker. The worker thread alone calls the outputs, so the
// delivery thread never waits for the network or the disk. Statistics are
// sampled at publish.statistics_interval_seconds per camera, on the
// frames' own clock. A camera with alarm rules has a ClipKeeper: then
// every frame goes to the worker with its pixels (the slots are allocated
// at start), and the worker hands frames and events to the keeper in the
// order they came; the event names the clip it went into.
#ifndef IRCAM_TOOLS_MONITOR_STATION_H
#define IRCAM_TOOLS_MONITOR_STATION_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ircam_api.h"
#include "config.h"

namespace ircam::monitor {

using Logger = std::function<void(const std::string& line)>;

enum class CameraState { kOffline, kOnline, kNoCalibration };
const char* CameraStateName(CameraState state);  // "offline", "online", "no_calibration"

struct CameraStatusReport {
    CameraState state = CameraState::kOffline;
    std::string address;
    // Since the camera was opened: the frames the library delivered and
    // those its receiver lost (the last counts read once it is closed), the
    // frames the station has handled and those its queue had no room for.
    // Delivered frames are handled, lost, or on their way to the worker.
    uint64_t framesDelivered = 0;
    uint64_t framesDropped = 0;
    uint64_t framesHandled = 0;
    uint64_t framesLost = 0;
    int64_t timeMs = 0;  // wall clock, milliseconds since 1970
};

struct RegionReport {
    uint64_t frame = 0;
    int64_t timeMs = 0;  // the frame's time on the wall clock
    IrcamRegionStatistics statistics{};
};

struct AlarmReport {
    int32_t state = IRCAM_ALARM_NORMAL;
    float value = 0;  // NaN when not known (the state read at start)
    uint64_t frame = 0;
    int64_t timeMs = 0;
};

struct EventReport {
    std::string camera;
    std::string rule;  // empty for the stream's events
    IrcamAlarmEvent event{};
    int64_t timeMs = 0;
    std::string clip;  // the clip's file name (without its folder) that holds the event; empty: none
};

// Where the worker hands what the station measured: the MQTT link, the
// clips, a test's recorder. Called by the worker and, for a camera's
// status while it is opened or closed, by the control thread; never by two
// at once and never from a delivery thread.
class StationOutput {
public:
    virtual ~StationOutput() = default;
    virtual void CameraStatus(const std::string& camera, const CameraStatusReport& status) = 0;
    virtual void Region(const std::string& camera, const std::string& region, const RegionReport& report) = 0;
    virtual void AlarmState(const std::string& camera, const std::string& rule, const AlarmReport& report) = 0;
    virtual void Event(const EventReport& event) = 0;
    // A clip found the disk full (true), or a clip started again (false).
    virtual void DiskFull(bool full) { (void)full; }
};

// Called on a camera's delivery thread with every frame (for the viewer
// beside the station, a test's look at the stream); must not block.
using FrameTap = std::function<void(const std::string& camera, const IrcamFrame& frame)>;

// Called on the worker with each open camera's handle, good for the
// call's length, about once a second (for a viewer's look at the camera's
// conditions); must not block for long.
using HandleVisitor = std::function<void(const std::string& camera, IrcamCamera* handle)>;

struct StationCounters {
    uint64_t framesQueued = 0;
    uint64_t framesDroppedByQueue = 0;
    uint64_t eventsQueued = 0;
    uint64_t eventsDroppedByQueue = 0;
};

class Station {
public:
    Station(tools::IrcamLibrary& api, StationOutput& output, Logger log);
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    void SetFrameTap(FrameTap tap) { tap_ = std::move(tap); }
    // Before Start.
    void SetHandleVisitor(HandleVisitor visitor) { visitor_ = std::move(visitor); }

    // Starts the worker and opens every camera of config. A camera that
    // cannot be opened is logged and reported offline; the others run. False
    // with *error only when the library lacks the handle or measurement API.
    bool Start(const Config& config, std::string* error);
    // Applies a new (checked) file: cameras whose stream settings did not
    // change keep streaming; those whose measurement changed get their
    // object parameters, regions and rules set again; changed ones are
    // opened again, removed ones closed, new ones opened.
    void Apply(const Config& config);
    // Closes every camera (each reported offline) and stops the worker after
    // it handed over everything queued.
    void Stop();

    StationCounters Counters() const;
    // Publishes every camera's status now (the worker does it every
    // statistics interval anyway).
    void RequestStatus();

private:
    struct Camera;
    struct FrameSlot;
    static void IRCAM_CALL OnFrame(IrcamCamera* camera, const IrcamFrame* frame, void* context);
    static void IRCAM_CALL OnAlarm(IrcamCamera* camera, const IrcamAlarmEvent* event, void* context);
    void AddCamera(const CameraConfig& config);
    void Open(Camera& camera);
    void Close(Camera& camera);
    bool SetMeasurement(Camera& camera);
    void Worker();
    void ReportStatus(Camera& camera, int64_t now);
    void ReadStreamCounts(Camera& camera);
    void ChangeState(Camera& camera, CameraState state);
    void StartClips(Camera& camera);
    void EnsurePixelSlots(const Config& config);
    void FeedClip(Camera& camera, const FrameSlot& slot);
    void CheckDisk(Camera& camera);
    void HandleEvent(Camera& camera, EventReport& event);

    tools::IrcamLibrary& api_;
    StationOutput& output_;
    Logger log_;
    HandleVisitor visitor_;
    FrameTap tap_;
    Config config_;

    mutable std::mutex mutex_;  // the cameras' table, the queues and the counters
    std::condition_variable wake_;
    std::map<uint64_t, std::unique_ptr<Camera>> cameras_;  // by id, never reused
    uint64_t nextId_ = 1;
    std::vector<FrameSlot> slots_;  // the ring of frames, allocated at start
    size_t head_ = 0, count_ = 0;  // the worker owns the slots it took until it gives them back
    struct QueuedEvent {
        uint64_t camera = 0, seq = 0;
        EventReport report;
    };
    std::deque<QueuedEvent> events_;
    StationCounters counters_;
    uint64_t enqueueSeq_ = 0;  // orders frames and events across the two queues
    size_t pixelSlots_ = 0;    // slots that carry pixels (for the clips)
    bool stopping_ = false;
    bool statusRequested_ = false;
    std::thread worker_;
    // Held around every call of the outputs and every change of a camera's
    // handle or state: the worker and the control thread both report.
    std::recursive_mutex outputMutex_;
};

// Milliseconds since 1970 of the system clock now.
int64_t WallClockMs();

}  // namespace ircam::monitor

#endif  // IRCAM_TOOLS_MONITOR_STATION_H
