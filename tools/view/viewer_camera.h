// viewer_camera.h - one camera of the live viewer: its handle, frames,
// lens-cap calibration, controls and recording. Private to the viewer.
#ifndef IRCAM_TOOLS_VIEW_VIEWER_CAMERA_H
#define IRCAM_TOOLS_VIEW_VIEWER_CAMERA_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "camera_recorder.h"
#include "region_set.h"
#include "viewer.h"

namespace ircam::view {

enum LensCap { kIdle, kCovering, kCalibrating, kDone, kFailed, kCancelled };

struct Viewer::Camera {
    Camera(Viewer& v, size_t i, CameraConfig s) : viewer(v), index(i), config(std::move(s)) {}
    int Number() const { return static_cast<int>(index) + 1; }

    Viewer& viewer;  // its messages are shown there
    const size_t index;
    const CameraConfig config;
    std::string name;                // the owner's name of a source's camera; empty for the viewer's own
    uint64_t sourceVersion = ~0ull;  // the source's regions version taken (under regionMutex)
    std::atomic<IrcamCamera*> handle{nullptr};
    FrameStore store;
    std::atomic<bool> open{false};
    Clock::time_point openedAt = Clock::now();
    // Its lens-cap calibration: one worker at a time; the state shared by
    // the worker, the library's threads and the requests.
    std::atomic<bool> lensWorkerRunning{false};
    std::thread lensWorker;
    std::mutex lensMutex;
    std::mutex lensStateMutex;
    std::condition_variable lensChanged;
    int lensCap = kIdle;
    std::string lensDetail;  // why it failed, or what to do next
    Clock::time_point calibratingSince;
    bool coverCommandRan = false;
    bool lensStop = false;
    std::atomic<uint64_t> coverPromptId{0};  // the open cover prompt, 0 when none
    std::mutex controlMutex;                 // selection and command exports, one thread at a time
    std::atomic<int> roomGray{0};
    // Written under controlMutex, read under stateMutex as well.
    mutable std::mutex stateMutex;
    double ambient = 24.0;
    std::string setInUse;
    std::string cameraNumber;
    std::string warning;
    std::string lastFocus;
    std::mutex mapMutex;
    Map map;  // the last frame converted
    // The recording running, if any: the delivery thread holds the lock
    // while it hands it a frame, so that it is never finished under it.
    std::mutex recorderMutex;
    std::unique_ptr<record::CameraRecorder> recorder;
    // Of the recording running and the last one ended (the requests' side).
    std::mutex recordingMutex;
    std::string recordingFile;
    Clock::time_point recordingSince;
    std::string lastRecording;  // JSON of the last recording or snapshot ended, empty before

    // Its measurement regions and alarm rules as the viewer set them on the
    // library (one change at a time, under regionMutex), and their file.
    std::mutex regionMutex;
    RegionSet regions;
    std::string regionFile;
    std::string regionFileError;          // why the file was not read or not written; empty when it was
    std::atomic<uint64_t> regionsVersion{0};  // counts the changes: a frame's statistics name the set they are of

    // The regions' statistics and the rules' states of each frame held in
    // the store (slot id % kSlots), and a trend of every region's minimum,
    // maximum and mean: written by the delivery thread into memory taken
    // once, read by the requests.
    struct Measure {
        uint64_t id = 0;
        uint64_t version = 0;
        int32_t count = 0;
        IrcamRegionStatistics statistics[IRCAM_MAX_REGIONS];
        int32_t alarmCount = -1;  // -1: the library gave no states (no rules, or it has no alarms)
        int32_t states[IRCAM_MAX_REGIONS];
    };
    static constexpr int kTrendSamples = 1200;    // 5 minutes ...
    static constexpr double kTrendEvery = 0.25;   // ... at one sample every quarter of a second
    mutable std::mutex measureMutex;
    std::unique_ptr<Measure[]> measures{new Measure[FrameStore::kSlots]};
    std::unique_ptr<float[]> trend{new float[kTrendSamples * IRCAM_MAX_REGIONS * 3]};
    double trendTimes[kTrendSamples] = {};
    int trendHead = 0, trendSize = 0;
    uint64_t trendVersion = 0;

    // The last alarm events, numbered for the whole viewer.
    struct Event {
        uint64_t id = 0;
        long long utcMs = 0;
        uint64_t version = 0;  // of the rules the event is about
        IrcamAlarmEvent event{};
    };
    static constexpr int kEvents = 256;
    mutable std::mutex eventMutex;
    Event events[kEvents];
    uint64_t eventCount = 0;  // events kept so far; event k lives in events[k % kEvents]
};

}  // namespace ircam::view

#endif  // IRCAM_TOOLS_VIEW_VIEWER_CAMERA_H
