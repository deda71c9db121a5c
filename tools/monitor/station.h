// station.h - the monitoring station: its cameras opened through the
// library's handle API (loaded by name, tools/common/ircam_api.h), their
// object parameters, regions and alarm rules set from the file, and what
// they measure handed to the station's outputs.
//
// Threads: each camera's delivery thread calls the station's callbacks,
// which only copy into that camera's own queues and wake the worker: a ring
// of frame slots allocated when the camera is added (one producer, the
// delivery thread, and one consumer, the worker: two counters, no lock;
// when every slot is taken the new frame is dropped and counted), and its
// list of alarm events under the camera's own lock (bounded by
// publish.event_queue over the station, never thinned). No camera's
// delivery waits for another's. The worker thread alone calls the outputs
// and the clip keepers, and holds no lock while it does, so the delivery
// thread never waits for the network or the disk. The control thread
// (Start, Apply, Stop) opens and closes the cameras and hands the worker
// what changed through a queue of commands. Statistics are sampled at
// publish.statistics_interval_seconds per camera, on the frames' own
// clock. A camera with alarm rules has a ClipKeeper: then every frame goes
// to the worker with its pixels (the camera's slots for them are allocated
// with its first rules), and the worker hands frames and events to the
// keeper in the order they came; the event names the clip it went into.
//
// A camera's regions and rules are a numbered measurement set (the
// library's IrcamSetMeasurement, or the station's own count with a library
// without it); every frame and event carries the number of its set, and
// the worker takes a set's names and its clip keeper with the first frame,
// event or command of that number, so statistics are never published under
// the names of another set.
#ifndef IRCAM_TOOLS_MONITOR_STATION_H
#define IRCAM_TOOLS_MONITOR_STATION_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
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
class ClipKeeper;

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
// clips, a test's recorder. Called by the worker thread only, never from a
// delivery thread.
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

    // Before Start: the delivery threads read it without a lock.
    void SetFrameTap(FrameTap tap) { tap_ = std::move(tap); }
    // Before Start.
    void SetHandleVisitor(HandleVisitor visitor) { visitor_ = std::move(visitor); }

    // Starts the worker and opens every camera of config. A camera that
    // cannot be opened is logged and reported offline, and RetryOpens tries
    // it again; the others run. False with *error only when the library
    // lacks the handle or measurement API.
    bool Start(const Config& config, std::string* error);
    // Applies a new (checked) file: cameras whose stream settings did not
    // change keep streaming; those whose measurement changed get their
    // object parameters, regions and rules set again; changed ones are
    // opened again, removed ones closed, new ones opened.
    void Apply(const Config& config);
    // Closes every camera (each reported offline) and stops the worker after
    // it handed over everything queued.
    void Stop();

    // Opens again the cameras that could not be opened, those whose time
    // has come (a delay doubling from 1 s to 30 s after each failure; at
    // once after a reload). The milliseconds until the next is due, or -1
    // when every camera is open. From the control thread.
    int64_t RetryOpens();

    StationCounters Counters() const;
    // Publishes every camera's status now (the worker does it every
    // statistics interval anyway).
    void RequestStatus();

private:
    struct Camera;
    struct FrameSlot;
    struct QueuedEvent;
    struct Command;
    using CameraPtr = std::shared_ptr<Camera>;
    static void IRCAM_CALL OnFrame(IrcamCamera* camera, const IrcamFrame* frame, void* context);
    static void IRCAM_CALL OnAlarm(IrcamCamera* camera, const IrcamAlarmEvent* event, void* context);
    static void IRCAM_CALL OnMessage(IrcamCamera* camera, const char* text, const char* caption, unsigned style,
                                     void* context);
    // The control thread's.
    void AddCamera(const CameraConfig& config);
    void Open(const CameraPtr& camera);
    void Close(const CameraPtr& camera);
    void SetMeasurement(const CameraPtr& camera);
    std::unique_ptr<ClipKeeper> MakeClips(Camera& camera);
    void Post(Command command);
    // Any thread's: the worker looks at the queues again.
    void Wake();
    // The worker's.
    void Worker();
    void Run(Command& command, bool* stop);
    void Drain(Camera& camera);
    void HandleFrame(Camera& camera, const FrameSlot& slot);
    void HandleEvent(Camera& camera, const QueuedEvent& event);
    void TakeSet(Camera& camera, uint32_t set);
    void ReportStatus(Camera& camera, int64_t now);
    void ReadStreamCounts(Camera& camera);
    void ChangeState(Camera& camera, CameraState state);
    void FeedClip(Camera& camera, const FrameSlot& slot);
    void CheckDisk(Camera& camera);

    tools::IrcamLibrary& api_;
    StationOutput& output_;
    Logger log_;
    HandleVisitor visitor_;
    FrameTap tap_;
    Config config_;             // the control thread's
    bool hasSetApi_ = false;    // the library numbers the measurement sets
    std::atomic<int64_t> eventLimit_{10000};       // publish.event_queue
    std::atomic<int64_t> eventsWaiting_{0};        // over every camera
    std::atomic<int64_t> statusIntervalNs_{1000000000};

    // The cameras as the control thread sees them; changed by it under
    // controlMutex_ (Counters reads them from any thread).
    mutable std::mutex controlMutex_;
    std::vector<CameraPtr> cameras_;
    uint64_t nextId_ = 1;
    StationCounters retired_;  // of the cameras closed so far
    std::vector<Command> commands_;  // to the worker, under controlMutex_

    // The worker's wake-up: a delivery thread takes wakeMutex_ only when it
    // is the first to set wakeup_ since the worker last looked.
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::atomic<bool> wakeup_{false};
    std::thread worker_;
    bool running_ = false;  // the control thread's
};

// Milliseconds since 1970 of the system clock now.
int64_t WallClockMs();

}  // namespace ircam::monitor

#endif  // IRCAM_TOOLS_MONITOR_STATION_H
