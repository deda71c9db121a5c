// clip_keeper.cpp - the ring of frames and the clips written from it.
#include "clip_keeper.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <new>
#include <system_error>
#include <thread>

namespace ircam::monitor {

namespace {

// Keeps the latest frames of one camera in a ring and writes a recording around each alarm.
// OnFrame copies a frame into the ring and OnAlarm starts a clip at a trip; the clip is then a
// range of sequence numbers, next to end, that Feed hands to its writer bit by bit. UpdateClear
// notes when all rules are normal again, which later fixes the end of the live clip. An ended clip
// stays in clips_ until its writer has caught up, so a new one can start meanwhile. head_, the
// ring, the tables and the rule states are shared without a lock, so calls must not overlap.
constexpr uint64_t kNsPerSecond = 1000000000ull;
constexpr double kMaxSeconds = 86400.0;
// As the largest value it needs no special case in Feed: min(head_, end) is head_ while the clip
// is live.
constexpr uint64_t kLive = UINT64_MAX;  // a clip's end while it takes live frames
// Frames handed to the writers in one OnFrame: a few copies of 640 KiB,
// well under a millisecond, and four times the camera's rate to catch up
// with the ring's frames.
constexpr size_t kHandPerFrame = 4;
// The longest Close waits for the writers to take a clip's kept frames.
constexpr std::chrono::seconds kCloseWait{60};

// The name becomes part of a file name, so path separators and dots are refused.
bool NameAllowed(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// isfinite refuses NaN and infinity; 0 is allowed and means no time before the trip or after the
// clear.
bool SecondsAllowed(double s) { return std::isfinite(s) && s >= 0.0 && s <= kMaxSeconds; }

// Expects a value that SecondsAllowed took: one day is 8.64e13 ns, far inside the range of
// llround. 2.5 gives 2500000000.
uint64_t ToNs(double seconds) { return static_cast<uint64_t>(std::llround(seconds * 1e9)); }

// Both variants fill the caller's struct instead of the shared one of gmtime; their arguments are
// in opposite order.
std::tm UtcParts(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
#if defined(_WIN32)
    gmtime_s(&parts, &t);
#else
    gmtime_r(&t, &parts);
#endif
    return parts;
}

// "2027-01-04T10:00:00.000Z", as the recordings' start time.
std::string Iso8601(std::chrono::system_clock::time_point when) {
    const std::tm parts = UtcParts(when);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(ms < 0 ? ms + 1000 : ms));
    return text;
}

template <typename T>
void CopySized(const T& from, T* to) {
    // The library's struct may be shorter (older) or longer (newer) than ours.
    const size_t bytes = from.size > 0 ? std::min(static_cast<size_t>(from.size), sizeof(T)) : sizeof(T);
    *to = T{};
    // Copies the bytes both sides have. If the library's struct has 40 bytes and ours 48, the last
    // 8 stay zero from T{}; if it has 56, its last 8 are left out. A size of 0 or less counts as
    // our own size.
    std::memcpy(to, &from, bytes);
    to->size = sizeof(T);
}

}  // namespace

// One place of the ring, reused for each frame that lands on it. The vectors keep the length
// Create gave them, so the two counts say how many entries belong to this frame; those behind may
// be left from an earlier one.
struct ClipKeeper::Slot {
    std::vector<uint16_t> pixels;
    uint64_t frameNumber = 0, timestampNs = 0;
    uint64_t generation = 0;  // the table the frame was taken under
    int32_t roomGray = 0;
    int32_t regionCount = 0, alarmCount = 0;  // as many as the frame carried
    std::vector<IrcamRegionStatistics> statistics;
    std::vector<int32_t> states;
};

// The frames still to hand over are next up to but not including end. handed leaves out frames the
// writer refused, so Feed can compare it with the writer's own counts.
struct ClipKeeper::Clip {
    std::string name;
    std::unique_ptr<record::RecordingWriter> writer;
    uint64_t next = 0;        // the sequence number of the next frame to hand over
    uint64_t end = kLive;     // the sequence number after its last frame
    uint64_t handed = 0;      // frames the writer accepted
    uint64_t generation = 0;  // the table the writer's latest row is
    bool Live() const { return end == kLive; }
};

// The cause of a failure arrives here only as text, so the system's wording for each error code is
// searched for in it. A message that does not carry the strerror text is not recognised.
bool IsLackOfSpace(const std::string& message) {
    for (const int code : {
             ENOSPC, EFBIG
#if defined(EDQUOT)
                 ,
                 EDQUOT
#endif
         }) {
        if (message.find(std::strerror(code)) != std::string::npos) return true;
    }
    return false;
}

// The stamp has no colons, unlike Iso8601's, so it can be part of a file name on Windows too.
// Within one second only attempt tells names apart.
std::string ClipFileName(const std::string& camera, std::chrono::system_clock::time_point when, int attempt) {
    const std::tm parts = UtcParts(when);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    std::string name = camera + "-" + stamp;
    if (attempt > 1) name += "-" + std::to_string(attempt);
    return name + ".h5";
}

std::unique_ptr<ClipKeeper> ClipKeeper::Create(const ClipSettings& settings, const ClipCamera& camera,
                                               std::string* error) {
    if (!NameAllowed(camera.name)) {
        *error = "camera name \"" + camera.name + "\" for clips: 1 to 64 letters, digits, '-' or '_'";
        return nullptr;
    }
    if (!SecondsAllowed(settings.beforeSeconds) || !SecondsAllowed(settings.afterSeconds)) {
        *error = "clips of camera " + camera.name + ": before_seconds and after_seconds from 0 to 86400";
        return nullptr;
    }
    if (!std::isfinite(camera.framesPerSecond) || camera.framesPerSecond <= 0.0 || camera.framesPerSecond > 1000.0) {
        *error = "clips of camera " + camera.name + ": a frame rate above 0 and at most 1000";
        return nullptr;
    }
    if (settings.writerQueueFrames < 1 || settings.deflateLevel < 0 || settings.deflateLevel > 9) {
        *error = "clips of camera " + camera.name + ": a writer queue of at least 1 frame, deflate level 0 to 9";
        return nullptr;
    }
    if (!camera.levels.empty() && camera.levels.size() != static_cast<size_t>(record::kLevels)) {
        *error = "clips of camera " + camera.name + ": a table of " + std::to_string(record::kLevels) + " levels";
        return nullptr;
    }
    if (settings.folder.empty()) {
        *error = "clips of camera " + camera.name + ": no folder";
        return nullptr;
    }
    std::error_code made;
    // Comes after the checks of the settings, so refused settings leave no folder behind. A folder
    // that exists already is no error.
    std::filesystem::create_directories(settings.folder, made);
    if (made || !std::filesystem::is_directory(settings.folder, made)) {
        *error = "clip folder " + settings.folder + ": " + (made ? made.message() : "not a folder");
        return nullptr;
    }

    std::unique_ptr<ClipKeeper> k(new ClipKeeper());
    k->settings_ = settings;
    if (!k->settings_.clock) k->settings_.clock = [] { return std::chrono::system_clock::now(); };
    k->camera_ = camera;
    // From here on the table lives in tables_, as the entry of generation 0.
    k->camera_.levels.clear();
    k->beforeNs_ = ToNs(settings.beforeSeconds);
    k->afterNs_ = ToNs(settings.afterSeconds);
    // before_seconds of frames at the expected rate, and a second more for
    // a rate a little above it and for the writer's start.
    const double slack = std::max(8.0, std::ceil(camera.framesPerSecond));
    // 30 s at 25 frames a second gives 750 + 25 = 775 places. With 0 s the slack still leaves at
    // least 8, so the ring is not empty and sequence numbers can be taken modulo its size.
    const size_t frames = static_cast<size_t>(std::ceil(settings.beforeSeconds * camera.framesPerSecond) + slack);
    try {
        k->ring_.resize(frames);
        for (Slot& slot : k->ring_) {
            // Sizing the vectors now is what lets OnFrame fill a slot without allocating.
            slot.pixels.resize(record::kFramePixels);
            slot.statistics.resize(camera.regions.size());
            slot.states.resize(camera.rules.size());
        }
        Table first;
        first.conditions = camera.conditions;
        first.known = !camera.levels.empty();
        first.levels = camera.levels.empty()
                           ? std::vector<float>(record::kLevels, std::numeric_limits<float>::quiet_NaN())
                           : camera.levels;
        // tables_ holds at least one entry from here on: SetTable adds one after each removal.
        // TableOf and NeedsTable rely on that when they call back().
        k->tables_.push_back(std::move(first));
        k->states_.assign(camera.rules.size(), IRCAM_ALARM_NORMAL);
        k->clips_.reserve(4);
    } catch (const std::bad_alloc&) {
        *error = "clips of camera " + camera.name + ": no memory for a ring of " + std::to_string(frames) +
                 " frames (" + std::to_string(frames * record::kFramePixels * 2 >> 20) + " MiB)";
        return nullptr;
    }
    return k;
}

ClipKeeper::~ClipKeeper() { Close(); }

size_t ClipKeeper::RingFrames() const { return ring_.size(); }

size_t ClipKeeper::RingBytes() const {
    const size_t perSlot = sizeof(Slot) + sizeof(uint16_t) * record::kFramePixels +
                           sizeof(IrcamRegionStatistics) * camera_.regions.size() +
                           sizeof(int32_t) * camera_.rules.size();
    return perSlot * ring_.size();
}

// Looking at the last clip is enough: OnAlarm starts a clip only when none is live, and StartClip
// appends it at the end.
bool ClipKeeper::Recording() const { return !clips_.empty() && clips_.back()->Live(); }

// Falls back to the newest table if none has that generation.
const std::vector<float>& ClipKeeper::TableOf(uint64_t generation) const {
    for (const Table& t : tables_)
        if (t.generation == generation) return t.levels;
    return tables_.back().levels;
}

// A table of the wrong length is ignored and the old one stays in force. Otherwise the new table
// gets the next generation, which later frames carry in their slots.
void ClipKeeper::SetTable(const record::Conditions& conditions, const std::vector<float>& levels) {
    if (levels.size() != static_cast<size_t>(record::kLevels)) return;
    // Tables older than the ring's oldest frame are no frame's any more.
    const uint64_t oldest = head_ > ring_.size() ? head_ - ring_.size() : 0;
    // Generations only grow along the ring, so the oldest frame's one is the smallest still
    // needed. With 1000 frames seen and 775 places, that is frame 225. Before the first frame the
    // current generation stands in.
    const uint64_t keep = head_ > oldest ? ring_[oldest % ring_.size()].generation : generation_;
    tables_.erase(std::remove_if(tables_.begin(), tables_.end(), [&](const Table& t) { return t.generation < keep; }),
                  tables_.end());
    Table t;
    t.generation = ++generation_;
    t.conditions = conditions;
    t.levels = levels;
    tables_.push_back(std::move(t));
}

bool ClipKeeper::NeedsTable(const record::Conditions& conditions) const {
    return !tables_.back().known || !record::SameConditions(conditions, tables_.back().conditions);
}

// Keeps the time at which all rules became normal; further normal frames do not move it. A rule
// that trips again resets cleared_, so the wait starts anew: with 30 s after, a clear at 100 s, a
// trip at 120 s and a clear at 125 s end the clip at about 155 s, not 130 s.
void ClipKeeper::UpdateClear(uint64_t timestampNs) {
    if (!Recording()) return;
    const bool normal = std::all_of(states_.begin(), states_.end(), [](int32_t s) { return s == IRCAM_ALARM_NORMAL; });
    if (!normal) {
        cleared_ = false;
    } else if (!cleared_) {
        cleared_ = true;
        clearedAtNs_ = timestampNs;
    }
}

// A frame of another size or without pixels stays out of the ring, but Feed still runs so that
// clips make progress.
void ClipKeeper::OnFrame(const IrcamFrame& frame) {
    if (frame.width == record::kColumns && frame.height == record::kRows && frame.pixels != nullptr && !ring_.empty()) {
        const uint64_t size = ring_.size();
        // A frame of a clip that the writer has not taken yet is lost now.
        for (auto& clip : clips_) {
            // The slot about to be overwritten holds frame head_ - size. With 8 places and head_
            // at 8 that is frame 0, so a clip whose next is 0 must skip it before the copy below,
            // or it would hand over the new pixels as frame 0.
            if (clip->next + size <= head_ && clip->next < clip->end) {
                ++clip->next;
                ++framesLost_;
            }
        }
        Slot& slot = ring_[head_ % size];
        std::memcpy(slot.pixels.data(), frame.pixels, sizeof(uint16_t) * record::kFramePixels);
        slot.frameNumber = frame.frameNumber;
        slot.timestampNs = frame.timestampNs;
        slot.generation = generation_;
        slot.roomGray = 0;
        // Without these zeros a frame that carries no regions or alarms would show those of the
        // slot's earlier frame.
        slot.regionCount = 0;
        slot.alarmCount = 0;
        // A library older than the regions delivers a frame that ends before them.
        if (frame.size >= static_cast<int32_t>(offsetof(IrcamFrame, alarmStates) + sizeof frame.alarmStates)) {
            slot.roomGray = frame.roomGray;
            if (frame.regionStatistics != nullptr && frame.regionCount > 0) {
                const auto* entries = reinterpret_cast<const unsigned char*>(frame.regionStatistics);
                // The entries lie as far apart as the library's struct is long, which may differ
                // from ours; plain indexing would step by our own size and read between entries.
                const size_t stride = frame.regionStatistics[0].size > 0
                                          ? static_cast<size_t>(frame.regionStatistics[0].size)
                                          : sizeof(IrcamRegionStatistics);
                // Entries beyond the regions given at Create are left out, so the vector does not
                // grow.
                const size_t n = std::min(slot.statistics.size(), static_cast<size_t>(frame.regionCount));
                for (size_t i = 0; i < n; ++i)
                    CopySized(*reinterpret_cast<const IrcamRegionStatistics*>(entries + i * stride),
                              &slot.statistics[i]);
                slot.regionCount = static_cast<int32_t>(n);
            }
            if (frame.alarmStates != nullptr && frame.alarmCount > 0) {
                const size_t n = std::min(slot.states.size(), static_cast<size_t>(frame.alarmCount));
                std::copy(frame.alarmStates, frame.alarmStates + n, slot.states.begin());
                slot.alarmCount = static_cast<int32_t>(n);
                // The frame's states are the whole picture after it.
                std::copy(frame.alarmStates, frame.alarmStates + n, states_.begin());
            }
        }
        // Counted before the end is set below: end is exclusive, so the current frame is then the
        // clip's last.
        ++head_;
        UpdateClear(frame.timestampNs);
        // The clip ends with the first frame after_seconds past the clear.
        if (Recording() && cleared_ && frame.timestampNs >= clearedAtNs_ + afterNs_) clips_.back()->end = head_;
    }
    Feed(kHandPerFrame);
}

std::string ClipKeeper::OnAlarm(const IrcamAlarmEvent& given) {
    IrcamAlarmEvent event{};
    CopySized(given, &event);
    const bool rule =
        event.kind == IRCAM_EVENT_STATE && event.rule >= 0 && static_cast<size_t>(event.rule) < states_.size();
    // The state is kept even when no clip runs, since the next clip's end depends on all rules,
    // not just on the one that tripped.
    if (rule) states_[static_cast<size_t>(event.rule)] = event.state;
    // An event of a rule the camera's clips do not have would make the file
    // unreadable: none goes in.
    const bool known = event.rule == -1 || (event.rule >= 0 && static_cast<size_t>(event.rule) < states_.size());
    if (!known) return Recording() ? clips_.back()->name : "";
    if (Recording()) {
        Clip& clip = *clips_.back();
        clip.writer->AddEvent(event);
        UpdateClear(event.timestampNs);
        // No frame may come (a lost stream): an event later than the end
        // ends it too (the frame of the clear's own time still belongs in).
        if (cleared_ && event.timestampNs > clearedAtNs_ + afterNs_) clip.end = head_;
        return clip.name;
    }
    // An event without a rule, or a rule's return to normal, goes into a running clip but starts
    // none.
    const bool trip = rule && (event.state == IRCAM_ALARM_PRE_ALARM || event.state == IRCAM_ALARM_ALARM);
    if (!trip) return "";
    std::string error;
    if (!StartClip(event, &error)) {
        lastError_ = error;
        diskFull_ = IsLackOfSpace(error);
        return "";
    }
    Clip& clip = *clips_.back();
    // The trip itself is the clip's first event, added once StartClip has made the writer.
    clip.writer->AddEvent(event);
    UpdateClear(event.timestampNs);
    return clip.name;
}

bool ClipKeeper::ReserveName(std::string* name, std::string* error) const {
    // Read once, so all attempts share one stamp and differ in the suffix alone.
    const auto now = settings_.clock();
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        const std::string candidate = ClipFileName(camera_.name, now, attempt);
        const std::string path = (std::filesystem::path(settings_.folder) / candidate).string();
        // "x": created here, or refused when the name exists.
        if (std::FILE* f = std::fopen(path.c_str(), "wx")) {
            std::fclose(f);
            *name = candidate;
            return true;
        }
        // Any other cause, such as a missing folder, would meet the next name too, so only an
        // existing file leads to another attempt.
        if (errno != EEXIST) {
            *error = "cannot create clip " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    *error = "cannot name a clip of camera " + camera_.name + ": 1000 files of this second exist";
    return false;
}

bool ClipKeeper::StartClip(const IrcamAlarmEvent& trip, std::string* error) {
    auto clip = std::make_unique<Clip>();
    if (!ReserveName(&clip->name, error)) return false;
    const std::string path = (std::filesystem::path(settings_.folder) / clip->name).string();
    // The ring's frames from before_seconds before the trip.
    const uint64_t size = ring_.size();
    // Starts at the oldest frame still in the ring and skips those too early: with a trip at 100 s
    // and 30 s before, a frame at 69.9 s is passed over and one at 70 s kept. The loop adds
    // beforeNs_ to the frame's time because subtracting it from a trip time below 30 s would wrap
    // around.
    uint64_t first = head_ > size ? head_ - size : 0;
    while (first < head_ && ring_[first % size].timestampNs + beforeNs_ < trip.timestampNs) ++first;
    // With no frame to begin with, the clip takes the current table and the trip's own time.
    const uint64_t generation = first < head_ ? ring_[first % size].generation : generation_;
    const uint64_t firstNs = first < head_ ? ring_[first % size].timestampNs : trip.timestampNs;

    record::Metadata m;
    m.cameraAddress = camera_.address;
    m.cameraNumber = camera_.cameraNumber;
    m.calibrationKind = camera_.calibrationKind;
    m.calibrationFiles = camera_.calibrationFiles;
    m.calibrationAmbient = camera_.calibrationAmbient;
    m.libraryVersion = camera_.libraryVersion;
    // The wall time of the clip's first frame: the trip's, less what the
    // frames' own clock says lies between.
    const auto back = std::chrono::nanoseconds(trip.timestampNs > firstNs ? trip.timestampNs - firstNs : 0);
    // A trip at 10:00:00 whose first kept frame is 30 s older gives 09:59:30 here, while the file
    // name carries the time of the trip.
    m.startTimeUtc = Iso8601(settings_.clock() - std::chrono::duration_cast<std::chrono::system_clock::duration>(back));
    for (const Table& t : tables_)
        if (t.generation == generation) m.conditions = t.conditions;
    m.regions = camera_.regions;
    m.rules = camera_.rules;
    record::WriterOptions options;
    options.queueFrames = settings_.writerQueueFrames;
    options.deflateLevel = settings_.deflateLevel;
    clip->writer = record::RecordingWriter::Create(path, m, TableOf(generation).data(), options, error);
    if (clip->writer == nullptr) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);  // the name was reserved here: nothing of it is wanted
        return false;
    }
    clip->next = first;
    // Create was given this generation's table, so HandOne adds a row only when a frame has
    // another one.
    clip->generation = generation;
    clips_.push_back(std::move(clip));
    cleared_ = false;
    diskFull_ = false;
    lastError_.clear();
    lastName_ = clips_.back()->name;
    return true;
}

