// The plugin as built, against the simulator on the loopback (127.0.0.2 to
// 127.0.0.1:6351): caps, timestamps, offsets, the frame of the handle API,
// centikelvin, the timeout, the lens-cap calibration, two cameras, and the
// errors of bad settings from the real library. Run in a network namespace
// of its own (ctest holds the camera port's lock for it).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gst_test_util.h"
#include "ircam.h"
#include "support/child_process.h"
#include "support/regions.h"

namespace ircam::gsttest {
namespace {

constexpr GstClockTime kPeriod = GST_SECOND / 25;
constexpr int kPixels = IRCAM_ROTATED_PIXELS;

using Child = test::ChildProcess;

std::string CalibrationFolder() {
    static std::string folder = [] {
        std::string dir = std::string(IRCAM_GST_TEST_DIR) + "/sim-calibration";
        std::filesystem::create_directories(dir);
        Child writer({IRCAM_SIM_PATH, "--write-calibration", dir, "--quiet"});
        return writer.Wait(30000) == 0 ? dir : std::string();
    }();
    return folder;
}

// The folders camera1 and camera2 of two simulated cameras.
std::string TwoCameraFolders() {
    static std::string folder = [] {
        std::string dir = std::string(IRCAM_GST_TEST_DIR) + "/sim-two-cameras";
        std::filesystem::create_directories(dir);
        Child writer({IRCAM_SIM_PATH, "--write-calibration", dir, "--cameras", "2", "--quiet"});
        return writer.Wait(30000) == 0 ? dir : std::string();
    }();
    return folder;
}

class Sim : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        StartGStreamer();
        GError* error = nullptr;
        GstPlugin* plugin = gst_plugin_load_file(IRCAM_GST_PLUGIN_FILE, &error);
        ASSERT_NE(plugin, nullptr) << (error ? error->message : "?");
        gst_object_unref(plugin);
    }
    void SetUp() override { ASSERT_FALSE(CalibrationFolder().empty()) << "ircam-sim could not write its files"; }
    void TearDown() override {
        for (GstHarness* h : harnesses_) gst_harness_teardown(h);
        for (GstBus* b : buses_) gst_object_unref(b);
    }
    // The simulator streaming from source (127.0.0.2 unless given) at 50
    // frames a second, the library delivering every other one.
    std::unique_ptr<Child> StartSim(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{IRCAM_SIM_PATH, "--duration", "60", "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<Child>(args);
    }
    GstElement* Source(const std::string& properties) {
        const std::string launch =
            "ircamsrc calibration-folder=\"" + CalibrationFolder() + "\" " + properties;
        GError* error = nullptr;
        GstElement* e = gst_parse_launch(launch.c_str(), &error);
        EXPECT_NE(e, nullptr) << (error ? error->message : "?");
        return e;
    }
    GstHarness* Harness(GstElement* element, GstBus** bus = nullptr) {
        GstHarness* h = gst_harness_new_with_element(element, nullptr, "src");
        gst_object_unref(element);
        GstBus* b = gst_bus_new();
        gst_element_set_bus(h->element, b);
        harnesses_.push_back(h);
        buses_.push_back(b);
        if (bus) *bus = b;
        return h;
    }

    std::vector<GstHarness*> harnesses_;
    std::vector<GstBus*> buses_;
};

TEST_F(Sim, CapsTimestampsAndOffsetsFollowTheCamera) {
    auto sim = StartSim();
    GstHarness* h = Harness(Source("address=127.0.0.2"));
    gst_harness_play(h);
    std::vector<GstClockTime> pts;
    std::vector<guint64> offsets;
    for (int k = 0; k < 20; ++k) {
        GstBuffer* b = gst_harness_pull(h);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(gst_buffer_get_size(b), static_cast<gsize>(kPixels) * 2);
        EXPECT_EQ(GST_BUFFER_DURATION(b), kPeriod);
        pts.push_back(GST_BUFFER_PTS(b));
        offsets.push_back(GST_BUFFER_OFFSET(b));
        const bool jump = k > 0 && offsets[k] != offsets[k - 1] + 1;
        EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT) != 0, k == 0 || jump) << "buffer " << k;
        gst_buffer_unref(b);
    }
    GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
    GstCaps* expected =
        gst_caps_from_string("video/x-raw, format=GRAY16_LE, width=512, height=640, framerate=25/1");
    EXPECT_TRUE(gst_caps_is_equal(caps, expected));
    gst_caps_unref(caps);
    gst_caps_unref(expected);
    EXPECT_EQ(offsets[0], 0u);
    for (size_t k = 1; k < pts.size(); ++k) {
        EXPECT_GT(offsets[k], offsets[k - 1]);
        EXPECT_GT(pts[k], pts[k - 1]);
    }
    // The simulator paces by its own clock: over the run the timestamps
    // grow by about one frame period per frame (the first frames, from
    // while the simulator and the session were starting, are left out).
    // A simulator starved on a loaded machine catches up by sending the
    // frames it is late with at once, so only the order of magnitude is
    // held here; the exact spacing is checked against the scripted camera.
    const double span = static_cast<double>(pts.back() - pts[4]);
    const double frames = static_cast<double>(offsets.back() - offsets[4]);
    EXPECT_GT(span, 0.25 * frames * kPeriod) << "frames " << frames;
    EXPECT_LT(span, 4.0 * frames * kPeriod + 100.0 * GST_MSECOND) << "frames " << frames;
}

