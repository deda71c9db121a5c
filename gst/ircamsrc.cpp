// ircamsrc.cpp - the live source element over the library's handle API.
//
// Frame path: the library calls OnFrame on the camera's delivery thread.
// OnFrame takes a buffer of the element's pool without waiting, writes the
// frame into it (the one copy the design needs: the library's pixels are
// valid only during the callback) and queues it for the streaming thread,
// which pushes it downstream as it is. When downstream is slow the queue
// (queue-size frames) gives up its oldest frame and the drop is counted;
// the delivery thread never waits for downstream.
//
// Regions and alarm rules: the element parses its regions and alarms
// properties (the shared region text) when it starts and sets them on the
// camera; the library measures each frame and evaluates the rules on the
// delivery thread. The element posts the statistics (at most once an
// interval) from the frame callback and every alarm event from the alarm
// callback, each as one element message: building and posting it is all
// those callbacks add to the delivery thread.
#include "ircamsrc.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/region_text.h"
#include "ircam.h"

GST_DEBUG_CATEGORY_STATIC(ircam_src_debug);
#define GST_CAT_DEFAULT ircam_src_debug

namespace {

constexpr int kWidth = IRCAM_ROTATED_WIDTH;    // 512
constexpr int kHeight = IRCAM_ROTATED_HEIGHT;  // 640
constexpr int kPixels = kWidth * kHeight;
constexpr gsize kFrameBytes = static_cast<gsize>(kPixels) * 2;
constexpr int kFpsN = 25;  // the frames a second the library delivers
// The library hands every other frame its receiver completes to the
// delivery thread, and frame numbers count the completed frames: one
// delivery after the other differ by two, more after a drop.
constexpr guint64 kNumbersPerFrame = 2;
constexpr GstClockTime kFramePeriod = GST_SECOND / kFpsN;
// Buffers downstream may hold beyond the queue before frames are dropped.
constexpr guint kDownstreamBuffers = 8;
// A lens-cap calibration that has not finished after this long failed.
constexpr gint64 kLensCapLimitUs = 120 * G_USEC_PER_SEC;

#define IRCAM_SRC_CAPS                                                                  \
    "video/x-raw, format=(string)GRAY16_LE, width=(int)512, height=(int)640, "         \
    "framerate=(fraction)25/1"

enum Output { kOutputGray = 0, kOutputCentikelvin = 1 };

enum {
    PROP_0,
    PROP_ADDRESS,
    PROP_CALIBRATION_FOLDER,
    PROP_AMBIENT,
    PROP_EMISSIVITY,
    PROP_REFLECTED_TEMPERATURE,
    PROP_OUTPUT,
    PROP_TIMEOUT,
    PROP_QUEUE_SIZE,
    PROP_STATS,
    PROP_CAMERA,
    PROP_REGIONS,
    PROP_ALARMS,
    PROP_INTERVAL,
    PROP_POST_MESSAGES,
};

enum { SIGNAL_LENS_CAP, SIGNAL_LENS_CAP_PROMPT, SIGNAL_LENS_COVERED, N_SIGNALS };
guint g_signals[N_SIGNALS];

constexpr const char* kDefaultAddress = "192.168.1.166";
constexpr float kDefaultAmbient = 24.0f;
constexpr float kDefaultEmissivity = 1.0f;
constexpr float kDefaultReflected = 24.0f;
constexpr double kDefaultTimeout = 5.0;
constexpr guint kDefaultQueueSize = 4;
constexpr guint64 kDefaultInterval = GST_SECOND;
// The library's stream timeout bounds (IrcamCameraOptions::streamTimeoutMs).
constexpr double kMinStreamTimeoutMs = 100.0;
constexpr double kMaxStreamTimeoutMs = 3600000.0;

// What the delivery thread needs of the regions and rules from start to
// stop: set before the camera's regions are, read only afterwards.
struct Measures {
    std::vector<std::string> regionNames;
    std::vector<std::string> ruleNames;
    // Delivery thread only: when the next statistics message is due.
    bool posted = false;
    guint64 nextDue = 0;

    // The name of region or rule index (0-based), as the region text names
    // one it was not given a name for where the library has more.
    std::string RegionName(int32_t index) const { return Name(regionNames, "r", index); }
    std::string RuleName(int32_t index) const { return Name(ruleNames, "a", index); }
    static std::string Name(const std::vector<std::string>& names, const char* prefix, int32_t index) {
        const auto i = static_cast<size_t>(index);
        return index >= 0 && i < names.size() ? names[i] : prefix + std::to_string(index + 1);
    }
};

}  // namespace

struct _GstIrcamSrc {
    GstPushSrc parent;

    // Properties (object lock).
    gchar* address;
    gchar* calibration_folder;
    gfloat ambient;
    gfloat emissivity;
    gfloat reflected_temperature;
    gboolean object_parameters_set;  // emissivity or reflected-temperature was set
    gint output;
    gdouble timeout;
    guint queue_size;
    gchar* regions;  // as set: a file's path or the regions' text (null: none)
    gchar* alarms;   // likewise for the alarm rules
    guint64 interval;
    gboolean post_messages;

    // The open camera, from start to stop. camera_lock guards the pointer
    // for the threads that read properties (the statistics); the delivery
    // and lens-cap threads get the camera as an argument.
    GMutex camera_lock;
    IrcamCamera* camera;
    GstBufferPool* pool;
    float* temperatures;  // the delivery thread's scratch for centikelvin
    guint16 room_gray;
    gint active_output;
    Measures* measures;  // from before the camera opens until after it is closed
    guint active_queue_size;
    gdouble active_timeout;
    gchar camera_number[16];

    // Hand-over between the delivery and the streaming thread (lock).
    GMutex lock;
    GCond cond;
    GQueue queue;
    gboolean playing;   // frames are taken only while PLAYING
    gboolean flushing;  // create() returns at once
    guint64 frames_received;
    guint64 frames_pushed;
    guint64 frames_dropped;
    guint64 frames_not_playing;
    guint64 discontinuities;
    // The running time of a monotonic arrival is arrival + running_base
    // while have_running (set when playing begins, with the clock mapped).
    gboolean have_running;
    GstClockTimeDiff running_base;
    guint64 statistics_interval;  // interval, 0 while post-messages is off

    // Streaming thread only.
    gboolean have_last;
    guint64 first_frame_number;
    guint64 last_frame_number;
    guint64 offset_base;  // the offset of first_frame_number
    guint64 last_offset;
    GstClock* mapped_clock;
    GstClockTimeDiff clock_offset;  // pipeline clock minus the monotonic clock
    gboolean warned;

    // Lens-cap calibration (lens_lock). lens_camera is the open camera
    // while requests are taken: from a completed start until the stop
    // begins. lens_thread is the last lens-cap thread started, which joins
    // the one before it: joining it joins them all.
    GMutex lens_lock;
    GCond lens_cond;
    IrcamCamera* lens_camera;
    GThread* lens_thread;
    gboolean lens_running;
    gboolean lens_stop;
    gboolean lens_covered;
};

G_DEFINE_TYPE(GstIrcamSrc, gst_ircam_src, GST_TYPE_PUSH_SRC)

