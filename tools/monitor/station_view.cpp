// station_view.cpp - the station's cameras handed to the browser viewer.
#include "station_view.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "camera_recorder.h"
#include "common/calibration_status.h"
#include "common/polynomial.h"

namespace ircam::monitor {

namespace {

// Keeps, for each camera the station runs, a copy of its newest frame and of what the page shows
// about it, and serves both to the browser viewer. Frames go from OnFrame into the camera's slot;
// Pump swaps the slot with its own copy and calls the viewer's callback. OnHandle, OnStatus,
// OnEvent and Apply bring in the conversion table, states, events and regions, which Info,
// Convert, AlarmStates and Regions read back. Cameras are found by name on the station's side and
// by index on the viewer's, and the list is fixed once the constructor has run, so it is walked
// without a lock.
view::RegionSet SetOf(const CameraConfig& c) {
    view::RegionSet set;
    for (const auto& r : c.regions) set.regions.push_back({r.name, r.region});
    for (const auto& r : c.rules) set.rules.push_back({r.name, r.rule});
    return set;
}

// One frame with all it carries, in memory taken once.
struct FrameCopy {
    IrcamFrame frame{};
    std::vector<uint16_t> pixels = std::vector<uint16_t>(IRCAM_ROTATED_PIXELS);
    IrcamRegionStatistics statistics[IRCAM_MAX_REGIONS] = {};
    int32_t states[IRCAM_MAX_REGIONS] = {};

