// session.cpp - one camera of ircam-capture.
#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "common/camera_port.h"
#include "common/messages.h"
#include "common/units.h"

namespace ircam::capture {

namespace {

using Clock = std::chrono::steady_clock;
using tools::kCalibrationDone;
using tools::kCoverPrompt;
using tools::MessageLine;

// The live sessions, for the flat message handler (it has no context; a
// handle camera's messages come with its session).
std::mutex g_sessionsMutex;
// Pointers to sessions owned elsewhere, in the order they were constructed, so front() in
// OnMessage is the oldest one alive. The constructor adds an entry and the destructor removes it;
// g_sessionsMutex also covers the writes of camera_ in Open and Close.
std::vector<Session*> g_sessions;
// The library's English of its texts, for the message lines; set before
// the handlers are installed.
std::atomic<tools::EnglishLookup> g_english{nullptr};

// Blocks until the shell command ends. The line is flushed first so that it appears before the
// command's own output. The callers here ignore the status, so a cover or uncover command that
// fails is reported but does not stop the calibration.
int RunCommand(const std::string& command) {
    std::cout << "ircam-capture: running: " << command << std::endl;
    int rc = std::system(command.c_str());
    if (rc != 0) std::cerr << "ircam-capture: the command exited with status " << rc << std::endl;
    return rc;
}

// The flat API's camera, where the library has the handle API.
IrcamCamera* DefaultCamera(const tools::IrcamApi& api) {
    // Null when the library lacks the function; the callers treat that as "no object parameters"
    // and not as a camera.
    return api.IrcamDefaultCamera != nullptr ? api.IrcamDefaultCamera() : nullptr;
}

// Entry i of the frame's region statistics: the entries are
// statistics[0].size bytes apart, the size the library fills them with
// (larger than this tool's struct where the library's has grown).
const IrcamRegionStatistics* RegionStatistics(const IrcamFrame* frame, size_t i) {
    // Byte arithmetic, because indexing with [i] would step by this tool's sizeof. If the
    // library's entries are 64 bytes, entry 2 starts at byte 128, whatever the struct measures
    // here.
    const auto* base = reinterpret_cast<const unsigned char*>(frame->regionStatistics);
    return reinterpret_cast<const IrcamRegionStatistics*>(base +
                                                          i * static_cast<size_t>(frame->regionStatistics->size));
}

// Whether the library's frame has the region statistics and alarm states
// (a library older than them fills a smaller struct).
// The event as the library filled it; the fields it did not fill zero.
IrcamAlarmEvent SizedEvent(const IrcamAlarmEvent& event) {
    IrcamAlarmEvent copy{};
    // A negative size is raised to 0 before the cast, which would otherwise turn it into a huge
    // count. A size beyond this struct is cut to the struct, so a newer library's extra fields are
    // dropped.
    std::memcpy(&copy, &event, std::min(sizeof copy, static_cast<size_t>(std::max(event.size, 0))));
    return copy;
}

bool HasMeasurement(const IrcamFrame* frame) {
    // The frame has to reach the end of alarmStates. For a shorter one Took reads neither the
    // regions nor the alarms and keeps only its pixels.
    return frame->size >= static_cast<int32_t>(offsetof(IrcamFrame, alarmStates) + sizeof frame->alarmStates);
}

}  // namespace

bool SetMeasurement(const tools::IrcamApi& api, IrcamCamera* camera, const Options& o) {
    // Nothing asked for counts as success before any function pointer is looked at, so a library
    // without regions still serves a plain run.
    if (o.regions.empty() && o.rules.empty()) return true;
    // Regions alone need one function, rules need both.
    if (api.IrcamSetRegions == nullptr || (!o.rules.empty() && api.IrcamSetAlarmRules == nullptr)) {
        std::cerr << "ircam-capture: " << o.library << " has no measurement regions"
                  << (o.rules.empty() ? " (IrcamSetRegions): --region needs"
                                      : " and alarms (IrcamSetAlarmRules): --alarm needs")
                  << " a newer library" << std::endl;
        return false;
    }
    // The library takes bare structs in one array, so the names stay behind; the order of the
    // options is kept.
    std::vector<IrcamRegion> regions;
    for (const tools::NamedRegion& r : o.regions) regions.push_back(r.region);
    std::vector<IrcamAlarmRule> rules;
    for (const tools::NamedRule& r : o.rules) rules.push_back(r.rule);
    // The regions go first, even when there are only rules (then with a count of 0). The rules are
    // sent only if that succeeded, so result holds the code of the call that failed.
    int32_t result = api.IrcamSetRegions(camera, regions.data(), static_cast<int32_t>(regions.size()));
    if (result == IRCAM_OK && !rules.empty())
        result = api.IrcamSetAlarmRules(camera, rules.data(), static_cast<int32_t>(rules.size()));
    if (result != IRCAM_OK) {
        std::cerr << "ircam-capture: " << CameraPrefix(o) << "the camera"
                  << " refused the regions and alarm rules: " << api.IrcamResultText(result) << std::endl;
        return false;
    }
    return true;
}

// Pools a frame into the run without its pixels: a population deviation sd and mean over n pixels
// give the sum of squares n * (sd² + mean²). Two frames of 2 pixels, one all 10 and one all 20,
// give pixels 4, sum 60 and sumOfSquares 1000, hence mean 15 and deviation sqrt(250 - 225) = 5.
void RegionRun::Add(const IrcamRegionStatistics& s) {
    // A frame without usable pixels is only counted; its other fields must not reach the extremes
    // or the sums.
    if (s.pixelCount <= 0) {
        ++framesWithout;
        return;
    }
    const double n = s.pixelCount, mean = s.mean, sd = s.standardDeviation;
    // The first frame replaces the initial 0, which would otherwise stay as the minimum of a
    // region that is warmer than 0 throughout. This is why frames is incremented only after both
    // extremes.
    minimum = frames == 0 ? s.minimum : std::min(minimum, static_cast<double>(s.minimum));
    maximum = frames == 0 ? s.maximum : std::max(maximum, static_cast<double>(s.maximum));
    ++frames;
    pixels += s.pixelCount;
    sum += n * mean;
    sumOfSquares += n * (sd * sd + mean * mean);
}

// NAN marks a run in which the region never had a pixel, to keep it apart from a real mean of 0.
double RegionRun::Mean() const { return pixels > 0 ? sum / static_cast<double>(pixels) : NAN; }

double RegionRun::Deviation() const {
    if (pixels <= 0) return NAN;
    const double mean = Mean();
    // For a nearly uniform region rounding can leave the difference slightly below zero, and its
    // square root would be NaN; the clamp gives 0 instead.
    return std::sqrt(std::max(0.0, sumOfSquares / static_cast<double>(pixels) - mean * mean));
}

// Keeps its own copy of the options. Registering here, before Open, lets OnMessage find the
// session for messages that come while the device is being opened.
Session::Session(const Options& options) : options_(options) {
    std::lock_guard<std::mutex> lock(g_sessionsMutex);
    g_sessions.push_back(this);
}

// Only takes the session off the list. It does not close the camera, and the library holds this
// pointer as its callback context from Open on, so Close has to come first.
Session::~Session() {
    std::lock_guard<std::mutex> lock(g_sessionsMutex);
    g_sessions.erase(std::remove(g_sessions.begin(), g_sessions.end(), this), g_sessions.end());
}

void Session::RouteMessages(const tools::IrcamApi& api, bool handles) {
    g_english.store(api.IrcamMessageEnglish);
    if (handles)
        api.IrcamSetMessageHandler(OnOtherMessage, nullptr);
    else
        api.SetMessageHandler(OnMessage);
}

bool Session::Open(const tools::IrcamApi& api) {
    const Options& o = options_;
    if (!o.quiet) {
        std::cout << "ircam-capture: " << o.library << ", " << tools::CameraName(o.cameraNumber, o.camera);
        if (!o.folder.empty()) std::cout << ", calibration folder " << o.folder;
        std::cout << std::endl;
    }
    if (!o.handles) {
        // The flat open has no address parameter, so the address must be set before it. The
        // library then writes each picture into buffer_, and OnFrame copies it from there.
        api.PutCameraIPAddress(o.camera.c_str());
        open_ = api.OpenDevice(this, 0, OnFrame, buffer_.data()) == 1;
        // open_ is already true at this point, which Close needs in order to do anything. The
        // refusal has printed its reason, and the flag keeps DiagnoseOpenFailure from adding a
        // second, misleading one.
        if (open_ && !ApplyObjectParameters(api)) {
            measurementRefused_ = true;
            Close(api);
        }
        return open_;
    }
    IrcamCameraOptions options{};
    options.size = sizeof options;
    options.address = o.camera.c_str();
    options.calibrationFolder = o.folder.empty() ? nullptr : o.folder.c_str();
    options.callback = OnCameraFrame;
    options.context = this;
    options.alarmCallback = OnAlarm;
    options.alarmContext = this;
    options.messageCallback = OnCameraMessage;
    options.messageContext = this;
    // Messages can arrive while IrcamOpen is still running, before camera_ is set; Answer
    // therefore works without the handle.
    IrcamCamera* camera = nullptr;
    // The counter belongs to the library and not to this camera, so its value before the open is
    // the baseline. With 120 here and 150 later, ForeignDatagrams reports 30.
    unroutedAtOpen_ = api.IrcamUnroutedDatagrams();
    openResult_ = api.IrcamOpen(&options, &camera);
    {
        std::lock_guard<std::mutex> lock(g_sessionsMutex);
        if (openResult_ == IRCAM_OK) camera_ = camera;
    }
    open_ = openResult_ == IRCAM_OK;
    // camera_ must be stored before this line, because ApplyObjectParameters reads it and not the
    // local variable.
    if (open_ && (!SetMeasurement(api, camera, o) || !ApplyObjectParameters(api))) {
        measurementRefused_ = true;
        Close(api);
    }
    return open_;
}

void Session::DiagnoseOpenFailure(const tools::IrcamApi& api) const {
    if (measurementRefused_) return;  // said why
    if (!options_.handles) {
        std::cerr << "ircam-capture: the library could not open the device session." << std::endl;
    } else {
        std::cerr << "ircam-capture: the library could not open "
                  << tools::CameraName(options_.cameraNumber, options_.camera) << ": "
                  << api.IrcamResultText(openResult_) << "." << std::endl;
        // Any other result is fully explained by its text. The flat open gives no reason at all,
        // so that path always goes on to probe the port.
        if (openResult_ != IRCAM_E_PORT_TAKEN) return;
    }
    if (tools::ProbeCameraPort() == tools::CameraPortState::Taken)
        std::cerr << "  UDP port 6351 is taken by another program; find it with: ss -ulpn 'sport = :6351'"
                  << std::endl;
}

void Session::Close(const tools::IrcamApi& api) {
    // Makes a second call harmless, and also a call after a failed open or after Open closed the
    // camera itself.
    if (!open_) return;
    open_ = false;
    if (!options_.handles) {
        api.CloseDevice();
        return;
    }
    // The handle is taken out and camera_ cleared before the close, so the member is null by the
    // time the handle ends. The lock is released before the library is called.
    IrcamCamera* camera = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_sessionsMutex);
        camera = camera_;
        camera_ = nullptr;
    }
    api.IrcamClose(camera);
}

