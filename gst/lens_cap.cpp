// lens_cap.cpp - the element's lens-cap calibration.
//
// The action signal "lens-cap" starts a thread that runs the library's
// calibration on the open camera and waits for it to finish; its course is
// posted as ircam-lens-cap element messages (started, prompt, calibrating,
// then done or failed). The library's prompt to cover the lens comes as a
// message on that thread: the host answers it through "lens-cap-prompt" or,
// later, "lens-covered".
#include "ircamsrc_private.h"

namespace ircam::gstsrc {
namespace {

// A lens-cap calibration that has not finished after this long failed.
constexpr gint64 kLensCapLimitUs = 120 * G_USEC_PER_SEC;

enum { SIGNAL_LENS_CAP, SIGNAL_LENS_CAP_PROMPT, SIGNAL_LENS_COVERED, N_SIGNALS };
guint g_signals[N_SIGNALS];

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
    BeginLensCapPrompt(self);
    const int32_t begin = IrcamBeginLensCap(camera);
    EndLensCapPrompt(self);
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

}  // namespace

void PostLensCapState(GstIrcamSrc* self, const char* state, const char* detail) {
    GstStructure* s = gst_structure_new("ircam-lens-cap", "state", G_TYPE_STRING, state, nullptr);
    if (detail) gst_structure_set(s, "detail", G_TYPE_STRING, detail, nullptr);
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), s));
}

void AnswerLensCapPrompt(GstIrcamSrc* self, const gchar* text) {
    // The library waits until this returns, as for a dismissed box: a
    // handler of "lens-cap-prompt" answers at once (TRUE) or later
    // through "lens-covered"; with no handler the prompt is answered now.
    PostLensCapState(self, "prompt", text);
    gboolean answered = TRUE;
    if (g_signal_has_handler_pending(self, g_signals[SIGNAL_LENS_CAP_PROMPT], 0, TRUE)) {
        answered = FALSE;
        g_signal_emit(self, g_signals[SIGNAL_LENS_CAP_PROMPT], 0, text, &answered);
    }
    if (!answered) {
        g_mutex_lock(&self->lens_lock);
        while (!self->lens_covered && !self->lens_stop) g_cond_wait(&self->lens_cond, &self->lens_lock);
        g_mutex_unlock(&self->lens_lock);
    }
}

void TakeLensCapRequests(GstIrcamSrc* self, IrcamCamera* camera) {
    g_mutex_lock(&self->lens_lock);
    self->lens_camera = camera;
    g_mutex_unlock(&self->lens_lock);
}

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

void InstallLensCapSignals(GstElementClass* klass) {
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
}

}  // namespace ircam::gstsrc
