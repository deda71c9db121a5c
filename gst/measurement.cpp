// measurement.cpp - the element's regions and alarm rules.
//
// The element parses its regions and alarms properties (the shared region
// text) when it starts and sets them on the camera; the library measures
// each frame and evaluates the rules on the delivery thread. The element
// posts the statistics (at most once an interval) from the frame callback
// and every alarm event from the alarm callback, each as one element
// message: building and posting it is all those callbacks add to the
// delivery thread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ircamsrc_private.h"

namespace ircam::gstsrc {
namespace {

// A frame of this size carries the region statistics.
constexpr int32_t kFrameWithRegions = static_cast<int32_t>(offsetof(IrcamFrame, roomGray) + sizeof(int32_t));
constexpr int32_t kStatisticsWithPositions =
    static_cast<int32_t>(offsetof(IrcamRegionStatistics, maximumY) + sizeof(int32_t));

// The text of a regions or alarms property: the file it names, or the value
// itself where it is a list (it holds mark, which every item has: ':' of a
// region's shape, '(' of a rule's quantity). false, with why, otherwise.
bool PropertyText(const char* property, const std::string& value, char mark, std::string* text, std::string* why) {
    if (g_file_test(value.c_str(), G_FILE_TEST_IS_REGULAR)) {
        gchar* contents = nullptr;
        gsize length = 0;
        GError* error = nullptr;
        if (!g_file_get_contents(value.c_str(), &contents, &length, &error)) {
            *why = std::string("Invalid property value ") + property + "=\"" + value + "\": the file cannot be read (" +
                   (error ? error->message : "unknown error") + ").";
            if (error) g_error_free(error);
            return false;
        }
        text->assign(contents, length);
        g_free(contents);
        return true;
    }
    if (value.find(mark) == std::string::npos) {
        *why = std::string("Invalid property value ") + property + "=\"" + value +
               "\": no such file, and not a list of " +
               (mark == ':' ? "regions (SHAPE:X,Y,...)" : "rules (QUANTITY(REGION)>LEVEL)") + ".";
        return false;
    }
    *text = value;
    return true;
}

}  // namespace

// The regions and rules of the properties (either may be empty), checked
// as the shared region text reads them; false, with why, for a bad value.
bool ParseMeasures(const std::string& regionsValue, const std::string& alarmsValue,
                   std::vector<ircam::tools::NamedRegion>* regions, std::vector<ircam::tools::NamedRule>* rules,
                   std::string* why) {
    std::string text;
    if (!regionsValue.empty()) {
        if (!PropertyText("regions", regionsValue, ':', &text, why)) return false;
        std::string error;
        if (!ircam::tools::ParseRegionList(text, regions, &error)) {
            *why = "Invalid property value regions=\"" + regionsValue + "\": " + error + ".";
            return false;
        }
    }
    if (!alarmsValue.empty()) {
        if (!PropertyText("alarms", alarmsValue, '(', &text, why)) return false;
        std::string error;
        if (!ircam::tools::ParseRuleList(text, *regions, rules, &error)) {
            *why = "Invalid property value alarms=\"" + alarmsValue + "\": " + error + ".";
            return false;
        }
    }
    return true;
}

bool SetMeasures(GstIrcamSrc* self, IrcamCamera* camera, const std::vector<ircam::tools::NamedRegion>& regions,
                 const std::vector<ircam::tools::NamedRule>& rules, const std::string& regionsValue,
                 const std::string& alarmsValue) {
    if (regions.empty() && rules.empty()) return true;
    std::vector<IrcamRegion> set;
    for (const auto& r : regions) set.push_back(r.region);
    int32_t rc = IrcamSetRegions(camera, set.data(), static_cast<int32_t>(set.size()));
    if (rc != IRCAM_OK) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                          ("Invalid property value regions=\"%s\": the camera refused them: %s.",
                           regionsValue.c_str(), IrcamResultText(rc)),
                          ("IrcamSetRegions: result %d", static_cast<int>(rc)));
        return false;
    }
    std::vector<IrcamAlarmRule> setRules;
    for (const auto& r : rules) setRules.push_back(r.rule);
    rc = IrcamSetAlarmRules(camera, setRules.data(), static_cast<int32_t>(setRules.size()));
    if (rc != IRCAM_OK) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                          ("Invalid property value alarms=\"%s\": the camera refused them: %s.",
                           alarmsValue.c_str(), IrcamResultText(rc)),
                          ("IrcamSetAlarmRules: result %d", static_cast<int>(rc)));
        return false;
    }
    return true;
}