bool ClipKeeper::HandOne(Clip& clip) {
    const Slot& slot = ring_[clip.next % ring_.size()];
    // The frame's table must reach the writer before the frame does. Frames from before and after
    // a SetTable can wait in the ring together, so the generation comes from the slot, not from
    // generation_.
    if (slot.generation != clip.generation) {
        for (const Table& t : tables_)
            if (t.generation == slot.generation) clip.writer->AddTable(t.conditions, t.levels.data());
        clip.generation = slot.generation;
    }
    record::RecordingWriter::Measured measured;
    measured.roomGray = slot.roomGray;
    measured.regionCount = slot.regionCount;
    measured.statistics = slot.statistics.data();
    measured.alarmCount = slot.alarmCount;
    measured.alarmStates = slot.states.data();
    // Moves on before AddFrame, so a refused frame is not tried again; Feed counts it as lost.
    ++clip.next;
    if (!clip.writer->AddFrame(slot.pixels.data(), slot.frameNumber, slot.timestampNs, measured)) return false;
    ++clip.handed;
    return true;
}

// The budget is shared by all clips, and older clips come first. EndClip removes the entry at i,
// which puts the next clip there, so i stays as it is after it.
void ClipKeeper::Feed(size_t budget) {
    for (size_t i = 0; i < clips_.size();) {
        Clip& clip = *clips_[i];
        const record::WriterStatus status = clip.writer->Status();
        if (status.failed) {
            // This can be the live clip. Recording() is then false, and it takes a new trip event
            // to start another clip.
            EndClip(i);
            continue;
        }
        const uint64_t last = std::min(head_, clip.end);
        // With a queue of 16, 40 frames handed and 30 written, 10 are in flight and 6 more fit.
        // The min keeps the unsigned subtraction from wrapping.
        const uint64_t inFlight = clip.handed - std::min(clip.handed, status.framesWritten + status.framesDropped);
        uint64_t room = static_cast<uint64_t>(settings_.writerQueueFrames) -
                        std::min<uint64_t>(inFlight, settings_.writerQueueFrames);
        while (budget > 0 && room > 0 && clip.next < last) {
            if (!HandOne(clip)) ++framesLost_;
            --budget;
            --room;
        }
        // Done: every frame handed and written (the close then waits for nothing).
        if (!clip.Live() && clip.next >= clip.end && inFlight == 0 &&
            room == static_cast<uint64_t>(settings_.writerQueueFrames)) {
            // inFlight dates from before the loop, so the condition also asks for an untouched
            // room: it shows that this pass handed nothing either.
            EndClip(i);
            continue;
        }
        ++i;
    }
}

