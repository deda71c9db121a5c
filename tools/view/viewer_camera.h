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
#include "viewer.h"

namespace ircam::view {

enum LensCap { kIdle, kCovering, kCalibrating, kDone, kFailed, kCancelled };

struct Viewer::Camera {
    Camera(size_t i, CameraConfig s) : index(i), config(std::move(s)) {}
    int Number() const { return static_cast<int>(index) + 1; }

    const size_t index;
    const CameraConfig config;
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
};

}  // namespace ircam::view

#endif  // IRCAM_TOOLS_VIEW_VIEWER_CAMERA_H