GType gst_ircam_output_get_type(void) {
    static gsize type = 0;
    static const GEnumValue values[] = {
        {kOutputGray, "The corrected 16-bit gray value of each pixel", "gray"},
        {kOutputCentikelvin, "Each pixel's object temperature in hundredths of a kelvin", "centikelvin"},
        {0, nullptr, nullptr},
    };
    if (g_once_init_enter(&type)) {
        GType t = g_enum_register_static("GstIrcamOutput", values);
        g_once_init_leave(&type, t);
    }
    return static_cast<GType>(type);
}

namespace {

GstStaticPadTemplate g_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(IRCAM_SRC_CAPS));

guint64 MonotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<guint64>(ts.tv_sec) * 1000000000u + static_cast<guint64>(ts.tv_nsec);
}

// The library's texts are code page 936; the bus carries UTF-8.
gchar* ToUtf8(const char* text) {
    if (!text) return g_strdup("");
    gchar* utf8 = g_convert(text, -1, "UTF-8", "GB18030", nullptr, nullptr, nullptr);
    if (!utf8) utf8 = g_utf8_make_valid(text, -1);
    return utf8;
}

// ---- messages of the library -----------------------------------------
// The library has one message handler for the process: every started
// element registers its camera here, and the handler posts each message on
// the bus of the element whose camera it is about.
GMutex g_registry_lock;
GHashTable* g_registry = nullptr;  // IrcamCamera* -> GstIrcamSrc* (not owned)
guint g_started = 0;
// The element whose IrcamOpen runs on this thread (its camera is not known yet).
thread_local GstIrcamSrc* t_opening = nullptr;
// The element whose IrcamBeginLensCap runs on this thread: a message of
// its camera here is the prompt to cover the lens.
thread_local GstIrcamSrc* t_lens_cap = nullptr;
// The element whose start (open and first selection) runs on this thread,
// and what the library warned it of meanwhile, in English where the
// library has it: the reason a camera came up without calibration.
struct StartWarnings {
    GstIrcamSrc* self;
    std::string said;
};
thread_local StartWarnings* t_start_warnings = nullptr;

// The library's English of one of its texts; "" for any other.
const char* English(const char* text) {
    const char* english = text ? IrcamMessageEnglish(text) : nullptr;
    return english ? english : "";
}

void IRCAM_CALL OnMessage(IrcamCamera* camera, const char* text, const char* caption, unsigned int style, void*);

void RegistryAttach() {
    g_mutex_lock(&g_registry_lock);
    if (!g_registry) g_registry = g_hash_table_new(g_direct_hash, g_direct_equal);
    if (g_started++ == 0) IrcamSetMessageHandler(OnMessage, nullptr);
    g_mutex_unlock(&g_registry_lock);
}

void RegistryDetach() {
    g_mutex_lock(&g_registry_lock);
    if (--g_started == 0) IrcamSetMessageHandler(nullptr, nullptr);
    g_mutex_unlock(&g_registry_lock);
}

void RegistrySet(IrcamCamera* camera, GstIrcamSrc* self) {
    g_mutex_lock(&g_registry_lock);
    if (self)
        g_hash_table_insert(g_registry, camera, self);
    else
        g_hash_table_remove(g_registry, camera);
    g_mutex_unlock(&g_registry_lock);
}

// The element of a camera, with a reference; null for a camera of no element.
GstIrcamSrc* RegistryFind(IrcamCamera* camera) {
    GstIrcamSrc* self = nullptr;
    g_mutex_lock(&g_registry_lock);
    if (g_registry && camera) self = static_cast<GstIrcamSrc*>(g_hash_table_lookup(g_registry, camera));
    if (self) gst_object_ref(self);
    g_mutex_unlock(&g_registry_lock);
    return self;
}

void PostLensCapState(GstIrcamSrc* self, const char* state, const char* detail) {
    GstStructure* s = gst_structure_new("ircam-lens-cap", "state", G_TYPE_STRING, state, nullptr);
    if (detail) gst_structure_set(s, "detail", G_TYPE_STRING, detail, nullptr);
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), s));
}

void IRCAM_CALL OnMessage(IrcamCamera* camera, const char* text, const char* caption, unsigned int style, void*) {
    GstIrcamSrc* self = RegistryFind(camera);
    if (!self && t_opening) self = GST_IRCAM_SRC(gst_object_ref(t_opening));
    gchar* utf8Text = ToUtf8(text);
    gchar* utf8Caption = ToUtf8(caption);
    if (!self) {
        // Another host of this process (or the default camera): logged only.
        GST_INFO("message of a camera of no ircamsrc: %s: %s", utf8Caption, utf8Text);
        g_free(utf8Text);
        g_free(utf8Caption);
        return;
    }
    const gboolean prompt = t_lens_cap == self;
    const char* english = English(text);
    if (t_start_warnings && t_start_warnings->self == self && (style & IRCAM_MB_ICONWARNING)) {
        std::string& said = t_start_warnings->said;
        said += (said.empty() ? "" : " ") + std::string(*english ? english : utf8Text);
    }
    GstStructure* s =
        gst_structure_new("ircam-message", "text", G_TYPE_STRING, utf8Text, "caption", G_TYPE_STRING, utf8Caption,
                          "style", G_TYPE_UINT, style, "prompt", G_TYPE_BOOLEAN, prompt, "english", G_TYPE_STRING,
                          english, "english-caption", G_TYPE_STRING, English(caption), nullptr);
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), s));
    if (prompt) {
        // The library waits until this returns, as for a dismissed box: a
        // handler of "lens-cap-prompt" answers at once (TRUE) or later
        // through "lens-covered"; with no handler the prompt is answered now.
        PostLensCapState(self, "prompt", utf8Text);
        gboolean answered = TRUE;
        if (g_signal_has_handler_pending(self, g_signals[SIGNAL_LENS_CAP_PROMPT], 0, TRUE)) {
            answered = FALSE;
            g_signal_emit(self, g_signals[SIGNAL_LENS_CAP_PROMPT], 0, utf8Text, &answered);
        }
        if (!answered) {
            g_mutex_lock(&self->lens_lock);
            while (!self->lens_covered && !self->lens_stop) g_cond_wait(&self->lens_cond, &self->lens_lock);
            g_mutex_unlock(&self->lens_lock);
        }
    }
    g_free(utf8Text);
    g_free(utf8Caption);
    gst_object_unref(self);
}

// ---- the delivery thread ------------------------------------------------
void FillBuffer(GstIrcamSrc* self, IrcamCamera* camera, const IrcamFrame* frame, GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) return;
    auto* out = reinterpret_cast<uint16_t*>(map.data);
    if (self->active_output == kOutputCentikelvin) {
        float* t = self->temperatures;
        if (IrcamGetTemperatureMap(camera, frame->pixels, t, kPixels, self->room_gray) != kPixels) {
            std::memset(out, 0, kFrameBytes);
        } else {
            for (int i = 0; i < kPixels; ++i) {
                const double ck = 100.0 * (static_cast<double>(t[i]) + 273.15);
                out[i] = std::isnan(ck) || ck <= 0.0 ? 0
                         : ck >= 65535.0             ? 65535
                                                     : static_cast<uint16_t>(std::lround(ck));
            }
        }
    } else {
        std::memcpy(out, frame->pixels, kFrameBytes);
    }
    gst_buffer_unmap(buffer, &map);
}

