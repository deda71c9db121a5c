// playback.cpp - a recording in the page: the player and the answers.
#include "playback.h"

#include <algorithm>

#include "frame_store.h"
#include "region_set.h"

namespace ircam::view {

namespace {

// Plays a recording to the page and builds its JSON and frame answers. A player thread moves the
// position at the recorded pace, and Play, Pause, Step and Seek change the same position from
// request threads. Each move raises a serial number, on which Frame waits for something new to
// send. One mutex guards position and play state, a second the cached map, and a third the reading
// of frames and statistics. Frame lets go of the first before it takes the map's, and takes the
// reader's inside that, an order to keep against deadlock.
std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ConditionsJson(const record::Conditions& c) {
    return "{\"emissivity\":" + Number(c.emissivity, 3) + ",\"reflected\":" + Number(c.reflectedTemperature, 2) +
           ",\"atmosphere\":" + Number(c.atmosphereTemperature, 2) +
           ",\"transmission\":" + Number(c.atmosphereTransmission, 3) + "}";
}

// The recording's regions and rules in the viewer's JSON form.
std::string RecordedSetJson(const record::RecordingReader& reader) {
    RegionSet set;
    for (const auto& r : reader.regions()) set.regions.push_back({r.name, r.region});
    for (const auto& r : reader.rules()) set.rules.push_back({r.name, r.rule});
    return RegionSetJson(set, true);
}

}  // namespace

std::unique_ptr<Playback> Playback::Open(const std::string& path, std::string* error) {
    std::unique_ptr<record::RecordingReader> reader = record::RecordingReader::Open(path, error);
    if (!reader) return nullptr;
    // Later code takes the first timestamp and clamps to the last frame without checking, so an
    // empty recording is refused here.
    if (reader->frames() == 0) {
        *error = path + " holds no frame";
        return nullptr;
    }
    std::unique_ptr<Playback> p(new Playback());
    p->reader_ = std::move(reader);
    p->name_ = BaseName(path);
    p->run_ = NewRun();
    p->frames_ = p->reader_->frames();
    // Started last, because the player uses the reader and the frame count at once.
    p->player_ = std::thread(&Playback::Player, p.get());
    return p;
}

// Joins the player while the members it uses still exist; after an earlier Stop there is nothing
// left to join.
Playback::~Playback() { Stop(); }

void Playback::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so the player cannot check the flag, miss the wake-up and then
        // sleep on.
        stop_ = true;
    }
    changed_.notify_all();
    if (player_.joinable()) player_.join();
}

// Holds the mutex except while waiting, so each decision is made on a position that no request can
// change halfway.
void Playback::Player() {
    const std::vector<uint64_t>& times = reader_->timestampsNs();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (!playing_) {
            changed_.wait(lock, [&] { return stop_ || playing_; });
            continue;
        }
        // The next frame after the time between the two in the recording
        // (at least 1 ms, at most 1 s).
        const int64_t at = index_;
        // The serial is compared rather than the index, so a seek to the frame already shown is
        // noticed too.
        const uint64_t shown = shown_;
        // With 100 frames playing stops at index 99, which stays the position shown.
        if (at + 1 >= frames_) {
            playing_ = false;  // the end
            changed_.notify_all();
            continue;
        }
        // Timestamps that do not rise count as no gap; the unsigned subtraction would otherwise
        // wrap to a huge number.
        const uint64_t gap = times[static_cast<size_t>(at + 1)] > times[static_cast<size_t>(at)]
                                 ? times[static_cast<size_t>(at + 1)] - times[static_cast<size_t>(at)]
                                 : 0;
        // A gap of 33 ms is kept, 0 becomes 1 ms and a pause of 5 s in the recording is cut to 1
        // s.
        const auto wait = std::chrono::nanoseconds(std::clamp<uint64_t>(gap, 1000000, 1000000000));
        // A pause, a step or a seek meanwhile starts the wait over.
        if (changed_.wait_for(lock, wait, [&] { return stop_ || !playing_ || shown_ != shown; })) continue;
        MoveTo(at + 1);
    }
}

