// viewer_regions.cpp - the cameras' measurement regions and alarm rules:
// set through the library, kept in a file per camera, and each frame's
// statistics, the rules' states, the alarm events and the regions' trends
// served to the page.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <iostream>

#include "viewer.h"
#include "viewer_camera.h"

namespace ircam::view {

namespace {

// Milliseconds since 1970 as ISO 8601 text: 1500 gives "1970-01-01T00:00:01.500Z".
std::string Utc(long long ms) {
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(ms % 1000));
    return out;
}

// Both ends belong to the range. A NaN fails both comparisons and so is out of range.
bool InRange(float v, float lo, float hi) { return v >= lo && v <= hi; }

// Why the library would refuse a region's own object parameters, or "".
std::string ObjectProblem(const IrcamRegion& r) {
    // A region that doesn't use parameters of its own passes whatever they contain.
    if (!r.useObjectParameters) return "";
    const IrcamObjectParameters& o = r.objectParameters;
    if (!InRange(o.emissivity, 0.01f, 1.0f)) return "its emissivity must lie between 0.01 and 1";
    if (!InRange(o.atmosphereTransmission, 0.01f, 1.0f)) return "its transmission must lie between 0.01 and 1";
    if (!InRange(o.reflectedTemperature, -273.15f, 3000.0f) || !InRange(o.atmosphereTemperature, -273.15f, 3000.0f))
        return "its temperatures must lie between -273.15 and 3000 C";
    return "";
}

}  // namespace

// Fills the frame's slot in each case, even with no statistics, so that the numbers of an older
// frame never stay under the new id. Then, if there are statistics and enough time has passed, it
// adds one sample to the trend.
void Viewer::KeepMeasure(Camera& c, uint64_t id, const IrcamFrame& frame) {
    // A library built before the frame grew fills only its first fields.
    const bool grown = frame.size >= static_cast<int32_t>(offsetof(IrcamFrame, alarmStates) + sizeof(frame.alarmStates));
    std::lock_guard<std::mutex> lock(c.measureMutex);
    // Ids kSlots apart share a slot, so readers must compare m.id with the id they want before
    // they use the rest.
    Camera::Measure& m = c.measures[id % FrameStore::kSlots];
    m.id = id;
    // Read from the atomic without regionMutex, which ApplyRegions' callers hold during its
    // library calls; the frames needn't wait for a change of regions.
    m.version = c.regionsVersion;
    // The count comes from the library and sizes the memcpy below, so it is limited to the fixed
    // array it goes into.
    m.count = grown && frame.regionStatistics ? std::clamp(frame.regionCount, 0, IRCAM_MAX_REGIONS) : 0;
    if (m.count > 0) std::memcpy(m.statistics, frame.regionStatistics, sizeof(IrcamRegionStatistics) * m.count);
    // A count of 0 is stored as -1 too, so a positive count is the one sign that states were
    // given.
    m.alarmCount = grown && frame.alarmStates && frame.alarmCount > 0 ? std::min(frame.alarmCount, IRCAM_MAX_REGIONS)
                                                                       : -1;
    if (m.alarmCount > 0) std::memcpy(m.states, frame.alarmStates, sizeof(int32_t) * m.alarmCount);
    if (m.count == 0) return;
    // The trend: a sample every quarter of a second by the frames' own clock.
    if (c.trendVersion != m.version) {
        // A change of regions can put another region under the same index, so the old samples are
        // dropped rather than joined to the new ones.
        c.trendVersion = m.version;
        c.trendHead = c.trendSize = 0;
    }
    // Nanoseconds become seconds. A frame without a timestamp gets the viewer's own clock, which
    // need not share its origin with the camera's; just the differences between samples matter.
    const double t = frame.timestampNs ? static_cast<double>(frame.timestampNs) / 1e9
                                       : std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    if (c.trendSize > 0) {
        const int newest = (c.trendHead + c.trendSize - 1) % Camera::kTrendSamples;
        // With the newest sample at 10.00 s, a frame at 10.20 is skipped and one at 10.27 is kept.
        // A frame earlier than the newest sample is kept too: if the clock jumps back, the trend
        // would otherwise stop until it caught up.
        if (t - c.trendTimes[newest] < Camera::kTrendEvery && t >= c.trendTimes[newest]) return;
    }
    // The samples form a ring: trendHead is the oldest and the new one goes behind the newest.
    // When all 1200 places are in use, that is the oldest one's place, and the head moves on by
    // one.
    int slot = (c.trendHead + c.trendSize) % Camera::kTrendSamples;
    if (c.trendSize < Camera::kTrendSamples) {
        ++c.trendSize;
    } else {
        slot = c.trendHead;
        c.trendHead = (c.trendHead + 1) % Camera::kTrendSamples;
    }
    c.trendTimes[slot] = t;
    // Each sample is a row with room for IRCAM_MAX_REGIONS regions, three floats each: region 2
    // has its minimum, maximum and mean at 6, 7 and 8.
    float* row = &c.trend[static_cast<size_t>(slot) * IRCAM_MAX_REGIONS * 3];
    for (int r = 0; r < IRCAM_MAX_REGIONS; ++r) {
        const bool have = r < m.count;
        // Places beyond the regions measured are filled with NAN, because a reused row still holds
        // the values of an older sample.
        row[3 * r] = have ? m.statistics[r].minimum : NAN;
        row[3 * r + 1] = have ? m.statistics[r].maximum : NAN;
        row[3 * r + 2] = have ? m.statistics[r].mean : NAN;
    }
}