// ---- region statistics and alarm events ------------------------------------
// The running time of a frame that arrived at arrival (monotonic), or
// NONE while the pipeline is not playing (or arrival lies before it).
GstClockTime RunningTime(gboolean haveRunning, GstClockTimeDiff base, guint64 arrival) {
    if (!haveRunning) return GST_CLOCK_TIME_NONE;
    const GstClockTimeDiff running = static_cast<GstClockTimeDiff>(arrival) + base;
    return running < 0 ? GST_CLOCK_TIME_NONE : static_cast<GstClockTime>(running);
}

GstClockTime RunningTimeNow(GstIrcamSrc* self, guint64 arrival) {
    g_mutex_lock(&self->lock);
    const gboolean have = self->have_running;
    const GstClockTimeDiff base = self->running_base;
    g_mutex_unlock(&self->lock);
    return RunningTime(have, base, arrival);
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

// A frame of this size carries the region statistics.
constexpr int32_t kFrameWithRegions = static_cast<int32_t>(offsetof(IrcamFrame, roomGray) + sizeof(int32_t));
constexpr int32_t kStatisticsWithPositions =
    static_cast<int32_t>(offsetof(IrcamRegionStatistics, maximumY) + sizeof(int32_t));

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

// ---- the frame path -----------------------------------------------------------
void QueueFrame(GstIrcamSrc* self, IrcamCamera* camera, const IrcamFrame* frame) {
    GstBuffer* buffer = nullptr;
    GstBufferPoolAcquireParams params;
    std::memset(&params, 0, sizeof params);
    params.flags = GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT;
    if (gst_buffer_pool_acquire_buffer(self->pool, &buffer, &params) != GST_FLOW_OK) {
        // Every buffer is downstream or queued: the oldest queued frame
        // gives its buffer to this newer one.
        g_mutex_lock(&self->lock);
        buffer = static_cast<GstBuffer*>(g_queue_pop_head(&self->queue));
        ++self->frames_dropped;
        g_mutex_unlock(&self->lock);
        if (!buffer) return;  // downstream holds them all: this frame is the one dropped
        GST_BUFFER_FLAGS(buffer) = 0;
    }
    FillBuffer(self, camera, frame, buffer);
    // Raw values until the streaming thread maps them into the stream.
    GST_BUFFER_PTS(buffer) = frame->timestampNs;
    GST_BUFFER_OFFSET(buffer) = frame->frameNumber;

    GstBuffer* old = nullptr;
    g_mutex_lock(&self->lock);
    if (!self->playing) {
        // Paused while the buffer was filled: the queue was drained then,
        // and this frame would come first, stale, on the next PLAYING.
        ++self->frames_not_playing;
        old = buffer;
    } else {
        if (g_queue_get_length(&self->queue) >= self->active_queue_size) {
            old = static_cast<GstBuffer*>(g_queue_pop_head(&self->queue));
            ++self->frames_dropped;
        }
        g_queue_push_tail(&self->queue, buffer);
        g_cond_signal(&self->cond);
    }
    g_mutex_unlock(&self->lock);
    if (old) gst_buffer_unref(old);  // back to the pool
}

void IRCAM_CALL OnFrame(IrcamCamera* camera, const IrcamFrame* frame, void* context) {
    auto* self = static_cast<GstIrcamSrc*>(context);
    if (!frame || !frame->pixels || frame->width != kWidth || frame->height != kHeight) return;
    g_mutex_lock(&self->lock);
    ++self->frames_received;
    const gboolean playing = self->playing;
    if (!playing) ++self->frames_not_playing;
    const gboolean haveRunning = self->have_running;
    const GstClockTimeDiff runningBase = self->running_base;
    const guint64 interval = self->statistics_interval;
    g_mutex_unlock(&self->lock);
    if (!playing) return;
    QueueFrame(self, camera, frame);
    // After the frame is on its way: its statistics, as the buffer's running time.
    PostStatistics(self, frame, interval, RunningTime(haveRunning, runningBase, frame->timestampNs));
}

void DrainQueue(GstIrcamSrc* self) {
    g_mutex_lock(&self->lock);
    GQueue pending = self->queue;
    g_queue_init(&self->queue);
    g_mutex_unlock(&self->lock);
    while (GstBuffer* b = static_cast<GstBuffer*>(g_queue_pop_head(&pending))) gst_buffer_unref(b);
}

// ---- the lens-cap thread -------------------------------------------------
// What a lens-cap thread is started with.
struct LensCapStart {
    GstIrcamSrc* self;
    IrcamCamera* camera;  // open until the stop has joined this thread
    GThread* previous;    // the lens-cap thread before, finished or finishing (or null)
};

gpointer LensCapMain(gpointer data) {
    const LensCapStart start = *static_cast<LensCapStart*>(data);
    g_free(data);
    GstIrcamSrc* self = start.self;
    IrcamCamera* camera = start.camera;
    // The one before has said it finished, but may still be posting that
    // (a synchronous bus handler runs on it): it is joined here, where no
    // lock is held, rather than by the request, which may even be made on
    // that very thread.
    if (start.previous) g_thread_join(start.previous);
    PostLensCapState(self, "started", nullptr);
    t_lens_cap = self;
    const int32_t begin = IrcamBeginLensCap(camera);
    t_lens_cap = nullptr;
    const char* state = "failed";
    const char* detail = nullptr;
    if (begin != IRCAM_OK) {
        detail = IrcamResultText(begin);
    } else {
        PostLensCapState(self, "calibrating", nullptr);
        const gint64 limit = g_get_monotonic_time() + kLensCapLimitUs;
        for (;;) {
            const int32_t done = IrcamIsLensCapDone(camera);
            if (done == 1) {
                state = "done";
                break;
            }
            if (done < 0) {
                detail = IrcamResultText(done);
                break;
            }
            g_mutex_lock(&self->lens_lock);
            const gint64 now = g_get_monotonic_time();
            if (!self->lens_stop && now < limit) g_cond_wait_until(&self->lens_cond, &self->lens_lock, now + 10000);
            const gboolean stop = self->lens_stop;
            g_mutex_unlock(&self->lens_lock);
            if (stop) {
                detail = "the element stopped before the calibration finished";
                break;
            }
            if (g_get_monotonic_time() >= limit) {
                detail = "the calibration did not finish within 120 s";
                break;
            }
        }
    }
    // Finished before it says so: a new request on that message is taken.
    g_mutex_lock(&self->lens_lock);
    self->lens_running = FALSE;
    g_mutex_unlock(&self->lens_lock);
    PostLensCapState(self, state, detail);
    return nullptr;
}

// Takes no more requests, ends the calibration under way and joins every
// lens-cap thread, so that none uses the camera any more. No other lock is
// held: a bus handler on a lens-cap thread may take any of them.
void StopLensCap(GstIrcamSrc* self) {
    g_mutex_lock(&self->lens_lock);
    self->lens_camera = nullptr;
    self->lens_stop = TRUE;
    GThread* thread = self->lens_thread;
    self->lens_thread = nullptr;
    g_cond_broadcast(&self->lens_cond);
    g_mutex_unlock(&self->lens_lock);
    if (thread) g_thread_join(thread);
}

gboolean LensCap(GstIrcamSrc* self) {
    gboolean started = FALSE;
    g_mutex_lock(&self->lens_lock);
    const gboolean open = self->lens_camera != nullptr;
    if (open && !self->lens_running) {
        auto* start = g_new(LensCapStart, 1);
        *start = LensCapStart{self, self->lens_camera, self->lens_thread};
        self->lens_stop = FALSE;
        self->lens_covered = FALSE;
        GThread* thread = g_thread_try_new("ircamsrc-lens-cap", LensCapMain, start, nullptr);
        started = thread != nullptr;
        if (started) {
            self->lens_thread = thread;  // it joins the one before
            self->lens_running = TRUE;
        } else {
            g_free(start);
        }
    }
    g_mutex_unlock(&self->lens_lock);
    if (!open) GST_WARNING_OBJECT(self, "lens-cap: no camera is open (the element is not started)");
    return started;
}

void LensCovered(GstIrcamSrc* self) {
    g_mutex_lock(&self->lens_lock);
    self->lens_covered = TRUE;
    g_cond_broadcast(&self->lens_cond);
    g_mutex_unlock(&self->lens_lock);
}

// ---- start and stop ----------------------------------------------------------
// The gray value the room temperature gives: the calibration polynomial at
// room - T0, as the library's tools take it.
guint16 RoomGray(IrcamCamera* camera, float room) {
    CameraParams p;
    if (IrcamGetCameraParameters(camera, &p, sizeof p) < 0) return 0;
    const double x = static_cast<double>(room) - p.ReferenceTemperature;
    const double* c = p.Coefficients;
    const double g = (((c[0] + c[1] * x) + c[2] * x * x) + c[3] * x * x * x) + c[4] * x * x * x * x;
    if (!std::isfinite(g)) return 0;
    return static_cast<guint16>(g <= 0.0 ? 0 : g >= 65535.0 ? 65535 : std::lround(g));
}

void CloseCamera(GstIrcamSrc* self) {
    StopLensCap(self);  // before the camera goes
    g_mutex_lock(&self->camera_lock);
    IrcamCamera* camera = self->camera;
    self->camera = nullptr;
    g_mutex_unlock(&self->camera_lock);
    if (camera) {
        IrcamClose(camera);  // waits for the delivery thread
        RegistrySet(camera, nullptr);
        RegistryDetach();
    }
    DrainQueue(self);
    if (self->pool) {
        gst_buffer_pool_set_active(self->pool, FALSE);
        gst_object_unref(self->pool);
        self->pool = nullptr;
    }
    g_free(self->temperatures);
    self->temperatures = nullptr;
    delete self->measures;  // the delivery thread has ended
    self->measures = nullptr;
    if (self->mapped_clock) gst_object_unref(self->mapped_clock);
    self->mapped_clock = nullptr;
}

// ---- the regions and alarms properties ----------------------------------------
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

gboolean OpenError(GstIrcamSrc* self, int32_t result, const gchar* address) {
    switch (result) {
        case IRCAM_E_ADDRESS:
            GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                              ("Invalid property value address=\"%s\": not a dotted-decimal IPv4 address.", address),
                              ("IrcamOpen: %s", IrcamResultText(result)));
            break;
        case IRCAM_E_ADDRESS_IN_USE:
            GST_ELEMENT_ERROR(self, RESOURCE, BUSY,
                              ("Camera %s is already open in this process (another ircamsrc or host).", address),
                              ("IrcamOpen: %s", IrcamResultText(result)));
            break;
        case IRCAM_E_PORT_TAKEN:
            GST_ELEMENT_ERROR(self, RESOURCE, BUSY,
                              ("UDP port 6351 is taken by another process; the camera's frames cannot be received."),
                              ("IrcamOpen: %s", IrcamResultText(result)));
            break;
        default:
            GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not open camera %s: %s.", address,
                                                           IrcamResultText(result)),
                              ("IrcamOpen: result %d", static_cast<int>(result)));
    }
    return FALSE;
}

