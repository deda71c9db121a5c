// region_set.cpp - the JSON form of a camera's regions and rules, and its file.
#include "region_set.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "answers.h"

namespace ircam::view {

namespace {

// A word's position in its table is the number the struct field holds: Lookup stores the position
// and NameOf turns it back into the word. The order must therefore agree with the library's
// constants, which ParseRegion and ParseRule compare those numbers with. Swapping "point" and
// "line" would make a parsed point fail its point count.
const char* const kShapes[] = {"point", "line", "rectangle", "ellipse", "polygon"};
const char* const kQuantities[] = {"maximum", "minimum", "mean"};
const char* const kKinds[] = {"level", "difference", "rise"};
const char* const kConditions[] = {"above", "below"};
const char* const kStates[] = {"normal", "pre-alarm", "alarm"};

// N is taken from the array itself, so a table can grow without a count to keep in step. A number
// outside the table gives "?", a word that none of the tables holds.
template <size_t N>
const char* NameOf(const char* const (&names)[N], int32_t v) {
    return v >= 0 && static_cast<size_t>(v) < N ? names[v] : "?";
}

// Matches the whole word, case included, and writes *out on a match alone. An absent member (null)
// and one that is not a string fail like an unknown word, so callers can pass the result of Find
// unchecked.
template <size_t N>
bool Lookup(const char* const (&names)[N], const JsonValue* v, int32_t* out) {
    if (v == nullptr || !v->IsString()) return false;
    for (size_t k = 0; k < N; ++k)
        if (v->string() == names[k]) {
            *out = static_cast<int32_t>(k);
            return true;
        }
    return false;
}

// Joins a table's words for an error message: three words give "maximum, minimum or mean", two
// give "above or below". At k = 0 nothing goes before the word, the last word gets " or ", the
// others ", ".
template <size_t N>
std::string Choices(const char* const (&names)[N]) {
    std::string s;
    for (size_t k = 0; k < N; ++k) s += std::string(k ? (k + 1 == N ? " or " : ", ") : "") + names[k];
    return s;
}

// The length is counted in bytes, so a name with letters outside ASCII reaches kNameBytes with
// fewer than 32 characters. *out is left as it was when the name is refused.
bool Name(const JsonValue& item, std::string* out) {
    const JsonValue* n = item.Find("name");
    if (n == nullptr || !n->IsString() || n->string().empty() || n->string().size() > kNameBytes) return false;
    *out = n->string();
    return true;
}

// A number member: fallback when absent (or null, where allowed).
bool Real(const JsonValue& item, const char* name, float fallback, bool nullable, float* out) {
    const JsonValue* v = item.Find(name);
    // A null member takes the fallback where nullable is set; elsewhere it goes on to the number
    // test and is refused.
    if (v == nullptr || (nullable && v->IsNull())) {
        *out = fallback;
        return true;
    }
    if (!v->IsNumber()) return false;
    *out = static_cast<float>(v->number());
    return true;
}

// Accepts whole numbers from 0 to IRCAM_MAX_REGIONS - 1. Whether a region stands at that index is
// checked later, in ParseRegionSet, once the number of regions is known.
bool Index(const JsonValue& item, const char* name, int32_t* out) {
    const JsonValue* v = item.Find(name);
    // The tests run left to right: presence and type come before the value is read, and the range
    // is settled before the cast to int32_t. A value such as 1.5 fails because its floor is 1.
    if (v == nullptr || !v->IsNumber() || v->number() != std::floor(v->number()) || v->number() < 0 ||
        v->number() >= IRCAM_MAX_REGIONS)
        return false;
    *out = static_cast<int32_t>(v->number());
    return true;
}

// Fills out->region from scratch and leaves out->name alone, which the caller has already read. On
// failure the region may be half filled and must not be used; *why then holds the reason without
// the region's name, which ParseRegionSet puts in front.
bool ParseRegion(const JsonValue& item, NamedRegion* out, std::string* why) {
    IrcamRegion& r = out->region;
    r = IrcamRegion{};
    r.size = static_cast<int32_t>(sizeof r);
    // The comma expression assigns the reason first and then returns its right-hand side, false.
    // The other refusals in these parsers use the same form.
    if (!item.IsObject()) return *why = "is not an object", false;
    if (!Lookup(kShapes, item.Find("shape"), &r.shape)) return *why = "shape must be " + Choices(kShapes), false;
    const JsonValue* points = item.Find("points");
    if (points == nullptr || !points->IsArray()) return *why = "points must be a list of [x, y]", false;
    const size_t n = points->array().size();
    // A point takes one pair, a polygon 3 to IRCAM_REGION_MAX_POINTS, and a line, rectangle or
    // ellipse two. The upper limit also bounds the index at which the loop below writes into
    // r.points.
    const bool fits = r.shape == IRCAM_REGION_POINT     ? n == 1
                      : r.shape == IRCAM_REGION_POLYGON ? n >= 3 && n <= IRCAM_REGION_MAX_POINTS
                                                        : n == 2;
    // The message is put together from the shape's word and the count found: three pairs for a
    // line give "a line has two points, not 3".
    if (!fits)
        return *why = std::string("a ") + kShapes[r.shape] + " has " +
                      (r.shape == IRCAM_REGION_POINT     ? "one point"
                       : r.shape == IRCAM_REGION_POLYGON ? "3 to 64 points"
                                                         : "two points") +
                      ", not " + std::to_string(n),
               false;
    for (size_t k = 0; k < n; ++k) {
        const JsonValue& p = points->array()[k];
        // The size test has to come before the two element tests, which would otherwise index
        // beyond a shorter list. The message counts points from 1, while k counts from 0.
        if (!p.IsArray() || p.array().size() != 2 || !p.array()[0].IsNumber() || !p.array()[1].IsNumber())
            return *why = "point " + std::to_string(k + 1) + " is not [x, y]", false;
        r.points[k] = IrcamPoint{static_cast<float>(p.array()[0].number()), static_cast<float>(p.array()[1].number())};
    }
    r.pointCount = static_cast<int32_t>(n);
    const JsonValue* object = item.Find("object");
    // Without an object, or with null, useObjectParameters stays 0 from the reset above and
    // RegionSetJson writes null again. An object may be partial: {"emissivity": 0.5} gives 0.5,
    // 24, 24 and 1.
    if (object != nullptr && !object->IsNull()) {
        IrcamObjectParameters& o = r.objectParameters;
        if (!object->IsObject() || !Real(*object, "emissivity", 1.0f, false, &o.emissivity) ||
            !Real(*object, "reflected", 24.0f, false, &o.reflectedTemperature) ||
            !Real(*object, "atmosphere", 24.0f, false, &o.atmosphereTemperature) ||
            !Real(*object, "transmission", 1.0f, false, &o.atmosphereTransmission))
            return *why = "object must be null or {emissivity, reflected, atmosphere, transmission} as numbers",
                   false;
        r.useObjectParameters = 1;
    }
    return true;
}

// Checks the form of one rule. The region indices are held against IRCAM_MAX_REGIONS here and
// against the real list by ParseRegionSet, so a rule accepted here may still be refused there.
bool ParseRule(const JsonValue& item, NamedRule* out, std::string* why) {
    IrcamAlarmRule& r = out->rule;
    r = IrcamAlarmRule{};
    r.size = static_cast<int32_t>(sizeof r);
    if (!item.IsObject()) return *why = "is not an object", false;
    if (!Lookup(kKinds, item.Find("kind"), &r.kind)) return *why = "kind must be " + Choices(kKinds), false;
    if (!Lookup(kQuantities, item.Find("quantity"), &r.quantity))
        return *why = "quantity must be " + Choices(kQuantities), false;
    if (!Lookup(kConditions, item.Find("condition"), &r.condition))
        return *why = "condition must be " + Choices(kConditions), false;
    if (!Index(item, "region", &r.region)) return *why = "region must be a region's index (0 for the first)", false;
    // -1 stands for no other region. It stays for level and rise rules, whose otherRegion member,
    // if there is one, is not read.
    r.otherRegion = -1;
    if (r.kind == IRCAM_ALARM_DIFFERENCE && !Index(item, "otherRegion", &r.otherRegion))
        return *why = "a difference needs otherRegion, the index of the region subtracted", false;
    // NAN as the fallback lets one test cover two cases: an absent alarm level comes back as NAN
    // and fails isfinite, just as a value that is not finite does.
    if (!Real(item, "alarm", NAN, false, &r.alarmLevel) || !std::isfinite(r.alarmLevel))
        return *why = "alarm must be the alarm level, a number", false;
    // No pre-alarm is held as NAN, whether preAlarm is absent or null. Float writes NAN as null,
    // so the choice survives saving and loading.
    if (!Real(item, "preAlarm", NAN, true, &r.preAlarmLevel))
        return *why = "preAlarm must be a number or null (none)", false;
    if (!Real(item, "hysteresis", 0.0f, false, &r.hysteresis)) return *why = "hysteresis must be a number", false;
    if (!Real(item, "delay", 0.0f, false, &r.delaySeconds)) return *why = "delay must be a number of seconds", false;
    // The window is read for any kind of rule, but RegionSetJson writes it for rise rules alone.
    // Another kind comes back from its file with the default of 10 seconds.
    if (!Real(item, "window", 10.0f, false, &r.windowSeconds)) return *why = "window must be a number of seconds", false;
    return true;
}

// Writes the values that are read back later. JSON has no form for NAN or infinity, so these
// become null, which ParseRule takes back for preAlarm but not for the alarm level.
std::string Float(float v) {
    if (!std::isfinite(v)) return "null";
    char text[32];
    // The longest results have about 15 characters, such as -1.17549435e-38, so 32 bytes are
    // enough. Short decimals may come out long: 0.95 held as a float is written 0.949999988.
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));  // a float read back exactly
    return text;
}

}  // namespace

