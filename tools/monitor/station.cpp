// station.cpp - cameras, their callbacks and the worker.
#include "station.h"

#include "camera_recorder.h"
#include "clip_keeper.h"
#include "log.h"
#include "common/frame.h"
#include "common/messages.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

namespace ircam::monitor {

int64_t WallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// Each camera's ring of frames on their way to the worker: 1.3 s at 25
// frames a second.
constexpr size_t kFrameSlots = 32;
// A camera that cannot be opened is tried again after a delay doubling
// from the first to the second.
constexpr double kMinRetrySeconds = 1.0;
constexpr double kMaxRetrySeconds = 30.0;

int64_t SteadyNs() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// A frame's monotonic timestamp on the wall clock: now less its age.
int64_t FrameWallMs(uint64_t timestampNs) {
    const int64_t age = SteadyNs() - static_cast<int64_t>(timestampNs);
    return WallClockMs() - (age > 0 ? age / 1000000 : 0);
}

// The measurement set a frame or an event of the library names, where its
// struct is long enough to hold it.
uint32_t SetOf(const IrcamFrame& frame) {
    return frame.size >= static_cast<int32_t>(offsetof(IrcamFrame, measurementSet) + sizeof(uint32_t))
               ? frame.measurementSet
               : 0;
}
uint32_t SetOf(const IrcamAlarmEvent& event) {
    return event.size >= static_cast<int32_t>(offsetof(IrcamAlarmEvent, measurementSet) + sizeof(uint32_t))
               ? event.measurementSet
               : 0;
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

struct Station::FrameSlot {
    uint64_t order = 0;  // the camera's count of frames and events: the worker merges the two by it
    uint32_t set = 0;    // the measurement set of the statistics and states
    bool publish = false;       // a sample of the statistics
    const uint16_t* pixels = nullptr;  // for the camera's clips: its slot of the camera's pixel store
    uint64_t frame = 0;
    uint64_t timestampNs = 0;
    int64_t timeMs = 0;
    int32_t roomGray = 0;
    int32_t regionCount = 0;
    int32_t alarmCount = 0;
    IrcamRegionStatistics statistics[IRCAM_MAX_REGIONS];
    int32_t alarmStates[IRCAM_MAX_REGIONS];
};

struct Station::QueuedEvent {
    uint64_t order = 0;
    uint32_t set = 0;
    IrcamAlarmEvent event{};
    int64_t timeMs = 0;
};

// One open of a camera: made when the camera is added or opened again with
// new stream settings, freed when both the control thread and the worker
// let go of it (after its handle was closed: no callback runs then).
struct Station::Camera {
    Station* owner = nullptr;
    uint64_t id = 0;
    std::string name;     // never changes: the callbacks read it without a lock
    std::string address;  // never changes either
    CameraConfig config;  // the control thread's
    // The control thread's: a failed open is tried again at retryAtNs.
    std::string openError;
    int64_t retryAtNs = 0;
    double retryDelaySeconds = 1.0;
    bool clipsWanted = false;  // the control thread's: the last set taken has a keeper

    // Set and cleared by the control thread, used by the worker, both
    // under handleMutex; the delivery thread never takes it.
    std::mutex handleMutex;
    IrcamCamera* handle = nullptr;
    // The library's counts as last read (under handleMutex): a closed
    // camera's last status keeps them.
    uint64_t lastDelivered = 0, lastDropped = 0;

    // The sets the control thread made that the worker has not taken yet,
    // by number. The control thread holds setsMutex across the library's
    // call, so a frame of a new set finds its names here.
    struct Set {
        std::vector<std::string> regions, rules;
        std::unique_ptr<ClipKeeper> clips;  // null: the set has no rules (or its keeper failed)
    };
    std::mutex setsMutex;
    std::map<uint32_t, Set> sets;

    // From the delivery thread to the worker.
    std::vector<FrameSlot> slots;            // allocated with the camera
    std::unique_ptr<uint16_t[]> pixelStore;  // kFrameSlots frames, allocated with the first rules
    std::atomic<uint16_t*> pixels{nullptr};
    std::atomic<uint64_t> produced{0};  // frames put into the ring so far
    std::atomic<uint64_t> consumed{0};  // frames the worker gave back
    std::mutex eventMutex;              // this camera's own: its delivery thread and the worker
    std::vector<QueuedEvent> events;
    std::atomic<uint32_t> generation{0};  // the station's set numbers, for a library without them
    std::atomic<int64_t> intervalNs{1000000000};
    std::atomic<bool> frameSeen{false};
    std::atomic<bool> wantsPixels{false};  // a keeper takes every frame
    std::atomic<uint64_t> framesQueued{0}, framesDropped{0}, eventsQueued{0}, eventsDropped{0};
    // Frames done with: on the delivery thread when nothing wanted them,
    // else by the worker. With framesDropped (no room in the ring) and the
    // frames on their way, they make every frame the library delivered.
    std::atomic<uint64_t> framesHandled{0};

    // The delivery thread's own.
    bool sampled = false;
    uint64_t lastSampleNs = 0;
    uint64_t order = 0;

    // The worker's own.
    bool open = false;  // the handle was opened
    bool calibrated = true;
    CameraState state = CameraState::kOffline;
    bool streamLost = false;
    uint32_t set = 0;  // the set taken last
    std::vector<std::string> regionNames, ruleNames;
    uint32_t previousSet = 0;  // and the one before, for its events still on their way
    std::vector<std::string> previousRuleNames;
    std::unique_ptr<ClipKeeper> clips;
    bool diskFull = false;
    std::vector<QueuedEvent> taken;
    std::vector<float> table;
};

struct Station::Command {
    enum class Kind { kAdd, kOpened, kMeasured, kClosed, kStatus, kStop } kind = Kind::kStatus;
    CameraPtr camera;
    bool opened = false, calibrated = true;  // kOpened
    uint32_t set = 0;                        // kMeasured
};

Station::Station(tools::IrcamLibrary& api, StationOutput& output, Logger log)
    : api_(api), output_(output), log_(std::move(log)) {}

Station::~Station() { Stop(); }

void Station::Wake() {
    if (wakeup_.exchange(true)) return;  // the worker has yet to look: it will see this too
    // Taking the lock makes sure the worker either has not checked the flag
    // yet or already waits: the notification is not lost.
    { std::lock_guard<std::mutex> lock(wakeMutex_); }
    wake_.notify_one();
}

void IRCAM_CALL Station::OnFrame(IrcamCamera*, const IrcamFrame* frame, void* context) {
    auto* cam = static_cast<Camera*>(context);
    Station* self = cam->owner;
    cam->frameSeen.store(true, std::memory_order_relaxed);
    if (self->tap_) self->tap_(cam->name, *frame);
    const uint32_t set = self->hasSetApi_ ? SetOf(*frame) : cam->generation.load(std::memory_order_acquire);
    uint16_t* store = cam->wantsPixels.load(std::memory_order_acquire) ? cam->pixels.load(std::memory_order_acquire)
                                                                       : nullptr;
    const bool pixels = store != nullptr && frame->pixels != nullptr &&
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
    // The worker owns the slots it has not given back: when all are taken
    // this frame goes (counted), never one the worker reads.
    const uint64_t n = cam->produced.load(std::memory_order_relaxed);
    if (n - cam->consumed.load(std::memory_order_acquire) >= cam->slots.size()) {
        cam->framesDropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const size_t index = static_cast<size_t>(n % cam->slots.size());
    FrameSlot& slot = cam->slots[index];
    slot.order = ++cam->order;
    slot.set = set;
    slot.publish = publish;
    slot.frame = frame->frameNumber;
    slot.timestampNs = frame->timestampNs;
    slot.timeMs = FrameWallMs(frame->timestampNs);
    slot.roomGray = frame->roomGray;
    slot.regionCount = frame->regionStatistics ? std::clamp<int32_t>(frame->regionCount, 0, IRCAM_MAX_REGIONS) : 0;
    if (slot.regionCount > 0) {
        // The library's struct may be longer or shorter than ours.
        const auto* src = reinterpret_cast<const char*>(frame->regionStatistics);
        const int32_t stride = frame->regionStatistics[0].size > 0 ? frame->regionStatistics[0].size
                                                                   : static_cast<int32_t>(sizeof(IrcamRegionStatistics));
        for (int32_t i = 0; i < slot.regionCount; ++i) {
            std::memset(&slot.statistics[i], 0, sizeof slot.statistics[i]);
            std::memcpy(&slot.statistics[i], src + static_cast<size_t>(stride) * i,
                        std::min<size_t>(stride, sizeof(IrcamRegionStatistics)));
        }
    }
    slot.alarmCount = frame->alarmStates ? std::clamp<int32_t>(frame->alarmCount, 0, IRCAM_MAX_REGIONS) : 0;
    if (slot.alarmCount > 0) std::memcpy(slot.alarmStates, frame->alarmStates, sizeof(int32_t) * slot.alarmCount);
    slot.pixels = nullptr;
    if (pixels) {
        uint16_t* to = store + index * IRCAM_ROTATED_PIXELS;
        std::memcpy(to, frame->pixels, sizeof(uint16_t) * IRCAM_ROTATED_PIXELS);
        slot.pixels = to;
    }
    cam->produced.store(n + 1, std::memory_order_release);
    cam->framesQueued.fetch_add(1, std::memory_order_relaxed);
    self->Wake();
}

// The library's messages about a camera (its calibration folder missing, a
// file it cannot read): a line of the log with the camera's name, the text
// in UTF-8 and its English, where a host with a screen would show a box.
void IRCAM_CALL Station::OnMessage(IrcamCamera*, const char* text, const char* caption, unsigned, void* context) {
    auto* cam = static_cast<Camera*>(context);
    Station* self = cam->owner;
    self->log_(kLogWarning + ("camera " + cam->name + ": library message " +
                              tools::MessageLine(self->api_.IrcamMessageEnglish, text, caption)));
}

void IRCAM_CALL Station::OnAlarm(IrcamCamera*, const IrcamAlarmEvent* event, void* context) {
    auto* cam = static_cast<Camera*>(context);
    Station* self = cam->owner;
    QueuedEvent q;
    q.order = ++cam->order;
    std::memcpy(&q.event, event, std::min<size_t>(event->size > 0 ? event->size : sizeof *event, sizeof *event));
    q.set = self->hasSetApi_ ? SetOf(q.event) : cam->generation.load(std::memory_order_acquire);
    q.timeMs = event->timestampNs ? FrameWallMs(event->timestampNs) : WallClockMs();
    if (self->eventsWaiting_.fetch_add(1) >= self->eventLimit_.load(std::memory_order_relaxed)) {
        self->eventsWaiting_.fetch_sub(1);
        cam->eventsDropped.fetch_add(1, std::memory_order_relaxed);  // counted; the oldest are kept in order
        return;
    }
    {
        std::lock_guard<std::mutex> lock(cam->eventMutex);
        cam->events.push_back(q);
    }
    cam->eventsQueued.fetch_add(1, std::memory_order_relaxed);
    self->Wake();
}

bool Station::Start(const Config& config, std::string* error) {
    if (!api_.HasHandleApi() || !api_.HasMeasurementApi()) {
        *error = "the library lacks the handle API or the measurement regions (IrcamOpen, IrcamSetRegions)";
        return false;
    }
    config_ = config;
    hasSetApi_ = api_.HasMeasurementSetApi();
    eventLimit_.store(std::max(1, config.eventQueue));
    statusIntervalNs_.store(static_cast<int64_t>(std::max(0.05, config.statisticsIntervalSeconds) * 1e9));
    running_ = true;
    worker_ = std::thread([this] { Worker(); });
    for (const CameraConfig& c : config.cameras) AddCamera(c);
    return true;
}

void Station::Post(Command command) {
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        commands_.push_back(std::move(command));
    }
    Wake();
}

void Station::AddCamera(const CameraConfig& config) {
    auto cam = std::make_shared<Camera>();
    cam->owner = this;
    cam->name = config.name;
    cam->address = config.address;
    cam->config = config;
    cam->slots.resize(kFrameSlots);
    cam->intervalNs.store(static_cast<int64_t>(config_.statisticsIntervalSeconds * 1e9));
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        cam->id = nextId_++;
        cameras_.push_back(cam);
    }
    Command add;
    add.kind = Command::Kind::kAdd;
    add.camera = cam;
    Post(std::move(add));
    Open(cam);
}

std::unique_ptr<ClipKeeper> Station::MakeClips(Camera& cam) {
    const CameraConfig& c = cam.config;
    if (c.rules.empty()) return nullptr;
    if (!cam.pixelStore) {
        // The frames on their way to the worker with their pixels: allocated
        // once, before the delivery thread is told to fill them.
        cam.pixelStore.reset(new uint16_t[kFrameSlots * IRCAM_ROTATED_PIXELS]());
        cam.pixels.store(cam.pixelStore.get(), std::memory_order_release);
    }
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
    std::unique_ptr<ClipKeeper> clips = ClipKeeper::Create(settings, camera, &error);
    if (!clips) {
        log_(kLogError + ("camera " + c.name + ": no clips: " + error));
        return nullptr;
    }
    log_("camera " + c.name + ": clips in " + settings.folder + ", " + tools::FormatFloat(float(settings.beforeSeconds)) +
         " s before a trip and " + tools::FormatFloat(float(settings.afterSeconds)) + " s after it clears; ring of " +
         std::to_string(clips->RingFrames()) + " frames, " + std::to_string(clips->RingBytes() / (1024 * 1024)) +
         " MiB; " + std::to_string(kFrameSlots) + " frames (" +
         std::to_string(kFrameSlots * IRCAM_ROTATED_PIXELS * sizeof(uint16_t) / (1024 * 1024)) +
         " MiB) queued for the clips at most");
    return clips;
}

void Station::SetMeasurement(const CameraPtr& camera) {
    Camera& cam = *camera;
    const CameraConfig& c = cam.config;
    std::vector<IrcamRegion> regions;
    std::vector<IrcamAlarmRule> rules;
    for (const auto& r : c.regions) regions.push_back(r.region);
    for (const auto& r : c.rules) rules.push_back(r.rule);
    int32_t result = api_.IrcamSetObjectParameters(cam.handle, &c.object, sizeof c.object);
    if (result != IRCAM_OK)
        log_(kLogError + ("camera " + c.name + ": object parameters refused: " + api_.IrcamResultText(result)));
    Camera::Set next;
    for (const auto& r : c.regions) next.regions.push_back(r.name);
    for (const auto& r : c.rules) next.rules.push_back(r.name);
    // The keeper before the rules: a rule that trips on the first frames
    // finds them in its ring.
    next.clips = MakeClips(cam);
    const bool clips = next.clips != nullptr;
    if (clips) cam.wantsPixels.store(true, std::memory_order_release);
    uint32_t set = 0;
    {
        std::lock_guard<std::mutex> lock(cam.setsMutex);
        if (hasSetApi_) {
            result = api_.IrcamSetMeasurement(cam.handle, regions.data(), static_cast<int32_t>(regions.size()),
                                              rules.data(), static_cast<int32_t>(rules.size()), &set);
            if (result != IRCAM_OK) {
                log_(kLogError + ("camera " + c.name + ": regions and rules refused: " + api_.IrcamResultText(result)));
                set = 0;
            }
        } else {
            // The rules first go (they name regions), then the regions and the new rules.
            api_.IrcamSetAlarmRules(cam.handle, nullptr, 0);
            result = api_.IrcamSetRegions(cam.handle, regions.data(), static_cast<int32_t>(regions.size()));
            if (result != IRCAM_OK) {
                log_(kLogError + ("camera " + c.name + ": regions refused: " + api_.IrcamResultText(result)));
            } else if ((result = api_.IrcamSetAlarmRules(cam.handle, rules.data(), static_cast<int32_t>(rules.size()))) !=
                       IRCAM_OK) {
                log_(kLogError + ("camera " + c.name + ": alarm rules refused: " + api_.IrcamResultText(result)));
            }
            // Whatever took, frames from now on are measured with it.
            set = cam.generation.load(std::memory_order_relaxed) + 1;
        }
        if (set != 0) cam.sets[set] = std::move(next);
        if (!hasSetApi_) cam.generation.store(set, std::memory_order_release);
    }
    if (set == 0) {
        // The camera keeps its set, and its keeper.
        cam.wantsPixels.store(cam.clipsWanted, std::memory_order_release);
        return;
    }
    cam.clipsWanted = clips;
    cam.wantsPixels.store(clips, std::memory_order_release);
    cam.intervalNs.store(static_cast<int64_t>(config_.statisticsIntervalSeconds * 1e9));
    Command measured;
    measured.kind = Command::Kind::kMeasured;
    measured.set = set;
    measured.camera = camera;
    Post(std::move(measured));
}

void Station::Open(const CameraPtr& camera) {
    Camera& cam = *camera;
    const CameraConfig& c = cam.config;
    IrcamCameraOptions options{};
    options.size = sizeof options;
    options.address = c.address.c_str();
    options.calibrationFolder = c.calibration.empty() ? nullptr : c.calibration.c_str();
    options.callback = &Station::OnFrame;
    options.context = &cam;
    options.alarmCallback = &Station::OnAlarm;
    options.messageCallback = &Station::OnMessage;
    options.messageContext = &cam;
    options.alarmContext = &cam;
    options.streamTimeoutMs = c.streamTimeoutMs;
    IrcamCamera* handle = nullptr;
    const int32_t result = api_.IrcamOpen(&options, &handle);
    Command opened;
    opened.kind = Command::Kind::kOpened;
    opened.camera = camera;
    if (result != IRCAM_OK) {
        // Tried again later (the network may not be up yet at boot, the
        // port taken by another program): logged once until it changes.
        const std::string why = api_.IrcamResultText(result);
        if (why != cam.openError) {
            log_(kLogError + ("camera " + c.name + " (" + c.address + "): cannot open: " + why + "; trying again"));
        }
        cam.openError = why;
        cam.retryAtNs = SteadyNs() + static_cast<int64_t>(cam.retryDelaySeconds * 1e9);
        cam.retryDelaySeconds = std::min(kMaxRetrySeconds, cam.retryDelaySeconds * 2);
        Post(std::move(opened));
        return;
    }
    cam.openError.clear();
    cam.retryDelaySeconds = kMinRetrySeconds;
    {
        std::lock_guard<std::mutex> lock(cam.handleMutex);
        cam.handle = handle;
    }
    IrcamCalibrationStatus status{};
    const bool calibrated = api_.IrcamGetCalibrationStatus(handle, &status, sizeof status) > 0 &&
                            status.source != IRCAM_CALIBRATION_NONE;
    log_("camera " + c.name + " (" + c.address + "): opened" +
         (calibrated ? "" : ", without calibration (folder " + (c.calibration.empty() ? "default" : c.calibration) + ")"));
    opened.opened = true;
    opened.calibrated = calibrated;
    Post(std::move(opened));
    SetMeasurement(camera);
}

void Station::Close(const CameraPtr& cam) {
    IrcamCamera* handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(cam->handleMutex);
        ReadStreamCounts(*cam);
        std::swap(handle, cam->handle);
    }
    if (handle) {
        // Returns once the delivery thread has ended: no callback uses the
        // camera after this.
        api_.IrcamClose(handle);
        log_("camera " + cam->name + ": closed");
    }
    cam->wantsPixels.store(false);
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        cameras_.erase(std::remove(cameras_.begin(), cameras_.end(), cam), cameras_.end());
        retired_.framesQueued += cam->framesQueued.load();
        retired_.framesDroppedByQueue += cam->framesDropped.load();
        retired_.eventsQueued += cam->eventsQueued.load();
        retired_.eventsDroppedByQueue += cam->eventsDropped.load();
    }
    // The worker hands over what the camera queued, ends its clip with the
    // frames it kept, reports it offline and lets go of it.
    Command closed;
    closed.kind = Command::Kind::kClosed;
    closed.camera = cam;
    Post(std::move(closed));
}

