// region_text.cpp - the text syntax of regions and alarm rules (region_text.h).
#include "region_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <set>

namespace ircam::tools {

namespace {

// The ranges the library accepts (include/ircam.h): what it would refuse
// is refused here, with the item named.
constexpr float kMinTemperature = -273.15f;
constexpr float kMaxTemperature = 3000.0f;
// Floor for e and transmission in ParseRegionBody; both share 1 as their upper limit, so zero is
// refused.
constexpr float kMinFraction = 0.01f;
// Upper limit of a rule's delay; the lower limit is 0.
constexpr float kMaxDelaySeconds = 86400.0f;
// The window limits apply only to rise(...) rules, since other rules have no window in their text.
constexpr float kMinWindowSeconds = 0.1f;
constexpr float kMaxWindowSeconds = 3600.0f;

// Text made of blanks alone gives an empty string. Counting \r as a blank lets text with CRLF line
// ends read the same as text with LF.
std::string Trim(const std::string& s) {
    const char* blanks = " \t\r\n";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

// Returns one part more than there are separators, so the result holds at least one part even for
// empty text; the callers index parts[0] on the strength of that. Empty parts are kept: "a;;b"
// gives "a", "" and "b".
std::vector<std::string> Split(const std::string& s, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(separator, start);
        parts.push_back(Trim(s.substr(start, at == std::string::npos ? std::string::npos : at - start)));
        if (at == std::string::npos) return parts;
        // After a trailing separator start equals the size of s. substr accepts that position and
        // yields a last empty part, so a stray ';' or ',' reaches the caller's checks instead of
        // vanishing.
        start = at + 1;
    }
}

// Empty text is not digits, so FindRegion can pass a reference that returns true on to stoi.
bool IsDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Plain range tests keep the answer independent of the locale. The characters with a role in the
// syntax (= : ; , ( ) < > / |) are left out so that a name cannot be cut apart by the parsers; '-'
// is the exception, and ParseQuantity has to sort that one out.
bool IsNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// Empty when name is a valid name, else what is wrong with it.
std::string CheckName(const std::string& name) {
    if (name.empty()) return "the name before '=' is empty";
    if (name.size() > kMaxItemNameLength)
        return "the name \"" + name + "\" is longer than " + std::to_string(kMaxItemNameLength) + " characters";
    for (char c : name)
        if (!IsNameCharacter(c))
            return "the name \"" + name + "\" holds '" + std::string(1, c) +
                   "' (names take letters, digits, '_', '-' and '.')";
    if (IsDigits(name)) return "the name \"" + name + "\" is digits only (a rule would read it as a position)";
    return "";
}

// Splits "NAME=rest" where '=' comes before the first of stops; no name:
// *name stays empty. False with *what for a bad name.
bool SplitName(const std::string& text, const char* stops, std::string* name, std::string* rest, std::string* what) {
    // An '=' may also belong to an option further on, so only one ahead of the first stop marks a
    // name. "hot=max(r1)>80" has its '=' at 3 and '(' at 7, so the name is "hot"; in
    // "max(r1)>80;delay=5" the '(' comes first and the whole text is the rest.
    size_t stop = text.find_first_of(stops);
    size_t eq = text.find('=');
    if (eq == std::string::npos || (stop != std::string::npos && eq > stop)) {
        name->clear();
        *rest = text;
        return true;
    }
    *name = Trim(text.substr(0, eq));
    *rest = Trim(text.substr(eq + 1));
    *what = CheckName(*name);
    return what->empty();
}

// A number named what ("x of point 2") into *out, finite and within lo..hi.
bool Number(const std::string& text, const std::string& what, float lo, float hi, float* out, std::string* error) {
    // Parsed into a local first, so *out keeps its value when the text is malformed or out of
    // range.
    float v;
    if (!ParseFloat(text, &v)) {
        *error = what + " \"" + text + "\" is not a number";
        return false;
    }
    // Both limits are inclusive. With infinite limits, as for the alarm levels, any finite number
    // passes, because ParseFloat has already refused the rest.
    if (!(v >= lo && v <= hi)) {
        *error = what + " " + text + " is outside " + FormatFloat(lo) + " to " + FormatFloat(hi);
        return false;
    }
    *out = v;
    return true;
}

// One row ties a shape's word to its library constant and its allowed number of points.
struct ShapeName {
    const char* name;
    int32_t shape;
    int minPoints, maxPoints;
};
// ParseRegionBody searches this table by name and RegionShapeName by constant, so a new row serves
// reading and writing alike. The messages that list the shapes are separate text and need the same
// change.
constexpr ShapeName kShapes[] = {
    {"point", IRCAM_REGION_POINT, 1, 1},
    {"line", IRCAM_REGION_LINE, 2, 2},
    {"rect", IRCAM_REGION_RECTANGLE, 2, 2},
    {"ellipse", IRCAM_REGION_ELLIPSE, 2, 2},
    {"polygon", IRCAM_REGION_POLYGON, 3, IRCAM_REGION_MAX_POINTS},
};

// ParseQuantity stores the index of the match as the rule's quantity and QuantityName indexes with
// it, so the order must agree with the constants in ircam.h. Both also use the count 3 literally.
const char* const kQuantities[] = {"max", "min", "mean"};  // by IRCAM_QUANTITY_*

// Builds the region in a local and copies it to *out as the last step, so every early return
// leaves *out as it was. position serves only for the default name. On failure *what holds the
// reason alone; the caller puts the item's text in front with Quote.
bool ParseRegionBody(const std::string& text, int position, NamedRegion* out, std::string* what) {
    NamedRegion r{};
    std::string rest;
    if (!SplitName(text, ":;", &r.name, &rest, what)) return false;
    if (r.name.empty()) r.name = "r" + std::to_string(position);

    std::vector<std::string> parts = Split(rest, ';');
    // The name, if any, is gone by now, so the first ':' ends the shape word.
    size_t colon = parts[0].find(':');
    if (colon == std::string::npos) {
        *what = "no ':' after the shape (SHAPE:X,Y,...)";
        return false;
    }
    std::string shapeName = Trim(parts[0].substr(0, colon));
    const ShapeName* shape = nullptr;
    for (const ShapeName& s : kShapes)
        if (shapeName == s.name) shape = &s;
    if (!shape) {
        *what = "unknown shape \"" + shapeName + "\" (point, line, rect, ellipse or polygon)";
        return false;
    }
    // "point:" with nothing after it splits into one empty part, so it is reported as an odd count
    // of 1, not as zero points.
    std::vector<std::string> numbers = Split(parts[0].substr(colon + 1), ',');
    if (numbers.size() % 2 != 0) {
        *what = shapeName + " has an odd count of coordinates (" + std::to_string(numbers.size()) + ")";
        return false;
    }
    int points = static_cast<int>(numbers.size() / 2);
    // This check has to stay ahead of the loop that fills region.points: the table caps every
    // shape at IRCAM_REGION_MAX_POINTS, and that bounds the index used there.
    if (points < shape->minPoints || points > shape->maxPoints) {
        std::string wanted = shape->minPoints == shape->maxPoints
                                 ? std::to_string(shape->minPoints)
                                 : std::to_string(shape->minPoints) + " to " + std::to_string(shape->maxPoints);
        *what = shapeName + " takes " + wanted + (shape->maxPoints == 1 ? " point" : " points") + ", not " +
                std::to_string(points);
        return false;
    }
    r.region.size = sizeof(IrcamRegion);
    r.region.shape = shape->shape;
    r.region.pointCount = points;
    // Point i takes numbers 2i and 2i+1. For "line:10,20,30,40" point 1 is (30, 40), and a bad 40
    // is reported as "y of point 2", counted from 1.
    for (int i = 0; i < points; ++i) {
        const std::string n = std::to_string(i + 1);
        if (!Number(numbers[2 * i], "x of point " + n, -IRCAM_REGION_COORDINATE_LIMIT, IRCAM_REGION_COORDINATE_LIMIT,
                    &r.region.points[i].x, what) ||
            !Number(numbers[2 * i + 1], "y of point " + n, -IRCAM_REGION_COORDINATE_LIMIT,
                    IRCAM_REGION_COORDINATE_LIMIT, &r.region.points[i].y, what))
            return false;
    }

    // Set before the options are read, so that giving one option leaves the other three at their
    // defaults.
    r.region.objectParameters = DefaultObjectParameters();
    std::set<std::string> seen;
    for (size_t i = 1; i < parts.size(); ++i) {
        // parts[0] was the shape, so options start at 1. When there is no '=', eq is npos and key
        // takes the whole part, but the test below returns before key is used.
        size_t eq = parts[i].find('=');
        std::string key = Trim(parts[i].substr(0, eq));
        if (eq == std::string::npos) {
            *what = "option \"" + parts[i] + "\" has no '=VALUE'";
            return false;
        }
        std::string value = Trim(parts[i].substr(eq + 1));
        IrcamObjectParameters& p = r.region.objectParameters;
        float* field = nullptr;
        // The temperature range is the starting choice; the two fraction options replace it with
        // their own. Each branch either sets field or returns, so field is not null when Number
        // writes through it.
        float lo = kMinTemperature, hi = kMaxTemperature;
        if (key == "e") {
            field = &p.emissivity;
            lo = kMinFraction, hi = 1.0f;
        } else if (key == "reflected") {
            field = &p.reflectedTemperature;
        } else if (key == "atmosphere") {
            field = &p.atmosphereTemperature;
        } else if (key == "transmission") {
            field = &p.atmosphereTransmission;
            lo = kMinFraction, hi = 1.0f;
        } else {
            *what = "unknown option \"" + key + "\" (e, reflected, atmosphere or transmission)";
            return false;
        }
        // insert reports false for a key already present, so "e=0.9;e=0.9" is refused even though
        // the values agree.
        if (!seen.insert(key).second) {
            *what = "option " + key + " given twice";
            return false;
        }
        if (!Number(value, key, lo, hi, field, what)) return false;
        // Any option switches this on, even one that repeats a default such as e=1. FormatRegion
        // then writes all four parameters.
        r.region.useObjectParameters = 1;
    }
    *out = r;
    return true;
}

// A region reference: its name in regions, or (byPosition) its 1-based
// position; -1 when neither.
int32_t FindRegion(const std::string& ref, const std::vector<NamedRegion>& regions, bool byPosition) {
    // Names are tried before positions in either mode. Names that are digits only are refused by
    // CheckName, so a parsed region's name cannot hide a position.
    for (size_t i = 0; i < regions.size(); ++i)
        if (regions[i].name == ref) return static_cast<int32_t>(i);
    // The length limit keeps stoi far from overflow, where it would throw. "2" gives index 1,
    // "002" does too, and "0" falls through to -1.
    if (byPosition && IsDigits(ref) && ref.size() <= 3) {
        int n = std::stoi(ref);
        if (n >= 1 && static_cast<size_t>(n) <= regions.size()) return n - 1;
    }
    return -1;
}

// "QUANTITY(REF[-REF])" into the rule's quantity and regions; a difference
// only where allowed. Names may hold '-' themselves: the text reads as one
// region or as two split at a '-', by names alone first, then with
// positions; more than one reading at the first step that finds any is
// an error.
bool ParseQuantity(const std::string& text, const std::vector<NamedRegion>& regions, bool allowDifference,
                   IrcamAlarmRule* rule, std::string* what) {
    // An empty text has no '(' and stops at the first test, so back() is not called on it.
    size_t open = text.find('(');
    if (open == std::string::npos || text.back() != ')') {
        *what = "\"" + text + "\" is not QUANTITY(REGION)";
        return false;
    }
    std::string q = Trim(text.substr(0, open));
    int32_t quantity = -1;
    for (int32_t i = 0; i < 3; ++i)
        if (q == kQuantities[i]) quantity = i;
    if (quantity < 0) {
        *what = "unknown quantity \"" + q + "\" (max, min or mean)";
        return false;
    }
    // The length drops everything up to and including '(' and the final ')': for "max(r1)" open is
    // 3 and the size 7, so 7 - 3 - 2 = 2 characters, "r1".
    std::string inner = Trim(text.substr(open + 1, text.size() - open - 2));
    if (inner.empty()) {
        *what = q + "() names no region";
        return false;
    }
    rule->quantity = quantity;
    // The second round runs only if names alone found nothing. "1-2" fails by name, then splits
    // into positions 1 and 2; "bearing-2" also needs the second round, where names still count.
    for (bool byPosition : {false, true}) {
        int32_t whole = FindRegion(inner, regions, byPosition);
        int splits = 0;
        int32_t first = -1, second = -1;
        // Every '-' is tried as the separator, since names may hold it too. With regions "a-b" and
        // "c", "a-b-c" fails at the first '-' because there is no "a", and succeeds at the second
        // as "a-b" minus "c".
        for (size_t at = inner.find('-'); at != std::string::npos; at = inner.find('-', at + 1)) {
            int32_t a = FindRegion(Trim(inner.substr(0, at)), regions, byPosition);
            int32_t b = FindRegion(Trim(inner.substr(at + 1)), regions, byPosition);
            if (a >= 0 && b >= 0) {
                ++splits;
                first = a, second = b;
            }
        }
        // Where a difference is not allowed, splits must not count at all; otherwise a region
        // really named "a-b" would clash with regions "a" and "b" inside a rise.
        if (!allowDifference) splits = 0;
        // With regions "a", "b" and "a-b", the text "a-b" is both one region and a pair. Choosing
        // either could watch the wrong thing, so it is refused.
        if ((whole >= 0 && splits > 0) || splits > 1) {
            *what = "\"" + inner + "\" reads as more than one region or pair of regions";
            return false;
        }
        if (whole >= 0) {
            rule->kind = IRCAM_ALARM_LEVEL;
            rule->region = whole;
            return true;
        }
        if (splits == 1) {
            rule->kind = IRCAM_ALARM_DIFFERENCE;
            rule->region = first;
            rule->otherRegion = second;
            return true;
        }
    }
    if (!allowDifference && inner.find('-') != std::string::npos) {
        *what = "no region \"" + inner + "\" (a rise is of one region, not a difference)";
        return false;
    }
    *what = "no region \"" + inner + "\" (";
    if (regions.empty()) *what += "no regions are given";
    for (size_t i = 0; i < regions.size(); ++i) *what += (i ? ", " : "regions: ") + regions[i].name;
    *what += ")";
    return false;
}

// Works like ParseRegionBody: a local rule, copied to *out at the end. Fields the text does not
// mention keep the zeros of the initialiser, apart from otherRegion and preAlarmLevel, which get
// markers of their own below.
bool ParseRuleBody(const std::string& text, const std::vector<NamedRegion>& regions, int position, NamedRule* out,
                   std::string* what) {
    NamedRule r{};
    std::string rest;
    if (!SplitName(text, "(<>;", &r.name, &rest, what)) return false;
    if (r.name.empty()) r.name = "a" + std::to_string(position);

    std::vector<std::string> parts = Split(rest, ';');
    const std::string& head = parts[0];
    size_t cmp = head.find_first_of("<>");
    if (cmp == std::string::npos) {
        *what = "no '>' or '<' and level";
        return false;
    }
    // Only the head is searched, as the options were split off at ';' before.
    if (head.find_first_of("<>", cmp + 1) != std::string::npos) {
        *what = "more than one '>' or '<'";
        return false;
    }
    IrcamAlarmRule& rule = r.rule;
    rule.size = sizeof(IrcamAlarmRule);
    rule.condition = head[cmp] == '>' ? IRCAM_ALARM_ABOVE : IRCAM_ALARM_BELOW;
    // Stays -1 unless ParseQuantity finds a difference.
    rule.otherRegion = -1;
    // NAN stands for "no pre-alarm level"; FormatRule leaves out the "/PRE" part when it sees it.
    rule.preAlarmLevel = NAN;
    std::string left = Trim(head.substr(0, cmp));
    if (left.compare(0, 5, "rise(") == 0) {
        // The last comma separates the window. In "rise(max(r1),10)" it is at 12, so the quantity
        // is the 7 characters from 5, "max(r1)", and the window is the 16 - 12 - 2 = 2 characters
        // after it, "10".
        size_t comma = left.rfind(',');
        if (left.back() != ')' || comma == std::string::npos) {
            *what = "\"" + left + "\" is not rise(QUANTITY(REGION),WINDOW_SECONDS)";
            return false;
        }
        if (!ParseQuantity(Trim(left.substr(5, comma - 5)), regions, false, &rule, what)) return false;
        // Must follow ParseQuantity, which sets the kind to IRCAM_ALARM_LEVEL for a single region.
        rule.kind = IRCAM_ALARM_RISE;
        if (!Number(Trim(left.substr(comma + 1, left.size() - comma - 2)), "the rise's window", kMinWindowSeconds,
                    kMaxWindowSeconds, &rule.windowSeconds, what))
            return false;
    } else if (!ParseQuantity(left, regions, true, &rule, what)) {
        return false;
    }
    std::vector<std::string> levels = Split(head.substr(cmp + 1), '/');
    if (levels.size() > 2) {
        *what = "more than one '/' (ALARM/PRE)";
        return false;
    }
    const float inf = INFINITY;
    if (!Number(levels[0], "the alarm level", -inf, inf, &rule.alarmLevel, what)) return false;
    if (levels.size() == 2) {
        if (!Number(levels[1], "the pre-alarm level", -inf, inf, &rule.preAlarmLevel, what)) return false;
        // The pre-alarm has to be reached no later than the alarm: ">80/70" and "<10/15" pass,
        // ">80/90" is refused, and equal levels are accepted.
        bool beyond = rule.condition == IRCAM_ALARM_ABOVE ? rule.preAlarmLevel > rule.alarmLevel
                                                          : rule.preAlarmLevel < rule.alarmLevel;
        if (beyond) {
            *what = "the pre-alarm level " + levels[1] + " is beyond the alarm level " + levels[0];
            return false;
        }
    }

    std::set<std::string> seen;
    for (size_t i = 1; i < parts.size(); ++i) {
        size_t eq = parts[i].find('=');
        std::string key = Trim(parts[i].substr(0, eq));
        if (eq == std::string::npos) {
            *what = "option \"" + parts[i] + "\" has no '=VALUE'";
            return false;
        }
        std::string value = Trim(parts[i].substr(eq + 1));
        float* field;
        float hi = inf;
        if (key == "hysteresis") {
            field = &rule.hysteresis;
        } else if (key == "delay") {
            field = &rule.delaySeconds;
            hi = kMaxDelaySeconds;
        } else {
            *what = "unknown option \"" + key + "\" (hysteresis or delay)";
            return false;
        }
        if (!seen.insert(key).second) {
            *what = "option " + key + " given twice";
            return false;
        }
        if (!Number(value, key, 0.0f, hi, field, what)) return false;
    }
    *out = r;
    return true;
}

// A position of 0 leaves the number out: a list gives region 2 "point:1": while a single item
// gives region "point:1":.
std::string Quote(const std::string& kind, int position, const std::string& text) {
    return kind + (position > 0 ? " " + std::to_string(position) : std::string()) + " \"" + text + "\": ";
}

// Names unique across items: empty, or the error.
template <typename Item>
std::string DuplicateName(const std::vector<Item>& items, const std::vector<std::string>& texts, const char* kind) {
    // Default names take part too: in "r2=point:1,1|point:5,5" the second item is named r2 by its
    // position and is refused. Comparing all pairs stays cheap because the callers check TooMany
    // first.
    for (size_t i = 0; i < items.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (items[i].name == items[j].name)
                return Quote(kind, static_cast<int>(i + 1), texts[i]) + "the name \"" + items[i].name +
                       "\" is taken by " + kind + " " + std::to_string(j + 1);
    return "";
}

// Regions and rules share the one limit, IRCAM_MAX_REGIONS. *error is written only when the count
// exceeds it.
bool TooMany(size_t count, const char* kinds, std::string* error) {
    if (count <= IRCAM_MAX_REGIONS) return false;
    *error = std::to_string(count) + " " + kinds + ", at most " + std::to_string(IRCAM_MAX_REGIONS);
    return true;
}

// Tells 0 from -0, which compare equal. "-0" passes the range check of hysteresis and delay, so
// FormatRule must write it out for the parsed value to come back bit for bit.
bool IsPositiveZero(float v) { return v == 0.0f && !std::signbit(v); }

}  // namespace

// The values are positional, so they depend on the field order of IrcamObjectParameters.
IrcamObjectParameters DefaultObjectParameters() { return IrcamObjectParameters{1.0f, 24.0f, 24.0f, 1.0f}; }

std::string FormatFloat(float value) {
    // The shortest digits that read back; plain decimals where they stay
    // short (100000, not 1e+05), an exponent for the tiny and the huge.
    char buffer[64];
    // The absolute value makes the choice of form the same for negative numbers.
    float magnitude = std::fabs(value);
    bool plain = magnitude == 0.0f || (magnitude >= 1e-4f && magnitude < 1e9f);
    // Without a precision to_chars gives the shortest digits that read back. 0.0001 and 100000 are
    // written in plain decimals; 1e9 is past the limit and becomes 1e+09. Within the plain range
    // the text fits easily in the buffer.
    std::to_chars_result r = plain ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                                   : std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

bool ParseFloat(const std::string& text, float* out) {
    // The grammar first: from_chars alone would take "inf", "nan" and
    // hexadecimal forms.
    size_t i = 0, n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    bool any = false;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, any = true;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i, any = true;
    }
    // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and "-" do
    // not.
    if (!any) return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        bool exponent = false;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i, exponent = true;
        // An 'e' must be followed by digits, so "1e" and "1e+" are refused.
        if (!exponent) return false;
    }
    if (i != n) return false;
    // from_chars takes no '+'; a '-' it reads itself.
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    float v;
    std::from_chars_result r = std::from_chars(begin, text.data() + n, v, std::chars_format::general);
    // Catches what the grammar cannot: "1e99" is well formed but too large for a float.
    if (r.ec != std::errc() || r.ptr != text.data() + n || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

const char* RegionShapeName(int32_t shape) {
    for (const ShapeName& s : kShapes)
        if (s.shape == shape) return s.name;
    return "?";
}

// The range is tested before the table is indexed, so a quantity outside it gives "?".
const char* QuantityName(int32_t quantity) { return quantity >= 0 && quantity < 3 ? kQuantities[quantity] : "?"; }

const char* AlarmStateName(int32_t state) {
    switch (state) {
        case IRCAM_ALARM_NORMAL: return "normal";
        case IRCAM_ALARM_PRE_ALARM: return "pre-alarm";
        case IRCAM_ALARM_ALARM: return "alarm";
    }
    return "?";
}

// *error is written only on failure, and *out only on success.
bool ParseRegion(const std::string& text, NamedRegion* out, std::string* error, int position) {
    std::string what;
    if (ParseRegionBody(Trim(text), position, out, &what)) return true;
    *error = Quote("region", 0, Trim(text)) + what;
    return false;
}

// The rule stores indices into regions, not names, so the list must keep its order for as long as
// the rule is used with it.
bool ParseRule(const std::string& text, const std::vector<NamedRegion>& regions, NamedRule* out, std::string* error,
               int position) {
    std::string what;
    if (ParseRuleBody(Trim(text), regions, position, out, &what)) return true;
    *error = Quote("rule", 0, Trim(text)) + what;
    return false;
}

std::vector<std::string> SplitItems(const std::string& text) {
    std::vector<std::string> items;
    for (const std::string& line : Split(text, '\n')) {
        // '#' counts only at the start of a line, after trimming, and drops the whole line along
        // with any '|' in it.
        if (line.empty() || line[0] == '#') continue;
        // An empty item between two '|' is kept, so "a||b" gives three items and the item parser
        // reports the empty one.
        for (const std::string& item : Split(line, '|')) items.push_back(item);
    }
    return items;
}

// Works on a list of its own and moves it into *out after all checks, so one bad item rejects the
// whole list. No items at all is valid and gives an empty list.
bool ParseRegionItems(const std::vector<std::string>& items, std::vector<NamedRegion>* out, std::string* error) {
    if (TooMany(items.size(), "regions", error)) return false;
    std::vector<NamedRegion> regions(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        std::string what;
        if (!ParseRegionBody(Trim(items[i]), static_cast<int>(i + 1), &regions[i], &what)) {
            *error = Quote("region", static_cast<int>(i + 1), Trim(items[i])) + what;
            return false;
        }
    }
    std::string duplicate = DuplicateName(regions, items, "region");
    if (!duplicate.empty()) {
        *error = duplicate;
        return false;
    }
    *out = std::move(regions);
    return true;
}

// regions must be parsed already, since each rule's references are resolved here.
bool ParseRuleItems(const std::vector<std::string>& items, const std::vector<NamedRegion>& regions,
                    std::vector<NamedRule>* out, std::string* error) {
    if (TooMany(items.size(), "rules", error)) return false;
    std::vector<NamedRule> rules(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        std::string what;
        if (!ParseRuleBody(Trim(items[i]), regions, static_cast<int>(i + 1), &rules[i], &what)) {
            *error = Quote("rule", static_cast<int>(i + 1), Trim(items[i])) + what;
            return false;
        }
    }
    std::string duplicate = DuplicateName(rules, items, "rule");
    if (!duplicate.empty()) {
        *error = duplicate;
        return false;
    }
    *out = std::move(rules);
    return true;
}

bool ParseRegionList(const std::string& text, std::vector<NamedRegion>* out, std::string* error) {
    return ParseRegionItems(SplitItems(text), out, error);
}

bool ParseRuleList(const std::string& text, const std::vector<NamedRegion>& regions, std::vector<NamedRule>* out,
                   std::string* error) {
    return ParseRuleItems(SplitItems(text), regions, out, error);
}

std::string FormatRegion(const NamedRegion& r) {
    std::string s = r.name + "=" + RegionShapeName(r.region.shape) + ":";
    // The count is brought into 0..IRCAM_REGION_MAX_POINTS so that a struct filled in elsewhere
    // cannot lead the loop outside the points array.
    int count = r.region.pointCount;
    if (count < 0) count = 0;
    if (count > IRCAM_REGION_MAX_POINTS) count = IRCAM_REGION_MAX_POINTS;
    for (int i = 0; i < count; ++i)
        s += (i ? "," : "") + FormatFloat(r.region.points[i].x) + "," + FormatFloat(r.region.points[i].y);
    // Without the flag the parameters are not written, whatever they hold.
    if (r.region.useObjectParameters) {
        const IrcamObjectParameters& p = r.region.objectParameters;
        s += ";e=" + FormatFloat(p.emissivity) + ";reflected=" + FormatFloat(p.reflectedTemperature) +
             ";atmosphere=" + FormatFloat(p.atmosphereTemperature) +
             ";transmission=" + FormatFloat(p.atmosphereTransmission);
    }
    return s;
}

std::string FormatRule(const NamedRule& r, const std::vector<NamedRegion>& regions) {
    auto ref = [&](int32_t index) {
        if (index >= 0 && static_cast<size_t>(index) < regions.size()) return regions[index].name;
        // Positions in the text count from 1, so index 4 beyond a list of three regions is written
        // "5". Widening first keeps the addition from overflowing at the largest int32_t.
        return std::to_string(static_cast<int64_t>(index) + 1);
    };
    const IrcamAlarmRule& rule = r.rule;
    std::string quantity = std::string(QuantityName(rule.quantity)) + "(" + ref(rule.region);
    // otherRegion has a meaning only for a difference; for the other kinds it is ignored.
    if (rule.kind == IRCAM_ALARM_DIFFERENCE) quantity += "-" + ref(rule.otherRegion);
    quantity += ")";
    std::string s = r.name + "=";
    if (rule.kind == IRCAM_ALARM_RISE)
        s += "rise(" + quantity + "," + FormatFloat(rule.windowSeconds) + ")";
    else
        s += quantity;
    s += (rule.condition == IRCAM_ALARM_BELOW ? "<" : ">") + FormatFloat(rule.alarmLevel);
    if (!std::isnan(rule.preAlarmLevel)) s += "/" + FormatFloat(rule.preAlarmLevel);
    if (!IsPositiveZero(rule.hysteresis)) s += ";hysteresis=" + FormatFloat(rule.hysteresis);
    if (!IsPositiveZero(rule.delaySeconds)) s += ";delay=" + FormatFloat(rule.delaySeconds);
    return s;
}

std::string FormatRegionList(const std::vector<NamedRegion>& regions, const std::string& separator) {
    std::string s;
    for (size_t i = 0; i < regions.size(); ++i) s += (i ? separator : "") + FormatRegion(regions[i]);
    return s;
}

std::string FormatRuleList(const std::vector<NamedRule>& rules, const std::vector<NamedRegion>& regions,
                           const std::string& separator) {
    std::string s;
    for (size_t i = 0; i < rules.size(); ++i) s += (i ? separator : "") + FormatRule(rules[i], regions);
    return s;
}

}  // namespace ircam::tools