// A camera without calibration delivers frames of zeros: a warning says so
// in English, with what the library said about it (said; may be empty).
void WarnIfUncalibrated(GstIrcamSrc* self, IrcamCamera* camera, const gchar* address, const gchar* folder,
                        const std::string& said) {
    IrcamCalibrationStatus status;
    std::memset(&status, 0, sizeof status);
    const int32_t copied = IrcamGetCalibrationStatus(camera, &status, sizeof status);
    if (copied < static_cast<int32_t>(sizeof status.source) || status.source != IRCAM_CALIBRATION_NONE) return;
    const std::string where = folder && *folder ? folder : "the library's folder";
    const std::string why = said.empty() ? "" : " The library says: " + said;
    GST_ELEMENT_WARNING(self, RESOURCE, NOT_FOUND,
                        ("No calibration-set file was loaded for camera %s, so every pixel corrects to 0 and the "
                         "temperatures mean nothing.%s Put the camera's kivset*.kiv files (and adjtmp.dat) into %s "
                         "(property calibration-folder); ircam-sim writes its own with ircam-sim "
                         "--write-calibration FOLDER.",
                         address, why.c_str(), where.c_str()),
                        ("IrcamGetCalibrationStatus: source none"));
}

gboolean Start(GstBaseSrc* base) {
    GstIrcamSrc* self = GST_IRCAM_SRC(base);
    GST_OBJECT_LOCK(self);
    gchar* address = g_strdup(self->address);
    gchar* folder = g_strdup(self->calibration_folder);
    const float ambient = self->ambient;
    const float emissivity = self->emissivity;
    const float reflected = self->reflected_temperature;
    const gboolean objectParameters = self->object_parameters_set;
    self->active_output = self->output;
    self->active_queue_size = self->queue_size;
    self->active_timeout = self->timeout;
    const std::string regionsValue = self->regions ? self->regions : "";
    const std::string alarmsValue = self->alarms ? self->alarms : "";
    GST_OBJECT_UNLOCK(self);

    gboolean ok = FALSE;
    std::vector<ircam::tools::NamedRegion> regions;
    std::vector<ircam::tools::NamedRule> rules;
    std::string why;
    if (!address || !*address) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("No camera address: set the property address."), (nullptr));
        goto done;
    }
    if (!(ambient >= 5.0f && ambient <= 40.0f)) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                          ("Invalid property value ambient=%g: the ambient temperature must lie in 5.0 to 40.0 "
                           "degrees C.", static_cast<double>(ambient)),
                          (nullptr));
        goto done;
    }
    if (objectParameters && !(emissivity >= 0.01f && emissivity <= 1.0f)) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                          ("Invalid property value emissivity=%g: it must lie in 0.01 to 1.",
                           static_cast<double>(emissivity)),
                          (nullptr));
        goto done;
    }
    if (!ParseMeasures(regionsValue, alarmsValue, &regions, &rules, &why)) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("%s", why.c_str()), (nullptr));
        goto done;
    }
    {
        self->pool = gst_buffer_pool_new();
        GstStructure* config = gst_buffer_pool_get_config(self->pool);
        GstCaps* caps = gst_caps_from_string(IRCAM_SRC_CAPS);
        gst_buffer_pool_config_set_params(config, caps, kFrameBytes, self->active_queue_size + 1,
                                          self->active_queue_size + kDownstreamBuffers);
        gst_caps_unref(caps);
        if (!gst_buffer_pool_set_config(self->pool, config) || !gst_buffer_pool_set_active(self->pool, TRUE)) {
            GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("Could not allocate the frame buffers."), (nullptr));
            goto done;
        }
        if (self->active_output == kOutputCentikelvin) self->temperatures = g_new(float, kPixels);

        g_mutex_lock(&self->lock);
        self->frames_received = self->frames_pushed = self->frames_dropped = 0;
        self->frames_not_playing = self->discontinuities = 0;
        self->flushing = FALSE;
        self->playing = FALSE;
        g_mutex_unlock(&self->lock);
        self->have_last = FALSE;
        self->warned = FALSE;

        IrcamCameraOptions options;
        std::memset(&options, 0, sizeof options);
        options.size = sizeof options;
        options.address = address;
        options.calibrationFolder = folder && *folder ? folder : nullptr;
        options.callback = OnFrame;
        options.context = self;
        options.alarmCallback = OnAlarm;
        options.alarmContext = self;
        // The library's stream events come when the element's own warning does.
        options.streamTimeoutMs =
            self->active_timeout > 0
                ? static_cast<int32_t>(
                      std::lround(std::clamp(self->active_timeout * 1000.0, kMinStreamTimeoutMs, kMaxStreamTimeoutMs)))
                : 0;
        // Before the camera's first frame and event; read by the delivery thread only then.
        self->measures = new Measures;
        for (const auto& r : regions) self->measures->regionNames.push_back(r.name);
        for (const auto& r : rules) self->measures->ruleNames.push_back(r.name);
        IrcamCamera* camera = nullptr;
        RegistryAttach();
        StartWarnings warnings{self, std::string()};
        t_start_warnings = &warnings;
        t_opening = self;
        const int32_t opened = IrcamOpen(&options, &camera);
        t_opening = nullptr;
        if (opened != IRCAM_OK || !camera) {
            t_start_warnings = nullptr;
            RegistryDetach();
            OpenError(self, opened != IRCAM_OK ? opened : IRCAM_E_RESOURCES, address);
            goto done;
        }
        RegistrySet(camera, self);
        g_mutex_lock(&self->camera_lock);
        self->camera = camera;
        g_mutex_unlock(&self->camera_lock);

        int32_t rc = IrcamSelectAmbient(camera, ambient);
        t_start_warnings = nullptr;
        if (rc == IRCAM_OK) WarnIfUncalibrated(self, camera, address, folder, warnings.said);
        if (rc == IRCAM_OK) rc = IrcamSetRoomTemperature(camera, ambient);
        if (rc != IRCAM_OK) {
            GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                              ("Invalid property value ambient=%g: %s.", static_cast<double>(ambient),
                               IrcamResultText(rc)),
                              (nullptr));
            goto done;
        }
        self->room_gray = RoomGray(camera, ambient);
        if (objectParameters) {
#if defined(IRCAM_GST_OBJECT_PARAMETERS)
            IrcamObjectParameters p;
            std::memset(&p, 0, sizeof p);
            rc = IrcamGetObjectParameters(camera, &p, sizeof p);
            p.emissivity = emissivity;
            p.reflectedTemperature = reflected;
            if (rc == IRCAM_OK) rc = IrcamSetObjectParameters(camera, &p, sizeof p);
            if (rc != IRCAM_OK) {
                GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                                  ("Invalid property values emissivity=%g, reflected-temperature=%g: %s.",
                                   static_cast<double>(emissivity), static_cast<double>(reflected),
                                   IrcamResultText(rc)),
                                  (nullptr));
                goto done;
            }