const char* ShapeName(int32_t shape) { return NameOf(kShapes, shape); }
const char* QuantityName(int32_t q) { return NameOf(kQuantities, q); }
const char* AlarmKindName(int32_t kind) { return NameOf(kKinds, kind); }
const char* ConditionName(int32_t c) { return NameOf(kConditions, c); }
const char* AlarmStateName(int32_t state) { return NameOf(kStates, state); }

// A switch on the constants rather than a table, so the words do not depend on the constants being
// consecutive or starting at 0.
const char* EventKindName(int32_t kind) {
    switch (kind) {
        case IRCAM_EVENT_STATE: return "state";
        case IRCAM_EVENT_STREAM_LOST: return "stream-lost";
        case IRCAM_EVENT_STREAM_BACK: return "stream-back";
        default: return "?";
    }
}

std::string StatisticsJson(const IrcamRegionStatistics& s) {
    return "{\"pixels\":" + std::to_string(s.pixelCount) + ",\"min\":" + Number(s.minimum, 3) +
           ",\"max\":" + Number(s.maximum, 3) + ",\"mean\":" + Number(s.mean, 3) +
           ",\"deviation\":" + Number(s.standardDeviation, 3) + ",\"minAt\":[" + std::to_string(s.minimumX) + "," +
           std::to_string(s.minimumY) + "],\"maxAt\":[" + std::to_string(s.maximumX) + "," +
           std::to_string(s.maximumY) + "],\"noTemperature\":" + std::to_string(s.noTemperatureCount) + "}";
}

