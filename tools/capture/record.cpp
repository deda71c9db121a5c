// record.cpp - ircam-capture --record.
#include "record.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <thread>

#include "camera_recorder.h"
#include "common/messages.h"
#include "common/polynomial.h"
#include "common/units.h"
#include "session.h"

namespace ircam::capture {

namespace {

// What the camera's callback reaches: the recorder once it exists.
struct Target {
    // Null until the recorder has started and again before the camera is closed. The release
    // stores pair with the acquire loads in the callbacks, so a callback that sees the pointer
    // also sees a fully built recorder.
    std::atomic<record::CameraRecorder*> recorder{nullptr};
    // Frames handed to the recorder, which need not equal the frames written. RunRecording polls
    // it for the frame target and for the timeout.
    std::atomic<uint64_t> offered{0};
    // The context is the Target itself. Frames that arrive while the pointer is null are ignored
    // and not counted, so neither the length nor the file includes them.
    static void IRCAM_CALL OnFrame(IrcamCamera*, const IrcamFrame* frame, void* context) {
        auto* self = static_cast<Target*>(context);
        record::CameraRecorder* recorder = self->recorder.load(std::memory_order_acquire);
        if (recorder == nullptr) return;
        recorder->OnFrame(*frame);
        // Counted after the hand-over, so a frame the main loop sees in offered has already been
        // through the recorder's OnFrame.
        self->offered.fetch_add(1, std::memory_order_release);
    }
    // Alarm events come on the same thread, before their frame.
    static void IRCAM_CALL OnAlarm(IrcamCamera*, const IrcamAlarmEvent* event, void* context) {
        record::CameraRecorder* recorder = static_cast<Target*>(context)->recorder.load(std::memory_order_acquire);
        if (recorder != nullptr) recorder->OnAlarm(*event);
    }
    // The camera's messages (a recording runs no lens-cap calibration: none needs an answer).
    tools::EnglishLookup english = nullptr;
    static void IRCAM_CALL OnMessage(IrcamCamera*, const char* text, const char* caption, unsigned int,
                                     void* context) {
        std::cout << "ircam-capture: library message "
                  << tools::MessageLine(static_cast<Target*>(context)->english, text, caption) << std::endl;
    }
};

}  // namespace

int RunRecording(const tools::IrcamApi& api, const Options& o) {
    if (api.IrcamOpen == nullptr || api.IrcamSetObjectParameters == nullptr) {
        std::cerr << "ircam-capture: --record needs a library with the handle API and object parameters" << std::endl;
        return 1;
    }
    // The camera keeps pointers to target, so target must outlive it: each return after a
    // successful open closes the camera first.
    Target target;
    IrcamCameraOptions options{};
    options.size = sizeof options;
    options.address = o.camera.c_str();
    // Kept in a named string because options holds a bare pointer into it. A camera without a
    // folder of its own uses the directory of the library file, its path resolved first. cameras
    // must hold at least one entry.
    const std::string folder = o.cameras[0].folder.empty() ? Directory(RealPath(o.library)) : o.cameras[0].folder;
    options.calibrationFolder = folder.c_str();
    options.callback = Target::OnFrame;
    options.context = &target;
    options.alarmCallback = Target::OnAlarm;
    options.alarmContext = &target;
    options.messageCallback = Target::OnMessage;
    options.messageContext = &target;
    // Set before IrcamOpen, since OnMessage reads it and is already registered.
    target.english = api.IrcamMessageEnglish;
    IrcamCamera* camera = nullptr;
    const int32_t opened = api.IrcamOpen(&options, &camera);
    if (opened != IRCAM_OK) {
        std::cerr << "ircam-capture: cannot open the camera " << o.camera << ": " << api.IrcamResultText(opened)
                  << std::endl;
        return 1;
    }
    if (!SetMeasurement(api, camera, o)) {
        api.IrcamClose(camera);
        return 1;
    }
    IrcamObjectParameters object = ObjectParameters(o);
    if (const int32_t result = api.IrcamSetObjectParameters(camera, &object, sizeof object); result != IRCAM_OK) {
        std::cerr << "ircam-capture: the camera refused the object parameters " << tools::ObjectParametersText(object)
                  << ": " << api.IrcamResultText(result) << std::endl;
        api.IrcamClose(camera);
        return 1;
    }
    // Where the library can report them, the camera's own values replace the requested ones, so
    // the line printed below shows what is in use.
    if (api.IrcamGetObjectParameters != nullptr) api.IrcamGetObjectParameters(camera, &object, sizeof object);
    std::cout << "ircam-capture: object parameters " << tools::ObjectParametersText(object) << std::endl;
    api.IrcamSetRoomTemperature(camera, static_cast<float>(o.roomTemperature));
    int roomGray = o.roomGray;
    // A negative option means that no gray value was given. It is then worked out from the
    // calibration of the open camera, so this has to follow IrcamOpen.
    if (roomGray < 0) {
        CameraParams params{};
        api.IrcamGetCameraParameters(camera, &params, sizeof params);
        roomGray = tools::RoomGray(params, o.roomTemperature);
    }
    record::CameraRecorder::Options recording;
    recording.path = o.record;
    recording.address = o.camera;
    recording.roomGray = static_cast<uint16_t>(roomGray);
    // The regions and rules SetMeasurement set on the camera, with their names.
    for (const tools::NamedRegion& r : o.regions) recording.regions.push_back({r.name, r.region});
    for (const tools::NamedRule& r : o.rules) recording.rules.push_back({r.name, r.rule});
    std::string error;
    std::unique_ptr<record::CameraRecorder> recorder = record::CameraRecorder::Start(api, camera, recording, &error);
    if (recorder == nullptr) {
        api.IrcamClose(camera);
        std::cerr << "ircam-capture: " << error << std::endl;
        return 1;
    }
    // From here on the callbacks reach the recorder, and counting starts with the next frame.
    target.recorder.store(recorder.get(), std::memory_order_release);
    if (!o.quiet) {
        std::cout << "recording " << o.record << " ("
                  << (o.seconds > 0 ? tools::Seconds(o.seconds) : std::to_string(o.frames) + " frames") << ")"
                  << std::endl;
    }
    // Until the length is reached, the writer fails, or no frame came
    // within the timeout.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // Starting at start rather than at a first frame makes the timeout also end a recording whose
    // camera delivers nothing.
    auto lastFrame = start;
    uint64_t seen = 0;
    for (;;) {
        // The loop wakes about every 20 ms, so several frames can arrive between two looks. The
        // frame target is therefore tested with >= and not with ==.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto now = Clock::now();
        const uint64_t offered = target.offered.load(std::memory_order_acquire);
        if (offered != seen) {
            seen = offered;
            lastFrame = now;
        }
        const record::WriterStatus status = recorder->Status();
        if (status.failed) break;
        // A positive length in seconds takes precedence, and the frame count is then not looked
        // at.
        if (o.seconds > 0 ? std::chrono::duration<double>(now - start).count() >= o.seconds
                          : offered >= static_cast<uint64_t>(o.frames)) {
            break;
        }
        if (std::chrono::duration<double>(now - lastFrame).count() > o.timeout) {
            std::cerr << "ircam-capture: no frame for " << tools::Seconds(o.timeout) << "; the recording ends"
                      << std::endl;
            break;
        }
    }
    // Clearing the pointer turns new callbacks away, but one that loaded it earlier may still be
    // running. Hence the order: clear, close the camera, which waits for that callback, and then
    // finish the file.
    target.recorder.store(nullptr, std::memory_order_release);
    api.IrcamClose(camera);  // waits for the delivery thread: no callback is inside the recorder after it
    const record::WriterStatus status = recorder->Finish();
    std::cout << "recorded: " << status.framesWritten << " frames, " << status.framesDropped
              << " dropped by the writer, " << status.tables << " temperature table(s)"
              << (o.regions.empty() ? std::string() : ", " + std::to_string(status.events) + " alarm event(s)")
              << " in " << o.record << std::endl;
    if (status.failed) {
        std::cerr << "ircam-capture: " << status.message << std::endl;
        return 1;
    }
    // A timeout alone is no failure: with some frames written the tool returns 0, with none it
    // returns 1 even though the writer reported no error.
    return status.framesWritten > 0 ? 0 : 1;
}

}  // namespace ircam::capture