struct FirstFrame {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<uint16_t> pixels;
    int seen = 0;
};

void IRCAM_CALL CopyFrame(IrcamCamera*, const IrcamFrame* f, void* context) {
    auto* first = static_cast<FirstFrame*>(context);
    std::lock_guard<std::mutex> g(first->lock);
    // The third frame: the calibration is selected by then.
    if (++first->seen == 3) {
        first->pixels.assign(f->pixels, f->pixels + kPixels);
        first->cv.notify_all();
    }
}

TEST_F(Sim, FrameIsTheHandleApisFrameAndCentikelvinItsTemperature) {
    auto sim = StartSim({"--noise", "0"});  // a still scene: every frame the same
    // The frame as a host of the handle API gets it.
    FirstFrame first;
    const std::string folder = CalibrationFolder();
    IrcamCameraOptions options{};
    options.size = sizeof options;
    options.address = "127.0.0.2";
    options.calibrationFolder = folder.c_str();
    options.callback = CopyFrame;
    options.context = &first;
    IrcamCamera* camera = nullptr;
    ASSERT_EQ(IrcamOpen(&options, &camera), IRCAM_OK);
    ASSERT_EQ(IrcamSelectAmbient(camera, 24.0f), IRCAM_OK);
    {
        std::unique_lock<std::mutex> g(first.lock);
        ASSERT_TRUE(first.cv.wait_for(g, std::chrono::seconds(20), [&] { return !first.pixels.empty(); }));
    }
    ASSERT_EQ(IrcamClose(camera), IRCAM_OK);

    GstHarness* h = Harness(Source("address=127.0.0.2"));
    gst_harness_play(h);
    for (int k = 0; k < 2; ++k) gst_buffer_unref(gst_harness_pull(h));
    GstBuffer* b = gst_harness_pull(h);
    ASSERT_NE(b, nullptr);
    const std::vector<uint16_t> gray = Pixels(b);
    gst_buffer_unref(b);
    EXPECT_TRUE(gray == first.pixels) << "the element's frame differs from the handle API's";

    // Centikelvin of the same scene: each pixel round(100 (T + 273.15)) of
    // the camera's own conversion, with the room gray the element uses.
    gst_element_set_state(h->element, GST_STATE_NULL);
    g_object_set(h->element, "output", 1, nullptr);
    gst_harness_play(h);
    for (int k = 0; k < 2; ++k) gst_buffer_unref(gst_harness_pull(h));
    b = gst_harness_pull(h);
    ASSERT_NE(b, nullptr);
    const std::vector<uint16_t> ck = Pixels(b);
    gst_buffer_unref(b);
    IrcamCamera* elementCamera = nullptr;
    g_object_get(h->element, "camera", &elementCamera, nullptr);
    ASSERT_NE(elementCamera, nullptr);
    const auto roomGray = static_cast<uint16_t>(StatsField(h->element, "room-gray"));
    EXPECT_GT(roomGray, 0);
    int wrong = 0;
    double centre = 0;
    for (int i = 0; i < kPixels; ++i) {
        const float t = IrcamGetTemperature(elementCamera, gray[i], roomGray);
        const long expected = std::clamp(std::lround(100.0 * (static_cast<double>(t) + 273.15)), 0L, 65535L);
        if (ck[i] != expected && ++wrong <= 3)
            ADD_FAILURE() << "pixel " << i << ": gray " << gray[i] << " is " << t << " C, centikelvin " << ck[i];
        if (i == 320 * 512 + 256) centre = t;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_NEAR(centre, 24.0, 1.0) << "the wall at the centre of the scene";

    // With an emissivity below 1 the library's conversion of the camera
    // applies it: the same comparison holds, and the hot cup reads warmer.
    gst_element_set_state(h->element, GST_STATE_NULL);
    g_object_set(h->element, "emissivity", 0.8f, "reflected-temperature", 20.0f, nullptr);
    gst_harness_play(h);
    // The parameters are set once the camera is open: frames it delivered
    // before that may still be queued, so a bounded number are passed over.
    const uint16_t blackBodyHottest = *std::max_element(ck.begin(), ck.end());
    std::vector<uint16_t> objectCk;
    for (int k = 0; k < 25; ++k) {
        b = gst_harness_pull(h);
        ASSERT_NE(b, nullptr);
        objectCk = Pixels(b);
        gst_buffer_unref(b);
        if (*std::max_element(objectCk.begin(), objectCk.end()) > blackBodyHottest + 100) break;
    }
    g_object_get(h->element, "camera", &elementCamera, nullptr);
    IrcamObjectParameters p{};
    ASSERT_EQ(IrcamGetObjectParameters(elementCamera, &p, sizeof p), IRCAM_OK);
    EXPECT_FLOAT_EQ(p.emissivity, 0.8f);
    EXPECT_FLOAT_EQ(p.reflectedTemperature, 20.0f);
    // (This is a later frame than the grays above, so it is compared by its
    // hot end only: the pixel-for-pixel rule is the one checked above.)
    EXPECT_GT(*std::max_element(objectCk.begin(), objectCk.end()), blackBodyHottest + 100);
}

TEST_F(Sim, StoppedCameraGivesTheWarningThenTheError) {
    auto sim = StartSim();
    GstBus* bus = nullptr;
    GstHarness* h = Harness(Source("address=127.0.0.2 timeout=1"), &bus);
    gst_harness_play(h);
    for (int k = 0; k < 3; ++k) {
        GstBuffer* b = gst_harness_pull(h);
        ASSERT_NE(b, nullptr);
        gst_buffer_unref(b);
    }
    // What a slow start may have posted before the frames came is not the answer looked for.
    gst_bus_set_flushing(bus, TRUE);
    gst_bus_set_flushing(bus, FALSE);
    sim->Stop();
    GstMessage* w = WaitForMessage(bus, static_cast<GstMessageType>(GST_MESSAGE_WARNING | GST_MESSAGE_ERROR), 20000);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(w), GST_MESSAGE_WARNING) << ErrorText(w);
    EXPECT_NE(ErrorText(w).find("No frame from the camera for 1.0 s"), std::string::npos) << ErrorText(w);
    // The camera had sent: the advice is not the one for a silent network.
    EXPECT_NE(ErrorText(w).find("datagrams arrive"), std::string::npos) << ErrorText(w);
    gst_message_unref(w);
    GstMessage* e = WaitForMessage(bus, GST_MESSAGE_ERROR, 20000);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(ErrorText(e).find("for 2.0 s"), std::string::npos) << ErrorText(e);
    gst_message_unref(e);
}

