// schedule.cpp - the schedule of scene temperatures.
#include "schedule.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ircam::sim {

namespace {

// Keeps timed temperature points of the scene's objects and works out the scene at a given moment
// from them. Text reaches the schedule through Parse, which Load also uses, or through AddCupRamp;
// both check their whole input before handing points to Insert. Insert keeps lines_ sorted by
// time, and the queries rely on that order: At interpolates between an object's neighbouring
// points, NextAfter finds the next point in time, and SceneAt lays the results over the caller's
// options.
constexpr SceneObject kObjects[] = {SceneObject::Wall, SceneObject::Table, SceneObject::Hand, SceneObject::Cup,
                                    SceneObject::Coffee};

// A whole token as a finite number.
bool Number(const std::string& token, double* value) {
    // strtod would give 0 for an empty token with end at its start, which the length test below
    // would accept.
    if (token.empty()) return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // reject a good number.
    errno = 0;
    const double v = std::strtod(token.c_str(), &end);
    // The end test rejects trailing characters, as in "12s"; isfinite rejects "nan" and "inf",
    // which strtod accepts.
    if (errno != 0 || end != token.c_str() + token.size() || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

// Stream formatting keeps messages short: -20 is printed as "-20", where std::to_string would give
// "-20.000000".
std::string Text(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

}  // namespace

// Parse compares its second field with these names, so a changed name changes what schedule text
// is accepted.
const char* SceneObjectName(SceneObject object) {
    switch (object) {
        case SceneObject::Wall: return "wall";
        case SceneObject::Table: return "table";
        case SceneObject::Hand: return "hand";
        case SceneObject::Cup: return "cup";
        case SceneObject::Coffee: return "coffee";
    }
    return "?";
}

bool Schedule::Parse(const std::string& text, const std::string& name, std::string* error) {
    // Points are collected here and inserted only after the last line has passed, so a bad line
    // leaves the schedule as it was.
    std::vector<ScheduleLine> parsed;
    std::istringstream in(text);
    std::string raw;
    double last = 0.0;
    int lastLine = 0;
    for (int number = 1; std::getline(in, raw); ++number) {
        auto fail = [&](const std::string& why) {
            *error = name + ":" + std::to_string(number) + ": " + why;
            return false;
        };
        // Without a '#', find gives npos and substr keeps the whole line. Splitting at white space
        // afterwards also drops the carriage return of a CRLF file.
        const std::string content = raw.substr(0, raw.find('#'));
        std::istringstream words(content);
        std::vector<std::string> fields;
        for (std::string w; words >> w;) fields.push_back(w);
        if (fields.empty()) continue;
        if (fields.size() != 3)
            return fail("expected SECONDS OBJECT TEMPERATURE, not " + std::to_string(fields.size()) + " field" +
                        (fields.size() == 1 ? "" : "s"));
        ScheduleLine line;
        line.line = number;
        if (!Number(fields[0], &line.seconds) || line.seconds < 0.0)
            return fail("'" + fields[0] + "' is not a time in seconds (0 or more)");
        bool known = false;
        for (SceneObject o : kObjects) {
            if (fields[1] == SceneObjectName(o)) {
                line.object = o;
                known = true;
            }
        }
        if (!known) return fail("unknown object '" + fields[1] + "' (objects: wall, table, hand, cup, coffee)");
        if (!Number(fields[2], &line.temperature))
            return fail("'" + fields[2] + "' is not a temperature in degrees C");
        if (line.temperature < kLowest || line.temperature > kHighest)
            return fail("temperature " + fields[2] + " C is outside " + Text(kLowest) + " .. " + Text(kHighest) +
                        " C");
        // Equal times pass, so one moment can set several objects, or one object twice to make a
        // jump. The order is checked within this text only; Insert merges it with earlier points.
        if (!parsed.empty() && line.seconds < last)
            return fail(fields[0] + " s is before " + Text(last) + " s of line " + std::to_string(lastLine) +
                        " (lines go in time order)");
        last = line.seconds;
        lastLine = number;
        parsed.push_back(line);
    }
    if (parsed.empty()) {
        *error = name + ": no schedule lines (SECONDS OBJECT TEMPERATURE)";
        return false;
    }
    for (const ScheduleLine& l : parsed) Insert(l);
    return true;
}

bool Schedule::Load(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read the schedule " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return Parse(text.str(), path, error);
}

bool Schedule::AddCupRamp(const std::string& text, std::string* error) {
    const std::string fault = "--cup-ramp '" + text + "': ";
    std::vector<std::string> parts;
    std::string part;
    for (std::istringstream in(text); std::getline(in, part, ':');) parts.push_back(part);
    double from = 0.0, to = 0.0, seconds = 0.0;
    if (parts.size() != 3 || !Number(parts[0], &from) || !Number(parts[1], &to) || !Number(parts[2], &seconds)) {
        *error = fault + "expected FROM:TO:SECONDS (numbers)";
        return false;
    }
    for (double t : {from, to}) {
        if (t < kLowest || t > kHighest) {
            *error = fault + "temperature " + Text(t) + " C is outside " + Text(kLowest) + " .. " + Text(kHighest) +
                     " C";
            return false;
        }
    }
    if (!(seconds > 0.0)) {
        *error = fault + "SECONDS must be above 0";
        return false;
    }
    // Ramp points mixed with cup points from a schedule would interpolate with each other, so the
    // cup may have only one source.
    if (Sets(SceneObject::Cup)) {
        *error = fault + "the schedule already sets the cup";
        return false;
    }
    // "20:60:40" becomes 20 C at 0 s and 60 C at 40 s, and At then gives 30 C at 10 s.
    Insert({0.0, SceneObject::Cup, from, 0});
    Insert({seconds, SceneObject::Cup, to, 0});
    return true;
}

void Schedule::Insert(const ScheduleLine& line) {
    // upper_bound lands behind points of the same time, which keeps insertion order among equals;
    // At depends on this to let the later one win.
    auto at = std::upper_bound(lines_.begin(), lines_.end(), line.seconds,
                               [](double s, const ScheduleLine& l) { return s < l.seconds; });
    lines_.insert(at, line);
}

bool Schedule::Sets(SceneObject object) const {
    return std::any_of(lines_.begin(), lines_.end(), [&](const ScheduleLine& l) { return l.object == object; });
}

bool Schedule::At(SceneObject object, double seconds, double* temperature) const {
    const ScheduleLine* before = nullptr;
    for (const ScheduleLine& l : lines_) {
        if (l.object != object) continue;
        if (l.seconds <= seconds) {
            before = &l;
            continue;
        }
        // The object's first point is still ahead, so there is nothing to interpolate from.
        if (!before) return false;
        // Between two lines of the object: on the straight line through them.
        const double share = (seconds - before->seconds) / (l.seconds - before->seconds);
        *temperature = before->temperature + share * (l.temperature - before->temperature);
        return true;
    }
    if (!before) return false;
    *temperature = before->temperature;
    return true;
}

// The comparison is strict, so passing the returned time back in moves on to the next distinct
// time.
bool Schedule::NextAfter(double seconds, double* next) const {
    for (const ScheduleLine& l : lines_) {
        if (l.seconds > seconds) {
            *next = l.seconds;
            return true;
        }
    }
    return false;
}

SceneOptions Schedule::SceneAt(const SceneOptions& options, double seconds, double cupOffset) const {
    SceneOptions s = options;
    double t = 0.0;
    if (At(SceneObject::Wall, seconds, &t)) s.room = t;
    if (At(SceneObject::Table, seconds, &t)) s.table = t;
    if (At(SceneObject::Hand, seconds, &t)) s.hand = t;
    // The offset applies only to a scheduled value; an unscheduled cup keeps its option unchanged.
    // Likewise an unscheduled coffee left at NaN still follows the cup.
    if (At(SceneObject::Cup, seconds, &t)) s.cup = t + cupOffset;
    if (At(SceneObject::Coffee, seconds, &t)) s.coffee = t + cupOffset;
    return s;
}

}  // namespace ircam::sim