// Called by the library with the Camera as its context. It hands the event to a running recording
// first, then keeps it for the page; the two locks are taken one after the other, never together.
void IRCAM_CALL Viewer::OnAlarm(IrcamCamera*, const IrcamAlarmEvent* event, void* context) {
    if (event == nullptr) return;
    auto* c = static_cast<Camera*>(context);
    const long long utc = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    {
        // A recording keeps every event.
        std::lock_guard<std::mutex> recording(c->recorderMutex);
        if (c->recorder) c->recorder->OnAlarm(*event);
    }
    std::lock_guard<std::mutex> lock(c->eventMutex);
    // Ids start at 1, so 0 can mean "none seen yet" in a request. Event 256 lands in slot 0, and
    // event 257 replaces event 1 in slot 1.
    const uint64_t id = ++c->eventCount;
    Camera::Event& e = c->events[id % Camera::kEvents];
    e.id = id;
    e.utcMs = utc;
    // The event names its rule by index alone. The version lets Events tell whether that index
    // still means the same rule.
    e.version = c->regionsVersion;
    e.event = IrcamAlarmEvent{};
    // Copies no more than both sides have: a shorter event from the library leaves the remaining
    // fields zero, a longer one is cut, and a negative size copies nothing.
    std::memcpy(&e.event, event, std::min(sizeof e.event, static_cast<size_t>(std::max(event->size, 0))));
}

// Returns members without the surrounding braces, for the caller to put into its own object, or ""
// when the frame is no longer held.
std::string Viewer::MeasureJson(const Camera& c, uint64_t id) {
    std::lock_guard<std::mutex> lock(c.measureMutex);
    const Camera::Measure& m = c.measures[id % FrameStore::kSlots];
    // A slot not yet used has id 0, so a request for 0 would match it without the first test.
    if (id == 0 || m.id != id) return "";
    std::string j = "\"version\":" + std::to_string(m.version) + ",\"regions\":[";
    for (int k = 0; k < m.count; ++k) j += (k ? "," : "") + StatisticsJson(m.statistics[k]);
    j += "],\"alarms\":[";
    // A count of -1 runs no round, so a frame without states gives an empty list.
    for (int k = 0; k < m.alarmCount; ++k) j += (k ? "," : "") + std::to_string(m.states[k]);
    return j + "]";
}

// These are the states as the source reports them now, not those kept with a frame. A camera that
// isn't open gives an empty list, as does a negative count; a count above the array's size is cut
// to it.
std::string Viewer::AlarmStatesJson(Camera& c) const {
    int32_t states[IRCAM_MAX_REGIONS];
    const int32_t n = c.open ? source_->AlarmStates(c.index, states, IRCAM_MAX_REGIONS) : 0;
    std::string j = "[";
    for (int32_t k = 0; k < std::min(n, IRCAM_MAX_REGIONS); ++k) j += (k ? "," : "") + std::to_string(states[k]);
    return j + "]";
}