#else
            (void)reflected;
            GST_ELEMENT_WARNING(self, LIBRARY, SETTINGS,
                                ("emissivity and reflected-temperature are not applied: this ircam library has no "
                                 "object parameters; temperatures are those of a black body."),
                                (nullptr));
#endif
        }
        if (!regions.empty() || !rules.empty()) {
            std::vector<IrcamRegion> set;
            for (const auto& r : regions) set.push_back(r.region);
            rc = IrcamSetRegions(camera, set.data(), static_cast<int32_t>(set.size()));
            if (rc != IRCAM_OK) {
                GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                                  ("Invalid property value regions=\"%s\": the camera refused them: %s.",
                                   regionsValue.c_str(), IrcamResultText(rc)),
                                  ("IrcamSetRegions: result %d", static_cast<int>(rc)));
                goto done;
            }
            std::vector<IrcamAlarmRule> setRules;
            for (const auto& r : rules) setRules.push_back(r.rule);
            rc = IrcamSetAlarmRules(camera, setRules.data(), static_cast<int32_t>(setRules.size()));
            if (rc != IRCAM_OK) {
                GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                                  ("Invalid property value alarms=\"%s\": the camera refused them: %s.",
                                   alarmsValue.c_str(), IrcamResultText(rc)),
                                  ("IrcamSetAlarmRules: result %d", static_cast<int>(rc)));
                goto done;
            }
        }
        std::memset(self->camera_number, 0, sizeof self->camera_number);
        IrcamGetCameraNumber(camera, self->camera_number, sizeof self->camera_number);
        GST_INFO_OBJECT(self, "camera %s open (number \"%s\"), room gray %u", address, self->camera_number,
                        self->room_gray);
        g_mutex_lock(&self->lens_lock);
        self->lens_camera = camera;  // requests are taken from here on
        g_mutex_unlock(&self->lens_lock);
        ok = TRUE;
    }
done:
    if (!ok) CloseCamera(self);
    g_free(address);
    g_free(folder);
    return ok;
}

gboolean Stop(GstBaseSrc* base) {
    CloseCamera(GST_IRCAM_SRC(base));
    return TRUE;
}