void Station::Apply(const Config& next) {
    config_ = next;
    eventLimit_.store(std::max(1, next.eventQueue));
    statusIntervalNs_.store(static_cast<int64_t>(std::max(0.05, next.statisticsIntervalSeconds) * 1e9));
    std::vector<CameraPtr> current;
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        current = cameras_;
    }
    for (const CameraPtr& cam : current) {
        auto found = std::find_if(next.cameras.begin(), next.cameras.end(),
                                  [&](const CameraConfig& c) { return c.name == cam->name; });
        if (found == next.cameras.end()) {
            log_("camera " + cam->name + ": removed from the file");
            Close(cam);
        } else if (!SameStream(cam->config, *found)) {
            // A new open of the camera, with queues and clips of its own.
            log_("camera " + cam->name + ": stream settings changed, opening again");
            Close(cam);
            AddCamera(*found);
        } else if (!SameMeasurement(cam->config, *found)) {
            log_("camera " + cam->name + ": regions, rules or object parameters changed");
            cam->config = *found;
            if (cam->handle) SetMeasurement(cam);
        } else {
            cam->config = *found;
        }
        if (!cam->handle) cam->retryAtNs = 0;  // one that could not be opened: again at once
    }
    for (const CameraConfig& c : next.cameras) {
        bool known = false;
        for (const CameraPtr& cam : current) known = known || cam->name == c.name;
        if (known) continue;
        log_("camera " + c.name + ": added");
        AddCamera(c);
    }
    // The interval may have changed for every camera.
    std::lock_guard<std::mutex> lock(controlMutex_);
    for (const CameraPtr& cam : cameras_) {
        cam->intervalNs.store(static_cast<int64_t>(next.statisticsIntervalSeconds * 1e9));
    }
}