// The caller holds regionMutex. c.regions and its version change only at the very end, after the
// library took both parts; on a refusal they stay as they were, and what was already changed in
// the library is set back from them.
bool Viewer::ApplyRegions(Camera& c, const RegionSet& set, std::string* error) {
    if (!api_.IrcamSetRegions) {
        *error = "the library has no measurement regions (it is older than this viewer)";
        return false;
    }
    // An older library without alarms still accepts a set that has regions and no rules.
    if (!api_.IrcamSetAlarmRules && !set.rules.empty()) {
        *error = "the library has no alarms (it is older than this viewer): it measures regions but takes no rules";
        return false;
    }
    // Without alarms there are no rules to clear or set.
    const auto setRules = [&](const IrcamAlarmRule* r, int32_t n) {
        return api_.IrcamSetAlarmRules ? api_.IrcamSetAlarmRules(c.handle, r, n) : IRCAM_OK;
    };
    // The library gets plain arrays without names. Index k is the same in these arrays and in the
    // set, which is how the messages below find the name.
    std::vector<IrcamRegion> regions, before;
    std::vector<IrcamAlarmRule> rules, rulesBefore;
    for (const auto& r : set.regions) regions.push_back(r.region);
    for (const auto& r : set.rules) rules.push_back(r.rule);
    for (const auto& r : c.regions.regions) before.push_back(r.region);
    for (const auto& r : c.regions.rules) rulesBefore.push_back(r.rule);
    // Compares bytes, so a difference without meaning, as between 0 and -0, costs a needless call
    // but no change is missed. Names aren't compared: a mere renaming calls nothing in the
    // library, yet the new set is still taken over at the end.
    auto same = [](const auto& a, const auto& b) {
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), sizeof a[0] * a.size()) == 0);
    };
    const bool sameRegions = same(regions, before);
    // Rules in force that name a region beyond the new ones go first; others
    // stay through the change, their states with them (a region moved
    // raises no event of its own).
    int32_t highest = -1;
    // Stays at -1 without rules. The second region counts just for the difference kind, the one
    // that uses it.
    for (const IrcamAlarmRule& r : rulesBefore)
        highest = std::max({highest, r.region, r.kind == IRCAM_ALARM_DIFFERENCE ? r.otherRegion : -1});
    // If the rules in force name regions 0 and 2, highest is 2: a new set of two regions needs
    // them cleared first, a set of three doesn't.
    const bool clear = !sameRegions && highest >= static_cast<int32_t>(regions.size());
    // Once cleared, the rules must be set again even if the new ones are identical.
    const bool sameRules = same(rules, rulesBefore) && !clear;
    auto text = [&](int32_t rc) { return std::string(api_.IrcamResultText ? api_.IrcamResultText(rc) : "refused"); };
    const auto count = [](const auto& v) { return static_cast<int32_t>(v.size()); };
    if (!sameRegions) {
        // The region the library refuses, by its name.
        std::vector<uint8_t> mask(api_.IrcamRegionMask ? kPixels : 0);
        // Each region is tried by drawing its mask into a scratch buffer whose content isn't used.
        // This happens before anything is changed, so a refusal here leaves the library's regions
        // and rules untouched.
        for (size_t k = 0; k < regions.size(); ++k) {
            const int32_t rc = api_.IrcamRegionMask ? api_.IrcamRegionMask(&regions[k], kWidth, kHeight, mask.data())
                                                    : 0;
            std::string why = rc < 0 ? text(rc) : ObjectProblem(regions[k]);
            if (!why.empty()) {
                *error = "region " + std::to_string(k + 1) + " (" + set.regions[k].name + "): " + why;
                return false;
            }
        }
        // Otherwise a rule would point at a region that the next call takes away.
        if (clear) setRules(nullptr, 0);
        const int32_t rc = api_.IrcamSetRegions(c.handle, regions.data(), count(regions));
        if (rc != IRCAM_OK) {
            if (clear) setRules(rulesBefore.data(), count(rulesBefore));
            *error = "the library refused the regions: " + text(rc);
            return false;
        }
    }
    if (!sameRules) {
        // An empty set of rules also passes through here and clears those in force.
        const int32_t rc = setRules(rules.data(), count(rules));
        if (rc != IRCAM_OK) {
            // The rule it refuses, by its name.
            *error = "the library refused the rules: " + text(rc);
            for (size_t k = 0; api_.IrcamAlarmSetCreate && k < rules.size(); ++k) {
                IrcamAlarmSet* probe = nullptr;
                // Tries each rule alone against the number of new regions, to find the first one
                // refused. If each passes alone, the general message above stays.
                const int32_t one = api_.IrcamAlarmSetCreate(&rules[k], 1, count(regions), &probe);
                if (probe && api_.IrcamAlarmSetDestroy) api_.IrcamAlarmSetDestroy(probe);
                if (one != IRCAM_OK) {
                    *error = "rule " + std::to_string(k + 1) + " (" + set.rules[k].name + "): " + text(one) +
                             " (levels finite, the pre-alarm short of the alarm level, hysteresis 0 or more, delay "
                             "0 to 86400 s, window 0.1 to 3600 s)";
                    break;
                }
            }
            // The regions back first, then the rules that name them.
            if (!sameRegions) {
                // The old rules may still be in force here, so they are taken off while the
                // regions change back and set again below.
                setRules(nullptr, 0);
                api_.IrcamSetRegions(c.handle, before.data(), count(before));
            }
            setRules(rulesBefore.data(), count(rulesBefore));
            return false;
        }
    }
    c.regions = set;
    // Counts up even when the set is unchanged. The trend then starts anew, and earlier events
    // lose their names in Events.
    ++c.regionsVersion;
    return true;
}

