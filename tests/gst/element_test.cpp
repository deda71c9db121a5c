// The element against the scripted camera: each frame is delivered by the
// test itself, so the frame path, its timestamps, the drops of a slow
// downstream, the timeout, the lens-cap course and the errors of bad
// settings are checked without a network and without racing any thread.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gst_test_util.h"
#include "ircamsrc.h"
#include "scripted_camera.h"
#include "support/regions.h"

namespace ircam::gsttest {
namespace {

using test::Statistics;

constexpr int kPixels = IRCAM_ROTATED_PIXELS;
constexpr GstClockTime kPeriod = GST_SECOND / 25;

uint64_t NowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

std::vector<uint16_t> Pattern(uint64_t n) {
    std::vector<uint16_t> p(kPixels);
    for (int i = 0; i < kPixels; ++i) p[i] = static_cast<uint16_t>(i * 7 + n * 1009 + (i >> 9) * 31);
    return p;
}

struct PromptLog {
    std::mutex lock;
    std::condition_variable called;
    std::string text;
    int calls = 0;
};

gboolean AnswerLater(GstElement*, const gchar* text, gpointer data) {
    auto* log = static_cast<PromptLog*>(data);
    std::lock_guard<std::mutex> g(log->lock);
    log->text = text;
    ++log->calls;
    log->called.notify_all();
    return FALSE;  // answered later through "lens-covered"
}

// Runs action on the posting thread when the element posts its lens-cap
// message of that state: a synchronous bus handler, as an application may
// install one.
struct LensCapHook {
    std::string state;
    std::function<void()> action;
    static GstBusSyncReply Call(GstBus*, GstMessage* m, gpointer data) {
        auto* hook = static_cast<LensCapHook*>(data);
        const GstStructure* s = gst_message_get_structure(m);
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT && s && gst_structure_has_name(s, "ircam-lens-cap")) {
            const char* state = gst_structure_get_string(s, "state");
            if (state && hook->state == state) hook->action();
        }
        return GST_BUS_PASS;
    }
};

class Element : public ::testing::Test {
protected:
    void SetUp() override {
        StartGStreamer();
        static bool registered = gst_ircam_src_register(nullptr);
        ASSERT_TRUE(registered);
        Reset();
        element_ = gst_element_factory_make("ircamsrc", nullptr);
        ASSERT_NE(element_, nullptr);
        g_object_set(element_, "address", "10.1.2.3", nullptr);
        bus_ = gst_bus_new();
        gst_element_set_bus(element_, bus_);
    }
    void TearDown() override {
        if (h_) gst_harness_teardown(h_);
        if (element_) {
            gst_element_set_state(element_, GST_STATE_NULL);
            gst_object_unref(element_);
        }
        if (bus_) gst_object_unref(bus_);
    }
    // The harness around the element (configured by then), playing.
    void Play(bool blocking = false) {
        h_ = gst_harness_new_with_element(element_, nullptr, "src");
        if (blocking) gst_harness_set_blocking_push_mode(h_);
        gst_harness_play(h_);
        ASSERT_TRUE(IsOpen());
    }
    // Delivers frames numbered first, first + 2, ... (the library numbers
    // the frames its receiver completes and delivers every other one) on a
    // thread of its own, as the library's delivery thread does; fails when
    // the element holds that thread up.
    void DeliverFrames(uint64_t first, int count, uint64_t t0) {
        auto done = std::async(std::launch::async, [=] {
            for (int k = 0; k < count; ++k) Deliver(Pattern(first + 2 * k), first + 2 * k, t0 + k * kPeriod);
        });
        ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "the element held up the delivery thread";
    }

    // Waits (bounded) for the element's lens-cap message of that state.
    bool LensCapReaches(const char* state) {
        GstMessage* m = WaitForElementMessage(bus_, "ircam-lens-cap", 10000, state);
        if (m != nullptr) gst_message_unref(m);
        return m != nullptr;
    }
    // Plays the element with its prompts left for the application to
    // answer later (log records them), starts a lens-cap calibration and
    // waits for its prompt.
    void PlayUntilLensCapPrompt(PromptLog* log) {
        g_signal_connect(element_, "lens-cap-prompt", G_CALLBACK(AnswerLater), log);
        ASSERT_NO_FATAL_FAILURE(Play());
        gboolean started = FALSE;
        g_signal_emit_by_name(element_, "lens-cap", &started);
        ASSERT_TRUE(started);
        ASSERT_TRUE(LensCapReaches("prompt"));
    }

    GstElement* element_ = nullptr;
    GstBus* bus_ = nullptr;
    GstHarness* h_ = nullptr;
};

TEST_F(Element, CapsAndLatencyAreTheCamerasDeliveredRate) {
    g_object_set(element_, "queue-size", 6u, nullptr);
    Play();
    DeliverFrames(1, 1, NowNs() + GST_SECOND);
    GstBuffer* b = gst_harness_pull(h_);
    ASSERT_NE(b, nullptr);
    gst_buffer_unref(b);
    GstCaps* caps = gst_pad_get_current_caps(h_->sinkpad);
    GstCaps* expected =
        gst_caps_from_string("video/x-raw, format=GRAY16_LE, width=512, height=640, framerate=25/1");
    EXPECT_TRUE(gst_caps_is_equal(caps, expected)) << gst_caps_to_string(caps);
    gst_caps_unref(caps);
    gst_caps_unref(expected);

    // One frame period at least, the frames the queue may hold at most:
    // times in nanoseconds, not a rate.
    GstQuery* q = gst_query_new_latency();
    ASSERT_TRUE(gst_pad_peer_query(h_->sinkpad, q));
    gboolean live = FALSE;
    GstClockTime min = 0, max = 0;
    gst_query_parse_latency(q, &live, &min, &max);
    gst_query_unref(q);
    EXPECT_TRUE(live);
    EXPECT_EQ(min, kPeriod);
    EXPECT_EQ(max, 6 * kPeriod);
}

TEST_F(Element, FramesKeepTheirPixelsSpacingAndNumbers) {
    g_object_set(element_, "queue-size", 16u, nullptr);  // room for every frame, however late the pulls
    Play();
    const uint64_t t0 = NowNs() + GST_SECOND;  // after the mapping's clock reading
    // Frames 10 to 16, then 22 after two were lost, each 40 ms after the last.
    DeliverFrames(10, 4, t0);
    Deliver(Pattern(22), 22, t0 + 6 * kPeriod);
    const uint64_t numbers[] = {10, 12, 14, 16, 22};
    GstClockTime firstPts = 0;
    for (int k = 0; k < 5; ++k) {
        GstBuffer* b = gst_harness_pull(h_);
        ASSERT_NE(b, nullptr);
        const uint64_t n = numbers[k];
        EXPECT_EQ(Pixels(b), Pattern(n)) << "frame " << n;
        ASSERT_TRUE(GST_BUFFER_PTS_IS_VALID(b));
        if (k == 0) firstPts = GST_BUFFER_PTS(b);
        EXPECT_EQ(GST_BUFFER_PTS(b) - firstPts, (n - 10) / 2 * kPeriod) << "frame " << n;
        EXPECT_EQ(GST_BUFFER_DURATION(b), kPeriod);
        EXPECT_EQ(GST_BUFFER_OFFSET(b), (n - 10) / 2);
        EXPECT_EQ(GST_BUFFER_OFFSET_END(b), (n - 10) / 2 + 1);
        // The first buffer and the one after the gap are discontinuities.
        EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT) != 0, k == 0 || k == 4) << "frame " << n;
        gst_buffer_unref(b);
    }
    // Numbers that begin again lower go on from the last offset.
    Deliver(Pattern(4), 4, t0 + 7 * kPeriod);
    GstBuffer* b = gst_harness_pull(h_);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GST_BUFFER_OFFSET(b), 7u);
    EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT));
    gst_buffer_unref(b);
    EXPECT_EQ(StatsField(element_, "discontinuities"), 1u);
    EXPECT_EQ(StatsField(element_, "frames-pushed"), 6u);
    EXPECT_EQ(StatsField(element_, "frames-dropped"), 0u);
}