void Station::Stop() {
    if (!running_) return;
    running_ = false;
    std::vector<CameraPtr> all;
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        all = cameras_;
    }
    for (const CameraPtr& cam : all) Close(cam);
    Command stop;
    stop.kind = Command::Kind::kStop;
    Post(std::move(stop));
    worker_.join();
}

int64_t Station::RetryOpens() {
    std::vector<CameraPtr> current;
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        current = cameras_;
    }
    int64_t next = -1;
    for (const CameraPtr& cam : current) {
        if (cam->handle) continue;
        if (SteadyNs() >= cam->retryAtNs) Open(cam);
        if (cam->handle) continue;
        const int64_t wait = std::max<int64_t>(0, (cam->retryAtNs - SteadyNs()) / 1000000);
        next = next < 0 ? wait : std::min(next, wait);
    }
    return next;
}

StationCounters Station::Counters() const {
    std::lock_guard<std::mutex> lock(controlMutex_);
    StationCounters c = retired_;
    for (const CameraPtr& cam : cameras_) {
        c.framesQueued += cam->framesQueued.load();
        c.framesDroppedByQueue += cam->framesDropped.load();
        c.eventsQueued += cam->eventsQueued.load();
        c.eventsDroppedByQueue += cam->eventsDropped.load();
    }
    return c;
}