    // Copies everything the frame points at, because the library's buffers are not kept beyond the
    // call. The caller must have checked that f.pixels holds IRCAM_ROTATED_PIXELS values.
    void Take(const IrcamFrame& f) {
        // Starting from a blank frame keeps pointers and counts of the frame before from
        // surviving: with no statistics or alarm states in f, those pointers stay null.
        frame = IrcamFrame{};
        frame.size = static_cast<int32_t>(sizeof frame);
        frame.width = IRCAM_ROTATED_WIDTH;
        frame.height = IRCAM_ROTATED_HEIGHT;
        frame.frameNumber = f.frameNumber;
        frame.timestampNs = f.timestampNs;
        frame.roomGray = f.roomGray;
        frame.measurementSet = f.measurementSet;
        std::memcpy(pixels.data(), f.pixels, sizeof(uint16_t) * IRCAM_ROTATED_PIXELS);
        frame.pixels = pixels.data();
        frame.regionCount = f.regionStatistics ? std::clamp<int32_t>(f.regionCount, 0, IRCAM_MAX_REGIONS) : 0;
        if (frame.regionCount > 0) {
            // The library's struct may be longer or shorter than ours.
            const auto* src = reinterpret_cast<const char*>(f.regionStatistics);
            // Elements are stepped by the size the library wrote into the first one, or by ours if
            // that is 0. With a library struct of 48 bytes and 40 of ours, element 2 is read at
            // byte 96 and 40 bytes of it are kept.
            const int32_t stride = f.regionStatistics[0].size > 0 ? f.regionStatistics[0].size
                                                                  : static_cast<int32_t>(sizeof(IrcamRegionStatistics));
            for (int32_t i = 0; i < frame.regionCount; ++i) {
                // Cleared first, so that fields a shorter library struct lacks read as zero and
                // not as values of an earlier frame.
                std::memset(&statistics[i], 0, sizeof statistics[i]);
                std::memcpy(&statistics[i], src + static_cast<size_t>(stride) * i,
                            std::min<size_t>(static_cast<size_t>(stride), sizeof(IrcamRegionStatistics)));
            }
            frame.regionStatistics = statistics;
        }
        frame.alarmCount = f.alarmStates ? std::clamp<int32_t>(f.alarmCount, 0, IRCAM_MAX_REGIONS) : 0;
        if (frame.alarmCount > 0) {
            std::memcpy(states, f.alarmStates, sizeof(int32_t) * static_cast<size_t>(frame.alarmCount));
            frame.alarmStates = states;
        }
    }
};

// Every gray level's temperature under one set of the camera's conditions.
struct Table {
    record::Conditions conditions;
    // Indexed by gray level; Convert refuses a table that does not have record::kLevels entries.
    std::vector<float> celsius;
};

}  // namespace

// What the view holds for one camera. The name, address and folder never change after construction
// and need no lock. The code here never takes one of the three mutexes while it holds another, but
// the viewer's callbacks run under attachMutex: a callback may ask for Info, which takes
// infoMutex, yet must not call Attach or Detach, which would wait for itself.
struct StationView::Camera {
    std::string name, address, folder;
    // The delivery thread's slot: taken with try_lock only.
    std::mutex slotMutex;
    FrameCopy slot;
    bool fresh = false;
    // The view thread's copy, handed to the viewer.
    FrameCopy handed;
    // The viewer's callbacks; held while one runs, so Detach waits for it.
    std::mutex attachMutex;
    IrcamFrameCallback frameCallback = nullptr;
    void* frameContext = nullptr;
    IrcamAlarmCallback alarmCallback = nullptr;
    void* alarmContext = nullptr;
    // Written by the delivery thread and read by the worker and the viewer, hence atomic and
    // outside infoMutex. Zero or less means the frames have given no reference.
    std::atomic<int32_t> roomGray{0};
    // What the page shows of it.
    mutable std::mutex infoMutex;
    std::string state = "offline";
    std::string cameraNumber, setInUse, warning;
    IrcamStreamStats stream{};
    // A published table is never altered, only replaced by another. Readers copy the pointer under
    // infoMutex and use the table after releasing it.
    std::shared_ptr<const Table> table;
    int32_t alarmCount = 0;
    int32_t alarmStates[IRCAM_MAX_REGIONS] = {};
    view::RegionSet regions;
    // Goes up only when Apply finds other region or rule texts, so an equal version means an equal
    // set.
    uint64_t regionsVersion = 1;
    std::vector<std::string> regionTexts, ruleTexts;
};

StationView::StationView(const tools::IrcamApi& api, const Config& config) : api_(api) {
    for (const CameraConfig& c : config.cameras) {
        auto cam = std::make_unique<Camera>();
        cam->name = c.name;
        cam->address = c.address;
        cam->folder = c.calibration;
        cam->regions = SetOf(c);
        cam->regionTexts = c.regionTexts;
        cam->ruleTexts = c.ruleTexts;
        cameras_.push_back(std::move(cam));
    }
    // Started last, when cameras_ is complete, since Pump walks the list without a lock.
    pump_ = std::thread([this] { Pump(); });
}

// stop_ is set under pumpMutex_, so Pump either sees it before waiting or is woken by the notify.
// The join lets a callback that is running finish before the cameras are destroyed.
StationView::~StationView() {
    {
        std::lock_guard<std::mutex> lock(pumpMutex_);
        stop_ = true;
    }
    pumpWake_.notify_all();
    pump_.join();
}

// Null for a name that was not in the file when the view was made, such as a camera added by a
// reload; the callers then ignore the call.
StationView::Camera* StationView::Find(const std::string& name) {
    for (auto& c : cameras_)
        if (c->name == name) return c.get();
    return nullptr;
}

void StationView::OnFrame(const std::string& camera, const IrcamFrame& frame) {
    // Take copies a fixed number of pixels, so a frame of another size would be read past its end.
    if (frame.pixels == nullptr || frame.width * frame.height != IRCAM_ROTATED_PIXELS) return;
    Camera* c = Find(camera);
    if (c == nullptr) return;
    // Stored before the slot is tried, so a skipped frame still brings the room reference up to
    // date.
    c->roomGray.store(frame.roomGray, std::memory_order_relaxed);
    {
        std::unique_lock<std::mutex> slot(c->slotMutex, std::try_to_lock);
        if (!slot.owns_lock()) {
            ++skipped_;  // the view thread is taking the frame before: this one is not waited for
            return;
        }
        // A frame Pump has not fetched yet is overwritten here: the viewer gets the newest one,
        // and skipped_ does not count the one replaced.
        c->slot.Take(frame);
        c->fresh = true;
    }
    // Set only after the slot is filled. Set earlier, it could be cleared by Pump before the frame
    // was there, and the frame would lie until the next one came.
    pending_.store(true, std::memory_order_release);
    // Woken without the view's lock: its wait is bounded, so a wake that
    // comes just before it waits costs one period at most.
    pumpWake_.notify_one();
}

void StationView::Pump() {
    std::unique_lock<std::mutex> lock(pumpMutex_);
    while (!stop_) {
        pumpWake_.wait_for(lock, std::chrono::milliseconds(20),
                           [&] { return stop_ || pending_.load(std::memory_order_acquire); });
        if (stop_) break;
        // Cleared before the slots are looked at, so a frame arriving during the pass sets it
        // again and the next wait returns at once.
        if (!pending_.exchange(false, std::memory_order_acq_rel)) continue;
        // Released for the pass, so that the destructor can set stop_ while a callback is running.
        lock.unlock();
        for (auto& c : cameras_) {
            {
                std::lock_guard<std::mutex> slot(c->slotMutex);
                if (!c->fresh) continue;
                std::swap(c->slot, c->handed);  // the vectors trade their memory: nothing is allocated
                c->handed.frame.pixels = c->handed.pixels.data();
                // The statistics and states are arrays inside the copy, so after the swap these
                // pointers still lead into the slot, which the next frame overwrites. They are
                // turned to the arrays that came along.
                if (c->handed.frame.regionStatistics) c->handed.frame.regionStatistics = c->handed.statistics;
                if (c->handed.frame.alarmStates) c->handed.frame.alarmStates = c->handed.states;
                c->fresh = false;
            }
            {
                // The states are copied out because handed belongs to this thread alone;
                // AlarmStates reads the copy from the viewer's threads.
                std::lock_guard<std::mutex> info(c->infoMutex);
                c->alarmCount = c->handed.frame.alarmCount;
                std::memcpy(c->alarmStates, c->handed.states, sizeof c->alarmStates);
            }
            std::lock_guard<std::mutex> attach(c->attachMutex);
            // The camera argument is null, as the viewer gets no handle. The frame is good for the
            // call only, since a later pass swaps its memory back into the slot.
            if (c->frameCallback) c->frameCallback(nullptr, &c->handed.frame, c->frameContext);
        }
        lock.lock();
    }
}

// Asks the library for everything first and takes infoMutex only to publish the results, so the
// page does not wait for a table being made.
void StationView::OnHandle(const std::string& camera, IrcamCamera* handle) {
    Camera* c = Find(camera);
    if (c == nullptr || handle == nullptr) return;
    // The room reference of the frames' statistics; a camera without regions
    // has none in its frames, and takes the one the library's statistics
    // would: its room temperature through its calibration polynomial.
    int32_t reference = c->roomGray.load();
    if (reference <= 0) {
        CameraParams params{};
        record::Conditions probe;
        if (api_.IrcamGetCameraParameters &&
            api_.IrcamGetCameraParameters(handle, &params, static_cast<int32_t>(sizeof params)) > 0 &&
            record::ReadCameraConditions(api_, handle, 0, &probe))
            reference = tools::RoomGray(params, probe.roomTemperature);
    }
    // The table functions take a 16-bit gray: -5 becomes 0 and 70000 becomes 65535.
    const uint16_t roomGray = static_cast<uint16_t>(std::clamp<int32_t>(reference, 0, 65535));
    record::Conditions now;
    std::shared_ptr<const Table> table;
    {
        std::lock_guard<std::mutex> info(c->infoMutex);
        table = c->table;
    }
    // A table is made only when there is none or the conditions differ from those it was made
    // under. If reading or making fails, the former table stays in use.
    if (record::ReadCameraConditions(api_, handle, roomGray, &now) &&
        (!table || !record::SameConditions(now, table->conditions))) {
        static const std::vector<uint16_t> levels = [] {
            std::vector<uint16_t> g(record::kLevels);
            for (int i = 0; i < record::kLevels; ++i) g[static_cast<size_t>(i)] = static_cast<uint16_t>(i);
            return g;
        }();
        auto made = std::make_shared<Table>();
        if (record::MakeCameraTable(api_, handle, roomGray, levels, &made->conditions, &made->celsius)) table = made;
    }
    char number[16] = {};
    if (api_.IrcamGetCameraNumber) api_.IrcamGetCameraNumber(handle, number, static_cast<int32_t>(sizeof number));
    IrcamCalibrationStatus status{};
    // Accepted only when the whole struct was filled; otherwise setInUse keeps its last text and
    // no warning is given.
    const bool known = api_.IrcamGetCalibrationStatus &&
                       api_.IrcamGetCalibrationStatus(handle, &status, static_cast<int32_t>(sizeof status)) ==
                           static_cast<int32_t>(sizeof status);
    IrcamStreamStats stream{};
    const bool streamKnown = api_.IrcamGetStreamStatistics &&
                             api_.IrcamGetStreamStatistics(handle, &stream, static_cast<int32_t>(sizeof stream)) > 0;
    std::lock_guard<std::mutex> info(c->infoMutex);
    c->table = table;
    c->cameraNumber = number;
    if (known) c->setInUse = tools::DescribeCalibration(status, tools::CalibrationWords::kFiles);
    c->warning = known && status.source == IRCAM_CALIBRATION_NONE
                     ? "No calibration file was loaded for " + c->address + ": the temperatures mean nothing "
                       "(the station's file names its calibration folder)."
                     : "";
    if (streamKnown) c->stream = stream;
}

void StationView::OnStatus(const std::string& camera, const CameraStatusReport& status) {
    Camera* c = Find(camera);
    if (c == nullptr) return;
    std::lock_guard<std::mutex> info(c->infoMutex);
    c->state = CameraStateName(status.state);
    // Keeps the count current for a camera without an open handle too; OnHandle replaces the whole
    // struct when it can read the statistics.
    c->stream.framesDelivered = status.framesDelivered;
}

// Runs the viewer's callback directly on the calling thread, not through Pump, so an event can
// reach the viewer before or after the frame it belongs to.
void StationView::OnEvent(const EventReport& event) {
    Camera* c = Find(event.camera);
    if (c == nullptr) return;
    std::lock_guard<std::mutex> attach(c->attachMutex);
    if (c->alarmCallback) c->alarmCallback(nullptr, &event.event, c->alarmContext);
}

void StationView::Apply(const Config& config) {
    for (auto& c : cameras_) {
        auto found = std::find_if(config.cameras.begin(), config.cameras.end(),
                                  [&](const CameraConfig& k) { return k.name == c->name; });
        std::lock_guard<std::mutex> info(c->infoMutex);
        if (found == config.cameras.end()) {
            c->state = "removed";
            c->warning = "Camera " + c->name + " is no longer in the station's file; the viewer drops it at the "
                         "station's next start.";
            continue;
        }
        // Compares the texts from the file; an unchanged camera keeps its version. Changed object
        // parameters need nothing here: OnHandle sees them as new conditions and makes a new
        // table.
        if (found->regionTexts == c->regionTexts && found->ruleTexts == c->ruleTexts) continue;
        c->regions = SetOf(*found);
        c->regionTexts = found->regionTexts;
        c->ruleTexts = found->ruleTexts;
        ++c->regionsVersion;
    }
}

// An index out of range throws std::out_of_range here, as in the other calls that take one.
std::string StationView::Name(size_t index) const { return cameras_.at(index)->name; }
std::string StationView::Address(size_t index) const { return cameras_.at(index)->address; }
std::string StationView::Folder(size_t index) const { return cameras_.at(index)->folder; }

bool StationView::Attach(size_t index, IrcamFrameCallback frame, void* context, IrcamAlarmCallback alarm,
                         void* alarmContext, std::string*) {
    Camera& c = *cameras_.at(index);
    std::lock_guard<std::mutex> attach(c.attachMutex);
    c.frameCallback = frame;
    c.frameContext = context;
    c.alarmCallback = alarm;
    c.alarmContext = alarmContext;
    return true;
}

// Waits for a callback in progress; once it returns, neither callback runs again and their
// contexts may be freed.
void StationView::Detach(size_t index) { Attach(index, nullptr, nullptr, nullptr, nullptr, nullptr); }

// False until OnHandle has made a first table. The copied pointer keeps the table alive if the
// worker publishes a new one during the loop, and object comes from that same table, so the
// temperatures and the parameters belong together.
bool StationView::Convert(size_t index, const uint16_t* grays, float* celsius, IrcamObjectParameters* object) {
    Camera& c = *cameras_.at(index);
    std::shared_ptr<const Table> table;
    {
        std::lock_guard<std::mutex> info(c.infoMutex);
        table = c.table;
    }
    if (!table || table->celsius.size() != static_cast<size_t>(record::kLevels)) return false;
    for (int i = 0; i < IRCAM_ROTATED_PIXELS; ++i) celsius[i] = table->celsius[grays[i]];
    const record::Conditions& k = table->conditions;
    *object = IrcamObjectParameters{k.emissivity, k.reflectedTemperature, k.atmosphereTemperature,
                                    k.atmosphereTransmission};
    return true;
}

view::SourceCameraInfo StationView::Info(size_t index) {
    Camera& c = *cameras_.at(index);
    std::lock_guard<std::mutex> info(c.infoMutex);
    view::SourceCameraInfo out;
    out.state = c.state;
    out.cameraNumber = c.cameraNumber;
    out.setInUse = c.setInUse;
    out.warning = c.warning;
    out.stream = c.stream;
    out.roomGray = c.roomGray.load(std::memory_order_relaxed);
    if (c.table) {
        const record::Conditions& k = c.table->conditions;
        out.object = IrcamObjectParameters{k.emissivity, k.reflectedTemperature, k.atmosphereTemperature,
                                           k.atmosphereTransmission};
    }
    return out;
}

// Gives no more states than there are rules now: with 3 states from the last frame, 2 rules after
// a reload and room for 8, it returns 2. A negative max gives 0.
int32_t StationView::AlarmStates(size_t index, int32_t* states, int32_t max) {
    Camera& c = *cameras_.at(index);
    std::lock_guard<std::mutex> info(c.infoMutex);
    const int32_t n = std::min({c.alarmCount, max, static_cast<int32_t>(c.regions.rules.size())});
    std::memcpy(states, c.alarmStates, sizeof(int32_t) * static_cast<size_t>(std::max(n, 0)));
    return std::max(n, 0);
}

// The set and its version are read under one lock, so the version is that of the set returned.
bool StationView::Regions(size_t index, view::RegionSet* set, uint64_t* version) {
    Camera& c = *cameras_.at(index);
    std::lock_guard<std::mutex> info(c.infoMutex);
    *version = c.regionsVersion;
    *set = c.regions;
    return true;
}

std::string StationView::ReadOnlyReason() const {
    return "The monitoring station runs these cameras: their regions, alarm rules and settings come from the "
           "station's file and are shown here as they are. Change them in the file and reload the station "
           "(systemctl reload ircam-monitor).";
}

}  // namespace ircam::monitor