TEST_F(Element, FramesBeforePlayingAreNotPushed) {
    gst_element_set_state(element_, GST_STATE_PAUSED);
    ASSERT_TRUE(IsOpen());
    DeliverFrames(1, 3, NowNs());
    EXPECT_EQ(StatsField(element_, "frames-not-playing"), 3u);
    Play();
    DeliverFrames(8, 1, NowNs() + GST_SECOND);
    GstBuffer* b = gst_harness_pull(h_);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Pixels(b), Pattern(8));
    gst_buffer_unref(b);
}

// Frames whose datagrams arrived before the pipeline played, delivered
// after it (late, on a loaded machine), have no running time: they are
// given back, and the first frame pushed is the first that arrived while
// playing, with the first offset and a timestamp of its own.
TEST_F(Element, FramesThatArrivedBeforePlayingAreNotPushed) {
    Play();
    DeliverFrames(1, 2, NowNs() - GST_SECOND);
    DeliverFrames(8, 2, NowNs() + GST_SECOND);
    GstClockTime pts[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        GstBuffer* b = gst_harness_pull(h_);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(Pixels(b), Pattern(8 + 2 * k)) << "buffer " << k;
        EXPECT_EQ(GST_BUFFER_OFFSET(b), static_cast<guint64>(k));
        EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT) != 0, k == 0) << "buffer " << k;
        pts[k] = GST_BUFFER_PTS(b);
        gst_buffer_unref(b);
    }
    EXPECT_GT(pts[0], 0u);
    EXPECT_EQ(pts[1] - pts[0], kPeriod);
    EXPECT_EQ(StatsField(element_, "frames-not-playing"), 2u);
}

TEST_F(Element, CentikelvinIsTheRoundedObjectTemperatureClamped) {
    g_object_set(element_, "output", 1, "ambient", 26.0f, nullptr);
    Play();
    // Grays the scripted camera reads as g centikelvin, and the edges:
    // NaN, below absolute zero, above 655.35 K.
    std::vector<uint16_t> grays(kPixels);
    for (int i = 0; i < kPixels; ++i) grays[i] = static_cast<uint16_t>(3 + (i * 13) % 65533);
    grays[0] = 0;
    grays[1] = 1;
    grays[2] = 2;
    ASSERT_TRUE(Deliver(grays, 1, NowNs() + GST_SECOND));
    GstBuffer* b = gst_harness_pull(h_);
    ASSERT_NE(b, nullptr);
    const std::vector<uint16_t> out = Pixels(b);
    gst_buffer_unref(b);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 65535);
    int wrong = 0;
    for (int i = 3; i < kPixels; ++i) {
        const double t = ScriptedTemperature(grays[i]);
        const long expected = std::lround(100.0 * (t + 273.15));
        if (out[i] != static_cast<uint16_t>(std::clamp(expected, 0L, 65535L))) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    // The room reference: the calibration polynomial at the ambient
    // temperature, 8000 + 100 (26 - 20).
    EXPECT_EQ(LastRoomGray(), 8600);
    EXPECT_EQ(StatsField(element_, "room-gray"), 8600u);
    EXPECT_FLOAT_EQ(LastAmbient(), 26.0f);
}

TEST_F(Element, SlowDownstreamDropsTheOldestFramesAndNeverHoldsTheDeliveryThread) {
    g_object_set(element_, "queue-size", 3u, nullptr);
    Play(/*blocking=*/true);  // downstream takes a buffer only when the test pulls one
    // Frame 98 goes through first, so that what follows the burst is
    // compared with a frame already out.
    DeliverFrames(98, 1, NowNs() + GST_SECOND);
    GstBuffer* before = gst_harness_pull(h_);
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(Pixels(before), Pattern(98));
    gst_buffer_unref(before);
    const int kFrames = 40;
    DeliverFrames(100, kFrames, NowNs() + 2 * GST_SECOND);
    // Every frame is pushed, dropped or still queued, and the queue holds
    // at most queue-size.
    const guint64 pushed = StatsField(element_, "frames-pushed");
    const guint64 dropped = StatsField(element_, "frames-dropped");
    const guint64 queued = StatsField(element_, "frames-queued");
    EXPECT_EQ(StatsField(element_, "frames-received"), static_cast<guint64>(kFrames + 1));
    EXPECT_EQ(pushed + dropped + queued, static_cast<guint64>(kFrames + 1));
    EXPECT_LE(queued, 3u);
    EXPECT_GE(dropped, static_cast<guint64>(kFrames - 3 - 1));
    // What comes out is in order, the frames lost show as a discontinuity,
    // and the newest frame is never the one lost.
    uint64_t last = 98;
    bool sawGap = false;
    for (guint64 k = 1; k < pushed + queued; ++k) {
        GstBuffer* b = gst_harness_pull(h_);
        ASSERT_NE(b, nullptr);
        const std::vector<uint16_t> px = Pixels(b);
        uint64_t n = 0;
        for (uint64_t c = 100; c < 100 + 2 * kFrames; c += 2)
            if (px == Pattern(c)) n = c;
        ASSERT_NE(n, 0u) << "a buffer that is none of the frames delivered";
        EXPECT_GT(n, last);
        if (n != last + 2) {
            sawGap = true;
            EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT)) << "frame " << n << " after " << last;
        }
        last = n;
        gst_buffer_unref(b);
    }
    EXPECT_EQ(last, 100u + 2 * (kFrames - 1));
    EXPECT_TRUE(sawGap);
}