void Station::RequestStatus() {
    Command status;
    status.kind = Command::Kind::kStatus;
    Post(std::move(status));
}

void Station::Worker() {
    std::vector<Command> commands;
    std::vector<CameraPtr> live;  // the cameras added and not yet closed
    int64_t nextStatus = SteadyNs();
    int64_t nextVisit = SteadyNs();  // of the handle visitor: once a second, whatever the interval
    for (bool stop = false; !stop;) {
        {
            std::unique_lock<std::mutex> lock(wakeMutex_);
            const int64_t due = visitor_ ? std::min(nextStatus, nextVisit) : nextStatus;
            const int64_t wait = std::max<int64_t>(0, due - SteadyNs());
            wake_.wait_for(lock, std::chrono::nanoseconds(wait), [&] { return wakeup_.exchange(false); });
        }
        {
            std::lock_guard<std::mutex> lock(controlMutex_);
            commands.swap(commands_);
        }
        bool status = SteadyNs() >= nextStatus;
        // The commands in the order the control thread gave them; each
        // camera's queues are handed over before a command about it.
        for (Command& c : commands) {
            if (c.kind == Command::Kind::kAdd) {
                live.push_back(c.camera);
            } else if (c.kind == Command::Kind::kClosed) {
                live.erase(std::remove(live.begin(), live.end(), c.camera), live.end());
            }
            status = status || c.kind == Command::Kind::kStatus;
            Run(c, &stop);
        }
        commands.clear();
        for (const CameraPtr& cam : live) Drain(*cam);
        for (const CameraPtr& cam : live) {
            if (cam->clips) {
                cam->clips->Service();
                CheckDisk(*cam);
            }
        }
        if (visitor_ && !stop && SteadyNs() >= nextVisit) {
            nextVisit = SteadyNs() + 1000000000;
            for (const CameraPtr& cam : live) {
                std::lock_guard<std::mutex> lock(cam->handleMutex);
                if (cam->handle) visitor_(cam->name, cam->handle);
            }
        }
        if (status) {
            nextStatus = SteadyNs() + statusIntervalNs_.load();
            const int64_t now = WallClockMs();
            for (const CameraPtr& cam : live) {
                const bool seen = cam->frameSeen.exchange(false);
                if (seen && !cam->streamLost && cam->open && cam->state == CameraState::kOffline) {
                    ChangeState(*cam, cam->calibrated ? CameraState::kOnline : CameraState::kNoCalibration);
                } else {
                    ReportStatus(*cam, now);
                }
            }
        }
    }
}

