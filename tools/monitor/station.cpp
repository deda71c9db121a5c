// station.cpp - cameras, their callbacks and the worker.
#include "station.h"

#include "camera_recorder.h"
#include "clip_keeper.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace ircam::monitor {

int64_t WallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

constexpr size_t kFrameSlots = 64;

int64_t SteadyNs() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// A frame's monotonic timestamp on the wall clock: now less its age.
int64_t FrameWallMs(uint64_t timestampNs) {
    const int64_t age = SteadyNs() - static_cast<int64_t>(timestampNs);
    return WallClockMs() - (age > 0 ? age / 1000000 : 0);
}

}  // namespace

const char* CameraStateName(CameraState state) {
    switch (state) {
        case CameraState::kOnline: return "online";
        case CameraState::kNoCalibration: return "no_calibration";
        case CameraState::kOffline: break;
    }
    return "offline";
}

struct Station::Camera {
    Station* owner = nullptr;
    uint64_t id = 0;
    std::string name;     // never changes: the callbacks read it without a lock
    CameraConfig config;  // changed under outputMutex_ with the delivery thread stopped or not reading it
    IrcamCamera* handle = nullptr;
    bool calibrated = true;
    // The worker's view (under owner->mutex_ for names, the worker's alone for state).
    CameraState state = CameraState::kOffline;
    bool streamLost = false;
    std::vector<std::string> regionNames, ruleNames;
    // Shared with the delivery thread.
    std::atomic<uint32_t> generation{0};
    std::atomic<int64_t> intervalNs{1000000000};
    std::atomic<bool> frameSeen{false};
    std::atomic<bool> wantsPixels{false};  // a keeper takes every frame
    // Frames since the camera was opened: done with (on the delivery thread
    // when nothing wanted them, else by the worker) and refused by a full queue.
    std::atomic<uint64_t> framesHandled{0}, framesLost{0};
    // The library's counts as last read (under outputMutex_): a closed
    // camera's last status keeps them.
    uint64_t lastDelivered = 0, lastDropped = 0;
    // The worker's (under outputMutex_).
    std::unique_ptr<ClipKeeper> clips;
    bool diskFull = false;
    // The delivery thread's own.
    bool sampled = false;
    uint64_t lastSampleNs = 0;
};

struct Station::FrameSlot {
    uint64_t camera = 0;
    uint64_t seq = 0;
    uint32_t generation = 0;
    bool publish = false;    // a sample of the statistics
    bool hasPixels = false;  // for the camera's clips
    uint64_t frame = 0;
    uint64_t timestampNs = 0;
    int64_t timeMs = 0;
    int32_t roomGray = 0;
    int32_t regionCount = 0;
    int32_t alarmCount = 0;
    IrcamRegionStatistics statistics[IRCAM_MAX_REGIONS];
    int32_t alarmStates[IRCAM_MAX_REGIONS];
    std::vector<uint16_t> pixels;  // IRCAM_ROTATED_PIXELS once any camera has clips
};

Station::Station(tools::IrcamLibrary& api, StationOutput& output, Logger log)
    : api_(api), output_(output), log_(std::move(log)) {}

Station::~Station() { Stop(); }

