// region_set.h - a camera's measurement regions and alarm rules as the
// viewer keeps them: the library's structs with a name each, their JSON
// form (the page's and the file's), and the file each camera keeps them
// in beside its recordings.
#ifndef IRCAM_TOOLS_VIEW_REGION_SET_H
#define IRCAM_TOOLS_VIEW_REGION_SET_H

#include <string>
#include <vector>

#include "ircam.h"
#include "json_value.h"

namespace ircam::view {

struct NamedRegion {
    std::string name;
    IrcamRegion region{};
};

struct NamedRule {
    std::string name;
    IrcamAlarmRule rule{};
};

struct RegionSet {
    std::vector<NamedRegion> regions;
    std::vector<NamedRule> rules;
};

// The words of the JSON form.
const char* ShapeName(int32_t shape);      // "point", "line", "rectangle", "ellipse", "polygon"
const char* QuantityName(int32_t q);       // "maximum", "minimum", "mean"
const char* AlarmKindName(int32_t kind);   // "level", "difference", "rise"
const char* ConditionName(int32_t c);      // "above", "below"
const char* AlarmStateName(int32_t state); // "normal", "pre-alarm", "alarm"

// A region's or rule's name: 1 to 32 bytes (as a recording keeps it).
constexpr size_t kNameBytes = 32;

// "state", "stream-lost", "stream-back" (IRCAM_EVENT_*).
const char* EventKindName(int32_t kind);
// A region's statistics as JSON: {"pixels", "min", "max", "mean",
// "deviation", "minAt": [x, y], "maxAt": [x, y], "noTemperature"}.
std::string StatisticsJson(const IrcamRegionStatistics& s);

// Reads {"regions": [...], "rules": [...]} (see docs/viewer.md, "The HTTP
// interface"): the form of each field, the names (1 to 32 bytes, unique
// among the regions, and among the rules) and the counts (at most
// IRCAM_MAX_REGIONS each). The ranges of the values are the library's to
// check. False with the reason ("region 2 (bearing): ...") otherwise.
bool ParseRegionSet(const JsonValue& document, RegionSet* out, std::string* error);
// The set as that form: {"regions": [...], "rules": [...]} (no braces
// around it when bare, for a reply that adds fields of its own).
std::string RegionSetJson(const RegionSet& set, bool bare = false);

// The file of a camera's set in folder: ircam-regions-ADDRESS.json.
std::string RegionFilePath(const std::string& folder, const std::string& address);
// Writes the set with the camera's address to path: a temporary file
// beside it, then renamed over it, so that a reader finds the old file or
// the new one whole. False with the reason.
bool SaveRegionSet(const std::string& path, const std::string& address, const RegionSet& set, std::string* error);
// Reads path into out. False with the reason for a file that cannot be
// read or is not such a set; a missing file is an empty set (true, and
// *missing set when given).
bool LoadRegionSet(const std::string& path, RegionSet* out, std::string* error, bool* missing = nullptr);

}  // namespace ircam::view

#endif  // IRCAM_TOOLS_VIEW_REGION_SET_H