void Station::Run(Command& c, bool* stop) {
    switch (c.kind) {
        case Command::Kind::kAdd:
        case Command::Kind::kStatus: break;
        case Command::Kind::kStop: *stop = true; break;
        case Command::Kind::kOpened: {
            Camera& cam = *c.camera;
            cam.open = c.opened;
            cam.calibrated = c.calibrated;
            if (c.opened) {
                ReportStatus(cam, WallClockMs());
            } else {
                ChangeState(cam, CameraState::kOffline);
            }
            break;
        }
        case Command::Kind::kMeasured: {
            Camera& cam = *c.camera;
            Drain(cam);
            if (c.set > cam.set) TakeSet(cam, c.set);
            break;
        }
        case Command::Kind::kClosed: {
            Camera& cam = *c.camera;
            Drain(cam);
            cam.open = false;
            if (cam.clips) {
                // What the keeper holds is written and the file closed.
                cam.clips->Close();
                CheckDisk(cam);
                cam.clips.reset();
            }
            ChangeState(cam, CameraState::kOffline);
            break;
        }
    }
}

void Station::Drain(Camera& cam) {
    // The frames first, then the events: an event comes before its frame,
    // so every event older than the last frame seen here is seen too.
    const uint64_t end = cam.produced.load(std::memory_order_acquire);
    {
        std::lock_guard<std::mutex> lock(cam.eventMutex);
        cam.taken.swap(cam.events);
    }
    eventsWaiting_.fetch_sub(static_cast<int64_t>(cam.taken.size()));
    uint64_t f = cam.consumed.load(std::memory_order_relaxed);
    size_t e = 0;
    while (f < end || e < cam.taken.size()) {
        const FrameSlot* slot = f < end ? &cam.slots[static_cast<size_t>(f % cam.slots.size())] : nullptr;
        if (e < cam.taken.size() && (slot == nullptr || cam.taken[e].order < slot->order)) {
            HandleEvent(cam, cam.taken[e++]);
            continue;
        }
        HandleFrame(cam, *slot);
        cam.framesHandled.fetch_add(1, std::memory_order_relaxed);
        cam.consumed.store(++f, std::memory_order_release);  // the slot is the delivery thread's again
    }
    cam.taken.clear();
}