IrcamStreamStats Session::Stats(const tools::IrcamApi& api) const {
    // Zeroed first, so whatever the library leaves unfilled reads as 0; Calibration and Parameters
    // start the same way.
    IrcamStreamStats stats{};
    if (!options_.handles)
        api.GetStreamStatistics(&stats, sizeof stats);
    else
        api.IrcamGetStreamStatistics(camera_, &stats, sizeof stats);
    return stats;
}

uint64_t Session::ForeignDatagrams(const tools::IrcamApi& api) const {
    return options_.handles ? api.IrcamUnroutedDatagrams() - unroutedAtOpen_ : Stats(api).ignoredForeignSource;
}

IrcamCalibrationStatus Session::Calibration(const tools::IrcamApi& api) const {
    IrcamCalibrationStatus status{};
    if (!options_.handles)
        api.GetCalibrationStatus(&status, sizeof status);
    else
        api.IrcamGetCalibrationStatus(camera_, &status, sizeof status);
    return status;
}

CameraParams Session::Parameters(const tools::IrcamApi& api) const {
    CameraParams params{};
    if (!options_.handles)
        std::memcpy(&params, api.GetCameraParameter(), sizeof params);
    else
        api.IrcamGetCameraParameters(camera_, &params, sizeof params);
    return params;
}