// The caller must hold mutex_. The serial rises even when the clamped index stays the same, as
// with a step back from frame 0, so a waiting Frame answers anyway.
void Playback::MoveTo(int64_t index) {
    index_ = std::clamp<int64_t>(index, 0, frames_ - 1);
    ++shown_;
    changed_.notify_all();
}

// Locks readerMutex_ itself, so the caller must not hold it. The buffer is sized first because the
// reader writes through a bare pointer, and the spots are searched only in a map that was read
// completely.
bool Playback::Read(int64_t index, TemperatureMap* map, std::string* error) {
    map->celsius.resize(kPixels);
    std::lock_guard<std::mutex> lock(readerMutex_);
    if (!reader_->ReadTemperatures(index, map->celsius.data(), error)) return false;
    FindSpots(map);
    return true;
}

Reply Playback::Frame(uint64_t after, std::chrono::milliseconds wait, const std::string& run, int step) {
    // A negative step turns into a huge unsigned number in the cast and is refused with the other
    // wrong values.
    if (!ValidStep(static_cast<uint64_t>(step))) return Error(400, "step must be 1, 2, 4 or 8");
    // Serials belong to one run: a page still asking for what follows 500 from an earlier run
    // would wait long for a player at 3, so its count starts over.
    if (!run.empty() && run != run_) after = 0;
    int64_t index;
    uint64_t shown;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The stop flag also ends the wait, so the serial is checked once more; a stop with
        // nothing new gives the same answer as a time-out.
        if (!changed_.wait_for(lock, wait, [&] { return stop_ || shown_ > after; }) || shown_ <= after)
            return NoFrame();
        index = index_;
        shown = shown_;
    }
    // Held until the answer is built, as the cached map is shared by all requests; several pages
    // on the same frame then cost one read.
    std::lock_guard<std::mutex> lock(mapMutex_);
    if (mapIndex_ != index) {
        std::string error;
        if (!Read(index, &map_, &error)) {
            // A failed read may leave the map half changed; -1 matches no frame, so the next
            // request reads again.
            mapIndex_ = -1;
            return Error(500, "frame " + std::to_string(index) + " of " + name_ + " could not be read: " + error);
        }
        mapIndex_ = index;
    }
    // Set on a cached map too, because the same frame can be shown again under a later serial, and
    // the page asks for what follows this one.
    map_.id = shown;
    const size_t i = static_cast<size_t>(index);
    const record::Conditions& c = reader_->ConditionsOfFrame(index);
    // Times are sent relative to the first frame: 33,300,000 ns after it reads as 33.3 ms, and a
    // timestamp before it reads as 0.
    const uint64_t t0 = reader_->timestampsNs().front(), t = reader_->timestampsNs()[i];
    return FrameAnswer(map_, step,
                       {{"X-Measure", Measure(index)},
                        {"X-Frame-Age-Ms", "0"},
                        {"X-Camera", "1"},
                        {"X-Recording-Index", std::to_string(index)},
                        {"X-Recording-Frames", std::to_string(frames_)},
                        {"X-Frame-Number", std::to_string(reader_->frameNumbers()[i])},
                        {"X-Time-Ms", Number(t >= t0 ? static_cast<double>(t - t0) / 1e6 : 0.0, 1)},
                        {"X-Emissivity", Number(c.emissivity, 3)},
                        {"X-Reflected", Number(c.reflectedTemperature, 2)},
                        {"X-Atmosphere", Number(c.atmosphereTemperature, 2)},
                        {"X-Transmission", Number(c.atmosphereTransmission, 3)}});
}

Reply Playback::Temperature(int64_t index, int x, int y) {
    if (index < 0 || index >= frames_)
        return Error(404, name_ + " has frames 0 to " + std::to_string(frames_ - 1) + ", not " + std::to_string(index));
    if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return Error(400, "the pixel lies outside the 512 x 640 picture");
    // A map of its own leaves the cached one and the playing position alone, so any frame can be
    // asked about during playback.
    TemperatureMap map;
    std::string error;
    if (!Read(index, &map, &error)) return Error(500, error);
    // Rows lie one after another: with a width of 512, x 10 and y 2 give 2 * 512 + 10 = 1034.
    const size_t i = static_cast<size_t>(y) * kWidth + static_cast<size_t>(x);
    const record::Conditions& c = reader_->ConditionsOfFrame(index);
    return Json(200, "{\"index\":" + std::to_string(index) + ",\"x\":" + std::to_string(x) + ",\"y\":" +
                         std::to_string(y) + ",\"celsius\":" + Number(map.celsius[i], 4) +
                         ",\"object\":" + ConditionsJson(c) + "}");
}