void Station::TakeSet(Camera& cam, uint32_t set) {
    Camera::Set taken;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(cam.setsMutex);
        auto it = cam.sets.find(set);
        if (it != cam.sets.end()) {
            taken = std::move(it->second);
            found = true;
        }
        cam.sets.erase(cam.sets.begin(), cam.sets.upper_bound(set));
    }
    if (!found) {  // not one of the station's: keeps the names it has
        cam.set = set;
        return;
    }
    cam.previousSet = cam.set;
    cam.previousRuleNames.swap(cam.ruleNames);
    cam.set = set;
    cam.regionNames = std::move(taken.regions);
    cam.ruleNames = std::move(taken.rules);
    if (cam.clips) cam.clips->Close();
    cam.clips = std::move(taken.clips);
    if (cam.clips) CheckDisk(cam);
    // Every rule starts normal: its retained state says so.
    for (const std::string& rule : cam.ruleNames) {
        AlarmReport a;
        a.value = std::numeric_limits<float>::quiet_NaN();
        a.timeMs = WallClockMs();
        output_.AlarmState(cam.name, rule, a);
    }
}

void Station::HandleFrame(Camera& cam, const FrameSlot& slot) {
    // A camera's sets only grow in the order of its frames.
    if (slot.set > cam.set) TakeSet(cam, slot.set);
    if (slot.set != cam.set) return;
    FeedClip(cam, slot);
    if (!slot.publish || static_cast<size_t>(slot.regionCount) != cam.regionNames.size()) return;
    for (int32_t i = 0; i < slot.regionCount; ++i) {
        output_.Region(cam.name, cam.regionNames[size_t(i)], {slot.frame, slot.timeMs, slot.statistics[i]});
    }
}