std::string Session::CameraNumber(const tools::IrcamApi& api) const {
    char number[16] = {};
    if (!options_.handles)
        api.GetCameraNo(number);
    else
        api.IrcamGetCameraNumber(camera_, number, sizeof number);
    return number;
}

std::string Session::Of() const {
    return options_.handles ? " of " + tools::CameraName(options_.cameraNumber, options_.camera) : "";
}

bool Session::ApplyObjectParameters(const tools::IrcamApi& api) {
    const Options& o = options_;
    // Starts as the values asked for and is overwritten by the read-back below, so the line
    // printed at the end shows what the library holds. On the neutral flat path no call is made
    // and it shows the options.
    IrcamObjectParameters applied = ObjectParameters(o);
    // The flat conversion is the black body's in clear air: the default
    // camera needs object parameters only when they are others.
    if (o.handles || !NeutralObject(o)) {
        IrcamCamera* camera = o.handles ? camera_ : DefaultCamera(api);
        // The getter is required too, since the values are read back after they are set.
        if (camera == nullptr || api.IrcamSetObjectParameters == nullptr || api.IrcamGetObjectParameters == nullptr) {
            std::cerr << "ircam-capture: " << o.library
                      << " has no object parameters (IrcamSetObjectParameters): --emissivity and --transmission "
                         "other than 1 need a newer library"
                      << std::endl;
            return false;
        }
        const int32_t result = api.IrcamSetObjectParameters(camera, &applied, sizeof applied);
        if (result != IRCAM_OK) {
            std::cerr << "ircam-capture: " << CameraPrefix(o) << "the camera refused the object parameters "
                      << tools::ObjectParametersText(applied) << ": " << api.IrcamResultText(result) << std::endl;
            return false;
        }
        // What the camera converts with now, as the library holds it.
        api.IrcamGetObjectParameters(camera, &applied, sizeof applied);
    }
    std::cout << "ircam-capture: " << CameraPrefix(o) << "object parameters " << tools::ObjectParametersText(applied)
              << std::endl;
    return true;
}