// The caller must hold mutex_, as index and play state are read here. The result is a list of
// members without braces, so Status can place it inside a larger object.
std::string Playback::Position() const {
    const size_t i = static_cast<size_t>(index_);
    const uint64_t t0 = reader_->timestampsNs().front();
    auto ms = [&](uint64_t t) { return Number(t >= t0 ? static_cast<double>(t - t0) / 1e6 : 0.0, 1); };
    return "\"index\":" + std::to_string(index_) + ",\"playing\":" + (playing_ ? "true" : "false") +
           ",\"frameNumber\":" + std::to_string(reader_->frameNumbers()[i]) +
           ",\"timeMs\":" + ms(reader_->timestampsNs()[i]) + ",\"durationMs\":" + ms(reader_->timestampsNs().back());
}

Reply Playback::Status() {
    const record::Metadata& m = reader_->metadata();
    // One lock over the whole answer keeps frame serial, position and conditions of the same
    // moment.
    std::lock_guard<std::mutex> lock(mutex_);
    const record::Conditions& c = reader_->ConditionsOfFrame(index_);
    std::string j = "{\"run\":" + Quoted(run_) + ",\"mode\":\"playback\",\"selected\":1,\"frame\":" +
                    std::to_string(shown_) + ",\"frameAgeMs\":null,\"openMs\":null";
    j += ",\"camera\":" + Quoted(m.cameraAddress) + ",\"cameraNumber\":" + Quoted(m.cameraNumber) +
         ",\"warning\":\"\",\"object\":" + ConditionsJson(c);
    j += ",\"recording\":{\"file\":" + Quoted(name_) + ",\"frames\":" + std::to_string(frames_) + "," + Position() +
         ",\"tables\":" + std::to_string(reader_->tables()) + ",\"framesLost\":" +
         std::to_string(reader_->framesLost()) + ",\"startUtc\":" + Quoted(m.startTimeUtc) +
         ",\"endReason\":" + Quoted(reader_->endReason()) + ",\"calibration\":" +
         Quoted(m.calibrationKind + (m.calibrationFiles.empty() ? "" : ": " + m.calibrationFiles)) +
         ",\"libraryVersion\":" + Quoted(m.libraryVersion) + "}";
    // The recorded regions do not change during playback, so the version is 0 here, in Measure and
    // in Regions.
    j += ",\"regionsVersion\":0";
    j += ",\"cameras\":[{\"camera\":1,\"address\":" + Quoted(m.cameraAddress) + ",\"cameraNumber\":" +
         Quoted(m.cameraNumber) + "}],\"messages\":[],\"notices\":[]}";
    return Json(200, j);
}

// Gives an empty text when the recording has no statistics or they cannot be read, so a frame is
// still sent without them. It locks readerMutex_ itself.
std::string Playback::Measure(int64_t index) {
    if (!reader_->HasStatistics()) return "";
    // Sized before reading, one entry for each region and each rule, since the reader fills them
    // through bare pointers.
    std::vector<IrcamRegionStatistics> statistics(reader_->regions().size());
    std::vector<int32_t> states(reader_->rules().size());
    std::string error;
    {
        std::lock_guard<std::mutex> lock(readerMutex_);
        if (!reader_->ReadStatistics(index, statistics.data(), &error)) return "";
        // Alarm states that are absent or unreadable leave an empty list, while the region
        // statistics are still given.
        if (!reader_->HasAlarmStates() || !reader_->ReadAlarmStates(index, states.data(), &error)) states.clear();
    }
    std::string j = "{\"version\":0,\"regions\":[";
    for (size_t k = 0; k < statistics.size(); ++k) j += (k ? "," : "") + StatisticsJson(statistics[k]);
    j += "],\"alarms\":[";
    for (size_t k = 0; k < states.size(); ++k) j += (k ? "," : "") + std::to_string(states[k]);
    return j + "]}";
}