// Builds the set in a local variable and moves it to *out at the very end, so a refused document
// leaves the caller's set as it was. Regions are read before rules because the rules refer to them
// by index. Reading stops at the first fault.
bool ParseRegionSet(const JsonValue& document, RegionSet* out, std::string* error) {
    if (!document.IsObject()) return *error = "the regions must be a JSON object {\"regions\": [...], \"rules\": [...]}",
                                      false;
    RegionSet set;
    const JsonValue* regions = document.Find("regions");
    const JsonValue* rules = document.Find("rules");
    // An absent list counts as empty, so {} is a valid, empty set. A member that is present but
    // not a list, null included, is refused.
    if ((regions && !regions->IsArray()) || (rules && !rules->IsArray()))
        return *error = "regions and rules must be lists", false;
    // Takes the place of an absent list, so the loops below simply run zero times. It must stay in
    // scope as long as the two references that may be bound to it.
    const std::vector<JsonValue> none;
    const auto& regionItems = regions ? regions->array() : none;
    const auto& ruleItems = rules ? rules->array() : none;
    if (regionItems.size() > IRCAM_MAX_REGIONS || ruleItems.size() > IRCAM_MAX_REGIONS)
        return *error = "a camera holds at most " + std::to_string(IRCAM_MAX_REGIONS) + " regions and as many rules",
               false;
    // insert returns false in .second for a name already there, which makes the set the test for
    // duplicates.
    std::set<std::string> names;
    for (size_t k = 0; k < regionItems.size(); ++k) {
        NamedRegion r;
        std::string why;
        const std::string which = "region " + std::to_string(k + 1);
        // The name is read first so that later reasons can quote it. Until then the position,
        // counted from 1, is what tells the regions apart.
        if (!Name(regionItems[k], &r.name)) return *error = which + ": name must be 1 to 32 bytes", false;
        if (!ParseRegion(regionItems[k], &r, &why)) return *error = which + " (" + r.name + "): " + why, false;
        if (!names.insert(r.name).second) return *error = which + ": the name " + r.name + " is taken", false;
        set.regions.push_back(r);
    }
    // Emptied so that a rule may have the same name as a region; names need to differ within their
    // own list.
    names.clear();
    for (size_t k = 0; k < ruleItems.size(); ++k) {
        NamedRule r;
        std::string why;
        const std::string which = "rule " + std::to_string(k + 1);
        if (!Name(ruleItems[k], &r.name)) return *error = which + ": name must be 1 to 32 bytes", false;
        if (!ParseRule(ruleItems[k], &r, &why)) return *error = which + " (" + r.name + "): " + why, false;
        if (!names.insert(r.name).second) return *error = which + ": the name " + r.name + " is taken", false;
        // True for an index with no region behind it. With two regions, 1 is accepted and 2
        // refused; with none, every rule is refused.
        const auto bad = [&](int32_t i) { return i < 0 || static_cast<size_t>(i) >= set.regions.size(); };
        // otherRegion is tested for a difference alone, since the -1 the other kinds hold would
        // fail the test.
        if (bad(r.rule.region) || (r.rule.kind == IRCAM_ALARM_DIFFERENCE && bad(r.rule.otherRegion)))
            return *error = which + " (" + r.name + "): it names a region beyond the " +
                            std::to_string(set.regions.size()) + " there are",
                   false;
        set.rules.push_back(r);
    }
    *out = std::move(set);
    return true;
}