bool Session::TemperatureMap(const tools::IrcamApi& api, const uint16_t* grays, float* temperatures, int32_t count,
                             float roomTemperature, uint16_t roomGray) const {
    // The same split as in ApplyObjectParameters: the flat conversion serves only where no object
    // parameters were set. With others it would ignore them.
    if (!options_.handles && NeutralObject(options_)) {
        api.SetShiWen(roomTemperature, roomGray);
        // Fewer values converted than asked for counts as failure, so the caller never takes a
        // partly filled array for a complete one.
        return api.GetTemperatureMap(grays, temperatures, count, roomGray) == count;
    }
    // The camera's own conversion applies the object parameters set at the
    // open (the flat session's camera is the default camera).
    IrcamCamera* camera = options_.handles ? camera_ : DefaultCamera(api);
    if (camera == nullptr || api.IrcamSetRoomTemperature == nullptr || api.IrcamGetTemperatureMap == nullptr) {
        return false;
    }
    // The && fixes the order: the room temperature is set first, and if it is refused no
    // conversion is tried.
    return api.IrcamSetRoomTemperature(camera, roomTemperature) == IRCAM_OK &&
           api.IrcamGetTemperatureMap(camera, grays, temperatures, count, roomGray) == count;
}

// Both frame callbacks end here. Pixels, frame number, statistics and count change under one lock,
// so a reader sees them all from the same frame. frame is null for the flat camera, which then has
// no regions or alarms.
void Session::Took(const uint16_t* pixels, uint64_t frameNumber, const IrcamFrame* frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::copy(pixels, pixels + IRCAM_ROTATED_PIXELS, last_.begin());
    lastNumber_ = frameNumber;
    // Cleared for each frame, so that one without measurements does not pass on the regions of the
    // frame before it.
    lastRegionCount_ = lastRuleCount_ = 0;
    if (frame != nullptr && HasMeasurement(frame)) {
        // 0 means not set yet. The smaller value wins because OnAlarm updates this field too, and
        // an event may carry an earlier time than the first frame handled here.
        if (measurement_.firstTimestampNs == 0 || frame->timestampNs < measurement_.firstTimestampNs)
            measurement_.firstTimestampNs = frame->timestampNs;
        // The count must fit lastStatistics_, which has IRCAM_MAX_REGIONS entries, and an entry
        // must be at least as large as the struct, or the copy would read past it.
        if (frame->regionStatistics != nullptr && frame->regionCount > 0 && frame->regionCount <= IRCAM_MAX_REGIONS &&
            frame->regionStatistics->size >= static_cast<int32_t>(sizeof(IrcamRegionStatistics))) {
            lastRegionCount_ = static_cast<size_t>(frame->regionCount);
            for (size_t i = 0; i < lastRegionCount_; ++i) lastStatistics_[i] = *RegionStatistics(frame, i);
            // Frames enter the statistics only between StartRun and Last, which leaves out those
            // of the lens-cap calibration. run has one entry per region of the options, so a frame
            // with another count has no matching entries and is left out.
            if (running_ && measurement_.run.size() == lastRegionCount_)
                for (size_t i = 0; i < lastRegionCount_; ++i) measurement_.run[i].Add(lastStatistics_[i]);
        }
        if (frame->alarmStates != nullptr && frame->alarmCount > 0 && frame->alarmCount <= IRCAM_MAX_REGIONS) {
            lastRuleCount_ = static_cast<size_t>(frame->alarmCount);
            std::copy(frame->alarmStates, frame->alarmStates + lastRuleCount_, lastStates_.begin());
        }
    }
    // Counted last and under the lock, so whoever WaitFrames wakes finds this frame, or a newer
    // one, already stored.
    ++frames_;
    changed_.notify_all();
}