// ---- the streaming thread -----------------------------------------------------
GstStructure* Stats(GstIrcamSrc* self) {
    g_mutex_lock(&self->lock);
    GstStructure* s = gst_structure_new(
        "ircam-stats", "frames-received", G_TYPE_UINT64, self->frames_received, "frames-pushed", G_TYPE_UINT64,
        self->frames_pushed, "frames-dropped", G_TYPE_UINT64, self->frames_dropped, "frames-not-playing",
        G_TYPE_UINT64, self->frames_not_playing, "frames-queued", G_TYPE_UINT,
        g_queue_get_length(&self->queue), "discontinuities", G_TYPE_UINT64, self->discontinuities, nullptr);
    g_mutex_unlock(&self->lock);
    g_mutex_lock(&self->camera_lock);
    if (self->camera) {
        IrcamStreamStats st;
        std::memset(&st, 0, sizeof st);
        IrcamGetStreamStatistics(self->camera, &st, sizeof st);
        gst_structure_set(
            s, "room-gray", G_TYPE_UINT, static_cast<guint>(self->room_gray), "camera-number", G_TYPE_STRING,
            self->camera_number, "datagrams-received", G_TYPE_UINT64, st.datagramsReceived,
            "ignored-foreign-source", G_TYPE_UINT64, st.ignoredForeignSource, "ignored-not-frame", G_TYPE_UINT64,
            st.ignoredNotFrame, "ignored-bad-length", G_TYPE_UINT64, st.ignoredBadLength, "ignored-bad-segment",
            G_TYPE_UINT64, st.ignoredBadSegment, "camera-frames-completed", G_TYPE_UINT64, st.framesCompleted,
            "camera-frames-dropped", G_TYPE_UINT64, st.framesDropped, "camera-frames-handed-over", G_TYPE_UINT64,
            st.framesHandedOver, "camera-frames-delivered", G_TYPE_UINT64, st.framesDelivered,
            "camera-hand-overs-merged", G_TYPE_UINT64, st.handOversMerged, "last-latency-ns", G_TYPE_UINT64,
            st.lastLatencyNs, "receive-buffer-bytes", G_TYPE_INT, st.receiveBufferBytes,
            "datagrams-dropped-by-system", G_TYPE_UINT64, st.datagramsDroppedBySystem, nullptr);
        // Each rule's state now, for a host that joins after the changes.
        // (measures lives while the camera is set: it goes after the close.)
        int32_t states[IRCAM_MAX_REGIONS];
        const int32_t n = IrcamGetAlarmStates(self->camera, states, IRCAM_MAX_REGIONS);
        GstStructure* alarms[IRCAM_MAX_REGIONS];
        guint count = 0;
        for (int32_t i = 0; i < n && i < IRCAM_MAX_REGIONS; ++i) {
            const std::string name = self->measures->RuleName(i);
            alarms[count++] =
                gst_structure_new("alarm", "name", G_TYPE_STRING, name.c_str(), "index", G_TYPE_INT, i, "state",
                                  G_TYPE_STRING, ircam::tools::AlarmStateName(states[i]), nullptr);
        }
        SetStructureArray(s, "alarms", alarms, count);
    }
    g_mutex_unlock(&self->camera_lock);
    return s;
}

// Posts the warning, then the error, of a stream that has stopped.
void PostSilence(GstIrcamSrc* self, gboolean error, double seconds) {
    GstStructure* s = Stats(self);
    guint64 datagrams = 0;
    gst_structure_get_uint64(s, "datagrams-received", &datagrams);
    gchar* stats = gst_structure_to_string(s);
    gst_structure_free(s);
    const char* hint = datagrams == 0 ? "no datagram at all has arrived: check the address, the cable and that "
                                        "UDP port 6351 reaches this host"
                                      : "datagrams arrive but no whole frame";
    if (error)
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("No frame from the camera for %.1f s (%s).", seconds, hint),
                          ("%s", stats));
    else
        GST_ELEMENT_WARNING(self, RESOURCE, READ, ("No frame from the camera for %.1f s (%s).", seconds, hint),
                            ("%s", stats));
    g_free(stats);
}

// One offset per clock: the frames keep the spacing of their arrival. The
// delivery thread's messages get the same running time (running_base).
void MapClock(GstIrcamSrc* self, GstClock* clock) {
    if (self->mapped_clock) gst_object_unref(self->mapped_clock);
    self->mapped_clock = GST_CLOCK(gst_object_ref(clock));
    self->clock_offset = GST_CLOCK_DIFF(MonotonicNs(), gst_clock_get_time(clock));
    const GstClockTimeDiff base =
        self->clock_offset - static_cast<GstClockTimeDiff>(gst_element_get_base_time(GST_ELEMENT(self)));
    g_mutex_lock(&self->lock);
    self->running_base = base;
    self->have_running = TRUE;
    g_mutex_unlock(&self->lock);
}

// Stamps a frame to be pushed: its running time, duration, offset and
// discontinuity. FALSE, with nothing stamped, for a frame that arrived
// before the pipeline began to play (one delivered late, on a loaded
// machine): it has no running time, and stamped 0 two such frames would
// share a timestamp.
gboolean Stamp(GstIrcamSrc* self, GstBuffer* buffer) {
    const guint64 arrival = GST_BUFFER_PTS(buffer);
    const guint64 number = GST_BUFFER_OFFSET(buffer);
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    GstClock* clock = gst_element_get_clock(GST_ELEMENT(self));
    if (clock) {
        if (clock != self->mapped_clock) MapClock(self, clock);
        const GstClockTimeDiff running = static_cast<GstClockTimeDiff>(arrival) + self->clock_offset -
                                         static_cast<GstClockTimeDiff>(gst_element_get_base_time(GST_ELEMENT(self)));
        gst_object_unref(clock);
        if (running < 0) return FALSE;
        pts = static_cast<GstClockTime>(running);
    }
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = kFramePeriod;
    // A number below the last (the camera's counting began again) starts the offsets afresh.
    const gboolean fresh = !self->have_last || number < self->last_frame_number;
    const gboolean discont = fresh || number != self->last_frame_number + kNumbersPerFrame;
    if (discont && !fresh) {
        g_mutex_lock(&self->lock);
        ++self->discontinuities;
        g_mutex_unlock(&self->lock);
    }
    if (fresh) {
        self->first_frame_number = number;
        self->offset_base = self->have_last ? self->last_offset + 1 : 0;
    }
    self->have_last = TRUE;
    self->last_frame_number = number;
    // Offsets count delivered frames; a drop of the library moves them on.
    GST_BUFFER_OFFSET(buffer) =
        self->offset_base + (number - self->first_frame_number + kNumbersPerFrame / 2) / kNumbersPerFrame;
    GST_BUFFER_OFFSET_END(buffer) = GST_BUFFER_OFFSET(buffer) + 1;
    self->last_offset = GST_BUFFER_OFFSET(buffer);
    if (discont) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    return TRUE;
}

GstFlowReturn Create(GstPushSrc* src, GstBuffer** out) {
    GstIrcamSrc* self = GST_IRCAM_SRC(src);
    const double timeout = self->active_timeout;
    const gint64 waitUs = timeout > 0 ? static_cast<gint64>(timeout * G_USEC_PER_SEC) : -1;
    g_mutex_lock(&self->lock);
    gint64 deadline = g_get_monotonic_time() + waitUs;
    for (;;) {
        while (g_queue_is_empty(&self->queue) && !self->flushing) {
            if (waitUs < 0) {
                g_cond_wait(&self->cond, &self->lock);
            } else if (!g_cond_wait_until(&self->cond, &self->lock, deadline) && g_queue_is_empty(&self->queue) &&
                       !self->flushing && g_get_monotonic_time() >= deadline) {
                const gboolean error = self->warned;
                self->warned = TRUE;
                g_mutex_unlock(&self->lock);
                PostSilence(self, error, error ? 2 * timeout : timeout);
                if (error) return GST_FLOW_ERROR;
                g_mutex_lock(&self->lock);
                deadline += waitUs;
            }
        }
        if (self->flushing) {
            g_mutex_unlock(&self->lock);
            return GST_FLOW_FLUSHING;
        }
        GstBuffer* buffer = static_cast<GstBuffer*>(g_queue_pop_head(&self->queue));
        self->warned = FALSE;
        g_mutex_unlock(&self->lock);
        if (Stamp(self, buffer)) {
            g_mutex_lock(&self->lock);
            ++self->frames_pushed;
            g_mutex_unlock(&self->lock);
            *out = buffer;
            return GST_FLOW_OK;
        }
        // It arrived before playing began: back to the pool, and the next one.
        gst_buffer_unref(buffer);
        g_mutex_lock(&self->lock);
        ++self->frames_not_playing;
    }
}