void Station::HandleEvent(Camera& cam, const QueuedEvent& q) {
    if (q.set > cam.set) TakeSet(cam, q.set);
    const IrcamAlarmEvent& e = q.event;
    EventReport ev;
    ev.camera = cam.name;
    ev.event = e;
    ev.timeMs = q.timeMs;
    // An event of the set before the last one taken (its frame was on its
    // way while the rules were set again) keeps its rule's name; the rule's
    // retained state is the new set's.
    const bool current = q.set == cam.set;
    const std::vector<std::string>& rules = current ? cam.ruleNames : cam.previousRuleNames;
    if ((current || q.set == cam.previousSet) && e.rule >= 0 && static_cast<size_t>(e.rule) < rules.size()) {
        ev.rule = rules[size_t(e.rule)];
    }
    if (cam.clips && current) {
        ev.clip = cam.clips->OnAlarm(e);
        CheckDisk(cam);
    }
    output_.Event(ev);
    if (e.kind == IRCAM_EVENT_STATE && !ev.rule.empty()) {
        // An alarm is a warning, a pre-alarm or its end a notice.
        log_(std::string(e.state == IRCAM_ALARM_ALARM ? kLogWarning : kLogNotice) + "alarm " + ev.camera + "/" + ev.rule + ": " + tools::AlarmStateName(e.previousState) + " -> " +
             tools::AlarmStateName(e.state) + " (value " + tools::FormatFloat(e.value) + ", frame " +
             std::to_string(e.frameNumber) + (ev.clip.empty() ? "" : ", clip " + ev.clip) + ")");
        if (current) output_.AlarmState(ev.camera, ev.rule, {e.state, e.value, e.frameNumber, ev.timeMs});
    } else if (e.kind == IRCAM_EVENT_STREAM_LOST) {
        cam.streamLost = true;
        cam.frameSeen.store(false);
        ChangeState(cam, CameraState::kOffline);
    } else if (e.kind == IRCAM_EVENT_STREAM_BACK) {
        cam.streamLost = false;
        ChangeState(cam, cam.calibrated ? CameraState::kOnline : CameraState::kNoCalibration);
    }
}