void IRCAM_CALL Station::OnFrame(IrcamCamera*, const IrcamFrame* frame, void* context) {
    auto* cam = static_cast<Camera*>(context);
    Station* self = cam->owner;
    cam->frameSeen.store(true, std::memory_order_relaxed);
    if (self->tap_) self->tap_(cam->name, *frame);
    // The generation before the statistics: a frame measured with regions
    // older than it is dropped by the worker, never published under new names.
    const uint32_t generation = cam->generation.load(std::memory_order_acquire);
    const bool pixels = cam->wantsPixels.load(std::memory_order_acquire) && frame->pixels != nullptr &&
                        frame->width * frame->height == IRCAM_ROTATED_PIXELS;
    bool publish = false;
    if (frame->regionCount > 0 && frame->regionStatistics != nullptr) {
        const int64_t interval = cam->intervalNs.load(std::memory_order_relaxed);
        if (!cam->sampled || frame->timestampNs - cam->lastSampleNs >= static_cast<uint64_t>(interval)) {
            publish = true;
            cam->sampled = true;
            cam->lastSampleNs = frame->timestampNs;
        }
    }
    if (!publish && !pixels) {
        cam->framesHandled.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        // The worker owns the slots it took: when all are taken this frame
        // goes (counted), never one the worker reads.
        if (self->slots_.empty() || self->count_ == self->slots_.size() ||
            (pixels && self->pixelSlots_ != self->slots_.size())) {
            ++self->counters_.framesDroppedByQueue;
            cam->framesLost.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        FrameSlot& slot = self->slots_[(self->head_ + self->count_) % self->slots_.size()];
        slot.camera = cam->id;
        slot.seq = ++self->enqueueSeq_;
        slot.generation = generation;
        slot.publish = publish;
        slot.hasPixels = pixels;
        slot.frame = frame->frameNumber;
        slot.timestampNs = frame->timestampNs;
        slot.timeMs = FrameWallMs(frame->timestampNs);
        slot.roomGray = frame->roomGray;
        slot.regionCount = frame->regionStatistics ? std::clamp<int32_t>(frame->regionCount, 0, IRCAM_MAX_REGIONS) : 0;
        if (slot.regionCount > 0) {
            // The library's struct may be longer or shorter than ours.
            const auto* src = reinterpret_cast<const char*>(frame->regionStatistics);
            const int32_t stride = frame->regionStatistics[0].size > 0
                                       ? frame->regionStatistics[0].size
                                       : static_cast<int32_t>(sizeof(IrcamRegionStatistics));
            for (int32_t i = 0; i < slot.regionCount; ++i) {
                std::memset(&slot.statistics[i], 0, sizeof slot.statistics[i]);
                std::memcpy(&slot.statistics[i], src + static_cast<size_t>(stride) * i,
                            std::min<size_t>(stride, sizeof(IrcamRegionStatistics)));
            }
        }
        slot.alarmCount = frame->alarmStates ? std::clamp<int32_t>(frame->alarmCount, 0, IRCAM_MAX_REGIONS) : 0;
        if (slot.alarmCount > 0) std::memcpy(slot.alarmStates, frame->alarmStates, sizeof(int32_t) * slot.alarmCount);
        if (pixels) std::memcpy(slot.pixels.data(), frame->pixels, sizeof(uint16_t) * IRCAM_ROTATED_PIXELS);
        ++self->count_;
        ++self->counters_.framesQueued;
    }
    self->wake_.notify_one();
}

void IRCAM_CALL Station::OnAlarm(IrcamCamera*, const IrcamAlarmEvent* event, void* context) {
    auto* cam = static_cast<Camera*>(context);
    Station* self = cam->owner;
    EventReport report;
    report.camera = cam->name;
    std::memcpy(&report.event, event, std::min<size_t>(event->size > 0 ? event->size : sizeof *event, sizeof *event));
    report.timeMs = event->timestampNs ? FrameWallMs(event->timestampNs) : WallClockMs();
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (event->rule >= 0 && static_cast<size_t>(event->rule) < cam->ruleNames.size()) {
            report.rule = cam->ruleNames[event->rule];
        }
        if (self->events_.size() >= static_cast<size_t>(std::max(1, self->config_.eventQueue))) {
            ++self->counters_.eventsDroppedByQueue;  // counted; the oldest are kept in order
            return;
        }
        self->events_.push_back({cam->id, ++self->enqueueSeq_, std::move(report)});
        ++self->counters_.eventsQueued;
    }
    self->wake_.notify_one();
}

