// frames.cpp - the element's frame path.
//
// The library calls OnFrame on the camera's delivery thread. OnFrame takes
// a buffer of the element's pool without waiting, writes the frame into it
// (the one copy the design needs: the library's pixels are valid only
// during the callback) and queues it for the streaming thread, which
// stamps it and pushes it downstream as it is. When downstream is slow the
// queue (queue-size frames) gives up its oldest frame and the drop is
// counted; the delivery thread never waits for downstream.
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "ircamsrc_private.h"

namespace ircam::gstsrc {
namespace {

// The library hands every other frame its receiver completes to the
// delivery thread, and frame numbers count the completed frames: one
// delivery after the other differ by two, more after a drop.
constexpr guint64 kNumbersPerFrame = 2;

guint64 MonotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<guint64>(ts.tv_sec) * 1000000000u + static_cast<guint64>(ts.tv_nsec);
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

// ---- the streaming thread -----------------------------------------------------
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

}  // namespace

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

}  // namespace ircam::gstsrc