// A GValueArray of count structures, as level's per-channel values:
// bindings without GStreamer's own overrides (PyGObject alone) read it as
// a list, where a GstValueArray is a type they do not know. Takes them.
void SetStructureArray(GstStructure* s, const char* field, GstStructure** items, guint count) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GValueArray* array = g_value_array_new(count);
    for (guint i = 0; i < count; ++i) {
        g_value_array_append(array, nullptr);
        GValue* v = &array->values[array->n_values - 1];
        g_value_init(v, GST_TYPE_STRUCTURE);
        g_value_take_boxed(v, items[i]);
    }
    GValue list = G_VALUE_INIT;
    g_value_init(&list, g_value_array_get_type());
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_value_take_boxed(&list, array);
    gst_structure_take_value(s, field, &list);
}

// Posts the frame's region statistics when a message is due: the first
// frame, then the first frame at least interval after the last one due
// (by the frames' timestamps), so that the messages keep the rate however
// the frames' arrival jitters.
void PostStatistics(GstIrcamSrc* self, const IrcamFrame* frame, guint64 interval, GstClockTime running) {
    Measures* m = self->measures;
    if (!m || interval == 0 || frame->size < kFrameWithRegions || frame->regionCount <= 0 || !frame->regionStatistics)
        return;
    const guint64 t = frame->timestampNs;
    if (m->posted && t < m->nextDue) return;
    // On schedule when the frame is within an interval of its due time;
    // after a gap the schedule starts again from this frame.
    const guint64 from = m->posted && t - m->nextDue < interval ? m->nextDue : t;
    m->nextDue = interval > G_MAXUINT64 - from ? G_MAXUINT64 : from + interval;  // a huge interval: none after
    m->posted = true;

    GstStructure* regions[IRCAM_MAX_REGIONS];
    const int32_t count = std::min(frame->regionCount, static_cast<int32_t>(IRCAM_MAX_REGIONS));
    for (int32_t i = 0; i < count; ++i) {
        const IrcamRegionStatistics& r = frame->regionStatistics[i];
        const bool positions = r.size >= kStatisticsWithPositions;
        const std::string name = m->RegionName(i);
        GstStructure* region =
            gst_structure_new("region", "name", G_TYPE_STRING, name.c_str(), "index", G_TYPE_INT, i, "pixel-count",
                              G_TYPE_INT, r.pixelCount, "min", G_TYPE_DOUBLE, static_cast<double>(r.minimum), "max",
                              G_TYPE_DOUBLE, static_cast<double>(r.maximum), "mean", G_TYPE_DOUBLE,
                              static_cast<double>(r.mean), "stddev", G_TYPE_DOUBLE,
                              static_cast<double>(r.standardDeviation), "min-x", G_TYPE_INT,
                              positions ? r.minimumX : -1, "min-y", G_TYPE_INT, positions ? r.minimumY : -1, "max-x",
                              G_TYPE_INT, positions ? r.maximumX : -1, "max-y", G_TYPE_INT, positions ? r.maximumY : -1,
                              nullptr);
        if (r.size >= static_cast<int32_t>(sizeof r))
            gst_structure_set(region, "no-temperature-count", G_TYPE_INT, r.noTemperatureCount, nullptr);
        regions[i] = region;
    }
    GstStructure* s = gst_structure_new("ircam-regions", "frame-number", G_TYPE_UINT64, frame->frameNumber, "timestamp",
                                        G_TYPE_UINT64, frame->timestampNs, "running-time", G_TYPE_UINT64, running,
                                        "room-gray", G_TYPE_INT, frame->roomGray, nullptr);
    SetStructureArray(s, "regions", regions, static_cast<guint>(count));
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), s));
}

void IRCAM_CALL OnAlarm(IrcamCamera*, const IrcamAlarmEvent* event, void* context) {
    auto* self = static_cast<GstIrcamSrc*>(context);
    if (!event) return;
    const char* kind = event->kind == IRCAM_EVENT_STATE         ? "state"
                       : event->kind == IRCAM_EVENT_STREAM_LOST ? "stream-lost"
                       : event->kind == IRCAM_EVENT_STREAM_BACK ? "stream-back"
                                                                : "unknown";
    const Measures* m = self->measures;
    const std::string rule = event->rule < 0 ? "" : m->RuleName(event->rule);
    GstStructure* s =
        gst_structure_new("ircam-alarm", "event", G_TYPE_STRING, kind, "rule", G_TYPE_STRING, rule.c_str(),
                          "rule-index", G_TYPE_INT, event->rule, "state", G_TYPE_STRING,
                          ircam::tools::AlarmStateName(event->state), "previous", G_TYPE_STRING,
                          ircam::tools::AlarmStateName(event->previousState), "value", G_TYPE_DOUBLE,
                          static_cast<double>(event->value), "frame-number", G_TYPE_UINT64, event->frameNumber,
                          "timestamp", G_TYPE_UINT64, event->timestampNs, "running-time", G_TYPE_UINT64,
                          RunningTimeNow(self, event->timestampNs), nullptr);
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), s));
}

}  // namespace ircam::gstsrc