// Hands over at most kHandPerFrame frames a call, so a long backlog needs repeated calls.
void ClipKeeper::Service() { Feed(kHandPerFrame); }

// With head_ at 1000 and a clip's next at 990 the result is 10. Frames already handed to a writer
// do not count.
uint64_t ClipKeeper::Backlog() const {
    uint64_t oldest = head_;
    for (const auto& clip : clips_)
        if (clip->next < std::min(head_, clip->end)) oldest = std::min(oldest, clip->next);
    return head_ - oldest;
}

void ClipKeeper::EndClip(size_t index) {
    Clip& clip = *clips_[index];
    const record::WriterStatus status = clip.writer->Finish();
    if (status.failed) {
        lastError_ = status.message;
        diskFull_ = IsLackOfSpace(status.message);
        // What the ring still kept for it is lost with what the writer had queued.
        const uint64_t last = std::min(head_, clip.end);
        // Frames from next up to last were not handed over yet: with next at 980 and last at 1000,
        // 20 more are lost. A clip that ends normally has none of these.
        framesLost_ += status.framesDropped + (last > clip.next ? last - clip.next : 0);
    } else {
        framesLost_ += status.framesDropped;
    }
    // Read before the erase, which destroys the clip and leaves the reference dangling.
    const bool live = clip.Live();
    clips_.erase(clips_.begin() + static_cast<std::ptrdiff_t>(index));
    if (live) cleared_ = false;
}

void ClipKeeper::Close() {
    if (clips_.empty()) return;
    // Turns the open end of a live clip into head_; a clip that has ended already keeps its end.
    for (auto& clip : clips_) clip->end = std::min(clip->end, head_);
    cleared_ = false;
    const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
    while (!clips_.empty() && std::chrono::steady_clock::now() < deadline) {
        // The budget is unlimited here, but each pass still hands over only what the writer's
        // queue has room for. The loop therefore sleeps briefly and comes back until the clips are
        // done or the deadline has passed.
        Feed(std::numeric_limits<size_t>::max());
        if (!clips_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Past the wait the writers close with what they have.
    while (!clips_.empty()) {
        Clip& clip = *clips_.front();
        framesLost_ += clip.end > clip.next ? clip.end - clip.next : 0;
        // The remaining frames were counted on the line before; moving next to the end keeps
        // EndClip from counting them again if the writer has failed.
        clip.next = clip.end;
        EndClip(0);
    }
}

}  // namespace ircam::monitor