bool Station::Start(const Config& config, std::string* error) {
    if (!api_.HasHandleApi() || !api_.HasMeasurementApi()) {
        *error = "the library lacks the handle API or the measurement regions (IrcamOpen, IrcamSetRegions)";
        return false;
    }
    config_ = config;
    slots_.resize(kFrameSlots);
    EnsurePixelSlots(config);
    stopping_ = false;
    worker_ = std::thread([this] { Worker(); });
    for (const CameraConfig& c : config.cameras) {
        AddCamera(c);
    }
    return true;
}

void Station::AddCamera(const CameraConfig& config) {
    auto cam = std::make_unique<Camera>();
    cam->owner = this;
    cam->name = config.name;
    cam->config = config;
    Camera& ref = *cam;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cam->id = nextId_++;
        cameras_[cam->id] = std::move(cam);
    }
    Open(ref);
}

bool Station::SetMeasurement(Camera& cam) {
    const CameraConfig& c = cam.config;
    std::vector<IrcamRegion> regions;
    std::vector<IrcamAlarmRule> rules;
    for (const auto& r : c.regions) regions.push_back(r.region);
    for (const auto& r : c.rules) rules.push_back(r.rule);
    bool ok = true;
    int32_t result = api_.IrcamSetObjectParameters(cam.handle, &c.object, sizeof c.object);
    if (result != IRCAM_OK) {
        log_("camera " + c.name + ": object parameters refused: " + api_.IrcamResultText(result));
        ok = false;
    }
    // The rules first go (they name regions), then the regions and the new rules.
    api_.IrcamSetAlarmRules(cam.handle, nullptr, 0);
    result = api_.IrcamSetRegions(cam.handle, regions.data(), static_cast<int32_t>(regions.size()));
    if (result != IRCAM_OK) {
        log_("camera " + c.name + ": regions refused: " + api_.IrcamResultText(result));
        ok = false;
    } else {
        result = api_.IrcamSetAlarmRules(cam.handle, rules.data(), static_cast<int32_t>(rules.size()));
        if (result != IRCAM_OK) {
            log_("camera " + c.name + ": alarm rules refused: " + api_.IrcamResultText(result));
            ok = false;
        }
    }
    std::vector<std::string> regionNames, ruleNames;
    for (const auto& r : c.regions) regionNames.push_back(r.name);
    for (const auto& r : c.rules) ruleNames.push_back(r.name);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cam.regionNames = std::move(regionNames);
        cam.ruleNames = std::move(ruleNames);
        cam.generation.fetch_add(1, std::memory_order_release);
    }
    cam.intervalNs.store(static_cast<int64_t>(config_.statisticsIntervalSeconds * 1e9));
    // Every rule starts normal: its retained state says so.
    std::lock_guard<std::recursive_mutex> out(outputMutex_);
    for (const auto& r : c.rules) {
        AlarmReport a;
        a.value = std::numeric_limits<float>::quiet_NaN();
        a.timeMs = WallClockMs();
        output_.AlarmState(c.name, r.name, a);
    }
    return ok;
}

void Station::Open(Camera& cam) {
    const CameraConfig& c = cam.config;
    // The keeper before the stream and the rules: a rule that trips on the
    // first frames finds them in the ring.
    StartClips(cam);
    IrcamCameraOptions options{};
    options.size = sizeof options;
    options.address = c.address.c_str();
    options.calibrationFolder = c.calibration.empty() ? nullptr : c.calibration.c_str();
    options.callback = &Station::OnFrame;
    options.context = &cam;
    options.alarmCallback = &Station::OnAlarm;
    options.alarmContext = &cam;
    options.streamTimeoutMs = c.streamTimeoutMs;
    // The station's counts start again with the library's, at the open.
    cam.framesHandled.store(0);
    cam.framesLost.store(0);
    {
        std::lock_guard<std::recursive_mutex> out(outputMutex_);
        cam.lastDelivered = cam.lastDropped = 0;
    }
    IrcamCamera* handle = nullptr;
    const int32_t result = api_.IrcamOpen(&options, &handle);
    if (result != IRCAM_OK) {
        log_("camera " + c.name + " (" + c.address + "): cannot open: " + api_.IrcamResultText(result));
        cam.handle = nullptr;
        ChangeState(cam, CameraState::kOffline);
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> out(outputMutex_);
        cam.handle = handle;
    }
    IrcamCalibrationStatus status{};
    cam.calibrated = api_.IrcamGetCalibrationStatus(handle, &status, sizeof status) > 0 &&
                     status.source != IRCAM_CALIBRATION_NONE;
    log_("camera " + c.name + " (" + c.address + "): opened" +
         (cam.calibrated ? "" : ", without calibration (folder " + (c.calibration.empty() ? "default" : c.calibration) + ")"));
    SetMeasurement(cam);
    ReportStatus(cam, WallClockMs());
}

