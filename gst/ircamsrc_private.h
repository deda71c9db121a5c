// ircamsrc_private.h - what the files of the ircamsrc element share: the
// instance struct, the frame geometry and the functions each file gives
// the others.
//
//   ircamsrc.cpp     the element: its type, start and stop, state changes
//   properties.cpp   its properties: installed, set and read
//   frames.cpp       the frame path, from the delivery thread through the
//                    queue to the streaming thread, and the counters
//   messages.cpp     the camera's messages, posted on the element's bus
//   measurement.cpp  the regions and alarms properties, the statistics and
//                    the alarm events
//   lens_cap.cpp     the lens-cap calibration's thread and signals
#ifndef IRCAM_GST_IRCAMSRC_PRIVATE_H
#define IRCAM_GST_IRCAMSRC_PRIVATE_H

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/region_text.h"
#include "ircam.h"
#include "ircamsrc.h"

GST_DEBUG_CATEGORY_EXTERN(ircam_src_debug);
#define GST_CAT_DEFAULT ircam_src_debug

namespace ircam::gstsrc {

constexpr int kWidth = IRCAM_ROTATED_WIDTH;    // 512
constexpr int kHeight = IRCAM_ROTATED_HEIGHT;  // 640
constexpr int kPixels = kWidth * kHeight;
constexpr gsize kFrameBytes = static_cast<gsize>(kPixels) * 2;
constexpr int kFpsN = 25;  // the frames a second the library delivers
constexpr GstClockTime kFramePeriod = GST_SECOND / kFpsN;

#define IRCAM_SRC_CAPS                                                                  \
    "video/x-raw, format=(string)GRAY16_LE, width=(int)512, height=(int)640, "         \
    "framerate=(fraction)25/1"

enum Output { kOutputGray = 0, kOutputCentikelvin = 1 };

// The object parameters of the conversion as properties, in the order of
// IrcamObjectParameters' fields, each with the range the library takes.
struct ObjectProperty {
    const char* name;
    const char* nick;
    const char* blurb;
    float minimum, maximum, fallback;  // fallback: the default, the library's own
};
constexpr int kObjectPropertyCount = 4;
extern const ObjectProperty kObjectProperties[kObjectPropertyCount];
// The parameters with the properties set in mask taken from values, the
// others kept as they are in p.
void ApplyObjectProperties(const gfloat* values, guint mask, IrcamObjectParameters* p);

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

}  // namespace ircam::gstsrc

struct _GstIrcamSrc {
    GstPushSrc parent;

    // Properties (object lock).
    gchar* address;
    gchar* calibration_folder;
    gfloat ambient;
    // The object parameters' properties (ircam::gstsrc::kObjectProperties'
    // order) and which of them were set: only those are applied.
    gfloat object[ircam::gstsrc::kObjectPropertyCount];
    guint object_set;  // bit i: object[i] was set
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
    ircam::gstsrc::Measures* measures;  // from before the camera opens until after it is closed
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

    // What the camera's messages are (message_lock): on start_thread, while
    // the camera comes up, its warnings are gathered into start_said; on
    // prompt_thread, while the lens-cap calibration begins, a message is
    // the prompt to cover the lens.
    GMutex message_lock;
    GThread* start_thread;
    std::string* start_said;
    GThread* prompt_thread;
};

namespace ircam::gstsrc {

// ---- properties.cpp
void InstallProperties(GObjectClass* klass);
void InitProperties(GstIrcamSrc* self);  // the defaults
void FreeProperties(GstIrcamSrc* self);

// ---- frames.cpp
// The library's frame callback (its context the element).
void IRCAM_CALL OnFrame(IrcamCamera* camera, const IrcamFrame* frame, void* context);
// Gives every queued frame's buffer back to the pool.
void DrainQueue(GstIrcamSrc* self);
// Maps clock to the monotonic clock of the frames' arrival (the delivery
// thread's messages get the same running time).
void MapClock(GstIrcamSrc* self, GstClock* clock);
// The running time of a monotonic arrival (NONE while not playing).
GstClockTime RunningTime(gboolean haveRunning, GstClockTimeDiff base, guint64 arrival);
GstClockTime RunningTimeNow(GstIrcamSrc* self, guint64 arrival);
GstFlowReturn Create(GstPushSrc* src, GstBuffer** out);
// The frame counters, the camera's stream statistics and its rules' states.
GstStructure* Stats(GstIrcamSrc* self);

// ---- messages.cpp
// The camera's message callback (its context the element): posts each
// message on the element's bus.
void IRCAM_CALL OnMessage(IrcamCamera* camera, const char* text, const char* caption, unsigned int style,
                          void* context);
// From here until EndStartWarnings, what the library warns of on this
// thread is gathered into said: in English where the library has it.
void BeginStartWarnings(GstIrcamSrc* self, std::string* said);
void EndStartWarnings(GstIrcamSrc* self);
// From here until EndLensCapPrompt, a message on this thread is the prompt
// to cover the lens.
void BeginLensCapPrompt(GstIrcamSrc* self);
void EndLensCapPrompt(GstIrcamSrc* self);

// ---- measurement.cpp
// The regions and rules of the properties (either may be empty), checked
// as the shared region text reads them; false, with why, for a bad value.
bool ParseMeasures(const std::string& regionsValue, const std::string& alarmsValue,
                   std::vector<ircam::tools::NamedRegion>* regions, std::vector<ircam::tools::NamedRule>* rules,
                   std::string* why);
// Sets them on the open camera; false, with the element's error posted,
// when the camera refuses them.
bool SetMeasures(GstIrcamSrc* self, IrcamCamera* camera, const std::vector<ircam::tools::NamedRegion>& regions,
                 const std::vector<ircam::tools::NamedRule>& rules, const std::string& regionsValue,
                 const std::string& alarmsValue);
// Posts the frame's region statistics as an ircam-regions message when one
// is due (delivery thread).
void PostStatistics(GstIrcamSrc* self, const IrcamFrame* frame, guint64 interval, GstClockTime running);
// The library's alarm callback (its context the element).
void IRCAM_CALL OnAlarm(IrcamCamera* camera, const IrcamAlarmEvent* event, void* context);
// A GValueArray of count structures as field of s; takes them.
void SetStructureArray(GstStructure* s, const char* field, GstStructure** items, guint count);

// ---- lens_cap.cpp
void InstallLensCapSignals(GstElementClass* klass);
// Takes requests for the open camera from here on (after a completed start).
void TakeLensCapRequests(GstIrcamSrc* self, IrcamCamera* camera);
// Takes no more requests, ends the calibration under way and joins every
// lens-cap thread. No other lock may be held.
void StopLensCap(GstIrcamSrc* self);
// The library's prompt to cover the lens (text in UTF-8), on the thread
// that began the calibration: posts it, asks the host and returns once
// the lens is covered (or the element stops).
void AnswerLensCapPrompt(GstIrcamSrc* self, const gchar* text);
void PostLensCapState(GstIrcamSrc* self, const char* state, const char* detail);

}  // namespace ircam::gstsrc

#endif  // IRCAM_GST_IRCAMSRC_PRIVATE_H