void Station::ChangeState(Camera& cam, CameraState state) {
    if (cam.state != state) {
        // A camera lost is a warning.
        log_(std::string(state == CameraState::kOffline ? kLogWarning : "") + "camera " + cam.name + ": " +
             CameraStateName(cam.state) + " -> " + CameraStateName(state));
    }
    cam.state = state;
    ReportStatus(cam, WallClockMs());
}

void Station::ReportStatus(Camera& cam, int64_t now) {
    CameraStatusReport s;
    s.state = cam.state;
    s.address = cam.address;
    s.timeMs = now;
    {
        std::lock_guard<std::mutex> lock(cam.handleMutex);
        ReadStreamCounts(cam);
        s.framesDelivered = cam.lastDelivered;
        s.framesDropped = cam.lastDropped;
    }
    s.framesHandled = cam.framesHandled.load(std::memory_order_relaxed);
    s.framesLost = cam.framesDropped.load(std::memory_order_relaxed);
    output_.CameraStatus(cam.name, s);
}

void Station::ReadStreamCounts(Camera& cam) {
    // The caller holds cam.handleMutex.
    IrcamStreamStats stats{};
    if (cam.handle && api_.IrcamGetStreamStatistics(cam.handle, &stats, sizeof stats) > 0) {
        cam.lastDelivered = stats.framesDelivered;
        cam.lastDropped = stats.framesDropped;
    }
}

void Station::FeedClip(Camera& cam, const FrameSlot& slot) {
    if (!cam.clips || slot.pixels == nullptr) return;
    // The table of every gray level under the camera's conditions, made
    // again whenever they change (as ircam-capture --record does).
    static const std::vector<uint16_t> grays = [] {
        std::vector<uint16_t> g(record::kLevels);
        for (int i = 0; i < record::kLevels; ++i) g[size_t(i)] = static_cast<uint16_t>(i);
        return g;
    }();
    const uint16_t roomGray = static_cast<uint16_t>(std::clamp<int32_t>(slot.roomGray, 0, 65535));
    record::Conditions now;
    bool newTable = false;
    {
        std::lock_guard<std::mutex> lock(cam.handleMutex);
        if (cam.handle && record::ReadCameraConditions(api_, cam.handle, roomGray, &now) && cam.clips->NeedsTable(now)) {
            newTable = record::MakeCameraTable(api_, cam.handle, roomGray, grays, &now, &cam.table);
        }
    }
    if (newTable) cam.clips->SetTable(now, cam.table);
    IrcamFrame frame = tools::KeptFrame(slot.pixels, slot.frame, slot.timestampNs);
    tools::SetMeasured(&frame, slot.roomGray, slot.regionCount, slot.statistics, slot.alarmCount, slot.alarmStates);
    frame.measurementSet = slot.set;
    cam.clips->OnFrame(frame);
    CheckDisk(cam);
}

void Station::CheckDisk(Camera& cam) {
    const bool full = cam.clips && cam.clips->DiskFull();
    if (full == cam.diskFull) return;
    cam.diskFull = full;
    log_(std::string(full ? kLogError : "") + "camera " + cam.name + ": clips: " +
         (full ? "the disk is full, the clip ended: " + cam.clips->LastError() : std::string("disk writable again")));
    output_.DiskFull(full);
}

}  // namespace ircam::monitor