void Station::Close(Camera& cam) {
    IrcamCamera* handle = nullptr;
    {
        std::lock_guard<std::recursive_mutex> out(outputMutex_);
        ReadStreamCounts(cam);
        std::swap(handle, cam.handle);
    }
    if (handle) {
        api_.IrcamClose(handle);
        log_("camera " + cam.name + ": closed");
    }
    std::lock_guard<std::recursive_mutex> out(outputMutex_);
    if (cam.clips) {
        // The frames the worker has not handed over yet are lost to the
        // clip; what the keeper holds is written and the file closed.
        cam.wantsPixels.store(false);
        cam.clips->Close();
        CheckDisk(cam);
        cam.clips.reset();
    }
    ChangeState(cam, CameraState::kOffline);
}

void Station::ChangeState(Camera& cam, CameraState state) {
    std::lock_guard<std::recursive_mutex> out(outputMutex_);
    if (cam.state != state) {
        log_("camera " + cam.name + ": " + CameraStateName(cam.state) + " -> " + CameraStateName(state));
    }
    cam.state = state;
    ReportStatus(cam, WallClockMs());
}

void Station::ReportStatus(Camera& cam, int64_t now) {
    std::lock_guard<std::recursive_mutex> out(outputMutex_);
    CameraStatusReport s;
    s.state = cam.state;
    s.address = cam.config.address;
    s.timeMs = now;
    ReadStreamCounts(cam);
    s.framesDelivered = cam.lastDelivered;
    s.framesDropped = cam.lastDropped;
    s.framesHandled = cam.framesHandled.load(std::memory_order_relaxed);
    s.framesLost = cam.framesLost.load(std::memory_order_relaxed);
    output_.CameraStatus(cam.name, s);
}

void Station::ReadStreamCounts(Camera& cam) {
    std::lock_guard<std::recursive_mutex> out(outputMutex_);
    if (!cam.handle) return;
    IrcamStreamStats stats{};
    if (api_.IrcamGetStreamStatistics(cam.handle, &stats, sizeof stats) > 0) {
        cam.lastDelivered = stats.framesDelivered;
        cam.lastDropped = stats.framesDropped;
    }
}

