// gst_test_util.h - what the element's tests share: GStreamer started once,
// bounded waits for bus messages, and frame buffers read as pixels.
#ifndef IRCAM_TESTS_GST_GST_TEST_UTIL_H
#define IRCAM_TESTS_GST_GST_TEST_UTIL_H

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace ircam::gsttest {

inline void StartGStreamer() {
    static bool started = [] {
        gst_init(nullptr, nullptr);
        return true;
    }();
    (void)started;
}

// The first message of one of the types that satisfies accept (all when
// null), waiting at most timeoutMs; null when none came. The caller unrefs it.
inline GstMessage* WaitForMessage(GstBus* bus, GstMessageType types, int timeoutMs,
                                  const std::function<bool(GstMessage*)>& accept = nullptr) {
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeoutMs) * 1000;
    for (;;) {
        const gint64 left = deadline - g_get_monotonic_time();
        if (left <= 0) return nullptr;
        GstMessage* m = gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(left) * 1000, types);
        if (!m) return nullptr;
        if (!accept || accept(m)) return m;
        gst_message_unref(m);
    }
}

// An element message of the given structure name (and state field, if any).
inline GstMessage* WaitForElementMessage(GstBus* bus, const std::string& name, int timeoutMs,
                                         const std::string& state = "") {
    return WaitForMessage(bus, GST_MESSAGE_ELEMENT, timeoutMs, [&](GstMessage* m) {
        const GstStructure* s = gst_message_get_structure(m);
        if (!s || name != gst_structure_get_name(s)) return false;
        if (state.empty()) return true;
        const char* st = gst_structure_get_string(s, "state");
        return st && state == st;
    });
}

inline std::string ErrorText(GstMessage* m) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR)
        gst_message_parse_error(m, &error, &debug);
    else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_WARNING)
        gst_message_parse_warning(m, &error, &debug);
    std::string text = error ? error->message : "";
    if (debug) text += std::string(" | ") + debug;
    if (error) g_error_free(error);
    g_free(debug);
    return text;
}

inline std::vector<uint16_t> Pixels(GstBuffer* buffer) {
    std::vector<uint16_t> out(gst_buffer_get_size(buffer) / 2);
    gst_buffer_extract(buffer, 0, out.data(), out.size() * 2);
    return out;
}

inline guint64 StatsField(GstElement* element, const char* field) {
    GstStructure* s = nullptr;
    g_object_get(element, "stats", &s, nullptr);
    guint64 v = 0;
    guint u = 0;
    if (s && !gst_structure_get_uint64(s, field, &v) && gst_structure_get_uint(s, field, &u)) v = u;
    if (s) gst_structure_free(s);
    return v;
}

// The items of a GValueArray of structures: the regions of an
// ircam-regions message, the alarms of the stats.
inline guint RegionCount(const GValue* regions) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const GType type = g_value_array_get_type();
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!regions || !G_VALUE_HOLDS(regions, type)) return 0;
    const auto* array = static_cast<const GValueArray*>(g_value_get_boxed(regions));
    return array ? array->n_values : 0;
}
inline const GstStructure* Region(const GValue* regions, guint i) {
    if (i >= RegionCount(regions)) return nullptr;
    const auto* array = static_cast<const GValueArray*>(g_value_get_boxed(regions));
    return gst_value_get_structure(&array->values[i]);
}

}  // namespace ircam::gsttest

#endif  // IRCAM_TESTS_GST_GST_TEST_UTIL_H