TEST_F(Element, SilentCameraGivesAWarningThenAnError) {
    g_object_set(element_, "timeout", 0.2, nullptr);
    Play();
    GstMessage* w = WaitForMessage(bus_, static_cast<GstMessageType>(GST_MESSAGE_WARNING | GST_MESSAGE_ERROR), 10000);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(w), GST_MESSAGE_WARNING) << ErrorText(w);
    EXPECT_NE(ErrorText(w).find("No frame from the camera for 0.2 s"), std::string::npos) << ErrorText(w);
    EXPECT_NE(ErrorText(w).find("no datagram at all"), std::string::npos) << ErrorText(w);
    gst_message_unref(w);
    GstMessage* e = WaitForMessage(bus_, GST_MESSAGE_ERROR, 10000);
    ASSERT_NE(e, nullptr);
    GError* error = nullptr;
    gst_message_parse_error(e, &error, nullptr);
    EXPECT_TRUE(g_error_matches(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ)) << error->message;
    EXPECT_NE(std::string(error->message).find("for 0.4 s"), std::string::npos) << error->message;
    g_error_free(error);
    gst_message_unref(e);
}

TEST_F(Element, LensCapWithoutAHandlerIsAnsweredAtOnce) {
    gboolean started = TRUE;
    g_signal_emit_by_name(element_, "lens-cap", &started);
    EXPECT_FALSE(started) << "no camera is open before the element starts";
    Play();
    g_signal_emit_by_name(element_, "lens-cap", &started);
    ASSERT_TRUE(started);
    GstMessage* prompt = WaitForElementMessage(bus_, "ircam-message", 10000);
    ASSERT_NE(prompt, nullptr);
    gboolean isPrompt = FALSE;
    gst_structure_get_boolean(gst_message_get_structure(prompt), "prompt", &isPrompt);
    EXPECT_TRUE(isPrompt);
    EXPECT_STREQ(gst_structure_get_string(gst_message_get_structure(prompt), "text"), "cover the lens");
    gst_message_unref(prompt);
    ASSERT_TRUE(LensCapReaches("calibrating"));
    FinishLensCap();
    ASSERT_TRUE(LensCapReaches("done"));
    // A second calibration after the first finished.
    g_signal_emit_by_name(element_, "lens-cap", &started);
    EXPECT_TRUE(started);
    ASSERT_TRUE(LensCapReaches("calibrating"));
    EXPECT_EQ(BeginLensCapCalls(), 2);
}

TEST_F(Element, LensCapPromptWaitsForTheApplicationsAnswer) {
    PromptLog log;
    ASSERT_NO_FATAL_FAILURE(PlayUntilLensCapPrompt(&log));
    {
        std::unique_lock<std::mutex> g(log.lock);
        ASSERT_TRUE(log.called.wait_for(g, std::chrono::seconds(10), [&] { return log.calls > 0; }));
        EXPECT_EQ(log.calls, 1);
        EXPECT_EQ(log.text, "cover the lens");
    }
    // Unanswered, the library's call has not returned: a second request is refused.
    gboolean second = TRUE;
    g_signal_emit_by_name(element_, "lens-cap", &second);
    EXPECT_FALSE(second);
    g_signal_emit_by_name(element_, "lens-covered");
    ASSERT_TRUE(LensCapReaches("calibrating"));
    FinishLensCap();
    EXPECT_TRUE(LensCapReaches("done"));
}