// Called with neither lock held; it takes controlMutex before regionMutex, as SetRegions does. A
// problem with the file doesn't stop the camera: it goes to the log and stays in regionFileError
// for the page.
void Viewer::LoadRegions(Camera& c) {
    std::lock_guard<std::mutex> control(c.controlMutex);
    std::lock_guard<std::mutex> lock(c.regionMutex);
    RegionSet owned;
    uint64_t version = 0;
    if (source_->Regions(c.index, &owned, &version)) {
        SyncRegions(c);  // the owner's set: no file of the viewer's
        return;
    }
    c.regionFile = RegionFilePath(options_.recordFolder, c.config.address);
    // The statistics use the room reference of the picture's conversion.
    if (api_.IrcamSetRegionRoomGray) api_.IrcamSetRegionRoomGray(c.handle, options_.roomGray >= 0 ? options_.roomGray : -1);
    RegionSet set;
    std::string error;
    bool missing = false;
    // A file that doesn't exist is no error and leaves no message. An unreadable file and a set
    // the library refuses each leave their own.
    if (!LoadRegionSet(c.regionFile, &set, &error, &missing)) {
        c.regionFileError = error + "; the camera starts without regions and rules";
    } else if (!missing && !ApplyRegions(c, set, &error)) {
        c.regionFileError = c.regionFile + ": " + error + "; the camera starts without regions and rules";
    } else if (!missing) {
        std::cout << "ircam-view: camera " << c.Number() << ": " << set.regions.size() << " regions and "
                  << set.rules.size() << " alarm rules from " << c.regionFile << std::endl;
    }
    if (!c.regionFileError.empty())
        std::cerr << "ircam-view: camera " << c.Number() << ": " << c.regionFileError << std::endl;
}

namespace {

// readOnly: why the page cannot change them, empty when it can.
std::string RegionsAnswer(int number, const std::string& file, const std::string& fileError, uint64_t version,
                          const tools::IrcamApi& api, const RegionSet& set, const std::string& readOnly = "") {
    // When the regions belong to a source's owner, the viewer's own library doesn't matter, so
    // both abilities are reported as true and "readOnly" carries the reason.
    const bool own = readOnly.empty();
    return "{\"camera\":" + std::to_string(number) + ",\"version\":" + std::to_string(version) +
           ",\"supported\":" + (!own || api.IrcamSetRegions ? "true" : "false") +
           ",\"alarms\":" + (!own || api.IrcamSetAlarmRules ? "true" : "false") +
           ",\"readOnly\":" + (own ? std::string("null") : Quoted(readOnly)) + ",\"file\":" + Quoted(file) +
           ",\"fileError\":" + Quoted(fileError) + "," + RegionSetJson(set, true) + "}";
}

}  // namespace

