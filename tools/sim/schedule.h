// schedule.h - scene objects' temperatures over time: lines "SECONDS
// OBJECT TEMPERATURE" (seconds since the stream started), a linear ramp
// between successive lines of one object, held after its last line.
#ifndef IRCAM_TOOLS_SIM_SCHEDULE_H
#define IRCAM_TOOLS_SIM_SCHEDULE_H

#include <string>
#include <vector>

#include "scene.h"

namespace ircam::sim {

// The scene's objects a schedule can name.
enum class SceneObject { Wall, Table, Hand, Cup, Coffee };
const char* SceneObjectName(SceneObject object);

struct ScheduleLine {
    double seconds = 0.0;
    SceneObject object = SceneObject::Cup;
    double temperature = 0.0;
    int line = 0;  // in its file, from 1; 0 for --cup-ramp
};

class Schedule {
public:
    // Scene temperatures a schedule may set, degrees C (as the options').
    static constexpr double kLowest = -20.0, kHighest = 120.0;

    // Adds the lines of text, named name in messages. One line a point:
    // SECONDS (0 or more) OBJECT (wall, table, hand, cup, coffee)
    // TEMPERATURE, in time order; '#' starts a comment, blank lines are
    // skipped. false with "name:LINE: reason" (nothing added) on a bad line
    // or when text holds no line.
    bool Parse(const std::string& text, const std::string& name, std::string* error);
    // Parse of a file's text.
    bool Load(const std::string& path, std::string* error);
    // FROM:TO:SECONDS: the cup at FROM at 0 s, at TO after SECONDS (above
    // 0). Refused when the schedule already sets the cup.
    bool AddCupRamp(const std::string& text, std::string* error);

    bool empty() const { return lines_.empty(); }
    const std::vector<ScheduleLine>& lines() const { return lines_; }
    bool Sets(SceneObject object) const;

    // The object's temperature at seconds: false before its first line.
    bool At(SceneObject object, double seconds, double* temperature) const;
    // The time of the first line after seconds; false when none is left.
    bool NextAfter(double seconds, double* next) const;
    // The scene at seconds: each object the schedule has reached takes its
    // temperature (cupOffset added to the cup's and the coffee's); the
    // others keep their options' values.
    SceneOptions SceneAt(const SceneOptions& options, double seconds, double cupOffset = 0.0) const;

private:
    void Insert(const ScheduleLine& line);
    std::vector<ScheduleLine> lines_;  // in time order, file order within one time
};

}  // namespace ircam::sim

#endif  // IRCAM_TOOLS_SIM_SCHEDULE_H