void Station::Apply(const Config& next) {
    std::vector<Camera*> keep;
    std::vector<std::unique_ptr<Camera>> gone;
    std::vector<Camera*> reopen, remeasure, added;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        config_ = next;
        for (auto it = cameras_.begin(); it != cameras_.end();) {
            auto found = std::find_if(next.cameras.begin(), next.cameras.end(),
                                      [&](const CameraConfig& c) { return c.name == it->second->name; });
            if (found == next.cameras.end()) {
                gone.push_back(std::move(it->second));
                it = cameras_.erase(it);
                continue;
            }
            Camera& cam = *it->second;
            if (!SameStream(cam.config, *found)) {
                reopen.push_back(&cam);
            } else if (!SameMeasurement(cam.config, *found)) {
                remeasure.push_back(&cam);
            }
            ++it;
        }
    }
    // The worker only reads a camera's names and state under the lock or on
    // its own thread; the station's control calls (Start, Apply, Stop) come
    // from one thread.
    EnsurePixelSlots(next);
    for (auto& cam : gone) {
        log_("camera " + cam->name + ": removed from the file");
        Close(*cam);
    }
    {
        std::lock_guard<std::recursive_mutex> out(outputMutex_);  // the worker may still hold them
        gone.clear();
    }
    for (Camera* cam : reopen) {
        log_("camera " + cam->name + ": stream settings changed, opening again");
        Close(*cam);
        {
            std::lock_guard<std::recursive_mutex> out(outputMutex_);  // the worker reads it
            cam->config = *std::find_if(next.cameras.begin(), next.cameras.end(),
                                        [&](const CameraConfig& c) { return c.name == cam->name; });
            cam->streamLost = false;
        }
        cam->sampled = false;  // the delivery thread is stopped while closed
        Open(*cam);
    }
    for (Camera* cam : remeasure) {
        log_("camera " + cam->name + ": regions, rules or object parameters changed");
        {
            // The delivery thread reads only the name; the worker reads the rest under this lock.
            std::lock_guard<std::recursive_mutex> out(outputMutex_);
            cam->config = *std::find_if(next.cameras.begin(), next.cameras.end(),
                                        [&](const CameraConfig& c) { return c.name == cam->name; });
        }
        if (cam->handle) {
            StartClips(*cam);
            SetMeasurement(*cam);
        }
    }
    for (const CameraConfig& c : next.cameras) {
        bool known = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& [id, cam] : cameras_) known = known || cam->name == c.name;
        }
        if (known) continue;
        log_("camera " + c.name + ": added");
        AddCamera(c);
    }
    // The interval may have changed for every camera.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, cam] : cameras_) cam->intervalNs.store(static_cast<int64_t>(next.statisticsIntervalSeconds * 1e9));
}

void Station::Stop() {
    if (!worker_.joinable()) return;
    std::vector<Camera*> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, cam] : cameras_) all.push_back(cam.get());
    }
    for (Camera* cam : all) Close(*cam);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
    std::lock_guard<std::recursive_mutex> out(outputMutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    cameras_.clear();
}

StationCounters Station::Counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

void Station::RequestStatus() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        statusRequested_ = true;
    }
    wake_.notify_one();
}

void Station::EnsurePixelSlots(const Config& config) {
    bool clips = false;
    for (const CameraConfig& c : config.cameras) clips = clips || !c.rules.empty();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!clips || pixelSlots_ == slots_.size()) return;
    // No slot carries pixels yet (pixelSlots_ is 0): none is being read for them.
    for (FrameSlot& slot : slots_) slot.pixels.assign(IRCAM_ROTATED_PIXELS, 0);
    pixelSlots_ = slots_.size();
    log_("station: " + std::to_string(slots_.size()) + " frames of " +
         std::to_string(IRCAM_ROTATED_PIXELS * sizeof(uint16_t) / 1024) + " KiB queued for the clips at most (" +
         std::to_string(slots_.size() * IRCAM_ROTATED_PIXELS * sizeof(uint16_t) / (1024 * 1024)) + " MiB)");
}

void Station::StartClips(Camera& cam) {
    std::lock_guard<std::recursive_mutex> out(outputMutex_);
    if (cam.clips) {
        cam.wantsPixels.store(false);
        cam.clips->Close();
        cam.clips.reset();
    }
    const CameraConfig& c = cam.config;
    if (c.rules.empty()) return;
    ClipSettings settings;
    settings.folder = config_.clipsFolder;
    settings.beforeSeconds = config_.clipBeforeSeconds;
    settings.afterSeconds = config_.clipAfterSeconds;
    settings.clock = [] { return std::chrono::system_clock::now(); };
    ClipCamera camera;
    camera.name = c.name;
    camera.address = c.address;
    for (const auto& r : c.regions) camera.regions.push_back({r.name, r.region});
    for (const auto& r : c.rules) camera.rules.push_back({r.name, r.rule});
    if (api_.IrcamLibraryVersion) camera.libraryVersion = api_.IrcamLibraryVersion();
    std::string error;
    cam.clips = ClipKeeper::Create(settings, camera, &error);
    if (!cam.clips) {
        log_("camera " + c.name + ": no clips: " + error);
        return;
    }
    log_("camera " + c.name + ": clips in " + settings.folder + ", " + tools::FormatFloat(float(settings.beforeSeconds)) +
         " s before a trip and " + tools::FormatFloat(float(settings.afterSeconds)) + " s after it clears; ring of " +
         std::to_string(cam.clips->RingFrames()) + " frames, " + std::to_string(cam.clips->RingBytes() / (1024 * 1024)) +
         " MiB");
    cam.wantsPixels.store(true, std::memory_order_release);
}