// The inverse of ParseRegionSet: its keys and words must stay the ones the parser reads, or files
// already saved would no longer load.
std::string RegionSetJson(const RegionSet& set, bool bare) {
    std::string j = "\"regions\":[";
    for (size_t k = 0; k < set.regions.size(); ++k) {
        const IrcamRegion& r = set.regions[k].region;
        // The separator goes before each item but the first. It is wrapped in std::string because
        // two plain character pointers cannot be joined with +.
        j += std::string(k ? "," : "") + "{\"name\":" + Quoted(set.regions[k].name) + ",\"shape\":" +
             Quoted(ShapeName(r.shape)) + ",\"points\":[";
        for (int32_t p = 0; p < r.pointCount; ++p)
            j += std::string(p ? "," : "") + "[" + Float(r.points[p].x) + "," + Float(r.points[p].y) + "]";
        j += "],\"object\":";
        if (r.useObjectParameters) {
            const IrcamObjectParameters& o = r.objectParameters;
            j += "{\"emissivity\":" + Float(o.emissivity) + ",\"reflected\":" + Float(o.reflectedTemperature) +
                 ",\"atmosphere\":" + Float(o.atmosphereTemperature) +
                 ",\"transmission\":" + Float(o.atmosphereTransmission) + "}";
        } else {
            j += "null";
        }
        j += "}";
    }
    j += "],\"rules\":[";
    for (size_t k = 0; k < set.rules.size(); ++k) {
        const IrcamAlarmRule& r = set.rules[k].rule;
        j += std::string(k ? "," : "") + "{\"name\":" + Quoted(set.rules[k].name) + ",\"region\":" +
             std::to_string(r.region) + ",\"kind\":" + Quoted(AlarmKindName(r.kind)) +
             ",\"quantity\":" + Quoted(QuantityName(r.quantity)) + ",\"condition\":" +
             Quoted(ConditionName(r.condition));
        // Left out for the other kinds, where it holds -1.
        if (r.kind == IRCAM_ALARM_DIFFERENCE) j += ",\"otherRegion\":" + std::to_string(r.otherRegion);
        j += ",\"preAlarm\":" + Float(r.preAlarmLevel) + ",\"alarm\":" + Float(r.alarmLevel) +
             ",\"hysteresis\":" + Float(r.hysteresis) + ",\"delay\":" + Float(r.delaySeconds);
        if (r.kind == IRCAM_ALARM_RISE) j += ",\"window\":" + Float(r.windowSeconds);
        j += "}";
    }
    j += "]";
    return bare ? j : "{" + j + "}";
}