void IRCAM_CALL Session::OnFrame(void* context) {
    auto* s = static_cast<Session*>(context);
    s->Took(s->buffer_.data(), 0, nullptr);
}

void IRCAM_CALL Session::OnCameraFrame(IrcamCamera*, const IrcamFrame* frame, void* context) {
    // Took copies exactly IRCAM_ROTATED_PIXELS values, so a frame of any other size is dropped and
    // not counted.
    if (frame == nullptr || frame->pixels == nullptr || frame->width * frame->height != IRCAM_ROTATED_PIXELS) return;
    static_cast<Session*>(context)->Took(frame->pixels, frame->frameNumber, frame);
}

void IRCAM_CALL Session::OnAlarm(IrcamCamera*, const IrcamAlarmEvent* event, void* context) {
    // A library before the measurement set fills the event up to timestampNs.
    if (event == nullptr || event->size < static_cast<int32_t>(offsetof(IrcamAlarmEvent, measurementSet))) return;
    auto* s = static_cast<Session*>(context);
    std::lock_guard<std::mutex> lock(s->mutex_);
    Measurement& m = s->measurement_;
    if (event->kind != IRCAM_EVENT_STREAM_LOST && (m.firstTimestampNs == 0 || event->timestampNs < m.firstTimestampNs))
        m.firstTimestampNs = event->timestampNs;
    // The earliest events are kept: with a limit of 1000, event 1001 only raises eventsLost. This
    // bounds the memory of a long session with a flickering alarm.
    if (m.events.size() < Measurement::kMaxEvents)
        m.events.push_back(SizedEvent(*event));
    else
        ++m.eventsLost;
}

