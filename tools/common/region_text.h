// region_text.h - measurement regions and alarm rules as text, the one
// syntax every host reads and writes (command lines, settings, files).
//
// A region:  [NAME=]SHAPE:X,Y[,X,Y...][;OPTION...]
//   SHAPE point (1 point), line (2), rect (2 corners), ellipse (2 corners of
//   its rectangle) or polygon (3 to 64 points), in the turned frame (x
//   0..511, y 0..639; beyond the frame is allowed up to the library's
//   coordinate limit, the part outside holds no pixel). OPTIONs e=EMISSIVITY,
//   reflected=DEGREES, atmosphere=DEGREES, transmission=T: any of them gives
//   the region its own object parameters, the rest at 1, 24, 24, 1.
//   Example: bearing=rect:100,120,180,200;e=0.95
// A rule:    [NAME=]QUANTITY(REGION[-REGION])>ALARM[/PRE][;OPTION...]
//            [NAME=]rise(QUANTITY(REGION),WINDOW_SECONDS)>ALARM[/PRE][;OPTION...]
//   or < for below; QUANTITY max, min or mean; REGION a region's name or its
//   1-based position; two regions: the first's quantity minus the second's.
//   OPTIONs hysteresis=DEGREES, delay=SECONDS.
//   Example: hot=max(bearing)>80/70;hysteresis=2;delay=5
// NAME: 1 to 32 of letters, digits, '_', '-', '.', not digits only (a
// rule's reference by position); regions are named r1, r2 ... and rules
// a1, a2 ... by their position where no name is given. Names are unique
// within a list.
// A list: items one a line (blank lines and lines starting with '#' left
// out) or separated by '|' on a line.
//
// Parsing is strict: an unknown shape, quantity or option, a repeated
// option, a wrong number of points, a number that is not one or out of its
// range, an unknown region: each is an error naming the item and what is
// wrong, never a default. Numbers are read and written without the
// locale's help: Format* writes each float in the fewest digits that read
// back to the same float, so parsing a formatted item gives the same
// struct bit for bit.
//
// Only the standard library and include/ircam.h: the GStreamer element
// builds this file too.
#ifndef IRCAM_TOOLS_COMMON_REGION_TEXT_H
#define IRCAM_TOOLS_COMMON_REGION_TEXT_H

#include <string>
#include <vector>

#include "ircam.h"

namespace ircam::tools {

constexpr size_t kMaxItemNameLength = 32;

struct NamedRegion {
    std::string name;
    IrcamRegion region;  // size set; unused points and, without its own, the object parameters at their defaults
};

struct NamedRule {
    std::string name;
    IrcamAlarmRule rule;  // region indices into the list the rule was parsed against
};

// The parameters a region without object parameters of its own carries
// (emissivity 1, reflected and atmosphere 24 C, transmission 1).
IrcamObjectParameters DefaultObjectParameters();

// One region. position (1-based) gives the default name rN. False with
// *error (naming the item) on any fault; *out is then left as it was.
bool ParseRegion(const std::string& text, NamedRegion* out, std::string* error, int position = 1);
// One rule, its regions resolved against regions; default name aN.
bool ParseRule(const std::string& text, const std::vector<NamedRegion>& regions, NamedRule* out, std::string* error,
               int position = 1);

// The items of a list: one a line, '|' separating items on a line, blanks
// trimmed, blank and '#' lines left out.
std::vector<std::string> SplitItems(const std::string& text);

// Items in order (at most IRCAM_MAX_REGIONS of each), names unique. The
// error names the item by its position and text. *out is replaced only on
// success.
bool ParseRegionItems(const std::vector<std::string>& items, std::vector<NamedRegion>* out, std::string* error);
bool ParseRuleItems(const std::vector<std::string>& items, const std::vector<NamedRegion>& regions,
                    std::vector<NamedRule>* out, std::string* error);
// SplitItems then the above.
bool ParseRegionList(const std::string& text, std::vector<NamedRegion>* out, std::string* error);
bool ParseRuleList(const std::string& text, const std::vector<NamedRegion>& regions, std::vector<NamedRule>* out,
                   std::string* error);

// The item as text, its name always written. A rule names its regions by
// their names in regions (by position where an index is beyond the list).
std::string FormatRegion(const NamedRegion& region);
std::string FormatRule(const NamedRule& rule, const std::vector<NamedRegion>& regions);
// The items joined by separator ("\n" for a file, "|" for one line).
std::string FormatRegionList(const std::vector<NamedRegion>& regions, const std::string& separator = "\n");
std::string FormatRuleList(const std::vector<NamedRule>& rules, const std::vector<NamedRegion>& regions,
                           const std::string& separator = "\n");

// A float as Format* writes it (the shortest text that reads back to it).
std::string FormatFloat(float value);
// A float as the parsers read one: [+-]digits[.digits][e[+-]digits] (or
// .digits), finite; false for anything else, *out untouched then.
bool ParseFloat(const std::string& text, float* out);

// Names of the shapes, quantities, conditions and states as the text and
// the tools' summaries write them ("?" for a value not listed).
const char* RegionShapeName(int32_t shape);
const char* QuantityName(int32_t quantity);
const char* AlarmStateName(int32_t state);

}  // namespace ircam::tools

#endif  // IRCAM_TOOLS_COMMON_REGION_TEXT_H