gboolean Unlock(GstBaseSrc* base) {
    GstIrcamSrc* self = GST_IRCAM_SRC(base);
    g_mutex_lock(&self->lock);
    self->flushing = TRUE;
    g_cond_broadcast(&self->cond);
    g_mutex_unlock(&self->lock);
    return TRUE;
}

gboolean UnlockStop(GstBaseSrc* base) {
    GstIrcamSrc* self = GST_IRCAM_SRC(base);
    g_mutex_lock(&self->lock);
    self->flushing = FALSE;
    g_mutex_unlock(&self->lock);
    return TRUE;
}

gboolean Query(GstBaseSrc* base, GstQuery* query) {
    GstIrcamSrc* self = GST_IRCAM_SRC(base);
    if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
        // A frame is pushed within one frame period of its arrival while
        // downstream keeps up, and waits at most queue-size periods when not.
        GST_OBJECT_LOCK(self);
        const guint queued = self->queue_size;
        GST_OBJECT_UNLOCK(self);
        gst_query_set_latency(query, TRUE, kFramePeriod, kFramePeriod * queued);
        return TRUE;
    }
    return GST_BASE_SRC_CLASS(gst_ircam_src_parent_class)->query(base, query);
}

GstStateChangeReturn ChangeState(GstElement* element, GstStateChange transition) {
    GstIrcamSrc* self = GST_IRCAM_SRC(element);
    if (transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED) {
        g_mutex_lock(&self->lock);
        self->playing = FALSE;
        self->have_running = FALSE;
        g_mutex_unlock(&self->lock);
        DrainQueue(self);
    }
    const GstStateChangeReturn ret = GST_ELEMENT_CLASS(gst_ircam_src_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING && ret != GST_STATE_CHANGE_FAILURE) {
        // A new base time: the clock is mapped again, here where the
        // pipeline has given it (else at the next frame). No frame is
        // queued for the streaming thread before playing is set below.
        if (self->mapped_clock) gst_object_unref(self->mapped_clock);
        self->mapped_clock = nullptr;
        if (GstClock* clock = gst_element_get_clock(element)) {
            MapClock(self, clock);
            gst_object_unref(clock);
        }
        g_mutex_lock(&self->lock);
        self->playing = TRUE;
        g_mutex_unlock(&self->lock);
    }
    return ret;
}

// ---- properties ------------------------------------------------------------
void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    GstIrcamSrc* self = GST_IRCAM_SRC(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_ADDRESS:
            g_free(self->address);
            self->address = g_value_dup_string(value);
            break;
        case PROP_CALIBRATION_FOLDER:
            g_free(self->calibration_folder);
            self->calibration_folder = g_value_dup_string(value);
            break;
        case PROP_AMBIENT: self->ambient = g_value_get_float(value); break;
        case PROP_EMISSIVITY:
            self->emissivity = g_value_get_float(value);
            self->object_parameters_set = TRUE;
            break;
        case PROP_REFLECTED_TEMPERATURE:
            self->reflected_temperature = g_value_get_float(value);
            self->object_parameters_set = TRUE;
            break;
        case PROP_OUTPUT: self->output = g_value_get_enum(value); break;
        case PROP_TIMEOUT: self->timeout = g_value_get_double(value); break;
        case PROP_QUEUE_SIZE: self->queue_size = g_value_get_uint(value); break;
        case PROP_REGIONS:
            g_free(self->regions);
            self->regions = g_value_dup_string(value);
            break;
        case PROP_ALARMS:
            g_free(self->alarms);
            self->alarms = g_value_dup_string(value);
            break;
        case PROP_INTERVAL: self->interval = g_value_get_uint64(value); break;
        case PROP_POST_MESSAGES: self->post_messages = g_value_get_boolean(value); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    const guint64 interval = self->post_messages ? self->interval : 0;
    GST_OBJECT_UNLOCK(self);
    // The rate of the statistics changes at once, also while frames flow.
    g_mutex_lock(&self->lock);
    self->statistics_interval = interval;
    g_mutex_unlock(&self->lock);
    if (id == PROP_REGIONS || id == PROP_ALARMS) {
        g_mutex_lock(&self->camera_lock);
        const gboolean started = self->camera != nullptr;
        g_mutex_unlock(&self->camera_lock);
        if (started)
            GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS,
                                ("The %s are read when the element starts: the new value takes effect at the next "
                                 "start (state NULL or READY, then PAUSED).",
                                 id == PROP_REGIONS ? "regions" : "alarm rules"),
                                (nullptr));
    }
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    GstIrcamSrc* self = GST_IRCAM_SRC(object);
    if (id == PROP_STATS) {
        g_value_take_boxed(value, Stats(self));
        return;
    }
    if (id == PROP_CAMERA) {
        g_mutex_lock(&self->camera_lock);
        g_value_set_pointer(value, self->camera);
        g_mutex_unlock(&self->camera_lock);
        return;
    }
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_ADDRESS: g_value_set_string(value, self->address); break;
        case PROP_CALIBRATION_FOLDER: g_value_set_string(value, self->calibration_folder); break;
        case PROP_AMBIENT: g_value_set_float(value, self->ambient); break;
        case PROP_EMISSIVITY: g_value_set_float(value, self->emissivity); break;
        case PROP_REFLECTED_TEMPERATURE: g_value_set_float(value, self->reflected_temperature); break;
        case PROP_OUTPUT: g_value_set_enum(value, self->output); break;
        case PROP_TIMEOUT: g_value_set_double(value, self->timeout); break;
        case PROP_QUEUE_SIZE: g_value_set_uint(value, self->queue_size); break;
        case PROP_REGIONS: g_value_set_string(value, self->regions); break;
        case PROP_ALARMS: g_value_set_string(value, self->alarms); break;
        case PROP_INTERVAL: g_value_set_uint64(value, self->interval); break;
        case PROP_POST_MESSAGES: g_value_set_boolean(value, self->post_messages); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    GST_OBJECT_UNLOCK(self);
}

void Finalize(GObject* object) {
    GstIrcamSrc* self = GST_IRCAM_SRC(object);
    CloseCamera(self);
    g_free(self->address);
    g_free(self->calibration_folder);
    g_free(self->regions);
    g_free(self->alarms);
    g_mutex_clear(&self->lock);
    g_cond_clear(&self->cond);
    g_mutex_clear(&self->camera_lock);
    g_mutex_clear(&self->lens_lock);
    g_cond_clear(&self->lens_cond);
    G_OBJECT_CLASS(gst_ircam_src_parent_class)->finalize(object);
}

}  // namespace