void IRCAM_CALL Session::OnMessage(const char* text, const char* caption, unsigned int) {
    std::cout << "ircam-capture: library message " << MessageLine(g_english.load(), text, caption) << std::endl;
    Session* s = nullptr;
    {
        // The lock covers only the lookup. Answer can wait for a command, the Enter key or frames,
        // and holding the lock that long would stall sessions being created, opened or closed.
        std::lock_guard<std::mutex> lock(g_sessionsMutex);
        if (!g_sessions.empty()) s = g_sessions.front();
    }
    if (s != nullptr) s->Answer(text, caption);
}

void IRCAM_CALL Session::OnCameraMessage(IrcamCamera*, const char* text, const char* caption, unsigned int,
                                         void* context) {
    auto* s = static_cast<Session*>(context);
    std::cout << "ircam-capture: " << CameraPrefix(s->options_) << "library message "
              << MessageLine(g_english.load(), text, caption) << std::endl;
    s->Answer(text, caption);
}

// Only prints: no session belongs to these messages, so there is nobody to answer for.
void IRCAM_CALL Session::OnOtherMessage(IrcamCamera*, const char* text, const char* caption, unsigned int, void*) {
    std::cout << "ircam-capture: library message " << MessageLine(g_english.load(), text, caption) << std::endl;
}

// Answers the library's message boxes about this camera: the lens-cap
// prompt (cover the lens, let a few frames of the covered scene pass, then
// "press OK") and the completion message.
void Session::Answer(const char* text, const char*) {
    const Options& o = options_;
    // Returning from the callback is the "OK" to the library, so everything the prompt asks for
    // has to happen before Answer returns. The whole text must match; other messages are only
    // printed by the caller.
    if (text && std::strcmp(text, kCoverPrompt) == 0) {
        // The command takes precedence over the terminal. With neither, nobody is asked and only
        // the settling frames pass. That wait needs Took to run on another thread meanwhile, or it
        // lasts until the time-out.
        if (!o.coverCommand.empty()) {
            RunCommand(o.coverCommand);
        } else if (isatty(STDIN_FILENO)) {
            std::cout << "ircam-capture: cover the lens" << Of();
            std::cout << ", then press Enter" << std::endl;
            std::string line;
            std::getline(std::cin, line);
        }
        // Frames already on their way still show the uncovered scene.
        WaitFrames(FrameCount() + o.settleFrames, o.timeout);
    } else if (text && std::strcmp(text, kCalibrationDone) == 0) {
        // Atomic, because LensCapDone polls it from the thread that runs the calibration, without
        // taking mutex_.
        calibrationDone_ = true;
    }
}

long long Session::FrameCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

bool Session::WaitFrames(long long count, double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns at once when the count is already reached. The time-out covers the whole wait and
    // does not start again with each frame.
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return frames_ >= count; });
}

// Freezes the result: the picture, its statistics and the end of the run are taken under one lock,
// so they belong to the same frame. Later frames still update last_ and frames_, but no longer
// run, last or states.
long long Session::Last(std::vector<uint16_t>* frame, uint64_t* frameNumber) {
    std::lock_guard<std::mutex> lock(mutex_);
    *frame = last_;
    if (frameNumber != nullptr) *frameNumber = lastNumber_;
    running_ = false;
    // The buffer always has its full length, so only the entries the newest frame filled are
    // copied.
    measurement_.last.assign(lastStatistics_.begin(), lastStatistics_.begin() + static_cast<long>(lastRegionCount_));
    measurement_.states.assign(lastStates_.begin(), lastStates_.begin() + static_cast<long>(lastRuleCount_));
    return frames_;
}

// Call it after Last; until then last and states are empty and the run is still growing.
Measurement Session::TakeMeasurement() {
    std::lock_guard<std::mutex> lock(mutex_);
    return measurement_;
}