void Station::FeedClip(Camera& cam, const FrameSlot& slot) {
    if (!cam.clips || !slot.hasPixels) return;
    if (cam.handle) {
        // The table of every gray level under the camera's conditions, made
        // again whenever they change (as ircam-capture --record does).
        static const std::vector<uint16_t> grays = [] {
            std::vector<uint16_t> g(record::kLevels);
            for (int i = 0; i < record::kLevels; ++i) g[size_t(i)] = static_cast<uint16_t>(i);
            return g;
        }();
        const uint16_t roomGray = static_cast<uint16_t>(std::clamp<int32_t>(slot.roomGray, 0, 65535));
        record::Conditions now;
        if (record::ReadCameraConditions(api_, cam.handle, roomGray, &now) && cam.clips->NeedsTable(now)) {
            std::vector<float> table;
            if (record::MakeCameraTable(api_, cam.handle, roomGray, grays, &now, &table)) {
                cam.clips->SetTable(now, table);
            }
        }
    }
    IrcamFrame frame{};
    frame.size = sizeof frame;
    frame.width = IRCAM_ROTATED_WIDTH;
    frame.height = IRCAM_ROTATED_HEIGHT;
    frame.pixels = slot.pixels.data();
    frame.frameNumber = slot.frame;
    frame.timestampNs = slot.timestampNs;
    frame.regionCount = slot.regionCount;
    frame.regionStatistics = slot.regionCount ? slot.statistics : nullptr;
    frame.roomGray = slot.roomGray;
    frame.alarmCount = slot.alarmCount;
    frame.alarmStates = slot.alarmCount ? slot.alarmStates : nullptr;
    cam.clips->OnFrame(frame);
    CheckDisk(cam);
}

void Station::CheckDisk(Camera& cam) {
    const bool full = cam.clips && cam.clips->DiskFull();
    if (full == cam.diskFull) return;
    cam.diskFull = full;
    log_("camera " + cam.name + ": clips: " +
         (full ? "the disk is full, the clip ended: " + cam.clips->LastError() : std::string("disk writable again")));
    output_.DiskFull(full);
}