TEST_F(Sim, UnreachableCameraGivesTheTimeoutError) {
    GstBus* bus = nullptr;
    GstHarness* h = Harness(Source("address=127.0.0.9 timeout=0.3"), &bus);
    gst_harness_play(h);
    GstMessage* e = WaitForMessage(bus, GST_MESSAGE_ERROR, 20000);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(ErrorText(e).find("no datagram at all"), std::string::npos) << ErrorText(e);
    gst_message_unref(e);
}

gboolean CoverWithTheSim(GstElement*, const gchar*, gpointer sim) {
    static_cast<Child*>(sim)->Signal(SIGUSR1);  // the simulator shows the uniform scene of a cap
    return TRUE;
}

TEST_F(Sim, LensCapCalibrationCompletes) {
    auto sim = StartSim();
    GstBus* bus = nullptr;
    GstElement* src = Source("address=127.0.0.2");
    g_signal_connect(src, "lens-cap-prompt", G_CALLBACK(CoverWithTheSim), sim.get());
    GstHarness* h = Harness(src, &bus);
    gst_harness_play(h);
    gst_buffer_unref(gst_harness_pull(h));
    gboolean started = FALSE;
    g_signal_emit_by_name(h->element, "lens-cap", &started);
    ASSERT_TRUE(started);
    GstMessage* prompt = WaitForElementMessage(bus, "ircam-lens-cap", 20000, "prompt");
    ASSERT_NE(prompt, nullptr);
    gst_message_unref(prompt);
    // Frames keep coming (the harness keeps no more than the queue) while the library calibrates.
    GstMessage* done = WaitForMessage(bus, GST_MESSAGE_ELEMENT, 30000, [](GstMessage* m) {
        const GstStructure* s = gst_message_get_structure(m);
        const char* st = gst_structure_get_string(s, "state");
        return gst_structure_has_name(s, "ircam-lens-cap") && st &&
               (std::string(st) == "done" || std::string(st) == "failed");
    });
    ASSERT_NE(done, nullptr);
    EXPECT_STREQ(gst_structure_get_string(gst_message_get_structure(done), "state"), "done")
        << gst_structure_to_string(gst_message_get_structure(done));
    gst_message_unref(done);
    sim->Signal(SIGUSR2);
}