static void gst_ircam_src_class_init(GstIrcamSrcClass* klass) {
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
    GstPushSrcClass* push = GST_PUSH_SRC_CLASS(klass);
    gobject->set_property = SetProperty;
    gobject->get_property = GetProperty;
    gobject->finalize = Finalize;

    const auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                             GST_PARAM_MUTABLE_READY);
    const auto ro = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
    const auto live = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
    g_object_class_install_property(
        gobject, PROP_ADDRESS,
        g_param_spec_string("address", "Address", "The camera's dotted-decimal IPv4 address", kDefaultAddress, rw));
    g_object_class_install_property(
        gobject, PROP_CALIBRATION_FOLDER,
        g_param_spec_string("calibration-folder", "Calibration folder",
                            "Folder of the camera's calibration-set files and adjtmp.dat (none: the library's "
                            "folder)",
                            nullptr, rw));
    // The float ranges are wide on purpose: a value outside the camera's
    // range gives an error naming it when the element starts.
    g_object_class_install_property(
        gobject, PROP_AMBIENT,
        g_param_spec_float("ambient", "Ambient temperature",
                           "Ambient (room) temperature in degrees C, 5.0 to 40.0: selects the calibration and is "
                           "the room reference of the conversions",
                           -G_MAXFLOAT, G_MAXFLOAT, kDefaultAmbient, rw));
    g_object_class_install_property(
        gobject, PROP_EMISSIVITY,
        g_param_spec_float("emissivity", "Emissivity", "Emissivity of the object, 0.01 to 1 (centikelvin output)",
                           -G_MAXFLOAT, G_MAXFLOAT, kDefaultEmissivity, rw));
    g_object_class_install_property(
        gobject, PROP_REFLECTED_TEMPERATURE,
        g_param_spec_float("reflected-temperature", "Reflected temperature",
                           "Reflected apparent temperature in degrees C (centikelvin output)", -273.15f, G_MAXFLOAT,
                           kDefaultReflected, rw));
    g_object_class_install_property(
        gobject, PROP_OUTPUT,
        g_param_spec_enum("output", "Output", "What each 16-bit pixel holds", GST_TYPE_IRCAM_OUTPUT, kOutputGray, rw));
    g_object_class_install_property(
        gobject, PROP_TIMEOUT,
        g_param_spec_double("timeout", "Timeout",
                            "Seconds without a frame before a warning is posted; after as long again, an error "
                            "(0: wait for ever)",
                            0.0, 3600.0, kDefaultTimeout, rw));
    g_object_class_install_property(
        gobject, PROP_QUEUE_SIZE,
        g_param_spec_uint("queue-size", "Queue size",
                          "Frames that wait for a slow downstream; beyond them the oldest is dropped and counted",
                          1, 64, kDefaultQueueSize, rw));
    g_object_class_install_property(
        gobject, PROP_STATS,
        g_param_spec_boxed("stats", "Statistics",
                           "The element's frame counters and the camera's stream statistics", GST_TYPE_STRUCTURE,
                           ro));
    g_object_class_install_property(
        gobject, PROP_CAMERA,
        g_param_spec_pointer("camera", "Camera",
                             "The open camera's IrcamCamera handle (for its conversions), null when not started", ro));

    // Read and checked when the element starts: a bad value fails the start
    // with its reason; a change while started is said to wait for the next.
    g_object_class_install_property(
        gobject, PROP_REGIONS,
        g_param_spec_string("regions", "Regions",
                            "Measurement regions: a file of them (one a line, # comments) or a list separated by "
                            "'|', each [NAME=]SHAPE:X,Y[,X,Y...][;OPTION...] with SHAPE point, line, rect, ellipse "
                            "or polygon in the turned frame (x 0..511, y 0..639) and OPTIONs e=, reflected=, "
                            "atmosphere=, transmission=; their statistics are posted as ircam-regions messages",
                            nullptr, rw));
    g_object_class_install_property(
        gobject, PROP_ALARMS,
        g_param_spec_string("alarms", "Alarm rules",
                            "Alarm rules on the regions: a file of them or a list separated by '|', each "
                            "[NAME=]QUANTITY(REGION[-REGION])>ALARM[/PRE][;hysteresis=D][;delay=S] (or <), "
                            "QUANTITY max, min or mean, or rise(QUANTITY(REGION),WINDOW)>RATE; every change of "
                            "state is posted as an ircam-alarm message",
                            nullptr, rw));
    g_object_class_install_property(
        gobject, PROP_INTERVAL,
        g_param_spec_uint64("interval", "Interval",
                            "Nanoseconds between ircam-regions messages, by the frames' timestamps (0: none; at "
                            "most one a frame)",
                            0, G_MAXUINT64, kDefaultInterval, live));
    g_object_class_install_property(
        gobject, PROP_POST_MESSAGES,
        g_param_spec_boolean("post-messages", "Post messages",
                             "Post the regions' statistics as ircam-regions element messages (alarm events are "
                             "always posted)",
                             TRUE, live));

    // gboolean lens-cap(): starts a lens-cap calibration (FALSE when not
    // started, or one is under way); its course is posted as
    // "ircam-lens-cap" element messages.
    g_signals[SIGNAL_LENS_CAP] =
        g_signal_new_class_handler("lens-cap", G_TYPE_FROM_CLASS(klass),
                                   static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                                   G_CALLBACK(LensCap), nullptr, nullptr, nullptr, G_TYPE_BOOLEAN, 0);
    // gboolean lens-cap-prompt(text): the library asks to cover the lens.
    // Return TRUE once it is covered, or FALSE and emit "lens-covered" later.
    // Without a handler the prompt is answered at once.
    g_signals[SIGNAL_LENS_CAP_PROMPT] =
        g_signal_new("lens-cap-prompt", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                     g_signal_accumulator_true_handled, nullptr, nullptr, G_TYPE_BOOLEAN, 1, G_TYPE_STRING);
    g_signals[SIGNAL_LENS_COVERED] =
        g_signal_new_class_handler("lens-covered", G_TYPE_FROM_CLASS(klass),
                                   static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                                   G_CALLBACK(LensCovered), nullptr, nullptr, nullptr, G_TYPE_NONE, 0);

    gst_element_class_set_static_metadata(element, "ircam camera source", "Source/Video/Sensor",
                                          "Frames of an ircam infrared camera: corrected 16-bit gray values or "
                                          "temperatures in hundredths of a kelvin",
                                          "ircam");
    gst_element_class_add_static_pad_template(element, &g_src_template);
    element->change_state = ChangeState;
    base->start = Start;
    base->stop = Stop;
    base->unlock = Unlock;
    base->unlock_stop = UnlockStop;
    base->query = Query;
    push->create = Create;
    gst_type_mark_as_plugin_api(GST_TYPE_IRCAM_OUTPUT, static_cast<GstPluginAPIFlags>(0));
}

static void gst_ircam_src_init(GstIrcamSrc* self) {
    g_mutex_init(&self->lock);
    g_cond_init(&self->cond);
    g_mutex_init(&self->camera_lock);
    g_mutex_init(&self->lens_lock);
    g_cond_init(&self->lens_cond);
    g_queue_init(&self->queue);
    self->address = g_strdup(kDefaultAddress);
    self->ambient = kDefaultAmbient;
    self->emissivity = kDefaultEmissivity;
    self->reflected_temperature = kDefaultReflected;
    self->output = kOutputGray;
    self->timeout = kDefaultTimeout;
    self->queue_size = kDefaultQueueSize;
    self->interval = kDefaultInterval;
    self->post_messages = TRUE;
    self->statistics_interval = kDefaultInterval;
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}

gboolean gst_ircam_src_register(GstPlugin* plugin) {
    GST_DEBUG_CATEGORY_INIT(ircam_src_debug, "ircamsrc", 0, "ircam camera source");
    return gst_element_register(plugin, "ircamsrc", GST_RANK_NONE, GST_TYPE_IRCAM_SRC);
}