void Station::Worker() {
    std::vector<QueuedEvent> events;
    std::map<uint64_t, Camera*> cameras;
    int64_t nextStatus = SteadyNs();
    int64_t nextVisit = SteadyNs();  // of the handle visitor: once a second, whatever the interval
    for (;;) {
        bool stop = false, status = false;
        size_t first = 0, taken = 0;
        events.clear();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            const auto interval = std::chrono::nanoseconds(
                static_cast<int64_t>(std::max(0.05, config_.statisticsIntervalSeconds) * 1e9));
            const auto wait = visitor_ ? std::min<std::chrono::nanoseconds>(interval, std::chrono::seconds(1)) : interval;
            wake_.wait_for(lock, wait, [&] { return stopping_ || statusRequested_ || count_ > 0 || !events_.empty(); });
            stop = stopping_;
            status = statusRequested_ || SteadyNs() >= nextStatus;
            statusRequested_ = false;
            if (status) nextStatus = SteadyNs() + interval.count();
            for (auto& e : events_) events.push_back(std::move(e));
            events_.clear();
            first = head_;
            taken = count_;
        }
        // Cameras are destroyed only under outputMutex_: the table below
        // stays good while it is held.
        std::unique_lock<std::recursive_mutex> out(outputMutex_);
        cameras.clear();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& [id, cam] : cameras_) cameras[id] = cam.get();
        }
        // Frames and events in the order they came.
        size_t f = 0, e = 0;
        while (f < taken || e < events.size()) {
            const FrameSlot* slot = f < taken ? &slots_[(first + f) % slots_.size()] : nullptr;
            if (e < events.size() && (slot == nullptr || events[e].seq < slot->seq)) {
                QueuedEvent& q = events[e++];
                auto it = cameras.find(q.camera);
                if (it == cameras.end()) continue;
                HandleEvent(*it->second, q.report);
                continue;
            }
            ++f;
            auto it = cameras.find(slot->camera);
            if (it == cameras.end()) continue;
            Camera& cam = *it->second;
            cam.framesHandled.fetch_add(1, std::memory_order_relaxed);  // handed on below, or measured with old regions
            FeedClip(cam, *slot);
            if (!slot->publish) continue;
            std::vector<std::string> names;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (slot->generation != cam.generation.load() ||
                    static_cast<size_t>(slot->regionCount) != cam.regionNames.size())
                    continue;  // measured with regions that are no longer set
                names = cam.regionNames;
            }
            for (int32_t i = 0; i < slot->regionCount; ++i) {
                output_.Region(cam.name, names[size_t(i)], {slot->frame, slot->timeMs, slot->statistics[i]});
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            head_ = (head_ + taken) % slots_.size();
            count_ -= taken;
        }
        for (auto& [id, cam] : cameras) {
            if (cam->clips) {
                cam->clips->Service();
                CheckDisk(*cam);
            }
        }
        if (visitor_ && !stop && SteadyNs() >= nextVisit) {
            nextVisit = SteadyNs() + 1000000000;
            for (auto& [id, cam] : cameras)
                if (cam->handle) visitor_(cam->name, cam->handle);
        }
        if (status || stop) {
            const int64_t now = WallClockMs();
            for (auto& [id, cam] : cameras) {
                const bool seen = cam->frameSeen.exchange(false);
                if (seen && !cam->streamLost && cam->handle && cam->state == CameraState::kOffline) {
                    ChangeState(*cam, cam->calibrated ? CameraState::kOnline : CameraState::kNoCalibration);
                } else if (!stop) {
                    ReportStatus(*cam, now);
                }
            }
        }
        out.unlock();
        if (stop) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (count_ == 0 && events_.empty()) return;
        }
    }
}

void Station::HandleEvent(Camera& cam, EventReport& ev) {
    const IrcamAlarmEvent& e = ev.event;
    if (cam.clips) {
        ev.clip = cam.clips->OnAlarm(e);
        CheckDisk(cam);
    }
    output_.Event(ev);
    if (e.kind == IRCAM_EVENT_STATE && !ev.rule.empty()) {
        log_("alarm " + ev.camera + "/" + ev.rule + ": " + tools::AlarmStateName(e.previousState) + " -> " +
             tools::AlarmStateName(e.state) + " (value " + tools::FormatFloat(e.value) + ", frame " +
             std::to_string(e.frameNumber) + (ev.clip.empty() ? "" : ", clip " + ev.clip) + ")");
        output_.AlarmState(ev.camera, ev.rule, {e.state, e.value, e.frameNumber, ev.timeMs});
    } else if (e.kind == IRCAM_EVENT_STREAM_LOST) {
        cam.streamLost = true;
        cam.frameSeen.store(false);
        ChangeState(cam, CameraState::kOffline);
    } else if (e.kind == IRCAM_EVENT_STREAM_BACK) {
        cam.streamLost = false;
        ChangeState(cam, cam.calibrated ? CameraState::kOnline : CameraState::kNoCalibration);
    }
}

}  // namespace ircam::monitor