GstSample* PullSample(GstElement* pipeline, const char* sink) {
    GstElement* s = gst_bin_get_by_name(GST_BIN(pipeline), sink);
    GstSample* sample = nullptr;
    g_signal_emit_by_name(s, "try-pull-sample", static_cast<GstClockTime>(20 * GST_SECOND), &sample);
    gst_object_unref(s);
    return sample;
}

TEST_F(Sim, TwoElementsInOnePipelineRunTwoCameras) {
    const std::string folders = TwoCameraFolders();
    ASSERT_FALSE(folders.empty());
    auto sim = StartSim({"--cameras", "2"});
    const std::string launch = "ircamsrc name=one address=127.0.0.2 calibration-folder=\"" + folders +
                               "/camera1\" ! appsink name=a sync=false max-buffers=4 drop=true "
                               "ircamsrc name=two address=127.0.0.3 calibration-folder=\"" + folders +
                               "/camera2\" ! appsink name=b sync=false max-buffers=4 drop=true";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
    ASSERT_NE(pipeline, nullptr) << (error ? error->message : "?");
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    uint16_t hottest[2] = {0, 0};
    for (int k = 0; k < 5; ++k) {
        for (int c = 0; c < 2; ++c) {
            GstSample* sample = PullSample(pipeline, c == 0 ? "a" : "b");
            ASSERT_NE(sample, nullptr) << "camera " << c + 1 << ", frame " << k;
            const std::vector<uint16_t> px = Pixels(gst_sample_get_buffer(sample));
            hottest[c] = *std::max_element(px.begin(), px.end());
            gst_sample_unref(sample);
        }
    }
    // Each element has its own camera: its number, and its scene (the cup
    // of the second is 8 degrees warmer).
    for (int c = 0; c < 2; ++c) {
        GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline), c == 0 ? "one" : "two");
        GstStructure* s = nullptr;
        g_object_get(e, "stats", &s, nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(gst_structure_get_string(s, "camera-number"), c == 0 ? "SIM000001" : "SIM000002");
        gst_structure_free(s);
        gst_object_unref(e);
    }
    EXPECT_GT(hottest[1], hottest[0] + 100);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