Reply Viewer::Regions(size_t camera) {
    Camera& c = *cameras_.at(camera);
    std::lock_guard<std::mutex> lock(c.regionMutex);
    // Brings the source's regions up to date first, under the same lock, so the version and the
    // set in the answer belong together.
    SyncRegions(c);
    return Json(200, RegionsAnswer(c.Number(), c.regionFile, c.regionFileError, c.regionsVersion, api_, c.regions,
                                   source_->ReadOnlyReason()));
}

// The text is parsed before any lock is taken, so malformed input costs the camera nothing. The
// set goes to the library first and to the file second, which means a refused set never reaches
// the file.
Reply Viewer::SetRegions(size_t camera, const std::string& body) {
    Camera& c = *cameras_.at(camera);
    if (auto refused = Refused()) return *refused;
    JsonValue document;
    std::string error;
    RegionSet set;
    if (!JsonValue::Parse(body, &document, &error)) return Error(400, "the regions are not JSON: " + error);
    if (!ParseRegionSet(document, &set, &error)) return Error(400, error);
    if (!c.open) return Error(409, "camera " + c.config.address + " is not open");
    if (!api_.IrcamSetRegions)
        return Error(409, "the library has no measurement regions (it is older than this viewer)");
    // The order controlMutex, recordingMutex, regionMutex must be kept: LoadRegions takes the
    // first and last in this order, StartRecorder's callers the last two.
    std::lock_guard<std::mutex> control(c.controlMutex);
    // A recording keeps the regions and rules it began with (held: none
    // starts meanwhile).
    std::lock_guard<std::mutex> recording(c.recordingMutex);
    if (!c.recordingFile.empty())
        return Error(409, "camera " + c.config.address + " records into " + c.recordingFile +
                              ", which keeps the regions and rules it began with: stop it to change them");
    std::lock_guard<std::mutex> lock(c.regionMutex);
    if (!ApplyRegions(c, set, &error)) return Error(400, error + "; the camera keeps its regions and rules");
    // A failed save doesn't undo the change: the answer is still 200, with the reason in
    // "fileError". A later successful save clears it.
    if (SaveRegionSet(c.regionFile, c.config.address, c.regions, &error)) {
        c.regionFileError.clear();
    } else {
        c.regionFileError = error + "; the regions are set, but a restart of the viewer will not have them";
        std::cerr << "ircam-view: camera " << c.Number() << ": " << c.regionFileError << std::endl;
    }
    return Json(200, RegionsAnswer(c.Number(), c.regionFile, c.regionFileError, c.regionsVersion, api_, c.regions));
}

Reply Viewer::Statistics(size_t camera, uint64_t frame) {
    Camera& c = *cameras_.at(camera);
    // Frame 0 asks for the newest. Before the first frame that is 0 as well, which MeasureJson
    // turns down, so the answer is 404.
    const uint64_t id = frame ? frame : c.store.Newest();
    const std::string m = MeasureJson(c, id);
    if (m.empty())
        return Error(404, "frame " + std::to_string(id) + " of camera " + std::to_string(c.Number()) +
                              " is not held (the viewer keeps the last " + std::to_string(FrameStore::kSlots) + ")");
    return Json(200, "{\"frame\":" + std::to_string(id) + ",\"camera\":" + std::to_string(c.Number()) + "," + m + "}");
}

