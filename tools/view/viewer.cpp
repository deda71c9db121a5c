// viewer.cpp - the cameras behind the web page and the answers to its
// requests.
#include "viewer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>

#include <sys/stat.h>

#include "common/arguments.h"
#include "common/calibration_status.h"
#include "common/messages.h"
#include "common/polynomial.h"
#include "viewer_camera.h"
#include "common/palette.h"
#include "common/units.h"

namespace ircam::view {

namespace {

// The state is the index into the table, so the order of the names must follow the numbers of the
// lens-cap states. A number outside 0 to 5 reads as idle: 2 gives calibrating, 6 gives idle.
const char* LensCapName(int state) {
    static const char* const kNames[] = {"idle", "covering", "calibrating", "done", "failed", "cancelled"};
    return state >= 0 && state <= 5 ? kNames[state] : "idle";
}

// Seconds as short as they can be written: 10, 0.25.
std::string Seconds(std::chrono::milliseconds ms) { return tools::Seconds(static_cast<double>(ms.count()) / 1000.0); }

// The object parameters as JSON.
std::string ObjectJson(const IrcamObjectParameters& o) {
    // The numbers are written with the same precision as in the headers of Viewer::Frame. Keep the
    // two alike, so that the page shows one value the same way wherever it comes from.
    return "{\"emissivity\":" + Number(o.emissivity, 3) + ",\"reflected\":" + Number(o.reflectedTemperature, 2) +
           ",\"atmosphere\":" + Number(o.atmosphereTemperature, 2) +
           ",\"transmission\":" + Number(o.atmosphereTransmission, 3) + "}";
}

}  // namespace

// Takes one camera argument apart and checks its folder. On failure the reason is in *error and
// *out is left as it was; an empty folder is allowed and skips the check.
bool ParseCameraConfig(const std::string& text, CameraConfig* out, std::string* error) {
    tools::CameraArgument given;
    if (!tools::ParseCameraArgument(text, &given, error)) return false;
    if (!given.folder.empty()) {
        struct stat st {};
        // stat follows symbolic links, so a link to a folder passes and a plain file does not.
        if (stat(given.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            *error = "the calibration folder '" + given.folder + "' of camera " + given.address + " does not exist";
            return false;
        }
    }
    *out = CameraConfig{given.address, given.folder};
    return true;
}


// The viewer with cameras of its own, which Open() attaches later. The argument has been moved
// from, so bridge_ and the body read options_; for that options_ must be declared before bridge_
// in the class, since members are initialised in the order of their declaration.
Viewer::Viewer(const tools::IrcamApi& api, ViewerOptions options)
    : api_(api),
      options_(std::move(options)),
      bridge_(options_.messageTimeout, api_.IrcamMessageEnglish),
      run_(NewRun()) {
    ownSource_ = std::make_unique<LibrarySource>(api_, options_.cameras, options_.roomTemperature, options_.roomGray,
                                                 OnMessage);
    source_ = ownSource_.get();
    // The position k is the camera's index in the source, in options_.cameras and in cameras_
    // alike. Later calls pass c.index straight to the source, so the three must keep one order.
    for (size_t k = 0; k < options_.cameras.size(); ++k)
        cameras_.push_back(std::make_unique<Camera>(*this, k, options_.cameras[k]));
}

// The viewer over a source that belongs to the caller and must outlive it. ownSource_ stays empty,
// and that is how the other methods tell this case from the viewer's own cameras. Cameras listed
// in the options are replaced by those of the source.
Viewer::Viewer(CameraSource& source, ViewerOptions options)
    : source_(&source), options_(std::move(options)), bridge_(options_.messageTimeout, nullptr), run_(NewRun()) {
    options_.cameras.clear();
    for (size_t k = 0; k < source.Count(); ++k) {
        options_.cameras.push_back(CameraConfig{source.Address(k), source.Folder(k)});
        cameras_.push_back(std::make_unique<Camera>(*this, k, options_.cameras[k]));
        cameras_.back()->name = source.Name(k);
    }
}

// The first test in the requests that change a camera. An empty reason from the source means that
// changes are allowed and gives no reply; otherwise the caller returns the 409 as it stands.
std::optional<Reply> Viewer::Refused() const {
    const std::string reason = source_->ReadOnlyReason();
    if (reason.empty()) return std::nullopt;
    return Error(409, reason);
}

// The callbacks hold plain pointers to the viewer and its cameras, so these must be detached, and
// the workers joined, before the members are destroyed.
Viewer::~Viewer() { Stop(); }

// Takes a camera's number or its exact address and returns its index, which is one less than the
// number. The comparison is of texts: "2" gives index 1, while "02" is not taken as a number. The
// first match wins.
std::optional<size_t> Viewer::FindCamera(const std::string& name) const {
    for (const auto& c : cameras_)
        if (name == std::to_string(c->Number()) || name == c->config.address) return c->index;
    return std::nullopt;
}

// The list is still empty at the first camera, so the comma goes before the second and later ones.
// No cameras give an empty text.
std::string Viewer::CameraList() const {
    std::string list;
    for (const auto& c : cameras_)
        list += (list.empty() ? "" : ", ") + std::to_string(c->Number()) + " (" + c->config.address + ")";
    return list;
}

// Brings the cameras up one after the other: attach, read the calibration, set the object
// parameters, load the regions. The first failure that is reported undoes what was done so far, so
// a false return leaves no camera open and no message handler installed.
bool Viewer::Open(std::string* error) {
    // The viewer's own cameras: the library's messages are answered in the page.
    const bool own = ownSource_ != nullptr;
    // Tested before anything is opened, so this return has nothing to undo.
    if (own && (!api_.IrcamOpen || !api_.IrcamClose || !api_.IrcamSetMessageHandler)) {
        *error = "the library has no handle API (IrcamOpen): it is older than this viewer";
        return false;
    }
    // The handler is in place before the first camera is attached, so that a message shown while
    // the cameras open already reaches the page.
    if (own) {
        // Each camera's messages come through its own callback; this handler
        // shows what the library says about no camera of the viewer's.
        api_.IrcamSetMessageHandler(OnOtherMessage, this);
        // Both the failure paths here and Stop() take the flag with exchange(false), so the
        // handler is removed once by whichever comes first.
        handlerInstalled_ = true;
    }
    for (auto& c : cameras_) {
        bool attached;
        {
            // The handle and the opening time are stored before open is set, because the requests
            // test open first and then use the other two.
            std::lock_guard<std::mutex> control(c->controlMutex);
            attached = source_->Attach(c->index, OnFrame, c.get(), OnAlarm, c.get(), error);
            if (attached) {
                c->handle = source_->Handle(c->index);
                c->openedAt = Clock::now();
                c->open = true;
            }
        }
        // The camera that failed was not marked open, so CloseCameras() passes over it and
        // detaches those before it: when the third fails, the first and second are closed.
        if (!attached) {
            CloseCameras();
            if (handlerInstalled_.exchange(false)) api_.IrcamSetMessageHandler(nullptr, nullptr);
            return false;
        }
        // IrcamOpen selected the calibration for 24.0 degrees.
        {
            // UpdateCalibration() expects its caller to hold controlMutex, here as in Ambient().
            std::lock_guard<std::mutex> control(c->controlMutex);
            UpdateCalibration(*c);
        }
        // The viewer's own cameras take the object parameters it was given.
        IrcamCamera* const handle = c->handle;
        // A camera without a handle is skipped: there is nothing to hand to the library, and its
        // parameters stay as they are.
        if (options_.object && handle) {
            // A library without the function counts as a refusal, so parameters that were asked
            // for and cannot be set stop the opening instead of being dropped silently.
            const int32_t set = api_.IrcamSetObjectParameters ? api_.IrcamSetObjectParameters(
                                                                    handle, &*options_.object, sizeof *options_.object)
                                                              : IRCAM_E_ARGUMENT;
            if (set != IRCAM_OK) {
                *error = tools::CameraName(c->Number(), c->config.address) + " refused the object parameters " +
                         tools::ObjectParametersText(*options_.object) + ": " +
                         (api_.IrcamResultText ? api_.IrcamResultText(set) : "failed");
                // This camera is already open, so CloseCameras() takes its controlMutex too. The
                // mutex is not recursive and must not be held at this point.
                CloseCameras();
                if (handlerInstalled_.exchange(false)) api_.IrcamSetMessageHandler(nullptr, nullptr);
                return false;
            }
            // Starts from the values asked for, so that the line printed below still has something
            // to show when the library cannot read them back.
            IrcamObjectParameters applied = *options_.object;
            if (api_.IrcamGetObjectParameters) api_.IrcamGetObjectParameters(handle, &applied, sizeof applied);
            std::cout << "ircam-view: " << tools::CameraName(c->Number(), c->config.address) << ": object parameters "
                      << tools::ObjectParametersText(applied) << std::endl;
        }
        LoadRegions(*c);
    }
    return true;
}

// The exchange makes sure that a camera is detached once even if this runs again, as it does when
// Stop() follows a failed Open(). The flag falls before the mutex is taken: requests that test it
// from then on are turned away, while a library call already under the mutex finishes before the
// camera is detached.
void Viewer::CloseCameras() {
    for (auto& c : cameras_) {
        if (!c->open.exchange(false)) continue;
        std::lock_guard<std::mutex> control(c->controlMutex);
        source_->Detach(c->index);
    }
}

// The order matters. The workers are told to stop and the bridge is shut down before any worker is
// joined, because a worker may be inside IrcamBeginLensCap, waiting for the page to answer its
// prompt. The recordings end next, then the cameras close, and the general message handler goes
// last.
void Viewer::Stop() {
    for (auto& c : cameras_) {
        {
            // The flag is set under the mutex that AwaitLensCap() holds while it tests it. Without
            // the lock the wake-up could fall between that test and the wait, and be lost until
            // the deadline.
            std::lock_guard<std::mutex> lock(c->lensStateMutex);
            c->lensStop = true;
        }
        c->lensChanged.notify_all();
        c->store.Wake();
    }
    bridge_.Shutdown();
    for (auto& c : cameras_) {
        // The same mutex as in StartLensCap(). A start that got in first has left its thread here
        // to be joined; one that comes later finds lensStop set and is refused.
        std::lock_guard<std::mutex> lock(c->lensMutex);
        if (c->lensWorker.joinable()) c->lensWorker.join();
    }
    // Ended while the cameras are still attached, with recordingMutex held as for the other uses
    // of the recording's file name.
    for (auto& c : cameras_) {
        std::lock_guard<std::mutex> lock(c->recordingMutex);
        EndRecording(*c);
    }
    // Each close waits for its camera's delivery thread: no frame or
    // message of it comes after.
    CloseCameras();
    if (handlerInstalled_.exchange(false)) api_.IrcamSetMessageHandler(nullptr, nullptr);
}

// Takes over the regions of a source that keeps its own. Versions are compared for being
// different, not for being larger, so a source that starts counting again is noticed: 7 here and 3
// there is a change. The caller holds regionMutex. regionsVersion goes up so that the page sees in
// Status() that it has to load them again.
void Viewer::SyncRegions(Camera& c) {
    uint64_t version = 0;
    RegionSet set;
    if (!source_->Regions(c.index, &set, &version) || version == c.sourceVersion) return;
    c.sourceVersion = version;
    c.regions = std::move(set);
    ++c.regionsVersion;
}

// Runs on the camera's delivery thread, which the library waits for when the camera closes, so
// long work here holds up both the frames and the closing.
void IRCAM_CALL Viewer::OnFrame(IrcamCamera*, const IrcamFrame* frame, void* context) {
    // The store is given a bare pointer without a size, so a picture of other dimensions must be
    // dropped here. It then gets no number and no statistics.
    if (frame == nullptr || frame->pixels == nullptr || frame->width != kWidth || frame->height != kHeight) return;
    auto* camera = static_cast<Camera*>(context);
    // The delivery thread is the store's only writer: the frame it pushes
    // next is Newest() + 1, and its statistics are kept before a request
    // can see it.
    KeepMeasure(*camera, camera->store.Newest() + 1, *frame);
    // Clock::now() is when the frame reached the viewer; the ages and time-outs are counted from
    // it. The frame's own number and time stamp are only carried along.
    camera->store.Push(frame->pixels, Clock::now(), {frame->frameNumber, frame->timestampNs});
    // A recording takes the frame as the library gave it.
    std::lock_guard<std::mutex> lock(camera->recorderMutex);
    // The recorder is null while nothing is recorded. The lock is held through the call, so that
    // the recorder cannot be exchanged while it takes a frame.
    if (camera->recorder) camera->recorder->OnFrame(*frame);
}

// The context is the Camera, which leads back to its viewer.
void IRCAM_CALL Viewer::OnMessage(IrcamCamera*, const char* text, const char* caption, unsigned int style,
                                  void* context) {
    auto* camera = static_cast<Camera*>(context);
    camera->viewer.ShowMessage(camera, text, caption, style);
}

// Here the context is the Viewer itself, not a Camera. The null camera becomes number 0, which
// Status() reports as a message about no camera.
void IRCAM_CALL Viewer::OnOtherMessage(IrcamCamera*, const char* text, const char* caption, unsigned int style,
                                       void* context) {
    static_cast<Viewer*>(context)->ShowMessage(nullptr, text, caption, style);
}

// The command goes through the shell and the calling thread waits until it ends. A failure is only
// logged, so a calibration goes on without regard to it.
void Viewer::RunCommand(const std::string& command) {
    if (command.empty()) return;
    std::cout << "ircam-view: running: " << command << std::endl;
    if (int rc = std::system(command.c_str()); rc != 0)
        std::cerr << "ircam-view: the command exited with status " << rc << std::endl;
}

// Runs on the library's thread, and returning from it is the answer the library waits for. The
// notice that a calibration is done returns at once; a prompt to cover the lens may first run the
// cover command; that prompt and other messages then wait in the bridge for the page.
void Viewer::ShowMessage(Camera* camera, const char* text, const char* caption, unsigned style) {
    // Messages are recognised by their exact text, and a null text is neither of the two. Both
    // flags need a camera, which is why the code under them may use the pointer without another
    // test.
    const bool cover = camera && text && std::strcmp(text, tools::kCoverPrompt) == 0;
    const bool done = camera && text && std::strcmp(text, tools::kCalibrationDone) == 0;
    const int number = camera ? camera->Number() : 0;
    std::cout << "ircam-view: library message"
              << (camera ? " about " + tools::CameraName(number, camera->config.address) : "")
              << " " << tools::MessageLine(api_.IrcamMessageEnglish, text, caption) << std::endl;
    if (done) {
        // Only information, shown by the camera's delivery thread: answered
        // at once and shown as a notice, so that the frames keep coming.
        {
            // The old state is looked at before it is overwritten: a calibration that had been
            // given up and finishes after all counts as done, but with a detail that says so.
            std::lock_guard<std::mutex> lock(camera->lensStateMutex);
            const bool abandoned = camera->lensCap == kFailed || camera->lensCap == kCancelled;
            camera->lensCap = kDone;
            camera->lensDetail = abandoned ? "the library finished the calibration that was given up, from the frames "
                                             "that came after; unless the lens was covered then, calibrate again"
                                           : "";
        }
        // Wakes AwaitLensCap(), whose loop ends because the state is no longer kCalibrating.
        camera->lensChanged.notify_all();
        bridge_.Notify(text, caption, style, number);
        return;
    }
    // Asked anew at each step, since CancelLensCap() may change the state from another thread
    // while a command runs. Used for the cover prompt alone, where camera is not null.
    auto cancelled = [&] {
        std::lock_guard<std::mutex> lock(camera->lensStateMutex);
        return camera->lensCap == kCancelled;
    };
    if (cover) {
        if (cancelled()) return;  // cancelled before its prompt came
        if (!options_.coverCommand.empty()) {
            {
                // Noted before the command starts, so that AwaitLensCap() runs the uncover command
                // even if this one fails or the calibration is cancelled meanwhile.
                std::lock_guard<std::mutex> lock(camera->lensStateMutex);
                camera->coverCommandRan = true;
            }
            // No lock is held while the command runs, so the page can still ask for the status or
            // cancel. The newest frame is looked up after the command has ended: with frame 100
            // newest and settleFrames at 5, the wait below is for frame 105, for at most five
            // seconds.
            RunCommand(options_.coverCommand);
            // Frames already on their way still show the uncovered scene.
            camera->store.WaitFor(camera->store.Newest() + static_cast<uint64_t>(options_.settleFrames),
                                  std::chrono::seconds(5));
            if (cancelled()) return;
        }
    }
    // Holds the library's thread until the message is settled. A cover prompt also leaves its id
    // in coverPromptId, which lets CancelLensCap() dismiss it from another thread.
    const MessageBridge::Outcome outcome =
        bridge_.Show(text, caption, style, cover ? &camera->coverPromptId : nullptr, number);
    if (outcome == MessageBridge::Outcome::TimedOut)
        std::cerr << "ircam-view: no answer from the page within " << Seconds(options_.messageTimeout)
                  << "; the message counts as dismissed" << std::endl;
    if (cover) {
        {
            std::lock_guard<std::mutex> lock(camera->lensStateMutex);
            // Moves on only from kCovering, so a cancellation that came while the prompt was shown
            // stands. A prompt that timed out passes here just like one that was answered.
            if (camera->lensCap == kCovering) {
                camera->lensCap = kCalibrating;
                // The start of the time-out in AwaitLensCap(), for the case that no frame comes at
                // all.
                camera->calibratingSince = Clock::now();
            }
        }
        camera->lensChanged.notify_all();
    }
}

// Runs on the worker once IrcamBeginLensCap has returned, and follows the calibration to its end.
// A state that is already failed, cancelled or done passes both tests and leaves only the uncover
// command to run.
void Viewer::AwaitLensCap(Camera& c) {
    std::unique_lock<std::mutex> lock(c.lensStateMutex);
    if (c.lensCap == kCovering && !c.lensStop) {
        // The library returned without its prompt: it took no request.
        c.lensCap = kFailed;
        c.lensDetail = "the library did not start a calibration (the camera's stream is not running)";
    }
    // The deadline is worked out again on every turn, so it moves along with the frames. With a
    // time-out of 10 s and a start at 0, a last frame at 7 s makes it 17 s: the thread that wakes
    // at 10 s sees this and waits on.
    while (c.lensCap == kCalibrating && !c.lensStop) {
        // Given up once no frame came for the time-out, counted from the
        // start or the last frame, whichever is later.
        Clock::time_point last = c.calibratingSince;
        if (const auto arrival = c.store.NewestArrival(); arrival && *arrival > last) last = *arrival;
        const Clock::time_point deadline = last + options_.lensCapTimeout;
        if (Clock::now() >= deadline) {
            c.lensCap = kFailed;
            c.lensDetail = "no frame from " + c.config.address + " for " + Seconds(options_.lensCapTimeout) +
                           ": the calibration needs 60; it was given up (when frames come back the library "
                           "still completes it from them)";
            break;
        }
        // Gives up the mutex while it waits, so that ShowMessage(), CancelLensCap() and Stop() can
        // change the state. A new frame need not signal: when the old deadline passes, the loop
        // finds the later one. A wake-up without cause does no harm either.
        c.lensChanged.wait_until(lock, deadline);
    }
    // The flag is taken and cleared under the lock, so one cover command is followed by one
    // uncover command, also after a failure, a cancellation or a stop. The lock is released before
    // the command runs, because the status requests need it.
    const bool uncover = c.coverCommandRan;
    c.coverCommandRan = false;
    lock.unlock();
    if (uncover) RunCommand(options_.uncoverCommand);
}

// Called with controlMutex held. Refresh comes before Info, so that the values copied here are
// those of the calibration now selected.
void Viewer::UpdateCalibration(Camera& c) {
    source_->Refresh(c.index);
    const SourceCameraInfo info = source_->Info(c.index);
    c.roomGray = info.roomGray;
    // The locks are nested in the order controlMutex, stateMutex, mapMutex. Code that took them
    // the other way round could deadlock with this.
    std::lock_guard<std::mutex> lock(c.stateMutex);
    c.cameraNumber = info.cameraNumber;
    c.setInUse = info.setInUse;
    c.warning = info.warning;
    {
        std::lock_guard<std::mutex> maps(c.mapMutex);
        c.map.id = 0;  // converted with the old calibration
    }
}

// Turns a frame's gray values into temperatures. The object parameters come out of the same call,
// so an answer names the ones that were really used. When out is the camera's shared map the
// caller must hold mapMutex.
bool Viewer::Convert(Camera& c, uint64_t id, const uint16_t* grays, Map* out) {
    out->celsius.resize(kPixels);
    if (!source_->Convert(c.index, grays, out->celsius.data(), &out->object)) return false;
    out->id = id;
    FindSpots(out);
    return true;
}

// Waits up to the given time for a frame newer than after, so the page can ask for the next
// picture before it exists. The converted frame stays in c.map, and requests for the same frame
// share one conversion.
Reply Viewer::Frame(size_t camera, uint64_t after, std::chrono::milliseconds wait, const std::string& run, int step) {
    Camera& c = *cameras_.at(camera);
    // Checked before the wait, so a wrong request is answered at once. A negative step becomes a
    // huge number in the cast and is refused as well.
    if (!ValidStep(static_cast<uint64_t>(step))) return Error(400, "step must be 1, 2, 4 or 8");
    // Numbers of another run mean nothing here: the page gets the newest frame.
    if (!run.empty() && run != run_) after = 0;
    std::vector<uint16_t> grays(kPixels);
    Clock::time_point arrived;
    const uint64_t id = c.store.WaitNewer(after, wait, grays.data(), &arrived);
    if (id == 0) return NoFrame();
    // Locked only after the wait, so a request that waits for a frame holds up no other. It is
    // then kept to the end, since the answer is built from the shared map.
    std::lock_guard<std::mutex> lock(c.mapMutex);
    // Two pages that both ask for what follows frame 41 get 42: the first converts it, the second
    // finds 42 in the map and skips the work. An id of 0, set when the calibration or the
    // parameters change, matches no frame and forces a new conversion.
    if (c.map.id != id && !Convert(c, id, grays.data(), &c.map)) {
        // The owner cannot convert yet: the page asks again a little later.
        if (!ownSource_)
            return Error(503, "the temperatures of camera " + c.config.address + " are not known yet (its owner "
                              "reads its calibration within a second of its first frames)");
        return Error(500, "IrcamGetTemperatureMap failed");
    }
    const IrcamObjectParameters& o = c.map.object;
    // The regions' statistics and the rules' states of this very frame.
    std::string measure = MeasureJson(c, id);
    // MeasureJson() gives the members without braces. When it has none the header stays empty
    // rather than becoming an empty object.
    if (!measure.empty()) measure = "{" + measure + "}";
    // The age is counted from the frame's arrival at the viewer, not from the camera's time stamp.
    return FrameAnswer(c.map, step,
                       {{"X-Frame-Age-Ms", std::to_string(MillisecondsSince(arrived))},
                        {"X-Camera", std::to_string(c.Number())},
                        {"X-Emissivity", Number(o.emissivity, 3)},
                        {"X-Reflected", Number(o.reflectedTemperature, 2)},
                        {"X-Atmosphere", Number(o.atmosphereTemperature, 2)},
                        {"X-Transmission", Number(o.atmosphereTransmission, 3)},
                        {"X-Measure", std::move(measure)}});
}

// Reads one pixel of the very frame the page shows, not of the newest. That is why a number from
// another run is refused here, while Frame() just starts over: the same number would name a
// different picture.
Reply Viewer::Temperature(size_t camera, uint64_t frame, int x, int y, const std::string& run) {
    Camera& c = *cameras_.at(camera);
    if (!run.empty() && run != run_)
        return Error(409, "frame " + std::to_string(frame) + " is of another run of the viewer (this one is " + run_ +
                              ")");
    if (x < 0 || y < 0 || x >= kWidth || y >= kHeight)
        return Error(400, "the pixel lies outside the 512 x 640 picture");
    std::vector<uint16_t> grays(kPixels);
    if (!c.store.Copy(frame, grays.data()))
        return Error(404, "frame " + std::to_string(frame) + " of camera " + std::to_string(c.Number()) +
                              " is not held (the viewer keeps the last " + std::to_string(FrameStore::kSlots) + ")");
    // A map of its own, so a look at an older frame neither takes mapMutex nor pushes the newest
    // frame out of the shared map.
    Map map;
    if (!Convert(c, frame, grays.data(), &map))
        return ownSource_ ? Error(500, "IrcamGetTemperatureMap failed")
                          : Error(503, "the temperatures of camera " + c.config.address + " are not known yet");
    // The pixels lie row by row: with a width of 512, x = 10 and y = 2 give 2 * 512 + 10 = 1034.
    const size_t i = static_cast<size_t>(y) * kWidth + static_cast<size_t>(x);
    return Json(200, "{\"frame\":" + std::to_string(frame) + ",\"x\":" + std::to_string(x) + ",\"y\":" +
                         std::to_string(y) + ",\"gray\":" + std::to_string(grays[i]) +
                         ",\"celsius\":" + Number(map.celsius[i], 4) + ",\"camera\":" + std::to_string(c.Number()) +
                         ",\"object\":" + ObjectJson(map.object) + "}");
}

// The owner of a source's cameras can change their calibration without a request to this viewer,
// so Status() and Summary() copy its word each time they are asked.
void Viewer::TakeOwnersWord(Camera& c, const SourceCameraInfo& info) const {
    if (ownSource_) return;  // the viewer's own: read when their calibration is selected
    std::lock_guard<std::mutex> lock(c.stateMutex);
    c.cameraNumber = info.cameraNumber;
    c.setInUse = info.setInUse;
    c.warning = info.warning;
}

// One camera's short entry in the list of Status(). The locks are taken one after the other, each
// for its own fields, so the values may be a moment apart. The caller must hold none of them.
std::string Viewer::Summary(Camera& c) const {
    const auto arrival = c.store.NewestArrival();
    const SourceCameraInfo info = source_->Info(c.index);
    TakeOwnersWord(c, info);
    std::string j = "{\"camera\":" + std::to_string(c.Number()) + ",\"address\":" + Quoted(c.config.address) +
                    ",\"name\":" + Quoted(c.name) + ",\"state\":" + Quoted(info.state) +
                    ",\"folder\":" + Quoted(c.config.folder) + ",\"frame\":" + std::to_string(c.store.Newest()) +
                    ",\"frameAgeMs\":" + (arrival ? std::to_string(MillisecondsSince(*arrival)) : "null") +
                    ",\"openMs\":" + (c.open ? std::to_string(MillisecondsSince(c.openedAt)) : "null") +
                    ",\"fps\":" + Number(c.store.Rate(), 2);
    {
        std::lock_guard<std::mutex> lock(c.stateMutex);
        j += ",\"cameraNumber\":" + Quoted(c.cameraNumber) + ",\"warning\":" + Quoted(c.warning);
    }
    {
        std::lock_guard<std::mutex> lock(c.recordingMutex);
        j += ",\"recording\":" + (c.recordingFile.empty() ? std::string("null") : Quoted(c.recordingFile));
    }
    j += ",\"alarms\":" + AlarmStatesJson(c);
    // Held to the end because the return line still reads the state.
    std::lock_guard<std::mutex> lock(c.lensStateMutex);
    return j + ",\"lensCap\":" + Quoted(LensCapName(c.lensCap)) + "}";
}

// Everything the page shows besides the picture, in one answer: the chosen camera in detail, a
// summary of all cameras, and the messages. The locks are held briefly and not across the call of
// Summary(), which takes some of them again.
Reply Viewer::Status(size_t camera) {
    Camera& c = *cameras_.at(camera);
    const SourceCameraInfo info = source_->Info(c.index);
    const IrcamStreamStats& s = info.stream;
    TakeOwnersWord(c, info);
    {
        // Brought up to date first, so that the regionsVersion reported below already counts a
        // change made by the owner.
        std::lock_guard<std::mutex> lock(c.regionMutex);
        SyncRegions(c);
    }
    auto u = [](uint64_t v) { return std::to_string(v); };
    // The sum of the four reasons that are also listed singly: 2, 1, 0 and 3 give 6.
    const uint64_t ignored = s.ignoredForeignSource + s.ignoredNotFrame + s.ignoredBadLength + s.ignoredBadSegment;
    const auto arrival = c.store.NewestArrival();
    std::string j = "{\"run\":" + Quoted(run_) + ",\"selected\":" + std::to_string(c.Number()) +
                    ",\"frame\":" + u(c.store.Newest()) +
                    ",\"frameAgeMs\":" + (arrival ? std::to_string(MillisecondsSince(*arrival)) : "null") +
                    ",\"openMs\":" + (c.open ? std::to_string(MillisecondsSince(c.openedAt)) : "null") +
                    ",\"waiting\":" + std::to_string(c.store.Waiting()) + ",\"fps\":" + Number(c.store.Rate(), 2);
    j += ",\"stats\":{\"datagramsReceived\":" + u(s.datagramsReceived) + ",\"ignored\":" + u(ignored) +
         ",\"ignoredForeignSource\":" + u(s.ignoredForeignSource) + ",\"ignoredNotFrame\":" + u(s.ignoredNotFrame) +
         ",\"ignoredBadLength\":" + u(s.ignoredBadLength) + ",\"ignoredBadSegment\":" + u(s.ignoredBadSegment) +
         ",\"framesCompleted\":" + u(s.framesCompleted) + ",\"framesDropped\":" + u(s.framesDropped) +
         ",\"framesHandedOver\":" + u(s.framesHandedOver) + ",\"framesDelivered\":" + u(s.framesDelivered) +
         ",\"handOversMerged\":" + u(s.handOversMerged) +
         ",\"latencyMs\":" + Number(static_cast<double>(s.lastLatencyNs) / 1e6, 3) +
         ",\"receiveBufferBytes\":" + std::to_string(s.receiveBufferBytes) +
         ",\"sessionOpen\":" + std::to_string(s.sessionOpen) + "}";
    // The function takes no handle, so the count is the library's and not this camera's. It is 0
    // for a source's cameras and for a library without the function.
    j += ",\"unroutedDatagrams\":" + u(ownSource_ && api_.IrcamUnroutedDatagrams ? api_.IrcamUnroutedDatagrams() : 0);
    {
        // Asked before lensStateMutex is taken, because the library's own thread needs that mutex
        // in ShowMessage(). A negative result, an error, is reported as not done.
        const int32_t ok = c.open && c.handle ? api_.IrcamIsLensCapDone(c.handle) : 0;
        std::lock_guard<std::mutex> lock(c.lensStateMutex);
        j += ",\"lensCap\":{\"state\":" + Quoted(LensCapName(c.lensCap)) + ",\"ok\":" + std::to_string(ok > 0 ? 1 : 0) +
             ",\"detail\":" + Quoted(c.lensDetail) + "}";
    }
    {
        std::lock_guard<std::mutex> lock(c.stateMutex);
        j += ",\"ambient\":{\"requested\":" + Number(c.ambient, 1) + ",\"inUse\":" + Quoted(c.setInUse) + "}";
        j += ",\"camera\":" + Quoted(c.config.address) + ",\"cameraNumber\":" + Quoted(c.cameraNumber);
        j += ",\"warning\":" + Quoted(c.warning) + ",\"focus\":" + Quoted(c.lastFocus);
    }
    j += ",\"room\":{\"celsius\":" + Number(options_.roomTemperature, 1) +
         ",\"gray\":" + std::to_string(c.roomGray.load()) + "}";
    j += ",\"object\":" + ObjectJson(info.object);
    j += ",\"recording\":" + RecordingJson(c);
    j += ",\"regionsVersion\":" + std::to_string(c.regionsVersion.load()) + ",\"alarms\":" + AlarmStatesJson(c);
    // A source's cameras: who owns them and why the page changes nothing.
    const std::string readOnly = source_->ReadOnlyReason();
    j += ",\"readOnly\":" + (readOnly.empty() ? std::string("null") : Quoted(readOnly));
    j += ",\"name\":" + Quoted(c.name) + ",\"state\":" + Quoted(info.state);
    j += ",\"cameras\":[";
    // The camera with index 0 gets no comma before it; the others do.
    for (const auto& other : cameras_) j += (other->index ? "," : "") + Summary(*other);
    j += "]";
    // Messages carry the camera's number, which starts at 1, so number 2 is cameras_[1]. 0 stands
    // for a message about no camera.
    auto about = [&](const Message& m) {
        if (m.camera <= 0) return std::string(",\"camera\":null,\"address\":null");
        return ",\"camera\":" + std::to_string(m.camera) +
               ",\"address\":" + Quoted(cameras_[static_cast<size_t>(m.camera - 1)]->config.address);
    };
    j += ",\"messages\":[";
    bool first = true;
    // These still wait for an answer, which the page gives by id through AnswerMessage(). The
    // notices further down only carry their age.
    for (const Message& m : bridge_.Pending()) {
        j += std::string(first ? "" : ",") + "{\"id\":" + u(m.id) + ",\"caption\":" + Quoted(m.caption) +
             ",\"text\":" + Quoted(m.text) + ",\"english\":" + Quoted(m.english) +
             ",\"style\":" + std::to_string(m.style) + about(m) + "}";
        first = false;
    }
    j += "],\"notices\":[";
    first = true;
    for (const Message& m : bridge_.Notices()) {
        j += std::string(first ? "" : ",") + "{\"id\":" + u(m.id) + ",\"caption\":" + Quoted(m.caption) +
             ",\"text\":" + Quoted(m.text) + ",\"english\":" + Quoted(m.english) +
             ",\"ageMs\":" + std::to_string(MillisecondsSince(m.at)) + about(m) + "}";
        first = false;
    }
    j += "],\"lastMessage\":" + Quoted(bridge_.LastOutcome()) + "}";
    return Json(200, j);
}

// Answers 202 as soon as the worker has started. How the calibration goes on and ends is seen in
// the lensCap part of Status().
Reply Viewer::StartLensCap(size_t camera) {
    Camera& c = *cameras_.at(camera);
    if (auto refused = Refused()) return *refused;
    if (!c.open) return Error(409, "camera " + c.config.address + " is not open");
    // Held to the end, so that two requests at the same time cannot both find the worker idle and
    // start one each.
    std::lock_guard<std::mutex> lock(c.lensMutex);
    if (c.lensWorkerRunning) return Error(409, "a lens-cap calibration of " + c.config.address + " is already running");
    // A thread that has ended must still be joined: assigning to a joinable std::thread ends the
    // program. lensWorkerRunning is already false here, so the join has next to nothing to wait
    // for.
    if (c.lensWorker.joinable()) c.lensWorker.join();
    {
        std::lock_guard<std::mutex> state(c.lensStateMutex);
        if (c.lensStop) return Error(409, "the viewer is stopping");
        // Set before the thread exists, since both the worker and the handler of the prompt test
        // for kCovering.
        c.lensCap = kCovering;
        c.lensDetail.clear();
    }
    // Set before the thread starts. Set afterwards, it could overwrite the false of a worker that
    // ended quickly, and no further calibration could be started.
    c.lensWorkerRunning = true;
    // IrcamBeginLensCap waits in the message handler until the page answers
    // the prompt, and the calibration then takes the next frames, so both
    // are awaited on a thread of its own.
    c.lensWorker = std::thread([this, &c] {
        // controlMutex is not taken, as this call can last as long as the page leaves the prompt
        // open, and focus or ambient requests would have to wait for it.
        const int32_t rc = api_.IrcamBeginLensCap(c.handle);
        if (rc != IRCAM_OK) {
            std::lock_guard<std::mutex> state(c.lensStateMutex);
            // A cancellation that came during the call keeps its state and its detail.
            if (c.lensCap == kCovering) {
                c.lensCap = kFailed;
                c.lensDetail = rc == IRCAM_E_BUSY
                                   ? "the library still holds the calibration begun before, which waits for frames: "
                                     "it completes it from the next 60 frames and starts no other until then"
                                   : std::string("the library did not start a calibration: ") +
                                         (api_.IrcamResultText ? api_.IrcamResultText(rc) : "failed");
            }
        }
        // Also called after a failure, because a cover command that has run must still be followed
        // by the uncover command.
        AwaitLensCap(c);
        // Cleared last, after the uncover command has ended, so that a new calibration cannot
        // begin while the lens is still being uncovered.
        c.lensWorkerRunning = false;
    });
    return Json(202, "{\"started\":true,\"camera\":" + std::to_string(c.Number()) + "}");
}

// Stops the viewer's wait for the calibration, in either of its two running phases.
Reply Viewer::CancelLensCap(size_t camera) {
    Camera& c = *cameras_.at(camera);
    if (auto refused = Refused()) return *refused;
    {
        std::lock_guard<std::mutex> lock(c.lensStateMutex);
        if (c.lensCap != kCovering && c.lensCap != kCalibrating)
            return Error(409, "no lens-cap calibration of " + c.config.address + " is running");
        // Set before the prompt is dismissed. ShowMessage() goes on as soon as its prompt is
        // answered, and would move a state still at kCovering on to kCalibrating.
        c.lensCap = kCancelled;
        c.lensDetail = "cancelled (once its prompt was answered the library still completes it from the next frames)";
    }
    // Lets a worker that already waits for frames in AwaitLensCap() end now instead of at its
    // deadline.
    c.lensChanged.notify_all();
    // The library's thread waits in the prompt: dismissing it lets it go.
    if (const uint64_t prompt = c.coverPromptId) bridge_.Answer(prompt);
    return Json(200, "{\"cancelled\":true,\"camera\":" + std::to_string(c.Number()) + "}");
}

Reply Viewer::AnswerMessage(uint64_t id) {
    if (!bridge_.Answer(id)) return Error(404, "no message " + std::to_string(id) + " waits for an answer");
    return Json(200, "{\"answered\":" + std::to_string(id) + "}");
}

// An unknown type falls through the loop to the 400 at the end. A command the library did not take
// is still answered with 200, but with result 0, and Status() then shows for example "near not
// sent".
Reply Viewer::Focus(size_t camera, const std::string& type) {
    Camera& c = *cameras_.at(camera);
    if (auto refused = Refused()) return *refused;
    for (const auto& [name, value] : kFocusTypes) {
        if (type != name) continue;
        if (!c.open) return Error(409, "camera " + c.config.address + " is not open");
        int32_t rc = 0;
        {
            // Released again before stateMutex is taken, so the status does not have to wait for
            // the library here.
            std::lock_guard<std::mutex> control(c.controlMutex);
            rc = api_.IrcamAutoFocus(c.handle, value);
        }
        const bool sent = rc == IRCAM_OK;
        std::lock_guard<std::mutex> lock(c.stateMutex);
        c.lastFocus = std::string(name) + (sent ? " sent" : " not sent");
        return Json(200, "{\"type\":" + Quoted(name) + ",\"code\":" + std::to_string(value) +
                             ",\"result\":" + (sent ? "1" : "0") + ",\"camera\":" + std::to_string(c.Number()) + "}");
    }
    return Error(400, "focus type must be near, far or auto");
}

Reply Viewer::Ambient(size_t camera, double celsius) {
    Camera& c = *cameras_.at(camera);
    if (auto refused = Refused()) return *refused;
    // Written as a negation so that NaN is refused too: each comparison with it is false, and a
    // test for below 5 or above 40 would let it through.
    if (!(celsius >= 5.0 && celsius <= 40.0))
        return Error(400, "the ambient temperature must lie between 5.0 and 40.0 degrees");
    if (!c.open) return Error(409, "camera " + c.config.address + " is not open");
    {
        // Held from the selection until the calibration has been read back, so that no other
        // ambient request comes between the two.
        std::lock_guard<std::mutex> control(c.controlMutex);
        const int32_t rc = api_.IrcamSelectAmbient(c.handle, static_cast<float>(celsius));
        if (rc != IRCAM_OK)
            return Error(rc == IRCAM_E_RANGE ? 400 : 409,
                         std::string("the library refused the ambient temperature: ") +
                             (api_.IrcamResultText ? api_.IrcamResultText(rc) : "failed"));
        {
            // In a block of its own because UpdateCalibration() locks stateMutex itself. The value
            // is stored only once the library has accepted it.
            std::lock_guard<std::mutex> lock(c.stateMutex);
            c.ambient = static_cast<float>(celsius);
        }
        UpdateCalibration(c);
    }
    std::lock_guard<std::mutex> lock(c.stateMutex);
    return Json(200, "{\"requested\":" + Number(c.ambient, 1) + ",\"inUse\":" + Quoted(c.setInUse) +
                         ",\"camera\":" + std::to_string(c.Number()) + "}");
}

// Changes only the parameters given and leaves the others in force: with emissivity 0.95 and
// reflected 20, a change of emissivity to 0.9 alone sets 0.9 and 20.
Reply Viewer::Object(size_t camera, const ObjectChange& change) {
    Camera& c = *cameras_.at(camera);
    if (auto refused = Refused()) return *refused;
    if (!api_.IrcamSetObjectParameters || !api_.IrcamGetObjectParameters)
        return Error(409, "the library has no object parameters (it is older than this viewer)");
    if (!c.open) return Error(409, "camera " + c.config.address + " is not open");
    // Covers both the reading and the writing. Otherwise two requests for different parameters
    // could read the same old values, and the later one would undo the earlier.
    std::lock_guard<std::mutex> control(c.controlMutex);
    IrcamObjectParameters p{};
    if (api_.IrcamGetObjectParameters(c.handle, &p, static_cast<int32_t>(sizeof p)) != IRCAM_OK)
        return Error(409, "the library did not give the object parameters of " + c.config.address);
    if (change.emissivity) p.emissivity = static_cast<float>(*change.emissivity);
    if (change.reflected) p.reflectedTemperature = static_cast<float>(*change.reflected);
    if (change.atmosphere) p.atmosphereTemperature = static_cast<float>(*change.atmosphere);
    if (change.transmission) p.atmosphereTransmission = static_cast<float>(*change.transmission);
    // The library refuses a value out of range and keeps the ones in force.
    const int32_t rc = api_.IrcamSetObjectParameters(c.handle, &p, static_cast<int32_t>(sizeof p));
    if (rc != IRCAM_OK) {
        // Read back so that the page can put the values still in force into its fields again.
        IrcamObjectParameters kept{};
        api_.IrcamGetObjectParameters(c.handle, &kept, static_cast<int32_t>(sizeof kept));
        return Error(rc == IRCAM_E_RANGE ? 400 : 409,
                     "the library refused the object parameters (emissivity and transmission 0.01 to 1, temperatures "
                     "-273.15 to 3000 C): " + std::string(api_.IrcamResultText ? api_.IrcamResultText(rc) : "failed") +
                         "; in force: " + ObjectJson(kept));
    }
    {
        std::lock_guard<std::mutex> maps(c.mapMutex);
        c.map.id = 0;  // converted with the old parameters
    }
    return Json(200, "{\"object\":" + ObjectJson(p) + ",\"camera\":" + std::to_string(c.Number()) + "}");
}

}  // namespace ircam::view