// A host's own handler of the process's messages, which the elements
// must leave alone: it counts the messages it gets.
struct HostMessages {
    std::mutex lock;
    int count = 0;
    static void IRCAM_CALL Handler(IrcamCamera*, const char*, const char*, unsigned int, void* context) {
        auto* host = static_cast<HostMessages*>(context);
        std::lock_guard<std::mutex> g(host->lock);
        ++host->count;
    }
    int Count() {
        std::lock_guard<std::mutex> g(lock);
        return count;
    }
    HostMessages() { IrcamSetMessageHandler(Handler, this); }
    ~HostMessages() { IrcamSetMessageHandler(nullptr, nullptr); }  // also when an assertion ends the test
};

// Two elements in one pipeline, each camera with a calibration folder that
// does not exist: each element posts the one message about its own camera,
// and a handler of the process the host installed gets neither and stays
// installed.
TEST_F(Sim, TwoElementsEachGetOnlyTheirOwnCamerasMessages) {
    const std::string absent = std::string(IRCAM_GST_TEST_DIR) + "/no-such-folder";
    HostMessages host;
    const std::string launch = "ircamsrc name=one address=127.0.0.2 calibration-folder=\"" + absent +
                               "-1\" ! fakesink ircamsrc name=two address=127.0.0.3 calibration-folder=\"" + absent +
                               "-2\" ! fakesink";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
    ASSERT_NE(pipeline, nullptr) << (error ? error->message : "?");
    // The messages of an open are posted before the start returns.
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    std::map<std::string, int> messages;
    while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ELEMENT)) {
        const GstStructure* st = gst_message_get_structure(m);
        if (st && gst_structure_has_name(st, "ircam-message")) {
            ++messages[GST_OBJECT_NAME(GST_MESSAGE_SRC(m))];
            EXPECT_STREQ(gst_structure_get_string(st, "english"), "The calibration folder does not exist.");
        }
        gst_message_unref(m);
    }
    gst_object_unref(bus);
    EXPECT_EQ(messages["one"], 1);
    EXPECT_EQ(messages["two"], 1);
    EXPECT_EQ(messages.size(), 2u);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    EXPECT_EQ(host.Count(), 0) << "the host's handler got the elements' messages";
    // The host's handler is still the process's: a camera the host opens
    // without a route of its own tells it.
    IrcamCameraOptions options{};
    options.size = sizeof options;
    options.address = "127.0.0.4";
    const std::string folder = absent + "-3";
    options.calibrationFolder = folder.c_str();
    IrcamCamera* camera = nullptr;
    ASSERT_EQ(IrcamOpen(&options, &camera), IRCAM_OK);
    IrcamClose(camera);
    EXPECT_EQ(host.Count(), 1) << "the elements took the process's message route";
}