Reply Playback::Regions() {
    return Json(200, "{\"camera\":1,\"version\":0,\"supported\":true,\"alarms\":true,\"recorded\":true,"
                     "\"file\":" + Quoted(name_) + ",\"fileError\":\"\"," + RecordedSetJson(*reader_) + "}");
}

Reply Playback::Events(uint64_t after) {
    const auto& events = reader_->alarmEvents();
    const auto& rules = reader_->rules();
    const auto& regions = reader_->regions();
    const uint64_t t0 = reader_->timestampsNs().front();
    std::string j = "{\"camera\":1,\"last\":" + std::to_string(events.size()) + ",\"events\":[";
    bool first = true;
    // Ids are the index plus 1, so the last id seen is also the index of the next event: after 3
    // the list starts with id 4. A value at or past the end gives an empty list.
    for (size_t k = after; k < events.size(); ++k) {
        const IrcamAlarmEvent& a = events[k];
        std::string rule = "null", region = "null";
        // The rule number and the region inside the rule are each checked against the recorded
        // lists; one that fits no entry gives null for its name.
        if (a.rule >= 0 && static_cast<size_t>(a.rule) < rules.size()) {
            rule = Quoted(rules[static_cast<size_t>(a.rule)].name);
            const int32_t r = rules[static_cast<size_t>(a.rule)].rule.region;
            if (r >= 0 && static_cast<size_t>(r) < regions.size()) region = Quoted(regions[static_cast<size_t>(r)].name);
        }
        j += std::string(first ? "" : ",") + "{\"id\":" + std::to_string(k + 1) + ",\"utc\":null,\"seconds\":" +
             Number(a.timestampNs >= t0 ? static_cast<double>(a.timestampNs - t0) / 1e9 : 0.0, 2) +
             ",\"kind\":" + Quoted(EventKindName(a.kind)) + ",\"rule\":" + std::to_string(a.rule) + ",\"ruleName\":" + rule +
             ",\"regionName\":" + region + ",\"state\":" + Quoted(AlarmStateName(a.state)) +
             ",\"previous\":" + Quoted(AlarmStateName(a.previousState)) + ",\"value\":" + Number(a.value, 3) +
             ",\"frameNumber\":" + std::to_string(a.frameNumber) + "}";
        first = false;
    }
    return Json(200, j + "],\"states\":[]}");
}

Reply Playback::Play() {
    std::lock_guard<std::mutex> lock(mutex_);
    // In a recording of one frame this shows the frame again, and the player then pauses at once.
    if (index_ + 1 >= frames_) MoveTo(0);  // from the end: from the start again
    playing_ = true;
    changed_.notify_all();
    return Json(200, "{" + Position() + "}");
}

Reply Playback::Pause() {
    std::lock_guard<std::mutex> lock(mutex_);
    playing_ = false;
    // Wakes the player out of its wait between two frames, so the next frame does not appear after
    // the pause.
    changed_.notify_all();
    return Json(200, "{" + Position() + "}");
}

Reply Playback::Step(int64_t by) {
    std::lock_guard<std::mutex> lock(mutex_);
    playing_ = false;  // a step pauses
    // A negative count steps back, and MoveTo holds the result inside the recording: 5 on from
    // index 97 of 100 ends at 99.
    MoveTo(index_ + by);
    return Json(200, "{" + Position() + "}");
}

// Leaves the play state as it is: a playing recording goes on from the new frame after that
// frame's full gap. An index past the end is refused, while a negative one is clamped to 0 by
// MoveTo.
Reply Playback::Seek(int64_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= frames_)
        return Error(404, name_ + " has frames 0 to " + std::to_string(frames_ - 1) + ", not " + std::to_string(index));
    MoveTo(index);
    return Json(200, "{" + Position() + "}");
}

}  // namespace ircam::view