TEST_F(Element, StoppingDuringAnUnansweredPromptDoesNotHang) {
    PromptLog log;
    ASSERT_NO_FATAL_FAILURE(PlayUntilLensCapPrompt(&log));
    GstElement* e = element_;
    auto stopped = std::async(std::launch::async, [e] { return gst_element_set_state(e, GST_STATE_NULL); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(stopped.get(), GST_STATE_CHANGE_SUCCESS);
    EXPECT_FALSE(IsOpen());
    EXPECT_EQ(CloseCalls(), 1);
}

// The next calibration is requested from another thread while a bus
// handler of the last one's final message reads the statistics: neither
// waits for the other.
TEST_F(Element, LensCapRequestBesideAHandlerReadingTheStatsGoesOn) {
    ASSERT_NO_FATAL_FAILURE(Play());
    gboolean started = FALSE;
    g_signal_emit_by_name(element_, "lens-cap", &started);
    ASSERT_TRUE(started);
    ASSERT_TRUE(LensCapReaches("calibrating"));
    struct Seen {
        bool requestReturned = false;
        gboolean requestStarted = FALSE;
        bool statsRead = false;
    };
    std::promise<Seen> handled;
    int calls = 0;
    GstElement* e = element_;
    LensCapHook hook{"done", [&] {
        if (++calls > 1) return;
        Seen seen;
        auto request = std::async(std::launch::async, [e] {
            gboolean s = FALSE;
            g_signal_emit_by_name(e, "lens-cap", &s);
            return s;
        });
        seen.requestReturned = request.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (seen.requestReturned) seen.requestStarted = request.get();
        GstStructure* stats = nullptr;
        g_object_get(e, "stats", &stats, nullptr);
        seen.statsRead = stats != nullptr;
        if (stats) gst_structure_free(stats);
        handled.set_value(seen);
    }};
    gst_bus_set_sync_handler(bus_, LensCapHook::Call, &hook, nullptr);
    FinishLensCap();
    std::future<Seen> result = handled.get_future();
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the lens-cap request and the bus handler reading the stats wait for each other";
        std::fflush(stdout);
        std::_Exit(1);  // both threads are stuck for good: nothing could end them
    }
    const Seen seen = result.get();
    EXPECT_TRUE(seen.requestReturned) << "the request waited for the handler of the last calibration";
    EXPECT_TRUE(seen.requestStarted) << "a request on the last calibration's final message is taken";
    EXPECT_TRUE(seen.statsRead);
    EXPECT_TRUE(LensCapReaches("calibrating"));
    EXPECT_EQ(BeginLensCapCalls(), 2);
    gst_element_set_state(element_, GST_STATE_NULL);
    gst_bus_set_sync_handler(bus_, nullptr, nullptr, nullptr);
}

// A calibration requested while the element stops (here by a bus handler
// of the stopped calibration's final message) is refused: no lens-cap
// thread is left to use the camera once it is closed.
TEST_F(Element, LensCapRequestWhileStoppingIsRefused) {
    PromptLog log;
    ASSERT_NO_FATAL_FAILURE(PlayUntilLensCapPrompt(&log));
    int calls = 0;
    gboolean started = TRUE;
    GstElement* e = element_;
    LensCapHook hook{"failed", [&] {
        ++calls;
        g_signal_emit_by_name(e, "lens-cap", &started);
    }};
    gst_bus_set_sync_handler(bus_, LensCapHook::Call, &hook, nullptr);
    auto stopped = std::async(std::launch::async, [e] { return gst_element_set_state(e, GST_STATE_NULL); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    gst_bus_set_sync_handler(bus_, nullptr, nullptr, nullptr);
    EXPECT_EQ(stopped.get(), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(started) << "a calibration was started on a camera about to close";
    EXPECT_FALSE(IsOpen());
    EXPECT_EQ(BeginLensCapCalls(), 1);
}

TEST_F(Element, MessagesOfTheCameraReachTheBusInUtf8EvenWhileOpening) {
    // "无法打开" (cannot open) in code page 936, as the library writes it.
    SetOpenMessage("\xce\xde\xb7\xa8\xb4\xf2\xbf\xaa");
    SetEnglish("\xce\xde\xb7\xa8\xb4\xf2\xbf\xaa", "Cannot open.");
    g_object_set(element_, "calibration-folder", "cal/none", nullptr);
    Play();
    ASSERT_EQ(OpenCalls().size(), 1u);
    EXPECT_EQ(OpenCalls()[0].address, "10.1.2.3");
    EXPECT_EQ(OpenCalls()[0].folder, "cal/none");
    GstMessage* m = WaitForElementMessage(bus_, "ircam-message", 10000);
    ASSERT_NE(m, nullptr);
    const GstStructure* s = gst_message_get_structure(m);
    EXPECT_STREQ(gst_structure_get_string(s, "text"), "无法打开");
    // The library's English beside it; empty for a text it has none for.
    EXPECT_STREQ(gst_structure_get_string(s, "english"), "Cannot open.");
    EXPECT_STREQ(gst_structure_get_string(s, "english-caption"), "");
    EXPECT_EQ(GST_MESSAGE_SRC(m), GST_OBJECT(element_));
    gst_message_unref(m);
    // Through the camera's own route: the process's stays the other hosts'.
    EXPECT_FALSE(ProcessHandlerInstalled()) << "the element took the process-wide message handler";
}

// A camera that opens without calibration delivers frames of zeros: the
// element warns in English, with the library's own warning of the open in
// English when it gave one; a camera with calibration gives no warning.
TEST_F(Element, ACameraWithoutCalibrationGivesAWarningInEnglish) {
    // "标定文件夹不存在" (the calibration folder does not exist), as the library writes it.
    const std::string noFolder = "\xb1\xea\xb6\xa8\xce\xc4\xbc\xfe\xbc\xd0\xb2\xbb\xb4\xe6\xd4\xda";
    struct Case {
        const char* name;
        int32_t source;
        unsigned style;      // of the library's message during the open; none when the text is empty
        std::string text;
        const char* folder;  // null: the library's
        std::vector<std::string> says;  // none: no warning
    };
    const Case cases[] = {
        {"folder missing", IRCAM_CALIBRATION_NONE, IRCAM_MB_OK | IRCAM_MB_ICONWARNING, noFolder, "cal/none",
         {"No calibration-set file was loaded for camera 10.1.2.3", "every pixel corrects to 0",
          "The library says: The calibration folder does not exist.", "into cal/none"}},
        {"no file in the library's folder", IRCAM_CALIBRATION_NONE, 0, "", nullptr,
         {"No calibration-set file was loaded for camera 10.1.2.3", "into the library's folder"}},
        {"a notice is no reason", IRCAM_CALIBRATION_NONE, IRCAM_MB_OK, noFolder, "cal/none",
         {"mean nothing. Put"}},
        {"calibrated", IRCAM_CALIBRATION_FILE, 0, "", nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        SetCalibrationSource(c.source);
        SetOpenMessage(c.text, c.style);
        SetEnglish(noFolder, "The calibration folder does not exist.");
        GstElement* e = gst_element_factory_make("ircamsrc", nullptr);
        ASSERT_NE(e, nullptr);
        g_object_set(e, "address", "10.1.2.3", nullptr);
        if (c.folder) g_object_set(e, "calibration-folder", c.folder, nullptr);
        GstBus* bus = gst_bus_new();
        gst_element_set_bus(e, bus);
        // The start posts it: once PAUSED, everything it said is on the bus.
        ASSERT_NE(gst_element_set_state(e, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
        GstMessage* w = gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_WARNING | GST_MESSAGE_ERROR));
        if (c.says.empty()) {
            EXPECT_EQ(w, nullptr) << ErrorText(w);
        } else {
            ASSERT_NE(w, nullptr);
            EXPECT_EQ(GST_MESSAGE_TYPE(w), GST_MESSAGE_WARNING) << ErrorText(w);
            GError* error = nullptr;
            gst_message_parse_warning(w, &error, nullptr);
            EXPECT_TRUE(g_error_matches(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND)) << error->message;
            for (const std::string& part : c.says)
                EXPECT_NE(std::string(error->message).find(part), std::string::npos) << error->message;
            if (c.style == IRCAM_MB_OK) {
                EXPECT_EQ(std::string(error->message).find("The library says"), std::string::npos) << error->message;
            }
            g_error_free(error);
        }
        if (w) gst_message_unref(w);
        gst_element_set_state(e, GST_STATE_NULL);
        gst_object_unref(e);
        gst_object_unref(bus);
    }
}

struct BadSetting {
    const char* name;
    std::function<void(GstElement*)> set;
    int32_t openResult;  // what the library answers, IRCAM_OK when it is not asked
    GQuark domain;
    int code;
    const char* says;
};

TEST_F(Element, BadSettingsGiveAClearErrorAtStateChange) {
    const BadSetting cases[] = {
        {"address not IPv4", [](GstElement* e) { g_object_set(e, "address", "camera.local", nullptr); },
         IRCAM_E_ADDRESS, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS, "address=\"camera.local\""},
        {"address empty", [](GstElement* e) { g_object_set(e, "address", "", nullptr); }, IRCAM_OK, GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_SETTINGS, "set the property address"},
        {"camera open twice", [](GstElement*) {}, IRCAM_E_ADDRESS_IN_USE, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_BUSY,
         "already open"},
        {"port taken", [](GstElement*) {}, IRCAM_E_PORT_TAKEN, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_BUSY,
         "UDP port 6351"},
        {"no network", [](GstElement*) {}, IRCAM_E_NETWORK, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ,
         "network could not be started"},
        // (A value outside a property's range is refused when it is set:
        // TemperaturePropertiesHaveTheLibrarysRanges.)
        // Regions and rules: the property, its value and the reason.
        {"rectangle with one corner", [](GstElement* e) { g_object_set(e, "regions", "rect:10,20", nullptr); },
         IRCAM_OK, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS, "regions=\"rect:10,20\": "},
        {"unknown shape", [](GstElement* e) { g_object_set(e, "regions", "a=rect:1,2,3,4|b=star:5,5", nullptr); },
         IRCAM_OK, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS, "star"},
        {"regions file missing", [](GstElement* e) { g_object_set(e, "regions", "no/such/regions.txt", nullptr); },
         IRCAM_OK, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS, "regions=\"no/such/regions.txt\": no such file"},
        {"rule on a region not set",
         [](GstElement* e) { g_object_set(e, "regions", "a=point:1,2", "alarms", "max(b)>80", nullptr); }, IRCAM_OK,
         GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS,
         "alarms=\"max(b)>80\": rule 1 \"max(b)>80\": no region \"b\""},
        {"rule without regions", [](GstElement* e) { g_object_set(e, "alarms", "max(r1)>80", nullptr); }, IRCAM_OK,
         GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS,
         "alarms=\"max(r1)>80\": rule 1 \"max(r1)>80\": no region \"r1\""},
        {"rule that is no rule",
         [](GstElement* e) { g_object_set(e, "regions", "point:1,2", "alarms", "hot", nullptr); }, IRCAM_OK,
         GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS, "alarms=\"hot\": no such file"},
        {"regions the camera refuses",
         [](GstElement* e) {
             g_object_set(e, "regions", "point:1,2", nullptr);
             SetRegionsResult(IRCAM_E_RANGE);
         },
         IRCAM_OK, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS,
         "regions=\"point:1,2\": the camera refused them: a value outside its documented range"},
        {"rules the camera refuses",
         [](GstElement* e) {
             g_object_set(e, "regions", "point:1,2", "alarms", "max(r1)>80", nullptr);
             SetAlarmRulesResult(IRCAM_E_ARGUMENT);
         },
         IRCAM_OK, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS, "alarms=\"max(r1)>80\": the camera refused them"},
    };
    for (const BadSetting& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        SetOpenResult(c.openResult);
        GstElement* e = gst_element_factory_make("ircamsrc", nullptr);
        g_object_set(e, "address", "10.1.2.3", nullptr);
        GstBus* bus = gst_bus_new();
        gst_element_set_bus(e, bus);
        c.set(e);
        EXPECT_EQ(gst_element_set_state(e, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
        GstMessage* m = WaitForMessage(bus, GST_MESSAGE_ERROR, 5000);
        ASSERT_NE(m, nullptr);
        GError* error = nullptr;
        gst_message_parse_error(m, &error, nullptr);
        EXPECT_TRUE(g_error_matches(error, c.domain, c.code)) << error->message;
        EXPECT_NE(std::string(error->message).find(c.says), std::string::npos) << error->message;
        g_error_free(error);
        gst_message_unref(m);
        EXPECT_FALSE(IsOpen()) << "a camera left open after the failed start";
        gst_element_set_state(e, GST_STATE_NULL);
        gst_object_unref(e);
        gst_object_unref(bus);
    }
}

// The temperature properties as gst-inspect-1.0 shows them: the ranges
// the library takes, so that GObject refuses a value outside them (and
// one that is not a number) when it is set, and the library's defaults.
TEST(ElementProperties, TemperaturePropertiesHaveTheLibrarysRanges) {
    StartGStreamer();
    static bool registered = gst_ircam_src_register(nullptr);
    ASSERT_TRUE(registered);
    struct Range {
        const char* name;
        float minimum, maximum, fallback;
        float outside;  // refused when set
    };
    const Range ranges[] = {
        {"ambient", 5.0f, 40.0f, 24.0f, 55.0f},
        {"emissivity", 0.01f, 1.0f, 1.0f, 1.5f},
        {"reflected-temperature", -273.15f, 3000.0f, 24.0f, -300.0f},
        {"atmosphere-temperature", -273.15f, 3000.0f, 24.0f, 3001.0f},
        {"atmosphere-transmission", 0.01f, 1.0f, 1.0f, 0.0f},
    };
    GstElementFactory* factory = gst_element_factory_find("ircamsrc");
    ASSERT_NE(factory, nullptr);
    auto* klass = static_cast<GObjectClass*>(g_type_class_ref(gst_element_factory_get_element_type(factory)));
    for (const Range& r : ranges) {
        SCOPED_TRACE(r.name);
        GParamSpec* pspec = g_object_class_find_property(klass, r.name);
        ASSERT_NE(pspec, nullptr);
        ASSERT_TRUE(G_IS_PARAM_SPEC_FLOAT(pspec));
        const GParamSpecFloat* f = G_PARAM_SPEC_FLOAT(pspec);
        EXPECT_FLOAT_EQ(f->minimum, r.minimum);
        EXPECT_FLOAT_EQ(f->maximum, r.maximum);
        EXPECT_FLOAT_EQ(f->default_value, r.fallback);
        GValue v = G_VALUE_INIT;
        g_value_init(&v, G_TYPE_FLOAT);
        for (const float bad : {r.outside, std::numeric_limits<float>::quiet_NaN()}) {
            g_value_set_float(&v, bad);
            EXPECT_TRUE(g_param_value_validate(pspec, &v)) << bad << " is taken";
        }
        g_value_set_float(&v, r.fallback);
        EXPECT_FALSE(g_param_value_validate(pspec, &v));
        g_value_unset(&v);
    }
    g_type_class_unref(klass);
    gst_object_unref(factory);
}

// Each object parameter set reaches the camera; those not set keep the
// camera's own (the scripted camera's 1, 20, 20, 1), and with none set the
// camera's parameters are not touched.
TEST_F(Element, ObjectParametersSetAreAppliedTheOthersKept) {
    struct Case {
        const char* name;
        std::function<void(GstElement*)> set;
        int calls;
        IrcamObjectParameters expected;
    };
    const Case cases[] = {
        {"none", [](GstElement*) {}, 0, {1.0f, 20.0f, 20.0f, 1.0f}},
        {"emissivity and reflected",
         [](GstElement* e) { g_object_set(e, "emissivity", 0.95f, "reflected-temperature", 30.0f, nullptr); }, 1,
         {0.95f, 30.0f, 20.0f, 1.0f}},
        {"atmosphere",
         [](GstElement* e) {
             g_object_set(e, "atmosphere-temperature", -10.0f, "atmosphere-transmission", 0.6f, nullptr);
         },
         1, {1.0f, 20.0f, -10.0f, 0.6f}},
        {"all four",
         [](GstElement* e) {
             g_object_set(e, "emissivity", 0.5f, "reflected-temperature", 2999.0f, "atmosphere-temperature", 5.0f,
                          "atmosphere-transmission", 0.01f, nullptr);
         },
         1, {0.5f, 2999.0f, 5.0f, 0.01f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        GstElement* e = gst_element_factory_make("ircamsrc", nullptr);
        g_object_set(e, "address", "10.1.2.3", nullptr);
        c.set(e);
        ASSERT_NE(gst_element_set_state(e, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
        EXPECT_EQ(SetObjectParametersCalls(), c.calls);
        const IrcamObjectParameters p = LastObjectParameters();
        EXPECT_FLOAT_EQ(p.emissivity, c.expected.emissivity);
        EXPECT_FLOAT_EQ(p.reflectedTemperature, c.expected.reflectedTemperature);
        EXPECT_FLOAT_EQ(p.atmosphereTemperature, c.expected.atmosphereTemperature);
        EXPECT_FLOAT_EQ(p.atmosphereTransmission, c.expected.atmosphereTransmission);
        gst_element_set_state(e, GST_STATE_NULL);
        gst_object_unref(e);
    }
}

TEST_F(Element, RestartOpensTheCameraAgainAndCountsAfresh) {
    Play();
    DeliverFrames(1, 2, NowNs() + GST_SECOND);
    for (int k = 0; k < 2; ++k) gst_buffer_unref(gst_harness_pull(h_));
    gst_element_set_state(element_, GST_STATE_NULL);
    EXPECT_FALSE(IsOpen());
    EXPECT_EQ(CloseCalls(), 1);
    gst_harness_play(h_);
    ASSERT_TRUE(IsOpen());
    EXPECT_EQ(StatsField(element_, "frames-pushed"), 0u);
    DeliverFrames(7, 1, NowNs() + GST_SECOND);
    GstBuffer* b = gst_harness_pull(h_);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GST_BUFFER_OFFSET(b), 0u);
    EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT));
    gst_buffer_unref(b);
}

// ---- regions and alarm rules ----------------------------------------------------

// The element's messages of one structure name now on the bus, in order.
std::vector<GstMessage*> TakeElementMessages(GstBus* bus, const char* name) {
    std::vector<GstMessage*> out;
    for (int k = 0; k < 10000; ++k) {
        GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ELEMENT);
        if (!m) break;
        if (gst_structure_has_name(gst_message_get_structure(m), name))
            out.push_back(m);
        else
            gst_message_unref(m);
    }
    return out;
}

void UnrefAll(std::vector<GstMessage*>& messages) {
    for (GstMessage* m : messages) gst_message_unref(m);
    messages.clear();
}

std::string WriteTempFile(const std::string& text) {
    gchar* path = nullptr;
    const gint fd = g_file_open_tmp("ircamsrc-XXXXXX.txt", &path, nullptr);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    EXPECT_TRUE(g_file_set_contents(path, text.c_str(), -1, nullptr));
    std::string p = path;
    g_free(path);
    return p;
}

// The properties as a file or inline: read back as set, parsed into the
// library's regions and rules by name, and set on the camera.
TEST_F(Element, RegionsAndRulesReachTheCameraFromAListOrAFile) {
    const std::string regions = "bearing=rect:100,120,180,200;e=0.95|point:10,20";
    const std::string rules = "hot=max(bearing)>80/70;hysteresis=2;delay=5|mean(r2)<5";
    const std::string regionsFile = WriteTempFile("# the bearing and a point\nbearing=rect:100,120,180,200;e=0.95\n"
                                                  "point:10,20\n");
    const std::string rulesFile = WriteTempFile("hot=max(bearing)>80/70;hysteresis=2;delay=5\n# below\nmean(r2)<5\n");
    struct Case {
        const char* name;
        std::string regions, rules;
    };
    const Case cases[] = {{"inline", regions, rules}, {"files", regionsFile, rulesFile}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        GstElement* e = gst_element_factory_make("ircamsrc", nullptr);
        g_object_set(e, "address", "10.1.2.3", "regions", c.regions.c_str(), "alarms", c.rules.c_str(), "timeout", 1.5,
                     nullptr);
        gchar* readRegions = nullptr;
        gchar* readRules = nullptr;
        g_object_get(e, "regions", &readRegions, "alarms", &readRules, nullptr);
        EXPECT_EQ(c.regions, readRegions);
        EXPECT_EQ(c.rules, readRules);
        g_free(readRegions);
        g_free(readRules);
        ASSERT_NE(gst_element_set_state(e, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
        const std::vector<IrcamRegion> set = Regions();
        ASSERT_EQ(set.size(), 2u);
        EXPECT_EQ(set[0].shape, IRCAM_REGION_RECTANGLE);
        EXPECT_EQ(set[0].pointCount, 2);
        EXPECT_FLOAT_EQ(set[0].points[0].x, 100.0f);
        EXPECT_FLOAT_EQ(set[0].points[1].y, 200.0f);
        EXPECT_EQ(set[0].useObjectParameters, 1);
        EXPECT_FLOAT_EQ(set[0].objectParameters.emissivity, 0.95f);
        EXPECT_EQ(set[1].shape, IRCAM_REGION_POINT);
        EXPECT_EQ(set[1].useObjectParameters, 0);
        const std::vector<IrcamAlarmRule> ruleSet = AlarmRules();
        ASSERT_EQ(ruleSet.size(), 2u);
        EXPECT_EQ(ruleSet[0].kind, IRCAM_ALARM_LEVEL);
        EXPECT_EQ(ruleSet[0].quantity, IRCAM_QUANTITY_MAXIMUM);
        EXPECT_EQ(ruleSet[0].region, 0);
        EXPECT_EQ(ruleSet[0].condition, IRCAM_ALARM_ABOVE);
        EXPECT_FLOAT_EQ(ruleSet[0].alarmLevel, 80.0f);
        EXPECT_FLOAT_EQ(ruleSet[0].preAlarmLevel, 70.0f);
        EXPECT_FLOAT_EQ(ruleSet[0].hysteresis, 2.0f);
        EXPECT_FLOAT_EQ(ruleSet[0].delaySeconds, 5.0f);
        EXPECT_EQ(ruleSet[1].region, 1) << "the unnamed second region is r2";
        EXPECT_EQ(ruleSet[1].condition, IRCAM_ALARM_BELOW);
        // The stream's events come when the element's own warning does.
        EXPECT_EQ(StreamTimeoutMs(), 1500);
        gst_element_set_state(e, GST_STATE_NULL);
        gst_object_unref(e);
    }
    std::remove(regionsFile.c_str());
    std::remove(rulesFile.c_str());
    // Without regions and rules the camera's are left as they are.
    Reset();
    Play();
    EXPECT_EQ(SetRegionsCalls(), 0);
    EXPECT_EQ(SetAlarmRulesCalls(), 0);
}

// Statistics messages at the interval by the frames' timestamps, each with
// the frame's number, arrival, running time (the buffer's timestamp) and
// every region's statistics under its name.
TEST_F(Element, RegionStatisticsArePostedAtTheInterval) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        guint64 interval;
        gboolean post;
        std::vector<int> posted;  // the frames (0 to 10, 40 ms apart) with a message
    };
    const Case cases[] = {
        {"every 200 ms", 200 * GST_MSECOND, TRUE, {0, 5, 10}},
        {"every 100 ms", 100 * GST_MSECOND, TRUE, {0, 3, 5, 8, 10}},  // due at 0, 100, 200, 300, 400 ms
        {"every frame", 1, TRUE, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"the first only", G_MAXUINT64, TRUE, {0}},
        {"interval 0", 0, TRUE, {}},
        {"post-messages off", 200 * GST_MSECOND, FALSE, {}},
    };
    // Each case has an element of its own, on the fixture's bus.
    gst_object_unref(element_);
    element_ = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        SetFrameMeasures({Statistics(6561, 20.5f, 81.25f, 40.0f, 3.5f, 101, 120, 150, 199),
                          Statistics(0, nan, nan, nan, nan, -1, -1, -1, -1)},
                         {IRCAM_ALARM_NORMAL});
        element_ = gst_element_factory_make("ircamsrc", nullptr);
        g_object_set(element_, "address", "10.1.2.3", "regions", "bearing=rect:100,120,180,200|point:600,10",
                     "interval", c.interval, "post-messages", c.post, "queue-size", 16u, nullptr);
        gst_element_set_bus(element_, bus_);
        Play();
        const uint64_t t0 = NowNs() + GST_SECOND;
        DeliverFrames(100, 11, t0);
        std::vector<GstClockTime> pts;
        for (int k = 0; k < 11; ++k) {
            GstBuffer* b = gst_harness_pull(h_);
            ASSERT_NE(b, nullptr);
            pts.push_back(GST_BUFFER_PTS(b));
            gst_buffer_unref(b);
        }
        std::vector<GstMessage*> messages = TakeElementMessages(bus_, "ircam-regions");
        ASSERT_EQ(messages.size(), c.posted.size());
        for (size_t i = 0; i < messages.size(); ++i) {
            const int k = c.posted[i];
            const GstStructure* s = gst_message_get_structure(messages[i]);
            EXPECT_EQ(GST_MESSAGE_SRC(messages[i]), GST_OBJECT(element_));
            guint64 number = 0, timestamp = 0, running = 0;
            ASSERT_TRUE(gst_structure_get_uint64(s, "frame-number", &number));
            ASSERT_TRUE(gst_structure_get_uint64(s, "timestamp", &timestamp));
            ASSERT_TRUE(gst_structure_get_uint64(s, "running-time", &running));
            EXPECT_EQ(number, 100u + 2 * k);
            EXPECT_EQ(timestamp, t0 + k * kPeriod);
            EXPECT_EQ(running, pts[k]) << "the running time is the frame's buffer's timestamp";
            const GValue* regions = gst_structure_get_value(s, "regions");
            ASSERT_NE(regions, nullptr);
            ASSERT_EQ(RegionCount(regions), 2u);
            const GstStructure* r0 = Region(regions, 0);
            const GstStructure* r1 = Region(regions, 1);
            EXPECT_STREQ(gst_structure_get_string(r0, "name"), "bearing");
            EXPECT_STREQ(gst_structure_get_string(r1, "name"), "r2");
            gint count = 0, x = 0, y = 0;
            gdouble v = 0;
            EXPECT_TRUE(gst_structure_get_int(r0, "pixel-count", &count));
            EXPECT_EQ(count, 6561);
            EXPECT_TRUE(gst_structure_get_double(r0, "min", &v));
            EXPECT_EQ(v, 20.5);
            EXPECT_TRUE(gst_structure_get_double(r0, "max", &v));
            EXPECT_EQ(v, 81.25);
            EXPECT_TRUE(gst_structure_get_double(r0, "mean", &v));
            EXPECT_EQ(v, 40.0);
            EXPECT_TRUE(gst_structure_get_double(r0, "stddev", &v));
            EXPECT_EQ(v, 3.5);
            EXPECT_TRUE(gst_structure_get_int(r0, "min-x", &x) && gst_structure_get_int(r0, "min-y", &y));
            EXPECT_EQ(x, 101);
            EXPECT_EQ(y, 120);
            EXPECT_TRUE(gst_structure_get_int(r0, "max-x", &x) && gst_structure_get_int(r0, "max-y", &y));
            EXPECT_EQ(x, 150);
            EXPECT_EQ(y, 199);
            // A region without pixels: no value, no position.
            EXPECT_TRUE(gst_structure_get_int(r1, "pixel-count", &count));
            EXPECT_EQ(count, 0);
            EXPECT_TRUE(gst_structure_get_double(r1, "max", &v));
            EXPECT_TRUE(std::isnan(v));
            EXPECT_TRUE(gst_structure_get_int(r1, "max-x", &x));
            EXPECT_EQ(x, -1);
        }
        UnrefAll(messages);
        gst_harness_teardown(h_);
        h_ = nullptr;
        gst_element_set_state(element_, GST_STATE_NULL);
        gst_object_unref(element_);
        element_ = nullptr;
    }
}

struct AlarmSeen {
    std::string event, rule, state, previous;
    int index;
    double value;  // NaN: none
    guint64 frame, timestamp;
};

AlarmSeen ReadAlarm(GstMessage* m) {
    const GstStructure* s = gst_message_get_structure(m);
    AlarmSeen a{};
    a.event = gst_structure_get_string(s, "event") ? gst_structure_get_string(s, "event") : "?";
    a.rule = gst_structure_get_string(s, "rule") ? gst_structure_get_string(s, "rule") : "?";
    a.state = gst_structure_get_string(s, "state") ? gst_structure_get_string(s, "state") : "?";
    a.previous = gst_structure_get_string(s, "previous") ? gst_structure_get_string(s, "previous") : "?";
    EXPECT_TRUE(gst_structure_get_int(s, "rule-index", &a.index));
    EXPECT_TRUE(gst_structure_get_double(s, "value", &a.value));
    EXPECT_TRUE(gst_structure_get_uint64(s, "frame-number", &a.frame));
    EXPECT_TRUE(gst_structure_get_uint64(s, "timestamp", &a.timestamp));
    return a;
}

IrcamAlarmEvent Event(int32_t kind, int32_t rule, int32_t state, int32_t previous, float value, uint64_t frame,
                      uint64_t timestamp) {
    IrcamAlarmEvent e{};
    e.size = sizeof e;
    e.kind = kind;
    e.rule = rule;
    e.state = state;
    e.previousState = previous;
    e.value = value;
    e.frameNumber = frame;
    e.timestampNs = timestamp;
    return e;
}

// Every event of the library is one message, in order, with the rule's
// name; the stream's own events too, and while the pipeline is paused.
TEST_F(Element, AlarmEventsArePostedOneMessageEach) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    g_object_set(element_, "regions", "bearing=rect:100,120,180,200|cabinet=ellipse:10,10,60,40", "alarms",
                 "hot=max(bearing)>80/70|diff=max(bearing-cabinet)>15", nullptr);
    ASSERT_NE(gst_element_set_state(element_, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    const IrcamAlarmEvent events[] = {
        Event(IRCAM_EVENT_STATE, 0, IRCAM_ALARM_PRE_ALARM, IRCAM_ALARM_NORMAL, 72.5f, 40, 1000),
        Event(IRCAM_EVENT_STATE, 1, IRCAM_ALARM_ALARM, IRCAM_ALARM_NORMAL, 16.0f, 40, 1000),
        Event(IRCAM_EVENT_STATE, 0, IRCAM_ALARM_ALARM, IRCAM_ALARM_PRE_ALARM, 80.5f, 42, 2000),
        Event(IRCAM_EVENT_STREAM_LOST, -1, IRCAM_ALARM_ALARM, IRCAM_ALARM_NORMAL, nan, 42, 9000),
        Event(IRCAM_EVENT_STREAM_BACK, -1, IRCAM_ALARM_NORMAL, IRCAM_ALARM_ALARM, nan, 50, 12000),
    };
    const AlarmSeen expected[] = {
        {"state", "hot", "pre-alarm", "normal", 0, 72.5, 40, 1000},
        {"state", "diff", "alarm", "normal", 1, 16.0, 40, 1000},
        {"state", "hot", "alarm", "pre-alarm", 0, 80.5, 42, 2000},
        {"stream-lost", "", "alarm", "normal", -1, NAN, 42, 9000},
        {"stream-back", "", "normal", "alarm", -1, NAN, 50, 12000},
    };
    auto raised = std::async(std::launch::async, [&] {
        for (const IrcamAlarmEvent& e : events) EXPECT_TRUE(RaiseAlarm(e));
    });
    ASSERT_EQ(raised.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::vector<GstMessage*> messages = TakeElementMessages(bus_, "ircam-alarm");
    ASSERT_EQ(messages.size(), std::size(expected));
    for (size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(i);
        const AlarmSeen a = ReadAlarm(messages[i]);
        const AlarmSeen& x = expected[i];
        EXPECT_EQ(a.event, x.event);
        EXPECT_EQ(a.rule, x.rule);
        EXPECT_EQ(a.index, x.index);
        EXPECT_EQ(a.state, x.state);
        EXPECT_EQ(a.previous, x.previous);
        if (std::isnan(x.value))
            EXPECT_TRUE(std::isnan(a.value)) << a.value;
        else
            EXPECT_EQ(a.value, x.value);
        EXPECT_EQ(a.frame, x.frame);
        EXPECT_EQ(a.timestamp, x.timestamp);
        // Paused: no running time yet.
        guint64 running = 0;
        EXPECT_TRUE(gst_structure_get_uint64(gst_message_get_structure(messages[i]), "running-time", &running));
        EXPECT_EQ(running, GST_CLOCK_TIME_NONE);
    }
    UnrefAll(messages);

    // The states now, by name, for a host that comes after the changes.
    SetFrameMeasures({}, {IRCAM_ALARM_ALARM, IRCAM_ALARM_PRE_ALARM});
    GstStructure* stats = nullptr;
    g_object_get(element_, "stats", &stats, nullptr);
    ASSERT_NE(stats, nullptr);
    const GValue* alarms = gst_structure_get_value(stats, "alarms");
    ASSERT_EQ(RegionCount(alarms), 2u);
    EXPECT_STREQ(gst_structure_get_string(Region(alarms, 0), "name"), "hot");
    EXPECT_STREQ(gst_structure_get_string(Region(alarms, 0), "state"), "alarm");
    EXPECT_STREQ(gst_structure_get_string(Region(alarms, 1), "name"), "diff");
    EXPECT_STREQ(gst_structure_get_string(Region(alarms, 1), "state"), "pre-alarm");
    gst_structure_free(stats);
}

// While frames flow the interval and post-messages change the messages at
// once; the regions and rules are the camera's from the start, and a new
// value says that it waits for the next start.
TEST_F(Element, WhilePlayingTheIntervalChangesAndTheRegionsWaitForTheNextStart) {
    SetFrameMeasures({Statistics(4, 20.0f, 21.0f, 20.5f, 0.5f, 1, 2, 3, 4)}, {});
    g_object_set(element_, "regions", "point:1,2", "interval", static_cast<guint64>(0), "queue-size", 16u, nullptr);
    Play();
    const uint64_t t0 = NowNs() + GST_SECOND;
    DeliverFrames(10, 3, t0);
    std::vector<GstMessage*> messages = TakeElementMessages(bus_, "ircam-regions");
    EXPECT_EQ(messages.size(), 0u) << "interval 0 posts none";
    UnrefAll(messages);
    g_object_set(element_, "interval", static_cast<guint64>(1), nullptr);
    DeliverFrames(16, 3, t0 + 3 * kPeriod);
    messages = TakeElementMessages(bus_, "ircam-regions");
    EXPECT_EQ(messages.size(), 3u) << "interval 1 posts every frame";
    UnrefAll(messages);
    g_object_set(element_, "post-messages", FALSE, nullptr);
    DeliverFrames(22, 3, t0 + 6 * kPeriod);
    messages = TakeElementMessages(bus_, "ircam-regions");
    EXPECT_EQ(messages.size(), 0u) << "post-messages off";
    UnrefAll(messages);

    g_object_set(element_, "regions", "point:5,6|point:7,8", nullptr);
    GstMessage* w = WaitForMessage(bus_, GST_MESSAGE_WARNING, 5000);
    ASSERT_NE(w, nullptr);
    EXPECT_NE(ErrorText(w).find("regions are read when the element starts"), std::string::npos) << ErrorText(w);
    gst_message_unref(w);
    EXPECT_EQ(SetRegionsCalls(), 1);
    ASSERT_EQ(Regions().size(), 1u);
    EXPECT_FLOAT_EQ(Regions()[0].points[0].x, 1.0f);
    // Restarted, the camera has the new ones.
    gst_element_set_state(element_, GST_STATE_NULL);
    gst_harness_play(h_);
    ASSERT_TRUE(IsOpen());
    EXPECT_EQ(Regions().size(), 2u);
}

// Downstream takes nothing: the frames are dropped, yet every frame's
// statistics are posted, and posting never holds up the delivery thread.
TEST_F(Element, StatisticsOfDroppedFramesArePostedWithoutHoldingTheDeliveryThread) {
    SetFrameMeasures({Statistics(4, 20.0f, 21.0f, 20.5f, 0.5f, 1, 2, 3, 4)}, {});
    g_object_set(element_, "regions", "point:1,2", "interval", static_cast<guint64>(1), "queue-size", 2u, nullptr);
    Play(/*blocking=*/true);
    const int kFrames = 30;
    ASSERT_NO_FATAL_FAILURE(DeliverFrames(100, kFrames, NowNs() + GST_SECOND));
    EXPECT_GE(StatsField(element_, "frames-dropped"), static_cast<guint64>(kFrames - 2 - 1 - 8));
    std::vector<GstMessage*> messages = TakeElementMessages(bus_, "ircam-regions");
    ASSERT_EQ(messages.size(), static_cast<size_t>(kFrames));
    for (int k = 0; k < kFrames; ++k) {
        guint64 number = 0;
        EXPECT_TRUE(gst_structure_get_uint64(gst_message_get_structure(messages[k]), "frame-number", &number));
        EXPECT_EQ(number, 100u + 2 * k);
    }
    UnrefAll(messages);
}

}  // namespace
}  // namespace ircam::gsttest