std::string RegionFilePath(const std::string& folder, const std::string& address) {
    return folder + "/ircam-regions-" + address + ".json";
}

// The file adds a version and the camera's address to the set. LoadRegionSet reads neither:
// ParseRegionSet looks for regions and rules and passes over other members.
bool SaveRegionSet(const std::string& path, const std::string& address, const RegionSet& set, std::string* error) {
    const std::string text = "{\"version\":1,\"camera\":" + Quoted(address) + "," + RegionSetJson(set, true) + "}\n";
    // In the same folder as path, so the rename stays within one file system. The process number
    // keeps two viewers from writing the same temporary file; within one process, saves to the
    // same path must not overlap.
    const std::string temporary = path + ".tmp-" + std::to_string(getpid());
    // O_TRUNC clears what an earlier, interrupted save may have left under this name, and
    // O_CLOEXEC keeps the descriptor out of programs the viewer starts.
    const int fd = open(temporary.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return *error = "cannot create " + temporary + ": " + std::strerror(errno), false;
    size_t done = 0;
    // write may take part of the text, so the loop goes on from done. An interrupted call is tried
    // again; any other failure ends the loop with done short of the size, which makes written
    // false below.
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // On the disk before the rename: a crash leaves the old file or the new one.
    const bool written = done == text.size() && fsync(fd) == 0;
    // Kept now because close and later calls may change errno before the message is built.
    const int saved = errno;
    // close comes first in the condition so that the descriptor is released whatever happened
    // before. The rename is reached after a complete write and a good close, so a failed save
    // leaves the old file in place.
    if (close(fd) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(written ? errno : saved);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Leaves *out alone when it returns false. A caller that treats a missing file differently from a
// saved empty set has to pass missing, since both return true.
bool LoadRegionSet(const std::string& path, RegionSet* out, std::string* error, bool* missing) {
    if (missing) *missing = false;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // errno is tested straight after the failed open, before another call can change it.
        // ENOENT is the one reason that counts as success; lacking permission, for instance, is an
        // error.
        if (errno == ENOENT) {
            if (missing) *missing = true;
            *out = RegionSet{};
            return true;
        }
        return *error = "cannot read " + path + ": " + std::strerror(errno), false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // The limit is 4194304 bytes, a file of exactly that size included. It is tested before
    // parsing, after the text has been read into memory.
    if (text.str().size() > 4 * 1024 * 1024) return *error = path + " is larger than 4 MiB", false;
    JsonValue document;
    std::string why;
    if (!JsonValue::Parse(text.str(), &document, &why)) return *error = path + " is not JSON: " + why, false;
    if (!ParseRegionSet(document, out, &why)) return *error = path + ": " + why, false;
    return true;
}

}  // namespace ircam::view