TEST_F(Sim, BadSettingsAreRefusedByTheLibraryWithAClearError) {
    auto sim = StartSim();
    GstHarness* first = Harness(Source("address=127.0.0.2"));
    gst_harness_play(first);
    gst_buffer_unref(gst_harness_pull(first));
    struct Case {
        const char* properties;
        const char* says;
    } cases[] = {
        {"address=300.1.2.3", "not a dotted-decimal IPv4 address"},
        {"address=127.0.0.2", "already open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.properties);
        GstElement* e = Source(c.properties);
        GstBus* bus = gst_bus_new();
        gst_element_set_bus(e, bus);
        EXPECT_EQ(gst_element_set_state(e, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
        GstMessage* m = WaitForMessage(bus, GST_MESSAGE_ERROR, 5000);
        ASSERT_NE(m, nullptr);
        EXPECT_NE(ErrorText(m).find(c.says), std::string::npos) << ErrorText(m);
        gst_message_unref(m);
        gst_element_set_state(e, GST_STATE_NULL);
        gst_object_unref(e);
        gst_object_unref(bus);
    }
    // The first element still streams.
    GstBuffer* b = gst_harness_pull(first);
    EXPECT_NE(b, nullptr);
    if (b) gst_buffer_unref(b);
}

// The library measures the element's regions and evaluates its rules: the
// statistics posted for a frame are IrcamMeasureRegions of the very frame
// pushed with that running time, a rule that holds from the first frame
// trips, and the stopped camera gives the stream's lost event.
TEST_F(Sim, RegionStatisticsAndAlarmsComeFromTheLibrary) {
    auto sim = StartSim({"--noise", "0"});
    GstBus* bus = nullptr;
    GstHarness* h = Harness(Source("address=127.0.0.2 timeout=1 interval=1 queue-size=16 "
                                   "regions=\"square=rect:200,250,300,350|all=rect:0,0,511,639;e=0.9\" "
                                   "alarms=\"warm=max(square)>0;delay=0|cold=min(all)<-100\""),
                            &bus);
    gst_harness_play(h);
    struct Frame {
        GstClockTime pts;
        std::vector<uint16_t> pixels;
    };
    std::vector<Frame> frames;
    for (int k = 0; k < 8; ++k) {
        GstBuffer* b = gst_harness_pull(h);
        ASSERT_NE(b, nullptr);
        frames.push_back({GST_BUFFER_PTS(b), Pixels(b)});
        gst_buffer_unref(b);
    }
    IrcamCamera* camera = nullptr;
    g_object_get(h->element, "camera", &camera, nullptr);
    ASSERT_NE(camera, nullptr);
    IrcamRegion regions[2] = {test::Shape(IRCAM_REGION_RECTANGLE, {{200, 250}, {300, 350}}),
                              test::Shape(IRCAM_REGION_RECTANGLE, {{0, 0}, {511, 639}})};
    regions[1].useObjectParameters = 1;
    ASSERT_EQ(IrcamGetObjectParameters(camera, &regions[1].objectParameters, sizeof regions[1].objectParameters),
              IRCAM_OK);
    regions[1].objectParameters.emissivity = 0.9f;

    // Every element message now on the bus: the frames' statistics and the trip.
    int compared = 0;
    bool tripped = false;
    for (int k = 0; k < 10000; ++k) {
        GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ELEMENT);
        if (!m) break;
        const GstStructure* s = gst_message_get_structure(m);
        const char* event = gst_structure_get_string(s, "event");
        // (A simulator slow to start on a loaded machine may have given stream events first.)
        if (gst_structure_has_name(s, "ircam-alarm") && event && std::string(event) == "state") {
            EXPECT_STREQ(gst_structure_get_string(s, "rule"), "warm") << "the cold rule holds nowhere";
            EXPECT_STREQ(gst_structure_get_string(s, "state"), "alarm");
            EXPECT_STREQ(gst_structure_get_string(s, "previous"), "normal");
            tripped = true;
        } else if (gst_structure_has_name(s, "ircam-regions")) {
            guint64 running = 0;
            gint roomGray = -1;
            ASSERT_TRUE(gst_structure_get_uint64(s, "running-time", &running));
            ASSERT_TRUE(gst_structure_get_int(s, "room-gray", &roomGray));
            const auto frame =
                std::find_if(frames.begin(), frames.end(), [&](const Frame& f) { return f.pts == running; });
            if (frame != frames.end()) {
                IrcamRegionStatistics expected[2]{};
                ASSERT_EQ(IrcamMeasureRegions(camera, frame->pixels.data(), 512, 640, static_cast<uint16_t>(roomGray),
                                              regions, 2, expected),
                          IRCAM_OK);
                const GValue* list = gst_structure_get_value(s, "regions");
                ASSERT_EQ(RegionCount(list), 2u);
                for (guint i = 0; i < 2; ++i) {
                    SCOPED_TRACE(i);
                    const GstStructure* r = Region(list, i);
                    gint count = 0, x = 0, y = 0;
                    gdouble min = 0, max = 0, mean = 0, sd = 0;
                    ASSERT_TRUE(gst_structure_get(r, "pixel-count", G_TYPE_INT, &count, "min", G_TYPE_DOUBLE, &min,
                                                  "max", G_TYPE_DOUBLE, &max, "mean", G_TYPE_DOUBLE, &mean, "stddev",
                                                  G_TYPE_DOUBLE, &sd, "max-x", G_TYPE_INT, &x, "max-y", G_TYPE_INT, &y,
                                                  nullptr));
                    EXPECT_EQ(count, expected[i].pixelCount);
                    EXPECT_EQ(min, static_cast<double>(expected[i].minimum));
                    EXPECT_EQ(max, static_cast<double>(expected[i].maximum));
                    EXPECT_EQ(mean, static_cast<double>(expected[i].mean));
                    EXPECT_EQ(sd, static_cast<double>(expected[i].standardDeviation));
                    EXPECT_EQ(x, expected[i].maximumX);
                    EXPECT_EQ(y, expected[i].maximumY);
                }
                EXPECT_EQ(expected[0].pixelCount, 101 * 101);
                // The whole frame's own emissivity reaches the library:
                // the hot cup reads warmer than as a black body.
                IrcamRegion blackBody = regions[1];
                blackBody.useObjectParameters = 0;
                IrcamRegionStatistics black{};
                ASSERT_EQ(IrcamMeasureRegions(camera, frame->pixels.data(), 512, 640, static_cast<uint16_t>(roomGray),
                                              &blackBody, 1, &black),
                          IRCAM_OK);
                EXPECT_GT(expected[1].maximum, black.maximum + 1.0f);
                ++compared;
            }
        }
        gst_message_unref(m);
    }
    EXPECT_GT(compared, 0) << "no statistics message of a frame pulled";
    EXPECT_TRUE(tripped);
    // The states now, as the stats give them.
    GstStructure* stats = nullptr;
    g_object_get(h->element, "stats", &stats, nullptr);
    ASSERT_NE(stats, nullptr);
    const GValue* alarms = gst_structure_get_value(stats, "alarms");
    ASSERT_EQ(RegionCount(alarms), 2u);
    EXPECT_STREQ(gst_structure_get_string(Region(alarms, 0), "state"), "alarm");
    EXPECT_STREQ(gst_structure_get_string(Region(alarms, 1), "name"), "cold");
    EXPECT_STREQ(gst_structure_get_string(Region(alarms, 1), "state"), "normal");
    gst_structure_free(stats);

    sim->Stop();
    GstMessage* lost = WaitForMessage(bus, GST_MESSAGE_ELEMENT, 20000, [](GstMessage* m) {
        const GstStructure* s = gst_message_get_structure(m);
        const char* event = gst_structure_get_string(s, "event");
        return gst_structure_has_name(s, "ircam-alarm") && event && std::string(event) == "stream-lost";
    });
    ASSERT_NE(lost, nullptr);
    gint index = 0;
    EXPECT_TRUE(gst_structure_get_int(gst_message_get_structure(lost), "rule-index", &index));
    EXPECT_EQ(index, -1);
    gst_message_unref(lost);
}

}  // namespace
}  // namespace ircam::gsttest