// The page passes the "last" of one answer as the next "after" to get just what is new. The events
// are copied under eventMutex, which is released before regionMutex is taken, so an alarm never
// waits for a change of regions through this method.
Reply Viewer::Events(size_t camera, uint64_t after) {
    Camera& c = *cameras_.at(camera);
    std::vector<Camera::Event> events;
    uint64_t total = 0;
    {
        std::lock_guard<std::mutex> lock(c.eventMutex);
        total = c.eventCount;
        // With 300 events so far and after = 0, the first is 300 - 256 + 1 = 45, the oldest still
        // held; with after = 299 it is 300 alone, and with after = 300 the list is empty.
        const uint64_t first = std::max<uint64_t>(after + 1, total > Camera::kEvents ? total - Camera::kEvents + 1 : 1);
        for (uint64_t id = first; id <= total; ++id) events.push_back(c.events[id % Camera::kEvents]);
    }
    std::lock_guard<std::mutex> lock(c.regionMutex);
    const uint64_t version = c.regionsVersion;
    std::string j = "{\"camera\":" + std::to_string(c.Number()) + ",\"last\":" + std::to_string(total) + ",\"events\":[";
    for (size_t k = 0; k < events.size(); ++k) {
        const Camera::Event& e = events[k];
        // After a change of the set the same index may mean another rule, so events of an older
        // version get null for both names. The index is also checked, since it comes from the
        // library.
        const IrcamAlarmEvent& a = e.event;
        // Names of the rules in force when the event came, while they still are.
        const bool named = e.version == version && a.rule >= 0 && static_cast<size_t>(a.rule) < c.regions.rules.size();
        std::string rule = "null", region = "null";
        if (named) {
            const IrcamAlarmRule& r = c.regions.rules[static_cast<size_t>(a.rule)].rule;
            rule = Quoted(c.regions.rules[static_cast<size_t>(a.rule)].name);
            // For a rule on the difference of two regions, this names the first of them.
            if (r.region >= 0 && static_cast<size_t>(r.region) < c.regions.regions.size())
                region = Quoted(c.regions.regions[static_cast<size_t>(r.region)].name);
        }
        j += std::string(k ? "," : "") + "{\"id\":" + std::to_string(e.id) + ",\"utc\":" + Quoted(Utc(e.utcMs)) +
             ",\"kind\":" + Quoted(EventKindName(a.kind)) + ",\"rule\":" + std::to_string(a.rule) +
             ",\"ruleName\":" + rule + ",\"regionName\":" + region + ",\"state\":" +
             Quoted(AlarmStateName(a.state)) + ",\"previous\":" + Quoted(AlarmStateName(a.previousState)) +
             ",\"value\":" + Number(a.value, 3) + ",\"frameNumber\":" + std::to_string(a.frameNumber) + "}";
    }
    // The states are read after the events were copied, so they may already reflect an alarm that
    // the next request will list.
    return Json(200, j + "],\"states\":" + AlarmStatesJson(c) + "}");
}

// Gives a region's samples from oldest to newest as four lists of equal length. An index below
// IRCAM_MAX_REGIONS without a region is accepted; its samples are the NANs KeepMeasure wrote.
Reply Viewer::Trend(size_t camera, int region) {
    Camera& c = *cameras_.at(camera);
    if (region < 0 || region >= IRCAM_MAX_REGIONS) return Error(400, "region must be a region's index (0 for the first)");
    std::string t = "[", lo = "[", hi = "[", mean = "[";
    {
        std::lock_guard<std::mutex> lock(c.measureMutex);
        // After a change the old samples stay in the ring until KeepMeasure sees a frame with
        // statistics; until then the lists are empty.
        const bool current = c.trendVersion == c.regionsVersion;
        const int n = current ? c.trendSize : 0;
        // The test for n keeps an empty trend from looking up a sample before the first.
        const double newest = n ? c.trendTimes[(c.trendHead + n - 1) % Camera::kTrendSamples] : 0.0;
        for (int k = 0; k < n; ++k) {
            const int slot = (c.trendHead + k) % Camera::kTrendSamples;
            const float* row = &c.trend[static_cast<size_t>(slot) * IRCAM_MAX_REGIONS * 3 + 3 * region];
            const char* comma = k ? "," : "";
            // Times are relative to the newest sample, which is at 0; one taken a quarter of a
            // second earlier is at -0.25. This hides which clock the samples came from.
            t += comma + Number(c.trendTimes[slot] - newest, 2);
            lo += comma + Number(row[0], 2);
            hi += comma + Number(row[1], 2);
            mean += comma + Number(row[2], 2);
        }
    }
    return Json(200, "{\"camera\":" + std::to_string(c.Number()) + ",\"region\":" + std::to_string(region) +
                         ",\"seconds\":" + t + "],\"min\":" + lo + "],\"max\":" + hi + "],\"mean\":" + mean + "]}");
}

}  // namespace ircam::view