void Session::StartRun() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Starts from empty statistics, one entry per region in the order of the options.
    measurement_.run.assign(options_.regions.size(), RegionRun{});
    running_ = true;
}

bool Session::LensCapDone(const tools::IrcamApi& api) const {
    // The completion message has to come first; only then is the library asked, and both must
    // agree.
    if (!calibrationDone_) return false;
    return options_.handles ? api.IrcamIsLensCapDone(camera_) == 1 : api.IsHandJiaoYanOk() == 1;
}

bool Session::RunLensCap(const tools::IrcamApi& api) {
    const Options& o = options_;
    if (!o.quiet) {
        std::cout << "ircam-capture: lens-cap calibration" << Of() << " (60 frames)" << std::endl;
    }
    if (!o.handles) {
        api.BeginHandJiaoYan();
    } else if (const int32_t result = api.IrcamBeginLensCap(camera_); result != IRCAM_OK) {
        std::cerr << "ircam-capture: the lens-cap calibration" << Of() << " did not start: " << api.IrcamResultText(result) << std::endl;
        return false;
    }
    // Given up once no frame came for the lens-cap timeout: the calibration
    // takes 60 delivered frames, however long they take to come.
    auto lastFrame = Clock::now();
    long long seen = FrameCount();
    while (!LensCapDone(api)) {
        // Wakes on the next frame or after 0.2 s, so that the completion message and the time-out
        // are noticed even when no frames come.
        WaitFrames(seen + 1, 0.2);
        const long long now = FrameCount();
        if (now != seen) {
            seen = now;
            lastFrame = Clock::now();
        } else if (std::chrono::duration<double>(Clock::now() - lastFrame).count() >= o.lensCapTimeout) {
            break;
        }
    }
    // Asked again because the loop also ends on the time-out, and the calibration may have
    // completed just before that.
    if (!LensCapDone(api)) {
        std::cerr << "ircam-capture: the lens-cap calibration" << Of() << " did not finish: no frame for "
                  << tools::Seconds(o.lensCapTimeout) << " (it takes 60 delivered frames)" << std::endl;
        return false;
    }
    if (!o.quiet) std::cout << "ircam-capture: lens-cap calibration done" << std::endl;
    if (!o.uncoverCommand.empty()) RunCommand(o.uncoverCommand);
    // Frames already on their way still show the cap, so some are let pass before the collection
    // starts. Too few of them is no failure here; Collect notices a stream that has stopped.
    WaitFrames(FrameCount() + o.settleFrames, o.timeout);
    return true;
}

Session::Outcome Session::Collect(const tools::IrcamApi& api) {
    const Options& o = options_;
    // Separate from Failed because nothing has been printed yet: the caller has to explain that no
    // frame came.
    if (!WaitFrames(1, o.timeout)) return Outcome::NoFrame;
    if (o.lensCap && !RunLensCap(api)) return Outcome::Failed;
    StartRun();
    // Frames that arrived earlier do not count. With first at 70 and 3 frames asked for, the loop
    // waits for counts 71, 72 and 73.
    long long first = FrameCount();
    const std::string of = Of();
    for (int k = 1; k <= o.frames; ++k) {
        // Each step has its own time-out, so 3 frames at 5 s may take up to 15 s. Steps whose
        // frames have already arrived pass without waiting.
        if (!WaitFrames(first + k, o.timeout)) {
            std::cerr << "ircam-capture: frames" << of << " stopped after " << k - 1 << " of " << o.frames
                      << std::endl;
            return Outcome::Failed;
        }
        // The carriage return rewrites one line, which suits only a terminal; redirected output
        // gets the single summary line below instead.
        if (!o.quiet && isatty(STDOUT_FILENO))
            std::cout << "\rircam-capture: frame " << k << "/" << o.frames << of << std::flush;
    }
    if (!o.quiet) {
        if (isatty(STDOUT_FILENO)) std::cout << std::endl;
        else std::cout << "ircam-capture: " << o.frames << " frames collected" << of << std::endl;
    }
    return Outcome::Collected;
}

}  // namespace ircam::capture
