// viewer_test.cpp - the live viewer's parts: the frame ring, the message
// bridge, and the HTTP requests of the page against a fake library on
// loopback.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ircam_api.h"
#include "common/messages.h"
#include "crafted_recordings.h"
#include "frame_store.h"
#include "message_bridge.h"
#include "playback.h"
#include "recording.h"
#include "region_set.h"
#include "render.h"
#include "server.h"
#include "viewer.h"

namespace ircam::view {
namespace {

using namespace std::chrono_literals;

std::vector<uint16_t> Uniform(uint16_t v) { return std::vector<uint16_t>(kPixels, v); }

// Waits (bounded) until condition holds.
template <typename F>
bool Eventually(F condition, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// ---- FrameStore -------------------------------------------------------------

TEST(FrameStore, AWaitGetsTheNewestFrameAndSkipsTheOlderOnes) {
    FrameStore store;
    for (uint16_t v : {100, 200, 300}) store.Push(Uniform(v).data());
    std::vector<uint16_t> out(kPixels);
    EXPECT_EQ(store.WaitNewer(0, 0ms, out.data()), 3u);
    EXPECT_EQ(out.front(), 300);
    EXPECT_EQ(out.back(), 300);
    // Nothing newer than the newest: the wait ends empty-handed.
    EXPECT_EQ(store.WaitNewer(3, 20ms, out.data()), 0u);
}

TEST(FrameStore, AWaitingRequestWakesOnTheNextFrameAndOnWake) {
    FrameStore store;
    store.Push(Uniform(1).data());
    std::vector<uint16_t> out(kPixels);
    std::thread pusher([&] {
        std::this_thread::sleep_for(30ms);
        store.Push(Uniform(7).data());
    });
    EXPECT_EQ(store.WaitNewer(1, 5000ms, out.data()), 2u);
    EXPECT_EQ(out[12345], 7);
    pusher.join();

    std::thread waker([&] {
        // Wakes the request once it waits.
        EXPECT_TRUE(Eventually([&] { return store.Waiting() == 1; }));
        store.Wake();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(store.WaitNewer(2, 5000ms, out.data()), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);
    waker.join();
    EXPECT_EQ(store.Waiting(), 0);
    EXPECT_FALSE(store.WaitFor(3, 5000ms));  // after Wake every wait returns at once
}

TEST(FrameStore, FramesStayReadableByNumberForOneRingOfFrames) {
    FrameStore store;
    const int pushed = FrameStore::kSlots + 5;
    for (int k = 1; k <= pushed; ++k) store.Push(Uniform(static_cast<uint16_t>(k)).data());
    struct Case {
        uint64_t id;
        bool held;
    };
    const Case cases[] = {{0, false},
                          {1, false},
                          {static_cast<uint64_t>(pushed - FrameStore::kSlots), false},
                          {static_cast<uint64_t>(pushed - FrameStore::kSlots + 1), true},
                          {static_cast<uint64_t>(pushed), true},
                          {static_cast<uint64_t>(pushed + 1), false}};
    std::vector<uint16_t> out(kPixels);
    for (const Case& c : cases) {
        SCOPED_TRACE("frame " + std::to_string(c.id));
        ASSERT_EQ(store.Copy(c.id, out.data()), c.held);
        if (c.held) {
            EXPECT_EQ(out[999], c.id);  // the frame of that number, not a newer one in its slot
        }
    }
}

TEST(FrameStore, TheNewestFrameTellsWhenItArrived) {
    FrameStore store;
    EXPECT_FALSE(store.NewestArrival().has_value());
    const auto t0 = FrameStore::Clock::now() - 7s;
    store.Push(Uniform(1).data(), t0);
    store.Push(Uniform(2).data(), t0 + 40ms);
    EXPECT_EQ(store.NewestArrival(), t0 + 40ms);
    std::vector<uint16_t> out(kPixels);
    FrameStore::Clock::time_point arrived;
    EXPECT_EQ(store.WaitNewer(0, 0ms, out.data(), &arrived), 2u);
    EXPECT_EQ(arrived, t0 + 40ms);
}

TEST(FrameStore, RateCountsTheLastTwoSeconds) {
    FrameStore store;
    const auto t0 = FrameStore::Clock::now();
    EXPECT_EQ(store.Rate(t0), 0.0);
    for (int k = 0; k < 20; ++k) store.Push(Uniform(0).data(), t0 + k * 40ms);  // 25 a second
    const auto last = t0 + 19 * 40ms;
    EXPECT_NEAR(store.Rate(last), 25.0, 0.01);
    EXPECT_EQ(store.Rate(last + 2500ms), 0.0);  // the stream stopped
}

// ---- MessageBridge ----------------------------------------------------------

// The English as a library gives it (IrcamMessageEnglish): the viewer shows
// what the library says, and has no table of its own.
const char* IRCAM_CALL FakeEnglish(const char* text) {
    if (std::strcmp(text, tools::kCoverPrompt) == 0) return "the library's English of the prompt";
    if (std::strcmp(text, tools::kCalibrationDone) == 0) return "the library's English of the completion";
    return nullptr;
}

TEST(MessageBridge, AMessageWaitsForItsAnswerInUtf8WithItsMeaning) {
    MessageBridge bridge(10000ms, FakeEnglish);
    std::atomic<int> outcome{-1};
    std::thread library([&] {
        outcome = static_cast<int>(bridge.Show(tools::kCoverPrompt, "\xcc\xe1\xca\xbe", 0));  // caption "提示"
    });
    ASSERT_TRUE(Eventually([&] { return !bridge.Pending().empty(); }));
    const Message m = bridge.Pending().front();
    EXPECT_EQ(m.text, "请盖上摄像头镜头盖后, 按确定");
    EXPECT_EQ(m.caption, "提示");
    EXPECT_EQ(m.english, "the library's English of the prompt");
    EXPECT_EQ(outcome, -1);  // still waiting
    EXPECT_FALSE(bridge.Answer(m.id + 1));
    EXPECT_TRUE(bridge.Answer(m.id));
    library.join();
    EXPECT_EQ(outcome, static_cast<int>(MessageBridge::Outcome::Answered));
    EXPECT_TRUE(bridge.Pending().empty());
    EXPECT_FALSE(bridge.Answer(m.id));  // answered once only
}

TEST(MessageBridge, AnUnansweredMessageEndsAtTheTimeOutAndAllEndAtShutdown) {
    MessageBridge bridge(50ms);
    EXPECT_EQ(bridge.Show("x", "y", 0), MessageBridge::Outcome::TimedOut);
    EXPECT_TRUE(bridge.Pending().empty());
    EXPECT_EQ(bridge.LastOutcome(), "message 1 timed out");

    MessageBridge patient(60000ms);
    std::thread library([&] { EXPECT_EQ(patient.Show("x", "y", 0), MessageBridge::Outcome::ShutDown); });
    ASSERT_TRUE(Eventually([&] { return !patient.Pending().empty(); }));
    patient.Shutdown();
    library.join();
    EXPECT_EQ(patient.Show("later", "y", 0), MessageBridge::Outcome::ShutDown);
}

TEST(MessageBridge, ANoticeReturnsAtOnceAndTheLastOnesAreKept) {
    MessageBridge bridge(60000ms, FakeEnglish);
    bridge.Notify(tools::kCalibrationDone, "\xcc\xe1\xca\xbe", 0);  // returns without an answer
    ASSERT_EQ(bridge.Notices().size(), 1u);
    EXPECT_EQ(bridge.Notices()[0].text, "校验完成");
    EXPECT_EQ(bridge.Notices()[0].english, "the library's English of the completion");
    EXPECT_TRUE(bridge.Pending().empty());
    for (size_t k = 0; k < MessageBridge::kNotices + 2; ++k) bridge.Notify("x", "y", 0);
    EXPECT_EQ(bridge.Notices().back().english, "") << "a text the library has no English for";
    const std::vector<Message> kept = bridge.Notices();
    ASSERT_EQ(kept.size(), MessageBridge::kNotices);
    EXPECT_EQ(kept.back().id, MessageBridge::kNotices + 3);  // numbered on with the messages
    EXPECT_EQ(kept.front().id, 4u);
}

// ---- The cameras of the command line ---------------------------------------

TEST(CameraConfig, AnAddressAndAnExistingFolderAreTaken) {
    struct Case {
        const char* text;
        bool ok;
        const char* address;
        const char* folder;  // or a part of the reason
    };
    const Case cases[] = {
        {"127.0.0.2", true, "127.0.0.2", ""},
        {"192.168.1.166:.", true, "192.168.1.166", "."},
        {"127.0.0.3:no-such-folder", false, "", "the calibration folder 'no-such-folder' of camera 127.0.0.3"},
        // Everything after the first colon is the folder.
        {"127.0.0.3:a:b", false, "", "folder 'a:b'"},
        {"127.0.0.3:", false, "", "names no folder"},
        {"", false, "", "'' is not a dotted IPv4 address"},
        {"camera.local", false, "", "not a dotted IPv4 address"},
        {"256.0.0.1", false, "", "not a dotted IPv4 address"},
        {"1.2.3", false, "", "not a dotted IPv4 address"},
        {"1.2.3.4.5", false, "", "not a dotted IPv4 address"},
        {"1.2..4", false, "", "not a dotted IPv4 address"},
        {"0127.0.0.1", false, "", "not a dotted IPv4 address"},
    };
    for (const Case& c : cases) {
        CameraConfig given;
        std::string error;
        ASSERT_EQ(ParseCameraConfig(c.text, &given, &error), c.ok) << c.text << ": " << error;
        if (c.ok) {
            EXPECT_EQ(given.address, c.address) << c.text;
            EXPECT_EQ(given.folder, c.folder) << c.text;
        } else {
            EXPECT_NE(error.find(c.folder), std::string::npos) << c.text << ": " << error;
        }
    }
}

// ---- The snapshot's colour bar ----------------------------------------------

TEST(ColourBar, TicksAreLinesAcrossTheBarWithNothingBetweenBarAndLabel) {
    // A dash drawn between the bar and its label reads as a minus sign
    // ("-20" for 20); the ceiling of a small negative number, -0, too.
    struct Case {
        double lo, hi;
        std::vector<std::string> labels;
    };
    const Case cases[] = {{-4, 40, {"0\xb0" "C", "5\xb0" "C", "10\xb0" "C", "15\xb0" "C", "20\xb0" "C", "25\xb0" "C", "30\xb0" "C",
                                      "35\xb0" "C", "40\xb0" "C"}},
                          {-25, -21, {"-25\xb0" "C", "-24\xb0" "C", "-23\xb0" "C", "-22\xb0" "C", "-21\xb0" "C"}}};
    for (const Case& c : cases) {
        std::vector<std::string> labels;
        for (const auto& t : capture::ColourBarTicks(c.lo, c.hi)) labels.push_back(t.label);
        EXPECT_EQ(labels, c.labels) << c.lo << " to " << c.hi;
    }
    const int w = 24, h = 300, x0 = 10;
    capture::Canvas canvas(200, h + 20, capture::Rgb{1, 2, 3});
    capture::DrawColourBar(canvas, x0, 10, w, h, -4, 40, capture::Palette::Iron);
    int lit = 0;
    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = x0 + w; x < x0 + w + capture::kColourBarLabelGap; ++x)
            ASSERT_EQ(canvas.Get(x, y), (capture::Rgb{1, 2, 3})) << "a mark between bar and label at " << x << ", " << y;
        lit += canvas.Get(x0 + w - 1, y) == capture::Rgb{235, 235, 235};
    }
    EXPECT_EQ(lit, 9 * 2);  // each of the nine ticks a line two pixels high across the bar
}

// ---- The page's requests against a fake library -----------------------------

// The fake library: up to three cameras opened through the handle API,
// frames pushed by the test, temperature = gray / 100 + 100 k for camera
// index k (so 2500 is 25.0 degrees on the first camera, 125.0 on the
// second), the messages given as the library gives them: a camera's to its
// own callback while it has one, the others to the process-wide handler.
struct FakeCamera {
    std::string address, folder;
    bool folderGiven = false;
    IrcamFrameCallback callback = nullptr;
    void* context = nullptr;
    std::atomic<int> closes{0};
    std::vector<int32_t> focus;
    std::vector<float> ambients;
    int32_t openResult = IRCAM_OK;  // what IrcamOpen gives for this camera
    IrcamObjectParameters object{1.0f, 24.0f, 24.0f, 1.0f};
    bool messageOnOpen = false;     // IrcamOpen shows a message (blocking) about the camera it opens
    uint64_t frames = 0;
    IrcamAlarmCallback alarmCallback = nullptr;
    void* alarmContext = nullptr;
    IrcamMessageCallback messageCallback = nullptr;  // from its open to its close
    void* messageContext = nullptr;
    std::vector<IrcamRegion> regions;  // as IrcamSetRegions set them
    std::vector<IrcamAlarmRule> rules;
    std::atomic<int> regionSets{0};
    std::atomic<int> ruleSets{0};
    int32_t roomGray = -2;             // as IrcamSetRegionRoomGray set it
    IrcamCamera* Handle() { return reinterpret_cast<IrcamCamera*>(this); }
};
constexpr int kFakeCameras = 3;
struct FakeLibrary {
    FakeCamera cam[kFakeCameras];
    int opened = 0;  // cameras IrcamOpen gave
    std::atomic<int> opens{0};
    IrcamMessageCallback handler = nullptr;
    void* handlerContext = nullptr;
    std::atomic<int> handlerSets{0};
    CameraParams params{};
    std::atomic<int> lensOk{0};
    std::atomic<bool> beginReturned{false};
    std::atomic<int> lensCamera{-1};  // the camera IrcamBeginLensCap was given last
    std::string number;               // when set, every camera's number (as a calibration file holds it)
    std::atomic<int> processWide{0};  // messages the process-wide handler got
    // A message as the library gives it, about camera k (-1: none).
    void Show(int k, const char* text) {
        const char* caption = "\xcc\xe1\xca\xbe";  // "提示"
        if (k >= 0 && cam[k].messageCallback != nullptr) {
            cam[k].messageCallback(cam[k].Handle(), text, caption, 0, cam[k].messageContext);
            return;
        }
        ++processWide;
        handler(k < 0 ? nullptr : cam[k].Handle(), text, caption, 0, handlerContext);
    }
};
FakeLibrary* g_fake = nullptr;

int IndexOf(IrcamCamera* handle) {
    for (int k = 0; k < kFakeCameras; ++k)
        if (g_fake->cam[k].Handle() == handle) return k;
    return -1;
}

tools::IrcamApi FakeApi() {
    tools::IrcamApi api;
    api.IrcamOpen = [](const IrcamCameraOptions* o, IrcamCamera** handle) -> int32_t {
        if (g_fake->opened >= kFakeCameras) return IRCAM_E_RESOURCES;
        FakeCamera& c = g_fake->cam[g_fake->opened];
        c.address = o->address;
        c.folderGiven = o->calibrationFolder != nullptr;
        c.folder = c.folderGiven ? o->calibrationFolder : "";
        c.callback = o->callback;
        c.context = o->context;
        c.alarmCallback = o->alarmCallback;
        c.alarmContext = o->alarmContext;
        c.messageCallback = o->messageCallback;
        c.messageContext = o->messageContext;
        ++g_fake->opens;
        // The library speaks about a camera before its handle is given.
        if (c.messageOnOpen) g_fake->Show(g_fake->opened, "open");
        if (c.openResult != IRCAM_OK) {
            c.messageCallback = nullptr;
            return c.openResult;
        }
        *handle = c.Handle();
        ++g_fake->opened;
        return IRCAM_OK;
    };
    api.IrcamClose = [](IrcamCamera* h) -> int32_t {
        const int k = IndexOf(h);
        if (k < 0) return IRCAM_E_HANDLE;
        g_fake->cam[k].messageCallback = nullptr;
        ++g_fake->cam[k].closes;
        return IRCAM_OK;
    };
    api.IrcamResultText = [](int32_t rc) -> const char* { return rc == IRCAM_E_PORT_TAKEN ? "port taken" : "other"; };
    api.IrcamMessageEnglish = FakeEnglish;
    api.IrcamSetMessageHandler = [](IrcamMessageCallback h, void* context) {
        g_fake->handler = h;
        g_fake->handlerContext = context;
        ++g_fake->handlerSets;
    };
    api.IrcamGetCameraParameters = [](IrcamCamera*, CameraParams* p, int32_t size) -> int32_t {
        std::memcpy(p, &g_fake->params, static_cast<size_t>(size));
        return size;
    };
    api.IrcamGetCameraNumber = [](IrcamCamera* h, char* b, int32_t) -> int32_t {
        if (!g_fake->number.empty())
            std::snprintf(b, 10, "%s", g_fake->number.c_str());
        else
            std::snprintf(b, 10, "FAKE0000%c", static_cast<char>('1' + IndexOf(h)));  // 9 characters
        return IRCAM_OK;
    };
    api.IrcamGetCalibrationStatus = [](IrcamCamera*, IrcamCalibrationStatus* s, int32_t size) -> int32_t {
        *s = IrcamCalibrationStatus{};  // nothing loaded
        return size;
    };
    api.IrcamSetRoomTemperature = [](IrcamCamera*, float) -> int32_t { return IRCAM_OK; };
    // The object step of the fake: a division by the emissivity.
    api.IrcamGetTemperatureMap = [](IrcamCamera* h, const uint16_t* g, float* t, int32_t n, uint16_t) -> int32_t {
        const float offset = 100.0f * static_cast<float>(IndexOf(h));
        const float e = g_fake->cam[IndexOf(h)].object.emissivity;
        for (int32_t i = 0; i < n; ++i) t[i] = (static_cast<float>(g[i]) / 100.0f + offset) / e;
        return n;
    };
    api.IrcamGetObjectParameters = [](IrcamCamera* h, IrcamObjectParameters* p, int32_t) -> int32_t {
        *p = g_fake->cam[IndexOf(h)].object;
        return IRCAM_OK;
    };
    api.IrcamSetObjectParameters = [](IrcamCamera* h, const IrcamObjectParameters* p, int32_t) -> int32_t {
        if (!(p->emissivity >= 0.01f && p->emissivity <= 1.0f)) return IRCAM_E_RANGE;
        g_fake->cam[IndexOf(h)].object = *p;
        return IRCAM_OK;
    };
    api.IrcamGetRoomTemperature = [](IrcamCamera*, float* t) -> int32_t {
        *t = 24.0f;
        return IRCAM_OK;
    };
    api.IrcamLibraryVersion = []() -> const char* { return "9.9.9"; };
    api.IrcamGetStreamStatistics = [](IrcamCamera* h, IrcamStreamStats* s, int32_t) -> int32_t {
        *s = IrcamStreamStats{};
        s->framesDelivered = 42 + static_cast<uint64_t>(IndexOf(h));
        s->lastLatencyNs = 1500000;
        return static_cast<int32_t>(sizeof *s);
    };
    api.IrcamUnroutedDatagrams = []() -> uint64_t { return 7; };
    api.IrcamIsLensCapDone = [](IrcamCamera*) -> int32_t { return g_fake->lensOk; };
    api.IrcamBeginLensCap = [](IrcamCamera* h) -> int32_t {
        g_fake->lensCamera = IndexOf(h);
        g_fake->Show(IndexOf(h), tools::kCoverPrompt);  // blocks until the page answers
        g_fake->beginReturned = true;
        return IRCAM_OK;
    };
    api.IrcamAutoFocus = [](IrcamCamera* h, int32_t type) -> int32_t {
        g_fake->cam[IndexOf(h)].focus.push_back(type);
        return IRCAM_OK;
    };
    api.IrcamSelectAmbient = [](IrcamCamera* h, float t) -> int32_t {
        g_fake->cam[IndexOf(h)].ambients.push_back(t);
        return IRCAM_OK;
    };
    // The fake's regions: a region beyond x 1000 is refused as out of
    // range, a rule with an alarm level above 1000 too, and a rule naming
    // a region the camera does not have.
    api.IrcamRegionMask = [](const IrcamRegion* r, int32_t, int32_t, uint8_t*) -> int32_t {
        for (int32_t k = 0; k < r->pointCount; ++k)
            if (r->points[k].x > 1000.0f) return IRCAM_E_RANGE;
        return 1;
    };
    api.IrcamSetRegions = [](IrcamCamera* h, const IrcamRegion* r, int32_t n) -> int32_t {
        FakeCamera& c = g_fake->cam[IndexOf(h)];
        for (const IrcamAlarmRule& rule : c.rules)
            if (rule.region >= n) return IRCAM_E_ARGUMENT;
        for (int32_t k = 0; k < n; ++k)
            if (r[k].points[0].x > 1000.0f) return IRCAM_E_RANGE;
        c.regions.assign(r, r + n);
        ++c.regionSets;
        return IRCAM_OK;
    };
    api.IrcamSetAlarmRules = [](IrcamCamera* h, const IrcamAlarmRule* r, int32_t n) -> int32_t {
        FakeCamera& c = g_fake->cam[IndexOf(h)];
        for (int32_t k = 0; k < n; ++k) {
            if (r[k].alarmLevel > 1000.0f) return IRCAM_E_RANGE;
            if (r[k].region >= static_cast<int32_t>(c.regions.size())) return IRCAM_E_ARGUMENT;
        }
        c.rules.assign(r, r + n);
        ++c.ruleSets;
        return IRCAM_OK;
    };
    api.IrcamAlarmSetCreate = [](const IrcamAlarmRule* r, int32_t n, int32_t, IrcamAlarmSet** set) -> int32_t {
        for (int32_t k = 0; k < n; ++k)
            if (r[k].alarmLevel > 1000.0f) return IRCAM_E_RANGE;
        *set = nullptr;
        return IRCAM_OK;
    };
    api.IrcamGetAlarmStates = [](IrcamCamera* h, int32_t* states, int32_t capacity) -> int32_t {
        FakeCamera& c = g_fake->cam[IndexOf(h)];
        for (int32_t k = 0; k < capacity && k < static_cast<int32_t>(c.rules.size()); ++k) states[k] = 2;
        return static_cast<int32_t>(c.rules.size());
    };
    api.IrcamSetRegionRoomGray = [](IrcamCamera* h, int32_t gray) -> int32_t {
        g_fake->cam[IndexOf(h)].roomGray = gray;
        return IRCAM_OK;
    };
    return api;
}

class ViewerRequests : public ::testing::Test {
protected:
    void SetUp() override {
        UseFake();
        StartViewer();
    }
    void UseFake() {
        g_fake = &fake_;
        // Gray 5000 at the room temperature: P(x) = 5000 + 100 x around T0 = 24.
        fake_.params.Coefficients[0] = 5000.0;
        fake_.params.Coefficients[1] = 100.0;
        fake_.params.ReferenceTemperature = 24.0;
    }
    void TearDown() override {
        StopViewer();
        g_fake = nullptr;
    }
    void StartViewer(std::chrono::milliseconds messageTimeout = 10000ms,
                     std::chrono::milliseconds lensCapTimeout = 10000ms, std::vector<CameraConfig> cameras = {}) {
        ViewerOptions o;
        o.messageTimeout = messageTimeout;
        o.lensCapTimeout = lensCapTimeout;
        if (!cameras.empty()) o.cameras = cameras;
        StartWith(o);
    }
    void StartWith(ViewerOptions o) {
        viewer_ = std::make_unique<Viewer>(FakeApi(), o);
        server_ = std::make_unique<httplib::Server>();
        Configure(*server_);
        AddRoutes(*server_, *viewer_, "<!DOCTYPE html><title>page</title>");
        port_ = server_->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        listener_ = Listen(*server_);
        std::string error;
        ASSERT_TRUE(viewer_->Open(&error)) << error;
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(10, 0);
    }
    void StopViewer() {
        if (!viewer_) return;
        viewer_->Stop();
        server_->stop();
        listener_.join();
        viewer_.reset();
        fake_.opened = 0;  // the next viewer's first camera is the fake's first again
    }
    // Camera k's library thread delivers a frame.
    void Deliver(const std::vector<uint16_t>& frame, int k = 0) {
        FakeCamera& c = fake_.cam[k];
        IrcamFrame f{};
        f.size = static_cast<int32_t>(sizeof(IrcamFrame));
        f.width = kWidth;
        f.height = kHeight;
        f.pixels = frame.data();
        f.frameNumber = ++c.frames;
        f.timestampNs = c.frames * 40000000ull;  // 25 frames a second
        // Each region's statistics: its index as the pixel count, the
        // frame's first pixel as its maximum; every rule in alarm.
        std::vector<IrcamRegionStatistics> statistics(c.regions.size());
        for (size_t r = 0; r < statistics.size(); ++r) {
            statistics[r].size = static_cast<int32_t>(sizeof(IrcamRegionStatistics));
            statistics[r].pixelCount = static_cast<int32_t>(r + 1);
            statistics[r].minimum = statistics[r].mean = 20.0f;
            statistics[r].maximum = static_cast<float>(frame[0]) / 100.0f;
            statistics[r].maximumX = 3;
            statistics[r].maximumY = 4;
        }
        const std::vector<int32_t> states(c.rules.size(), IRCAM_ALARM_ALARM);
        f.regionCount = static_cast<int32_t>(statistics.size());
        f.regionStatistics = statistics.empty() ? nullptr : statistics.data();
        f.alarmCount = static_cast<int32_t>(states.size());
        f.alarmStates = states.empty() ? nullptr : states.data();
        c.callback(c.Handle(), &f, c.context);
    }
    std::string Get(const std::string& path, int* status = nullptr) {
        auto r = client_->Get(path.c_str());
        if (!r) return "(no answer)";
        if (status) *status = r->status;
        return r->body;
    }
    int Post(const std::string& path, std::string* body = nullptr) {
        auto r = client_->Post(path.c_str(), "", "text/plain");
        if (!r) return -1;
        if (body) *body = r->body;
        return r->status;
    }
    // The lens-cap state in /status.
    bool LensCapIs(const char* state) {
        return Get("/status").find(std::string("\"lensCap\":{\"state\":\"") + state + "\"") != std::string::npos;
    }
    // Sends request as written (the test's own headers, "Connection: close"
    // added) on a connection of its own; the answer as received, "" when
    // none came within 5 s.
    std::string Raw(std::string request) const {
        request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return "";
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char chunk[4096];
            for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<size_t>(n));
        }
        close(fd);
        return answer;
    }
    std::string Own() const { return "127.0.0.1:" + std::to_string(port_); }

    FakeLibrary fake_;
    std::unique_ptr<Viewer> viewer_;
    std::unique_ptr<httplib::Server> server_;
    std::unique_ptr<httplib::Client> client_;
    std::thread listener_;
    int port_ = 0;
};

TEST_F(ViewerRequests, TheNewestFrameComesWithItsTemperaturesAndSpots) {
    EXPECT_EQ(Get("/").find("<title>page</title>") != std::string::npos, true);
    std::vector<uint16_t> frame = Uniform(2500);
    frame[10 * kWidth + 20] = 6000;   // hottest at (20, 10)
    frame[600 * kWidth + 500] = 1000; // coldest at (500, 600)
    Deliver(Uniform(9999));           // an older frame, skipped
    Deliver(frame);
    auto r = client_->Get("/frame?after=0&wait=1000");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("X-Frame-Id"), "2");
    EXPECT_EQ(r->get_header_value("X-Max"), "60.000");
    EXPECT_EQ(r->get_header_value("X-Max-At"), "20,10");
    EXPECT_EQ(r->get_header_value("X-Min"), "10.000");
    EXPECT_EQ(r->get_header_value("X-Min-At"), "500,600");
    EXPECT_EQ(r->get_header_value("X-Centre"), "25.000");
    ASSERT_EQ(r->body.size(), static_cast<size_t>(kPixels) * sizeof(float));
    std::vector<float> celsius(kPixels);
    std::memcpy(celsius.data(), r->body.data(), r->body.size());
    EXPECT_EQ(celsius[10 * kWidth + 20], 60.0f);  // row-major, 512 a row
    EXPECT_EQ(celsius[1], 25.0f);

    // Nothing newer than frame 2 yet: no content after the wait.
    auto none = client_->Get("/frame?after=2&wait=50");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 204);
}

TEST_F(ViewerRequests, ATemperatureIsReadFromTheFrameOfItsNumber) {
    std::vector<uint16_t> first = Uniform(2000), second = Uniform(3000);
    first[300 * kWidth + 160] = 3456;
    Deliver(first);
    Deliver(second);  // newer, but the page still shows frame 1
    int status = 0;
    EXPECT_EQ(Get("/temperature?frame=1&x=160&y=300", &status),
              "{\"frame\":1,\"x\":160,\"y\":300,\"gray\":3456,\"celsius\":34.5600,\"camera\":1,\"object\":{\"emissivity\":1.000,\"reflected\":24.00,\"atmosphere\":24.00,\"transmission\":1.000}}");
    EXPECT_EQ(status, 200);
    struct Case {
        const char* query;
        int status;
    };
    const Case cases[] = {{"frame=9&x=1&y=1", 404},  {"frame=0&x=1&y=1", 404},   {"frame=1&x=512&y=0", 400},
                          {"frame=1&x=0&y=640", 400}, {"frame=1&x=-1&y=0", 400}, {"frame=1&x=1", 400}};
    for (const Case& c : cases) {
        Get(std::string("/temperature?") + c.query, &status);
        EXPECT_EQ(status, c.status) << c.query;
    }
}

TEST_F(ViewerRequests, StatusCarriesTheStatisticsAndTheCalibration) {
    Deliver(Uniform(2500));
    const std::string s = Get("/status");
    for (const char* part : {"\"framesDelivered\":42", "\"latencyMs\":1.500", "\"frame\":1",
                             "\"cameraNumber\":\"FAKE00001\"", "\"room\":{\"celsius\":24.0,\"gray\":5000}",
                             "\"lensCap\":{\"state\":\"idle\",\"ok\":0,\"detail\":\"\"}", "\"messages\":[]",
                             "\"notices\":[]", "\"camera\":\"127.0.0.2\""})
        EXPECT_NE(s.find(part), std::string::npos) << part << " in " << s;
    const std::string p = Get("/palette/iron");
    EXPECT_EQ(p.rfind("{\"name\":\"iron\",\"colours\":[[0,0,12],", 0), 0u) << p.substr(0, 60);
    EXPECT_EQ(std::count(p.begin(), p.end(), '['), 257);  // the list and 256 colours
    int status = 0;
    Get("/palette/rainbow", &status);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(Get("/palettes"), "[\"iron\",\"inferno\",\"gray\"]");
}

TEST_F(ViewerRequests, TheLensCapPromptWaitsForThePageAndTheCompletionIsANotice) {
    StopViewer();
    StartViewer(60000ms);  // a message left waiting would hold its thread for a minute
    EXPECT_EQ(Post("/lens-cap"), 202);
    ASSERT_TRUE(Eventually([&] { return LensCapIs("covering"); }));
    EXPECT_EQ(Post("/lens-cap"), 409);  // one at a time
    // The state is set before the calibration's own thread shows the prompt.
    std::string s;
    EXPECT_TRUE(Eventually([&] {
        s = Get("/status");
        return s.find("\"text\":\"请盖上摄像头镜头盖后, 按确定\"") != std::string::npos;
    })) << s;
    EXPECT_NE(s.find("\"id\":1"), std::string::npos) << s;
    EXPECT_FALSE(fake_.beginReturned);
    EXPECT_EQ(Post("/message/answer?id=2"), 404);
    EXPECT_EQ(Post("/message/answer?id=1"), 200);
    ASSERT_TRUE(Eventually([&] { return fake_.beginReturned.load(); }));
    // The viewer records the new state once the library's call has returned to it.
    EXPECT_TRUE(Eventually([&] { return LensCapIs("calibrating"); }));

    // The library's delivery thread shows the completion: it only informs,
    // so the viewer returns at once and the frames go on.
    auto delivery = std::async(std::launch::async, [&] { fake_.Show(0, tools::kCalibrationDone); });
    ASSERT_EQ(delivery.wait_for(20s), std::future_status::ready) << "the completion message held the delivery thread";
    fake_.lensOk = 1;
    s = Get("/status");
    EXPECT_NE(s.find("\"lensCap\":{\"state\":\"done\",\"ok\":1"), std::string::npos) << s;
    EXPECT_NE(s.find("\"messages\":[]"), std::string::npos) << s;
    EXPECT_NE(s.find("\"notices\":[{\"id\":2,\"caption\":\"提示\",\"text\":\"校验完成\",\"english\":\"the library's "
                     "English of the completion\""),
              std::string::npos)
        << s;
    EXPECT_EQ(Post("/message/answer?id=2"), 404);  // nothing to answer
    // A new calibration may start once the last one has ended.
    ASSERT_TRUE(Eventually([&] { return Post("/lens-cap") == 202; }));
    ASSERT_TRUE(Eventually([&] { return Get("/status").find("\"id\":3") != std::string::npos; }));
    EXPECT_EQ(Post("/message/answer?id=3"), 200);
}

TEST_F(ViewerRequests, ALensCapCalibrationWithoutFramesIsGivenUp) {
    StopViewer();
    StartViewer(10000ms, 300ms);
    Deliver(Uniform(2500));  // one frame, then the camera is gone
    EXPECT_EQ(Post("/lens-cap"), 202);
    ASSERT_TRUE(Eventually([&] { return Get("/status").find("\"id\":1") != std::string::npos; }));
    EXPECT_EQ(Post("/message/answer?id=1"), 200);
    ASSERT_TRUE(Eventually([&] { return LensCapIs("failed"); }));
    const std::string s = Get("/status");
    EXPECT_NE(s.find("\"detail\":\"no frame from 127.0.0.2 for 0.3 s: the calibration needs 60"), std::string::npos)
        << s;
    // Another try is taken.
    EXPECT_EQ(Post("/lens-cap"), 202);
    ASSERT_TRUE(Eventually([&] { return Get("/status").find("\"id\":2") != std::string::npos; }));
    EXPECT_EQ(Post("/message/answer?id=2"), 200);
}

TEST_F(ViewerRequests, ALensCapCalibrationIsCancelledFromThePage) {
    struct Case {
        const char* name;
        bool answerPrompt;  // cancel while calibrating, else while the prompt is open
    };
    for (const Case c : {Case{"the prompt open", false}, Case{"calibrating", true}}) {
        SCOPED_TRACE(c.name);
        fake_.beginReturned = false;
        ASSERT_TRUE(Eventually([&] { return Post("/lens-cap") == 202; }));
        ASSERT_TRUE(Eventually([&] { return Get("/status").find("\"messages\":[{") != std::string::npos; }));
        if (c.answerPrompt) {
            const std::string s = Get("/status");
            const char* open = "\"messages\":[{\"id\":";
            const size_t at = s.find(open) + std::strlen(open);
            EXPECT_EQ(Post("/message/answer?id=" + s.substr(at, s.find(',', at) - at)), 200);
            ASSERT_TRUE(Eventually([&] { return LensCapIs("calibrating"); }));
        }
        std::string body;
        EXPECT_EQ(Post("/lens-cap/cancel", &body), 200) << body;
        EXPECT_TRUE(LensCapIs("cancelled"));
        // The library's thread is released from the prompt.
        ASSERT_TRUE(Eventually([&] { return fake_.beginReturned.load(); }));
        EXPECT_NE(Get("/status").find("\"messages\":[]"), std::string::npos);
        EXPECT_EQ(Post("/lens-cap/cancel"), 409);
    }
}

TEST_F(ViewerRequests, AnUnansweredPromptDoesNotHoldTheLibraryForEver) {
    StopViewer();
    StartViewer(100ms);
    EXPECT_EQ(Post("/lens-cap"), 202);
    ASSERT_TRUE(Eventually([&] { return fake_.beginReturned.load(); }, 5000ms));
    EXPECT_NE(Get("/status").find("\"lastMessage\":\"message 1 timed out\""), std::string::npos);
}

TEST_F(ViewerRequests, StopReleasesAPromptAndClosesTheSession) {
    EXPECT_EQ(Post("/lens-cap"), 202);
    ASSERT_TRUE(Eventually([&] { return Get("/status").find("\"id\":1") != std::string::npos; }));
    StopViewer();  // would hang on the prompt if Stop did not release it
    EXPECT_TRUE(fake_.beginReturned);
    EXPECT_EQ(fake_.cam[0].closes, 1);
}

TEST_F(ViewerRequests, FocusAndAmbientCallTheLibraryOnlyWithValidValues) {
    struct Case {
        const char* type;
        int status;
    };
    for (const Case& c : {Case{"near", 200}, Case{"far", 200}, Case{"auto", 200}, Case{"sideways", 400}})
        EXPECT_EQ(Post(std::string("/focus?type=") + c.type), c.status) << c.type;
    EXPECT_EQ(fake_.cam[0].focus, (std::vector<int32_t>{0, 1, 2}));

    for (const char* bad : {"4.9", "40.1", "nan", "", "24C"}) EXPECT_EQ(Post(std::string("/ambient?celsius=") + bad), 400) << bad;
    EXPECT_TRUE(fake_.cam[0].ambients.empty());
    std::string body;
    EXPECT_EQ(Post("/ambient?celsius=30", &body), 200);
    EXPECT_EQ(fake_.cam[0].ambients, (std::vector<float>{30.0f}));
    // The fake library loads no calibration set.
    EXPECT_EQ(body, "{\"requested\":30.0,\"inUse\":\"none\",\"camera\":1}");
    EXPECT_NE(Get("/status").find("\"ambient\":{\"requested\":30.0"), std::string::npos);
}

// The status line's code of a raw answer; 0 when there is none.
int StatusOf(const std::string& answer) {
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}
std::string BodyOf(const std::string& answer) {
    const size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

TEST_F(ViewerRequests, OnlyTheViewersOwnAddressAndPageAreServed) {
    const std::string own = Own(), port = std::to_string(port_);
    const std::string other = "127.0.0.1:" + std::to_string(port_ + 1);
    struct Case {
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"GET /status HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 200},
        {"GET /status HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 200},
        {"GET /status HTTP/1.1\r\nHost: LocalHost:" + port + "\r\n\r\n", 200},
        // Another name for this address: a page of another site after DNS rebinding.
        {"GET /status HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n", 403},
        {"GET / HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n", 403},
        {"GET /status HTTP/1.1\r\nHost: " + other + "\r\n\r\n", 403},
        {"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403},
        {"GET /status HTTP/1.0\r\n\r\n", 403},
        {"POST /ambient?celsius=30 HTTP/1.1\r\nHost: evil.example:" + port +
             "\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n",
         403},
        // A form or a script of another site posting to the right address.
        {"POST /ambient?celsius=31 HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n",
         403},
        {"POST /focus?type=near HTTP/1.1\r\nHost: " + own + "\r\nOrigin: null\r\nContent-Length: 0\r\n\r\n", 403},
        {"POST /lens-cap HTTP/1.1\r\nHost: " + own + "\r\nOrigin: https://" + own + "\r\nContent-Length: 0\r\n\r\n", 403},
        {"POST /ambient?celsius=32 HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://" + other + "\r\nContent-Length: 0\r\n\r\n",
         403},
        // The viewer's own page, by either name, and a tool that sends no Origin.
        {"POST /ambient?celsius=25 HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://" + own + "\r\nContent-Length: 0\r\n\r\n",
         200},
        {"POST /ambient?celsius=26 HTTP/1.1\r\nHost: localhost:" + port + "\r\nOrigin: http://localhost:" + port +
             "\r\nContent-Length: 0\r\n\r\n",
         200},
        {"POST /ambient?celsius=27 HTTP/1.1\r\nHost: " + own + "\r\nContent-Length: 0\r\n\r\n", 200},
        // Reads may come from anywhere on this machine; the browser keeps them from other sites.
        {"GET /status HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://evil.example\r\n\r\n", 200},
        // What changes something is a POST only.
        {"GET /ambient?celsius=33 HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 405},
        {"GET /focus?type=near HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 405},
        {"GET /lens-cap HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 405},
        {"GET /lens-cap/cancel HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 405},
        {"GET /message/answer?id=1 HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 405},
    };
    for (const Case& c : cases) {
        const std::string answer = Raw(c.request);
        EXPECT_EQ(StatusOf(answer), c.status) << c.request << answer;
        if (c.status >= 400) {
            EXPECT_NE(BodyOf(answer).find("{\"error\":\""), std::string::npos) << answer;
        }
        if (c.status == 405) {
            EXPECT_NE(answer.find("Allow: POST"), std::string::npos) << answer;
        }
    }
    // Only the refused requests reached nothing.
    EXPECT_EQ(fake_.cam[0].ambients, (std::vector<float>{25.0f, 26.0f, 27.0f}));
    EXPECT_TRUE(fake_.cam[0].focus.empty());
    EXPECT_EQ(fake_.opens, 1);
    EXPECT_TRUE(Eventually([&] { return LensCapIs("idle"); }));
}

TEST_F(ViewerRequests, MalformedNumbersAndBarePostsAreAnsweredWithAReason) {
    Deliver(Uniform(2500));
    struct Case {
        const char* query;
        const char* reason;  // empty: a frame
    };
    const Case cases[] = {{"after=abc", "after must be a frame number"}, {"after=-5", "after must be a frame number"},
                          {"after=", "after must be a frame number"},     {"after=1e3", "after must be a frame number"},
                          {"wait=soon", "wait must be a whole number"},   {"run=not-a-run", "run must be the viewer"},
                          {"after=0&wait=0", ""},                         {"wait=0", ""}};
    for (const Case& c : cases) {
        auto r = client_->Get((std::string("/frame?") + c.query).c_str());
        ASSERT_TRUE(r) << c.query;
        if (*c.reason) {
            EXPECT_EQ(r->status, 400) << c.query;
            EXPECT_NE(r->body.find(c.reason), std::string::npos) << c.query << ": " << r->body;
        } else {
            EXPECT_EQ(r->status, 200) << c.query;
            EXPECT_EQ(r->get_header_value("X-Frame-Id"), "1");
        }
    }
    // A POST without a body or its length (curl -X POST): the parameters are
    // in the query, so it is taken at once.
    const std::string own = Own();
    const auto start = std::chrono::steady_clock::now();
    std::string answer = Raw("POST /focus?type=far HTTP/1.1\r\nHost: " + own + "\r\n\r\n");
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the POST waited for a body";
    EXPECT_EQ(fake_.cam[0].focus, (std::vector<int32_t>{1}));
    answer = Raw("POST /ambient HTTP/1.1\r\nHost: " + own + "\r\n\r\n");
    EXPECT_EQ(StatusOf(answer), 400);
    EXPECT_EQ(BodyOf(answer), "{\"error\":\"give the ambient temperature as celsius=T\"}");
    // A body is read and set aside, and the connection stays in step.
    answer = Raw("POST /focus?type=auto HTTP/1.1\r\nHost: " + own + "\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    answer = Raw("GET /nowhere HTTP/1.1\r\nHost: " + own + "\r\n\r\n");
    EXPECT_EQ(StatusOf(answer), 404);
    EXPECT_EQ(BodyOf(answer), "{\"error\":\"no such resource: /nowhere\"}");
}

TEST_F(ViewerRequests, FrameNumbersBelongToTheViewersRun) {
    const std::string run = viewer_->Run();
    EXPECT_EQ(run.size(), 16u);
    auto status = client_->Get("/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->get_header_value("X-Viewer-Run"), run);
    EXPECT_NE(status->body.find("\"run\":\"" + run + "\""), std::string::npos);
    // Every answer carries the run, errors too.
    for (const char* path : {"/frame?after=abc", "/nowhere", "/lens-cap"}) {
        auto r = client_->Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->get_header_value("X-Viewer-Run"), run) << path;
    }
    Deliver(Uniform(2500));
    // A page of this run that has frame 1 waits for frame 2.
    auto own = client_->Get(("/frame?after=1&wait=50&run=" + run).c_str());
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 204);
    EXPECT_EQ(own->get_header_value("X-Viewer-Run"), run);
    // A page left open across a restart asks with an earlier run's numbers:
    // it gets this run's newest frame at once.
    const std::string earlier = run == "0123456789abcdef" ? "fedcba9876543210" : "0123456789abcdef";
    auto restarted = client_->Get(("/frame?after=500&wait=5000&run=" + earlier).c_str());
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->status, 200);
    EXPECT_EQ(restarted->get_header_value("X-Frame-Id"), "1");
    EXPECT_EQ(restarted->get_header_value("X-Viewer-Run"), run);
    int code = 0;
    Get("/temperature?frame=1&x=1&y=1&run=" + earlier, &code);
    EXPECT_EQ(code, 409);
    Get("/temperature?frame=1&x=1&y=1&run=" + run, &code);
    EXPECT_EQ(code, 200);

    // The next run has a run of its own, and its port may be taken again at once.
    const int port = port_;
    StopViewer();
    server_ = std::make_unique<httplib::Server>();
    Configure(*server_);
    ASSERT_TRUE(server_->bind_to_port("127.0.0.1", port));
    Viewer next(FakeApi(), ViewerOptions{});
    EXPECT_NE(next.Run(), run);
    // A second program cannot share the port of a running viewer.
    httplib::Server second;
    Configure(second);
    EXPECT_FALSE(second.bind_to_port("127.0.0.1", port));
}

TEST_F(ViewerRequests, TheAgeOfTheNewestFrameIsGiven) {
    EXPECT_NE(Get("/status").find("\"frameAgeMs\":null"), std::string::npos);
    Deliver(Uniform(2500));
    // The camera stops: the frame grows older.
    auto age = [&] {
        const std::string s = Get("/status");
        const size_t at = s.find("\"frameAgeMs\":");
        return at == std::string::npos ? -1 : std::atoi(s.c_str() + at + 13);
    };
    const int first = age();
    EXPECT_GE(first, 0);
    ASSERT_TRUE(Eventually([&] { return age() > first + 200; }));
    auto r = client_->Get("/frame?after=0");
    ASSERT_TRUE(r);
    EXPECT_GT(std::atoi(r->get_header_value("X-Frame-Age-Ms").c_str()), first + 200);
    // A new frame starts the age again: it is no older than the time since
    // it was delivered, however long the answer took.
    const auto delivered = std::chrono::steady_clock::now();
    Deliver(Uniform(2500));
    const int again = age();
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - delivered).count();
    EXPECT_GE(again, 0);
    EXPECT_LE(again, since + 1);
}

TEST_F(ViewerRequests, PagesWaitingForFramesHoldUpNoOtherRequest) {
    Deliver(Uniform(2500));
    constexpr int kPages = 32;
    std::vector<std::thread> pages;
    std::atomic<int> framesGot{0};
    for (int k = 0; k < kPages; ++k) {
        pages.emplace_back([&] {
            httplib::Client page("127.0.0.1", port_);
            page.set_read_timeout(10, 0);
            // Waits for frame 2 as the page does: the viewer ends a wait
            // after 5 s, and the page asks again, here for at most 60 s.
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (std::chrono::steady_clock::now() < deadline) {
                auto r = page.Get("/frame?after=1&wait=5000");
                if (r && r->status == 200) {
                    ++framesGot;
                    return;
                }
                if (!r || r->status != 204) return;
            }
        });
    }
    const bool allWaiting = Eventually([&] { return Get("/status").find("\"waiting\":32,") != std::string::npos; }, 20000ms);
    // Each request on a connection of its own, as another page's would be,
    // answered while every page still waits (their frame comes only after
    // these): a request held up behind the waiting pages would time out.
    int answeredWhileWaiting = 0;
    for (int k = 0; k < 7; ++k) {
        httplib::Client other("127.0.0.1", port_);
        other.set_read_timeout(10, 0);
        auto r = other.Get("/status");
        EXPECT_TRUE(r && r->status == 200);
        if (r && r->body.find("\"waiting\":32,") != std::string::npos) ++answeredWhileWaiting;
    }
    Deliver(Uniform(2600));  // the waiting pages get their frame
    for (std::thread& t : pages) t.join();
    EXPECT_TRUE(allWaiting) << "fewer than " << kPages << " requests waited at once";
    EXPECT_EQ(answeredWhileWaiting, 7) << "requests answered while " << kPages << " pages waited";
    EXPECT_EQ(framesGot, kPages);
}

TEST_F(ViewerRequests, TheSetInUseIsTheLibrarysOwnAccountWhenItGivesOne) {
    StopViewer();
    tools::IrcamApi api = FakeApi();
    api.IrcamGetCalibrationStatus = [](IrcamCamera*, IrcamCalibrationStatus* s, int32_t size) -> int32_t {
        *s = IrcamCalibrationStatus{};
        s->source = IRCAM_CALIBRATION_INTERPOLATED;
        s->fileCount = 2;
        std::strcpy(s->fileName[0], "kivset200.kiv");
        std::strcpy(s->fileName[1], "kivset300.kiv");
        return size;
    };
    Viewer viewer(api, ViewerOptions{});
    std::string error;
    ASSERT_TRUE(viewer.Open(&error)) << error;
    EXPECT_EQ(viewer.Ambient(0, 25.0).body,
              "{\"requested\":25.0,\"inUse\":\"interpolated between kivset200.kiv and kivset300.kiv\",\"camera\":1}");
    viewer.Stop();
}

TEST_F(ViewerRequests, AFrameMayBeThinnedToEveryStepthPixel) {
    std::vector<uint16_t> frame = Uniform(2500);
    frame[8 * kWidth + 12] = 4000;   // (12, 8): kept by step 4
    frame[9 * kWidth + 13] = 6000;   // (13, 9): the hottest, not among the pixels kept
    Deliver(frame);
    auto r = client_->Get("/frame?step=4");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("X-Width"), "128");
    EXPECT_EQ(r->get_header_value("X-Height"), "160");
    // The spots are the whole frame's, in its own coordinates.
    EXPECT_EQ(r->get_header_value("X-Max"), "60.000");
    EXPECT_EQ(r->get_header_value("X-Max-At"), "13,9");
    ASSERT_EQ(r->body.size(), 128u * 160u * sizeof(float));
    std::vector<float> thinned(128 * 160);
    std::memcpy(thinned.data(), r->body.data(), r->body.size());
    EXPECT_EQ(thinned[2 * 128 + 3], 40.0f);
    EXPECT_EQ(std::count(thinned.begin(), thinned.end(), 25.0f), 128 * 160 - 1);
    for (const char* step : {"3", "16", "0", "x"}) {
        int status = 0;
        EXPECT_NE(Get(std::string("/frame?step=") + step, &status).find("step must be 1, 2, 4 or 8"), std::string::npos);
        EXPECT_EQ(status, 400) << step;
    }
}

// The value of "name" in s: the first after the text after (a string with its quotes).
std::string JsonField(const std::string& s, const std::string& name, const std::string& after = "") {
    size_t at = after.empty() ? 0 : s.find(after);
    if (at == std::string::npos) return "(no " + after + ")";
    at = s.find("\"" + name + "\":", at);
    if (at == std::string::npos) return "(no " + name + ")";
    at += name.size() + 3;
    return s.substr(at, s.find_first_of(",}", at) - at);
}

// Two cameras: the first with the library's folder, the second with a
// folder of its own.
class ViewerCameras : public ViewerRequests {
protected:
    static std::vector<CameraConfig> Two() { return {{"127.0.0.2", ""}, {"127.0.0.3", "cal/camera2"}}; }
    void SetUp() override {
        UseFake();
        StartViewer(10000ms, 10000ms, Two());
    }
    static std::string Field(const std::string& s, const std::string& name, const std::string& after = "") {
        return JsonField(s, name, after);
    }
};

TEST_F(ViewerCameras, EachCameraIsOpenedWithItsAddressFolderAndCallback) {
    EXPECT_EQ(fake_.opens, 2);
    EXPECT_EQ(fake_.cam[0].address, "127.0.0.2");
    EXPECT_FALSE(fake_.cam[0].folderGiven);  // the library's folder
    EXPECT_EQ(fake_.cam[1].address, "127.0.0.3");
    EXPECT_EQ(fake_.cam[1].folder, "cal/camera2");
    EXPECT_NE(fake_.cam[0].context, fake_.cam[1].context);
    // Each camera's messages go to a callback of its own.
    EXPECT_NE(fake_.cam[0].messageCallback, nullptr);
    EXPECT_NE(fake_.cam[0].messageContext, fake_.cam[1].messageContext);
    EXPECT_EQ(viewer_->FindCamera("2"), std::optional<size_t>(1));
    EXPECT_EQ(viewer_->FindCamera("127.0.0.2"), std::optional<size_t>(0));
    EXPECT_EQ(viewer_->FindCamera("3"), std::nullopt);
    EXPECT_EQ(viewer_->CameraList(), "1 (127.0.0.2), 2 (127.0.0.3)");
    // Stop closes each camera once and takes the message handler back.
    StopViewer();
    EXPECT_EQ(fake_.cam[0].closes, 1);
    EXPECT_EQ(fake_.cam[1].closes, 1);
    EXPECT_EQ(fake_.handler, nullptr);
}

TEST_F(ViewerCameras, RequestsActOnTheCameraTheyNameAndTheFirstByDefault) {
    Deliver(Uniform(2500), 0);
    Deliver(Uniform(3000), 1);
    Deliver(Uniform(3100), 1);
    struct FrameCase {
        const char* query;
        const char* id;
        const char* camera;
        const char* max;
    };
    for (const FrameCase& c : {FrameCase{"", "1", "1", "25.000"}, FrameCase{"camera=1", "1", "1", "25.000"},
                               FrameCase{"camera=2", "2", "2", "131.000"},
                               FrameCase{"camera=127.0.0.3", "2", "2", "131.000"}}) {
        auto r = client_->Get((std::string("/frame?wait=0&") + c.query).c_str());
        ASSERT_TRUE(r && r->status == 200) << c.query;
        EXPECT_EQ(r->get_header_value("X-Frame-Id"), c.id) << c.query;
        EXPECT_EQ(r->get_header_value("X-Camera"), c.camera) << c.query;
        EXPECT_EQ(r->get_header_value("X-Max"), c.max) << c.query;
    }
    // The readout converts with the camera's own conversion, from its own frames.
    int status = 0;
    EXPECT_EQ(Get("/temperature?camera=2&frame=1&x=0&y=0", &status),
              "{\"frame\":1,\"x\":0,\"y\":0,\"gray\":3000,\"celsius\":130.0000,\"camera\":2,\"object\":{\"emissivity\":1.000,\"reflected\":24.00,\"atmosphere\":24.00,\"transmission\":1.000}}");
    Get("/temperature?frame=2&x=0&y=0", &status);
    EXPECT_EQ(status, 404);  // the first camera has one frame only

    EXPECT_EQ(Post("/focus?type=far&camera=2"), 200);
    EXPECT_EQ(Post("/ambient?celsius=30&camera=127.0.0.3"), 200);
    EXPECT_EQ(fake_.cam[1].focus, (std::vector<int32_t>{1}));
    EXPECT_EQ(fake_.cam[1].ambients, (std::vector<float>{30.0f}));
    EXPECT_TRUE(fake_.cam[0].focus.empty());
    EXPECT_TRUE(fake_.cam[0].ambients.empty());

    const std::string second = Get("/status?camera=2"), first = Get("/status");
    EXPECT_EQ(Field(second, "selected"), "2");
    EXPECT_EQ(Field(second, "camera", "\"ambient\""), "\"127.0.0.3\"");
    EXPECT_EQ(Field(second, "cameraNumber", "\"ambient\""), "\"FAKE00002\"");
    EXPECT_EQ(Field(second, "framesDelivered"), "43");
    EXPECT_EQ(Field(second, "requested"), "30.0");
    EXPECT_EQ(Field(second, "focus", "\"ambient\""), "\"far sent\"");
    EXPECT_EQ(Field(first, "selected"), "1");
    EXPECT_EQ(Field(first, "requested"), "24.0");
    EXPECT_EQ(Field(first, "focus", "\"ambient\""), "\"\"");
    // Every camera's line, in both.
    for (const std::string& s : {first, second}) {
        EXPECT_EQ(Field(s, "frame", "\"cameras\":[{\"camera\":1,"), "1") << s;
        EXPECT_EQ(Field(s, "frame", "{\"camera\":2,"), "2") << s;
        EXPECT_EQ(Field(s, "folder", "{\"camera\":2,"), "\"cal/camera2\"") << s;
        EXPECT_EQ(Field(s, "unroutedDatagrams"), "7") << s;
    }
}

TEST_F(ViewerCameras, ACameraThatIsNotTheViewersIsRefusedWithTheList) {
    struct Case {
        std::string request;
        int status;
        const char* reason;
    };
    const std::string list = "its cameras: 1 (127.0.0.2), 2 (127.0.0.3)";
    const Case cases[] = {
        {"GET /frame?camera=3&wait=0", 404, "no camera 3 in this viewer"},
        {"GET /frame?camera=0&wait=0", 404, "no camera 0"},
        {"GET /status?camera=127.0.0.4", 404, "no camera 127.0.0.4"},
        {"GET /temperature?camera=9&frame=1&x=0&y=0", 404, "no camera 9"},
        {"GET /status?camera=first", 400, "camera must be a camera's number"},
        {"GET /status?camera=", 400, "camera must be a camera's number"},
        {"POST /focus?type=near&camera=3", 404, "no camera 3"},
        {"POST /ambient?celsius=30&camera=-1", 400, "camera must be"},
        {"POST /lens-cap?camera=3", 404, "no camera 3"},
        {"POST /lens-cap/cancel?camera=3", 404, "no camera 3"},
    };
    for (const Case& c : cases) {
        const std::string answer = Raw(c.request + " HTTP/1.1\r\nHost: " + Own() + "\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(StatusOf(answer), c.status) << c.request << answer;
        EXPECT_NE(BodyOf(answer).find(c.reason), std::string::npos) << c.request << answer;
        if (c.status == 404) {
            EXPECT_NE(BodyOf(answer).find(list), std::string::npos) << c.request << answer;
        }
    }
    for (const FakeCamera& c : fake_.cam) {
        EXPECT_TRUE(c.focus.empty());
        EXPECT_TRUE(c.ambients.empty());
    }
    EXPECT_EQ(fake_.lensCamera, -1);
}

TEST_F(ViewerCameras, EachCamerasLensCapRunsOnItsOwnAndItsMessagesNameIt) {
    EXPECT_EQ(Post("/lens-cap?camera=2"), 202);
    ASSERT_TRUE(Eventually([&] { return Get("/status").find("\"messages\":[{\"id\":1") != std::string::npos; }));
    EXPECT_EQ(fake_.lensCamera, 1);
    std::string s = Get("/status");
    EXPECT_EQ(Field(s, "camera", "\"messages\":[{\"id\":1"), "2") << s;
    EXPECT_EQ(Field(s, "address", "\"messages\":[{\"id\":1"), "\"127.0.0.3\"") << s;
    EXPECT_EQ(Field(Get("/status?camera=2"), "state", "\"lensCap\""), "\"covering\"");
    EXPECT_EQ(Field(s, "state", "\"lensCap\""), "\"idle\"");
    EXPECT_EQ(Field(s, "lensCap", "{\"camera\":2,"), "\"covering\"");
    // The first camera's calibration is its own: it may run meanwhile.
    EXPECT_EQ(Post("/lens-cap?camera=2"), 409);
    EXPECT_EQ(Post("/lens-cap/cancel"), 409);  // none runs on the first
    EXPECT_EQ(Post("/message/answer?id=1"), 200);
    ASSERT_TRUE(Eventually([&] { return Field(Get("/status?camera=2"), "state", "\"lensCap\"") == "\"calibrating\""; }));
    // The completion comes on camera 2's delivery thread, about camera 2.
    fake_.Show(1, tools::kCalibrationDone);
    s = Get("/status?camera=2");
    EXPECT_EQ(Field(s, "state", "\"lensCap\""), "\"done\"");
    EXPECT_EQ(Field(s, "camera", "\"notices\":[{"), "2") << s;
    EXPECT_EQ(Field(Get("/status"), "state", "\"lensCap\""), "\"idle\"");
    // A message about no camera is shown as such.
    auto none = std::async(std::launch::async, [&] { fake_.Show(-1, "x"); });
    ASSERT_TRUE(Eventually([&] { return Get("/status").find("\"messages\":[{\"id\":3") != std::string::npos; }));
    EXPECT_EQ(Field(Get("/status"), "camera", "\"messages\":[{\"id\":3"), "null");
    EXPECT_EQ(Post("/message/answer?id=3"), 200);
    ASSERT_EQ(none.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(fake_.processWide, 1) << "only that one took the process-wide route";
}

TEST_F(ViewerCameras, AMessageWhileACameraOpensIsAboutThatCamera) {
    StopViewer();
    fake_.cam[1].messageOnOpen = true;
    ViewerOptions o;
    o.cameras = Two();
    Viewer viewer(FakeApi(), o);
    std::string seen;
    // The page's side: the message waits while IrcamOpen has not returned.
    std::thread page([&] {
        ASSERT_TRUE(Eventually([&] {
            seen = viewer.Status(0).body;
            return seen.find("\"messages\":[{") != std::string::npos;
        }));
        viewer.AnswerMessage(1);
    });
    std::string error;
    EXPECT_TRUE(viewer.Open(&error)) << error;
    page.join();
    EXPECT_EQ(Field(seen, "text", "\"messages\":[{"), "\"open\"") << seen;
    EXPECT_EQ(Field(seen, "camera", "\"messages\":[{"), "2") << seen;
    viewer.Stop();
}

TEST_F(ViewerCameras, ACameraThatCannotBeOpenedClosesTheOthersAndSaysWhy) {
    StopViewer();
    struct Case {
        const char* name;
        int32_t result;           // of the second camera's IrcamOpen
        bool handleApi;
        std::vector<std::string> said;
        int firstCloses;
    };
    const Case cases[] = {
        {"port taken", IRCAM_E_PORT_TAKEN, true,
         {"camera 2 (127.0.0.3) could not be opened: port taken (-5)", "ss -ulpn"}, 1},
        {"no handle API", IRCAM_OK, false, {"no handle API (IrcamOpen)"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.cam[1].openResult = c.result;
        fake_.cam[0].closes = 0;
        fake_.opened = 0;
        tools::IrcamApi api = FakeApi();
        if (!c.handleApi) api.IrcamOpen = nullptr;
        ViewerOptions o;
        o.cameras = Two();
        Viewer viewer(api, o);
        std::string error;
        EXPECT_FALSE(viewer.Open(&error));
        for (const std::string& part : c.said) EXPECT_NE(error.find(part), std::string::npos) << error;
        EXPECT_EQ(fake_.cam[0].closes, c.firstCloses);
        EXPECT_EQ(fake_.handler, nullptr);
        viewer.Stop();
        EXPECT_EQ(fake_.cam[0].closes, c.firstCloses);  // closed once only
    }
}

TEST_F(ViewerCameras, ObjectParametersAreTheCamerasAndEveryReadingSaysWhichItUsed) {
    Deliver(Uniform(2500), 1);
    auto frame = [&](const char* query) { return client_->Get((std::string("/frame?wait=0&") + query).c_str()); };
    auto before = frame("camera=2");
    ASSERT_TRUE(before && before->status == 200);
    EXPECT_EQ(before->get_header_value("X-Max"), "125.000");
    EXPECT_EQ(before->get_header_value("X-Emissivity"), "1.000");
    std::string body;
    EXPECT_EQ(Post("/object?emissivity=0.5&reflected=30&camera=2", &body), 200) << body;
    EXPECT_EQ(body, "{\"object\":{\"emissivity\":0.500,\"reflected\":30.00,\"atmosphere\":24.00,\"transmission\":1.000},"
                    "\"camera\":2}");
    // The same frame, asked again, is converted again with the parameters now in force.
    auto after = frame("camera=2");
    ASSERT_TRUE(after && after->status == 200);
    EXPECT_EQ(after->get_header_value("X-Frame-Id"), before->get_header_value("X-Frame-Id"));
    EXPECT_EQ(after->get_header_value("X-Max"), "250.000");
    EXPECT_EQ(after->get_header_value("X-Emissivity"), "0.500");
    EXPECT_EQ(after->get_header_value("X-Reflected"), "30.00");
    EXPECT_NE(Get("/temperature?camera=2&frame=1&x=5&y=5").find(
                  "\"celsius\":250.0000,\"camera\":2,\"object\":{\"emissivity\":0.500,\"reflected\":30.00"),
              std::string::npos);
    EXPECT_EQ(Field(Get("/status?camera=2"), "emissivity", "\"object\""), "0.500");
    // The first camera keeps its own.
    EXPECT_EQ(fake_.cam[0].object.emissivity, 1.0f);
    EXPECT_EQ(Field(Get("/status"), "emissivity", "\"object\""), "1.000");

    struct Case {
        const char* query;
        int status;
        const char* reason;
    };
    const Case cases[] = {
        {"emissivity=2&camera=2", 400, "refused the object parameters"},
        {"emissivity=0&reflected=99&camera=2", 400, "in force: {\\\"emissivity\\\":0.500,\\\"reflected\\\":30.00"},
        {"emissivity=high&camera=2", 400, "emissivity must be a number"},
        {"transmission=&camera=2", 400, "transmission must be a number"},
        {"camera=2", 400, "give emissivity, reflected, atmosphere or transmission"},
        {"emissivity=0.9&camera=5", 404, "no camera 5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Post(std::string("/object?") + c.query, &body), c.status) << c.query;
        EXPECT_NE(body.find(c.reason), std::string::npos) << c.query << ": " << body;
    }
    EXPECT_EQ(fake_.cam[1].object.emissivity, 0.5f);  // nothing refused was applied
    EXPECT_EQ(fake_.cam[1].object.reflectedTemperature, 30.0f);
    int status = 0;
    Get("/object?emissivity=0.9", &status);
    EXPECT_EQ(status, 405);
}

// A folder of its own for each test, removed afterwards.
struct Folder {
    Folder() {
        char name[] = "ircam-view-test-XXXXXX";
        path = (std::filesystem::temp_directory_path() / name).string();
        std::vector<char> text(path.begin(), path.end());
        text.push_back('\0');
        path = mkdtemp(text.data()) ? text.data() : "";
    }
    ~Folder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string path;
};

class ViewerRecordings : public ViewerRequests {
protected:
    void SetUp() override {
        UseFake();
        ASSERT_FALSE(folder_.path.empty());
        StartRecordingViewer();
    }
    void StartRecordingViewer() {
        ViewerOptions o;
        o.recordFolder = folder_.path;
        StartWith(o);
    }
    // A field of a JSON answer, a string without its quotes.
    static std::string Text(const std::string& s, const std::string& name, const std::string& after = "") {
        const std::string v = JsonField(s, name, after);
        return v.size() >= 2 && v.front() == '"' ? v.substr(1, v.size() - 2) : v;
    }
    Folder folder_;
};

TEST_F(ViewerRecordings, RecordAndStopWriteTheCamerasFramesIntoAFileTheViewerNames) {
    std::string body;
    // Parameters that look like a path change nothing: the viewer names its files.
    ASSERT_EQ(Post("/record?file=../../escape.h5&path=/etc/x", &body), 200) << body;
    const std::string name = Text(body, "file");
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(ircam-FAKE00001-\d{8}-\d{6}\.h5)"))) << name;
    EXPECT_EQ(folder_.Files(), std::vector<std::string>{name});
    EXPECT_EQ(Post("/record", &body), 409);
    EXPECT_NE(body.find("records already into " + name), std::string::npos) << body;

    std::vector<uint16_t> frames[3];
    for (int k = 0; k < 3; ++k) {
        frames[k] = Uniform(static_cast<uint16_t>(2000 + k));
        frames[k][k * 1000] = 9000;
        Deliver(frames[k]);
    }
    ASSERT_TRUE(Eventually([&] { return Text(Get("/status"), "frames", "\"active\"") == "3"; }));
    const std::string status = Get("/status");
    EXPECT_EQ(Text(status, "file", "\"active\""), name);
    EXPECT_GT(std::atoll(Text(status, "bytes", "\"active\"").c_str()), 0);
    EXPECT_EQ(Text(status, "folder", "\"recording\""), folder_.path);
    // The camera's line, which the other cameras' pages show on its tile.
    EXPECT_EQ(Text(status, "recording", "\"cameras\""), name);

    ASSERT_EQ(Post("/record/stop", &body), 200) << body;
    EXPECT_EQ(Text(Get("/status"), "recording", "\"cameras\""), "null");
    EXPECT_EQ(Text(body, "frames"), "3");
    EXPECT_EQ(Text(body, "file"), name);
    EXPECT_EQ(Post("/record/stop", &body), 409);
    EXPECT_EQ(Text(Get("/status"), "file", "\"last\""), name);

    std::string error;
    auto reader = record::RecordingReader::Open(folder_.path + "/" + name, &error);
    ASSERT_TRUE(reader) << error;
    ASSERT_EQ(reader->frames(), 3);
    EXPECT_EQ(reader->frameNumbers(), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(reader->metadata().cameraNumber, "FAKE00001");
    std::vector<uint16_t> pixels(kPixels);
    std::vector<float> celsius(kPixels);
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(reader->ReadFrame(k, pixels.data(), &error)) << error;
        EXPECT_EQ(pixels, frames[k]) << "frame " << k;
    }
    // The table is the camera's own conversion: gray / 100.
    ASSERT_TRUE(reader->ReadTemperatures(2, celsius.data(), &error)) << error;
    EXPECT_EQ(celsius[2000], 90.0f);
    EXPECT_EQ(celsius[1], 20.02f);
}

TEST_F(ViewerRecordings, ASnapshotIsAOneFrameRecordingAndItsPicture) {
    std::string body;
    EXPECT_EQ(Post("/snapshot", &body), 409);
    EXPECT_NE(body.find("no frame of 127.0.0.2 to take yet"), std::string::npos) << body;
    EXPECT_TRUE(folder_.Files().empty());
    Deliver(Uniform(2500));
    Deliver(Uniform(2600));
    EXPECT_EQ(Post("/snapshot?palette=rainbow", &body), 400);
    ASSERT_EQ(Post("/snapshot?palette=gray", &body), 200) << body;
    const std::string name = Text(body, "file"), png = Text(body, "png");
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(ircam-FAKE00001-\d{8}-\d{6}-snapshot\.h5)"))) << name;
    EXPECT_EQ(png, name.substr(0, name.size() - 3) + ".png");
    EXPECT_EQ(Text(body, "frames"), "1");
    // A second one in the same second gets a name of its own.
    ASSERT_EQ(Post("/snapshot", &body), 200) << body;
    const std::string second = Text(body, "file");
    EXPECT_NE(second, name);
    EXPECT_EQ(folder_.Files().size(), 4u);

    std::string error;
    auto reader = record::RecordingReader::Open(folder_.path + "/" + name, &error);
    ASSERT_TRUE(reader) << error;
    ASSERT_EQ(reader->frames(), 1);
    std::vector<uint16_t> pixels(kPixels);
    ASSERT_TRUE(reader->ReadFrame(0, pixels.data(), &error)) << error;
    EXPECT_EQ(pixels, Uniform(2600));  // the newest frame
    EXPECT_EQ(reader->frameNumbers(), (std::vector<uint64_t>{2}));
    std::ifstream picture(folder_.path + "/" + png, std::ios::binary);
    char magic[8] = {};
    picture.read(magic, sizeof magic);
    EXPECT_EQ(std::string(magic, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST_F(ViewerRecordings, FileNamesKeepOnlyLettersAndDigitsOfTheCameraNumber) {
    StopViewer();
    fake_.number = "../a b/";  // from a calibration file: outside input
    StartRecordingViewer();
    std::string body;
    ASSERT_EQ(Post("/record", &body), 200) << body;
    const std::string name = Text(body, "file");
    EXPECT_EQ(name.rfind("ircam----a-b--", 0), 0u) << name;
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_EQ(folder_.Files(), std::vector<std::string>{name});
    // Stop ends the recording that runs.
    StopViewer();
    std::string error;
    auto reader = record::RecordingReader::Open(folder_.path + "/" + name, &error);
    ASSERT_TRUE(reader) << error;
    EXPECT_EQ(reader->endReason(), "stopped");
}

// A recording on a disk that fills up, in a process of its own: the files
// of the process may not grow beyond 3 MiB there. The free space the writer
// checks does not show such a limit, so a write fails half way and the
// file's close fails; the viewer then stops and the process exits as the
// tool does, which must not crash in HDF5's cleanup.
void RecordOntoAFullDisk(httplib::Client& client, const std::string& folder, const std::function<void(int)>& deliver) {
    rlimit small{};
    getrlimit(RLIMIT_FSIZE, &small);
    small.rlim_cur = 3u << 20;
    std::signal(SIGXFSZ, SIG_IGN);  // a write beyond it fails instead
    setrlimit(RLIMIT_FSIZE, &small);
    auto get = [&](const char* path) {
        auto r = client.Get(path);
        return r ? r->body : std::string();
    };
    auto post = [&](const char* path, std::string* body) {
        auto r = client.Post(path, "", "text/plain");
        if (body) *body = r ? r->body : "";
        return r ? r->status : -1;
    };
    std::string body;
    EXPECT_EQ(post("/record", &body), 200) << body;
    const std::string name = JsonField(body, "file");
    bool ended = false;
    for (int k = 0; k < 40 && !ended; ++k) {
        deliver(k);
        // Each frame written (or the recording ended) before the next, so that none is dropped.
        EXPECT_TRUE(Eventually([&] {
            const std::string s = get("/status");
            ended = JsonField(s, "active", "\"recording\"") == "null";
            return ended || JsonField(s, "frames", "\"active\"") == std::to_string(k + 1);
        }));
    }
    EXPECT_TRUE(ended) << "40 frames of 640 KiB fitted into 3 MiB";
    const std::string status = get("/status");
    EXPECT_EQ(JsonField(status, "failed", "\"last\""), "true") << status;
    EXPECT_EQ(JsonField(status, "file", "\"last\""), name);
    EXPECT_NE(JsonField(status, "message", "\"last\""), "\"\"") << status;
    EXPECT_EQ(post("/record/stop", nullptr), 409);  // it has ended
    // Another recording may start once room is made.
    std::error_code ignored;
    std::filesystem::remove(folder + "/" + name.substr(1, name.size() - 2), ignored);
    EXPECT_EQ(post("/record", &body), 200) << body;
    EXPECT_EQ(post("/record/stop", nullptr), 200);
}

TEST_F(ViewerRecordings, AFullDiskEndsTheRecordingWithItsReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Frames of noise, which no compression makes small.
            std::vector<uint16_t> frame(kPixels);
            uint32_t noise = 12345;
            RecordOntoAFullDisk(*client_, folder_.path, [&](int) {
                for (uint16_t& v : frame) v = static_cast<uint16_t>((noise = noise * 1664525u + 1013904223u) >> 16);
                Deliver(frame);
            });
            StopViewer();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- Playback of a recording -------------------------------------------------

// Three frames 40 ms apart; frame k is gray 1000 + k with one pixel at
// 5000, and the table row gives level / 100.
// ---- Regions and alarm rules ------------------------------------------------

TEST(RegionSet, TheJsonFormReadsBackAsWrittenAndNamesWhatIsWrong) {
    const std::string good =
        R"({"regions":[{"name":"bearing","shape":"rectangle","points":[[10,20],[30.5,40]],"object":null},)"
        R"({"name":"cup","shape":"polygon","points":[[1,1],[9,1],[5,7]],)"
        R"("object":{"emissivity":0.3,"reflected":24,"atmosphere":20,"transmission":0.9}},)"
        R"({"name":"spot","shape":"point","points":[[5,6]]}],)"
        R"("rules":[{"name":"hot","region":0,"kind":"level","quantity":"maximum","condition":"above",)"
        R"("preAlarm":null,"alarm":60,"hysteresis":1,"delay":2},)"
        R"({"name":"gap","region":1,"kind":"difference","otherRegion":0,"quantity":"mean","condition":"below",)"
        R"("preAlarm":-4,"alarm":-5},)"
        R"({"name":"fast","region":2,"kind":"rise","quantity":"maximum","condition":"above","alarm":0.5,"window":30}]})";
    JsonValue doc;
    std::string error;
    ASSERT_TRUE(JsonValue::Parse(good, &doc, &error)) << error;
    RegionSet set;
    ASSERT_TRUE(ParseRegionSet(doc, &set, &error)) << error;
    ASSERT_EQ(set.regions.size(), 3u);
    ASSERT_EQ(set.rules.size(), 3u);
    EXPECT_EQ(set.regions[0].region.shape, IRCAM_REGION_RECTANGLE);
    EXPECT_EQ(set.regions[0].region.points[1].x, 30.5f);
    EXPECT_EQ(set.regions[0].region.size, static_cast<int32_t>(sizeof(IrcamRegion)));
    EXPECT_EQ(set.regions[1].region.useObjectParameters, 1);
    EXPECT_EQ(set.regions[1].region.objectParameters.atmosphereTransmission, 0.9f);
    EXPECT_TRUE(std::isnan(set.rules[0].rule.preAlarmLevel));
    EXPECT_EQ(set.rules[0].rule.delaySeconds, 2.0f);
    EXPECT_EQ(set.rules[1].rule.kind, IRCAM_ALARM_DIFFERENCE);
    EXPECT_EQ(set.rules[1].rule.otherRegion, 0);
    EXPECT_EQ(set.rules[2].rule.windowSeconds, 30.0f);
    // Written and read again: the same structs, bit for bit.
    RegionSet again;
    ASSERT_TRUE(JsonValue::Parse(RegionSetJson(set), &doc, &error)) << error;
    ASSERT_TRUE(ParseRegionSet(doc, &again, &error)) << error;
    ASSERT_EQ(again.regions.size(), set.regions.size());
    for (size_t k = 0; k < set.regions.size(); ++k) {
        EXPECT_EQ(again.regions[k].name, set.regions[k].name);
        EXPECT_EQ(std::memcmp(&again.regions[k].region, &set.regions[k].region, sizeof(IrcamRegion)), 0) << k;
    }
    for (size_t k = 0; k < set.rules.size(); ++k) {
        IrcamAlarmRule a = again.rules[k].rule, b = set.rules[k].rule;
        if (std::isnan(a.preAlarmLevel) && std::isnan(b.preAlarmLevel)) a.preAlarmLevel = b.preAlarmLevel = 0;
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << k;
    }

    struct Case {
        const char* text;
        const char* reason;
    };
    const Case bad[] = {
        {R"({"regions":[{"name":"a","shape":"star","points":[[1,1]]}]})", "shape must be point, line"},
        {R"({"regions":[{"name":"a","shape":"line","points":[[1,1]]}]})", "a line has two points, not 1"},
        {R"({"regions":[{"name":"a","shape":"polygon","points":[[1,1],[2,2]]}]})", "3 to 64 points"},
        {R"({"regions":[{"name":"a","shape":"point","points":[[1,"x"]]}]})", "point 1 is not [x, y]"},
        {R"({"regions":[{"shape":"point","points":[[1,1]]}]})", "region 1: name must be"},
        {R"({"regions":[{"name":"a","shape":"point","points":[[1,1]]},{"name":"a","shape":"point","points":[[2,2]]}]})",
         "region 2: the name a is taken"},
        {R"({"regions":[{"name":"a","shape":"point","points":[[1,1]],"object":{"emissivity":"high"}}]})",
         "object must be null or"},
        {R"({"regions":[],"rules":[{"name":"r","region":0,"kind":"level","quantity":"maximum","condition":"above","alarm":1}]})",
         "rule 1 (r): it names a region beyond the 0 there are"},
        {R"({"regions":[{"name":"a","shape":"point","points":[[1,1]]}],"rules":[{"name":"r","region":0,"kind":"level",)"
         R"("quantity":"maximum","condition":"above"}]})",
         "alarm must be the alarm level"},
        {R"({"regions":[{"name":"a","shape":"point","points":[[1,1]]}],"rules":[{"name":"r","region":0,)"
         R"("kind":"difference","quantity":"maximum","condition":"above","alarm":1}]})",
         "a difference needs otherRegion"},
        {R"([1,2])", "must be a JSON object"},
    };
    for (const Case& c : bad) {
        ASSERT_TRUE(JsonValue::Parse(c.text, &doc, &error)) << c.text << ": " << error;
        EXPECT_FALSE(ParseRegionSet(doc, &set, &error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
    }
    for (const char* text : {"{\"regions\":[", "{\"a\":1,}", "[1 2]", "\"\\ud800\"", "01", "1x", ""}) {
        EXPECT_FALSE(JsonValue::Parse(text, &doc, &error)) << text;
        EXPECT_NE(error.find("at byte"), std::string::npos) << text << ": " << error;
    }
    ASSERT_TRUE(JsonValue::Parse(R"(["\u00b0C \ud83d\ude00", -1.5e2, true, null])", &doc, &error)) << error;
    EXPECT_EQ(doc.array()[0].string(), "\xc2\xb0" "C \xf0\x9f\x98\x80");
    EXPECT_EQ(doc.array()[1].number(), -150.0);
}

class ViewerRegions : public ViewerRecordings {
protected:
    int PostJson(const std::string& path, const std::string& json, std::string* body = nullptr) {
        auto r = client_->Post(path.c_str(), json, "application/json");
        if (!r) return -1;
        if (body) *body = r->body;
        return r->status;
    }
    std::string FileText() const {
        std::ifstream in(folder_.path + "/ircam-regions-127.0.0.2.json");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static constexpr const char* kSet =
        R"({"regions":[{"name":"bearing","shape":"rectangle","points":[[10,20],[30,40]]},)"
        R"({"name":"shaft","shape":"line","points":[[0,0],[5,5]],"object":{"emissivity":0.5,"reflected":24,)"
        R"("atmosphere":24,"transmission":1}}],)"
        R"("rules":[{"name":"hot","region":0,"kind":"level","quantity":"maximum","condition":"above","alarm":60}]})";
};

TEST_F(ViewerRegions, RegionsAndRulesAreSetOnTheCameraAndKeptInItsFile) {
    std::string body;
    ASSERT_EQ(PostJson("/regions", kSet, &body), 200) << body;
    FakeCamera& c = fake_.cam[0];
    ASSERT_EQ(c.regions.size(), 2u);
    ASSERT_EQ(c.rules.size(), 1u);
    EXPECT_EQ(c.regions[1].shape, IRCAM_REGION_LINE);
    EXPECT_EQ(c.regions[1].objectParameters.emissivity, 0.5f);
    EXPECT_EQ(c.rules[0].alarmLevel, 60.0f);
    EXPECT_EQ(c.roomGray, -1);  // the statistics' room reference: the camera's own, as the picture's
    EXPECT_NE(body.find("\"name\":\"bearing\""), std::string::npos) << body;
    // The file, beside the recordings and named by the camera's address, holds what was set.
    const std::string file = FileText();
    EXPECT_NE(file.find("\"camera\":\"127.0.0.2\""), std::string::npos) << file;
    EXPECT_NE(file.find("\"name\":\"shaft\""), std::string::npos) << file;
    EXPECT_EQ(folder_.Files(), std::vector<std::string>{"ircam-regions-127.0.0.2.json"});  // no temporary left
    EXPECT_EQ(Get("/regions"), body);

    // Refusals name the region or rule; the camera and the file keep the set in force.
    struct Case {
        std::string json;
        int status;
        const char* reason;
    };
    const Case refused[] = {
        {R"({"regions":[{"name":"far","shape":"point","points":[[2000,1]]}]})", 400,
         "region 1 (far): other; the camera keeps"},
        {R"({"regions":[{"name":"e","shape":"point","points":[[1,1]],"object":{"emissivity":2,"reflected":24,)"
         R"("atmosphere":24,"transmission":1}}]})",
         400, "region 1 (e): its emissivity must lie between 0.01 and 1"},
        {R"({"regions":[{"name":"a","shape":"point","points":[[1,1]]}],"rules":[{"name":"huge","region":0,)"
         R"("kind":"level","quantity":"maximum","condition":"above","alarm":5000}]})",
         400, "rule 1 (huge): other"},
        {"{\"regions\": [", 400, "the regions are not JSON: the document ends early at byte 13"},
    };
    const int sets = c.regionSets;
    for (const Case& k : refused) {
        EXPECT_EQ(PostJson("/regions", k.json, &body), k.status) << k.json;
        EXPECT_NE(body.find(k.reason), std::string::npos) << k.json << ": " << body;
        EXPECT_EQ(c.regions.size(), 2u) << k.json;
        EXPECT_EQ(c.regions[0].shape, IRCAM_REGION_RECTANGLE) << k.json;
        ASSERT_EQ(c.rules.size(), 1u) << k.json;
        EXPECT_EQ(c.rules[0].alarmLevel, 60.0f) << k.json;
        EXPECT_EQ(FileText(), file) << k.json;
    }
    EXPECT_GE(c.regionSets, sets);
    // A new name only: the library's regions and rules stay as they are.
    std::string renamed = kSet;
    renamed.replace(renamed.find("bearing"), 7, "pump");
    const int before = c.regionSets;
    ASSERT_EQ(PostJson("/regions", renamed, &body), 200) << body;
    EXPECT_EQ(c.regionSets, before);
    EXPECT_NE(FileText().find("\"pump\""), std::string::npos);
    // A region moved: the rules that name it stay (their states with them).
    std::string moved = renamed;
    moved.replace(moved.find("[[10,20],[30,40]]"), 17, "[[11,21],[31,41]]");
    const int rulesBefore = c.ruleSets;
    ASSERT_EQ(PostJson("/regions", moved, &body), 200) << body;
    EXPECT_EQ(c.regionSets, before + 1);
    EXPECT_EQ(c.ruleSets, rulesBefore);
    EXPECT_EQ(c.regions[0].points[0].x, 11.0f);
    // A page of another site may not set them.
    const std::string raw = Raw("POST /regions HTTP/1.1\r\nHost: " + Own() +
                                "\r\nOrigin: http://evil.example\r\nContent-Type: application/json\r\n"
                                "Content-Length: 2\r\n\r\n{}");
    EXPECT_EQ(StatusOf(raw), 403) << raw;
    EXPECT_EQ(c.regions.size(), 2u);
}

TEST_F(ViewerRegions, EveryFrameCarriesItsStatisticsAndTheAlarmsComeAsEvents) {
    std::string body;
    ASSERT_EQ(PostJson("/regions", kSet, &body), 200) << body;
    std::vector<uint16_t> frame = Uniform(2500);
    frame[0] = 6150;  // the fake's maximum of every region: 61.5
    Deliver(frame);
    auto r = client_->Get("/frame?after=0");
    ASSERT_TRUE(r);
    const std::string measure = r->get_header_value("X-Measure");
    EXPECT_NE(measure.find("\"regions\":[{\"pixels\":1,\"min\":20.000,\"max\":61.500"), std::string::npos) << measure;
    EXPECT_NE(measure.find("\"maxAt\":[3,4]"), std::string::npos) << measure;
    EXPECT_NE(measure.find("\"alarms\":[2]"), std::string::npos) << measure;
    const std::string id = r->get_header_value("X-Frame-Id");
    const std::string statistics = Get("/statistics?frame=" + id);
    EXPECT_NE(statistics.find("{\"pixels\":2,"), std::string::npos) << statistics;
    int status = 0;
    Get("/statistics?frame=99", &status);
    EXPECT_EQ(status, 404);

    // The library's alarm callback: an event with its time, rule and region names.
    FakeCamera& c = fake_.cam[0];
    ASSERT_NE(c.alarmCallback, nullptr);
    IrcamAlarmEvent e{};
    e.size = static_cast<int32_t>(sizeof e);
    e.kind = IRCAM_EVENT_STATE;
    e.rule = 0;
    e.state = IRCAM_ALARM_ALARM;
    e.previousState = IRCAM_ALARM_NORMAL;
    e.value = 61.5f;
    e.frameNumber = 1;
    c.alarmCallback(c.Handle(), &e, c.alarmContext);
    e = IrcamAlarmEvent{};
    e.size = static_cast<int32_t>(sizeof e);
    e.kind = IRCAM_EVENT_STREAM_LOST;
    e.rule = -1;
    e.state = IRCAM_ALARM_ALARM;
    e.value = NAN;
    c.alarmCallback(c.Handle(), &e, c.alarmContext);
    const std::string events = Get("/events");
    EXPECT_NE(events.find("\"id\":1,\"utc\":\"20"), std::string::npos) << events;
    EXPECT_NE(events.find("\"kind\":\"state\",\"rule\":0,\"ruleName\":\"hot\",\"regionName\":\"bearing\","
                          "\"state\":\"alarm\",\"previous\":\"normal\",\"value\":61.500"),
              std::string::npos)
        << events;
    EXPECT_NE(events.find("\"kind\":\"stream-lost\",\"rule\":-1,\"ruleName\":null"), std::string::npos) << events;
    EXPECT_NE(events.find("\"states\":[2]"), std::string::npos) << events;
    const std::string later = Get("/events?after=1");
    EXPECT_EQ(later.find("\"id\":1,"), std::string::npos) << later;
    EXPECT_NE(later.find("\"id\":2,"), std::string::npos) << later;
    // The tiles' line of the camera carries its rules' states.
    EXPECT_NE(Get("/status").find("\"lensCap\":\"idle\"}"), std::string::npos);
    EXPECT_EQ(JsonField(Get("/status"), "alarms", "\"cameras\""), "[2]");

    // The trend: a sample once a quarter second has passed by the frames'
    // clock (the fake's frames come every 40 ms: every 7th), the newest at 0.
    for (int k = 0; k < 20; ++k) Deliver(frame);
    const std::string trend = Get("/trend?region=1");
    EXPECT_NE(trend.find("\"seconds\":[-0.56,-0.28,0.00]"), std::string::npos) << trend;
    EXPECT_NE(trend.find("\"max\":[61.50,61.50,61.50]"), std::string::npos) << trend;
    Get("/trend?region=x", &status);
    EXPECT_EQ(status, 400);
}

TEST_F(ViewerRegions, ARestartedViewerSetsTheFilesRegionsAndABadFileIsReportedNotFatal) {
    std::string body;
    ASSERT_EQ(PostJson("/regions", kSet, &body), 200) << body;
    StopViewer();
    fake_.cam[0].regions.clear();
    fake_.cam[0].rules.clear();
    StartRecordingViewer();
    EXPECT_EQ(fake_.cam[0].regions.size(), 2u);
    EXPECT_EQ(fake_.cam[0].rules.size(), 1u);
    EXPECT_NE(Get("/regions").find("\"name\":\"shaft\""), std::string::npos);

    struct Case {
        const char* text;
        const char* reason;
    };
    const Case bad[] = {{"{\"regions\": [{\"name\": ", "is not JSON"},
                        {R"({"regions":[{"name":"far","shape":"point","points":[[2000,1]]}]})", "region 1 (far)"}};
    for (const Case& k : bad) {
        StopViewer();
        fake_.cam[0].regions.clear();
        fake_.cam[0].rules.clear();
        std::ofstream(folder_.path + "/ircam-regions-127.0.0.2.json") << k.text;
        StartRecordingViewer();  // opens: the file is no reason to stop
        const std::string regions = Get("/regions");
        EXPECT_NE(regions.find(k.reason), std::string::npos) << regions;
        EXPECT_NE(regions.find("the camera starts without regions and rules"), std::string::npos) << regions;
        EXPECT_NE(regions.find("\"regions\":[]"), std::string::npos) << regions;
        EXPECT_TRUE(fake_.cam[0].regions.empty());
        // Regions set then replace the bad file, and the report goes.
        ASSERT_EQ(PostJson("/regions", kSet, &body), 200) << body;
        EXPECT_NE(body.find("\"fileError\":\"\""), std::string::npos) << body;
    }
}

TEST_F(ViewerRegions, ARecordingKeepsTheRegionsAndItsPlaybackShowsThem) {
    std::string body;
    ASSERT_EQ(PostJson("/regions", kSet, &body), 200) << body;
    ASSERT_EQ(Post("/record", &body), 200) << body;
    const std::string name = Text(body, "file");
    // The recording keeps the set it began with: no change meanwhile.
    EXPECT_EQ(PostJson("/regions", R"({"regions":[]})", &body), 409);
    EXPECT_NE(body.find("stop it to change them"), std::string::npos) << body;
    EXPECT_EQ(fake_.cam[0].regions.size(), 2u);
    std::vector<uint16_t> frame = Uniform(2500);
    frame[0] = 6150;
    for (int k = 0; k < 3; ++k) Deliver(frame);
    FakeCamera& c = fake_.cam[0];
    IrcamAlarmEvent e{};
    e.size = static_cast<int32_t>(sizeof e);
    e.kind = IRCAM_EVENT_STATE;
    e.rule = 0;
    e.state = IRCAM_ALARM_ALARM;
    e.value = 61.5f;
    e.frameNumber = 2;
    e.timestampNs = 2 * 40000000ull;
    c.alarmCallback(c.Handle(), &e, c.alarmContext);
    ASSERT_TRUE(Eventually([&] { return Text(Get("/status"), "frames", "\"active\"") == "3"; }));
    ASSERT_EQ(Post("/record/stop", &body), 200) << body;

    std::string error;
    const std::string path = folder_.path + "/" + name;
    auto playback = Playback::Open(path, &error);
    ASSERT_TRUE(playback) << error;
    const std::string regions = playback->Regions().body;
    EXPECT_NE(regions.find("\"name\":\"bearing\",\"shape\":\"rectangle\",\"points\":[[10,20],[30,40]]"),
              std::string::npos)
        << regions;
    EXPECT_NE(regions.find("\"name\":\"hot\",\"region\":0"), std::string::npos) << regions;
    const Reply r = playback->Frame(0, 0ms, "");
    std::string measure;
    for (const auto& [n, v] : r.headers)
        if (n == "X-Measure") measure = v;
    EXPECT_NE(measure.find("{\"version\":0,\"regions\":[{\"pixels\":1,\"min\":20.000,\"max\":61.500"),
              std::string::npos)
        << measure;
    EXPECT_NE(measure.find("\"alarms\":[2]"), std::string::npos) << measure;
    const std::string events = playback->Events(0).body;
    EXPECT_NE(events.find("\"ruleName\":\"hot\",\"regionName\":\"bearing\",\"state\":\"alarm\""), std::string::npos)
        << events;
    EXPECT_NE(events.find("\"seconds\":0.04"), std::string::npos) << events;  // 40 ms after the first frame
    playback->Stop();
    // The snapshot keeps the newest frame's measurement too.
    ASSERT_EQ(Post("/snapshot", &body), 200) << body;
    auto reader = record::RecordingReader::Open(folder_.path + "/" + Text(body, "file"), &error);
    ASSERT_TRUE(reader) << error;
    ASSERT_EQ(reader->regions().size(), 2u);
    ASSERT_TRUE(reader->HasStatistics());
    IrcamRegionStatistics kept[2];
    ASSERT_TRUE(reader->ReadStatistics(0, kept, &error)) << error;
    EXPECT_EQ(kept[1].pixelCount, 2);
    EXPECT_EQ(kept[1].maximum, 61.5f);
}

std::string WriteRecording(const std::string& path, int frames = 3) {
    std::vector<float> table(record::kLevels);
    for (int g = 0; g < record::kLevels; ++g) table[static_cast<size_t>(g)] = static_cast<float>(g) / 100.0f;
    record::Metadata m;
    m.cameraAddress = "127.0.0.9";
    m.cameraNumber = "REC000001";
    m.conditions.emissivity = 0.25f;
    std::string error;
    auto writer = record::RecordingWriter::Create(path, m, table.data(), record::WriterOptions{}, &error);
    if (!writer) return error;
    for (int k = 0; k < frames; ++k) {
        std::vector<uint16_t> frame = Uniform(static_cast<uint16_t>(1000 + k));
        frame[static_cast<size_t>(100 * kWidth + 200)] = 5000;
        writer->AddFrame(frame.data(), 10 + static_cast<uint64_t>(k), 40000000ull * static_cast<uint64_t>(k));
    }
    const record::WriterStatus s = writer->Finish();
    return s.failed ? s.message : "";
}

TEST(Playback, FramesComeFromTheRecordingAndMoveAsTheUserAsks) {
    Folder folder;
    const std::string path = folder.path + "/run.h5";
    ASSERT_EQ(WriteRecording(path), "");
    std::string error;
    auto playback = Playback::Open(path, &error);
    ASSERT_TRUE(playback) << error;
    auto header = [](const Reply& r, const std::string& name) {
        for (const auto& [n, v] : r.headers)
            if (n == name) return v;
        return std::string("(none)");
    };
    Reply r = playback->Frame(0, 0ms, "");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "X-Frame-Id"), "1");
    EXPECT_EQ(header(r, "X-Recording-Index"), "0");
    EXPECT_EQ(header(r, "X-Recording-Frames"), "3");
    EXPECT_EQ(header(r, "X-Frame-Number"), "10");
    EXPECT_EQ(header(r, "X-Max"), "50.000");
    EXPECT_EQ(header(r, "X-Max-At"), "200,100");
    EXPECT_EQ(header(r, "X-Emissivity"), "0.250");
    EXPECT_EQ(playback->Frame(1, 20ms, "").status, 204);  // nothing new while paused

    struct Move {
        const char* name;
        Reply (*act)(Playback&);
        int status;
        const char* index;
    };
    const Move moves[] = {
        {"step on", [](Playback& p) { return p.Step(1); }, 200, "1"},
        {"step back beyond the start", [](Playback& p) { return p.Step(-5); }, 200, "0"},
        {"seek the last", [](Playback& p) { return p.Seek(2); }, 200, "2"},
        {"step beyond the end", [](Playback& p) { return p.Step(3); }, 200, "2"},
        {"seek past the end", [](Playback& p) { return p.Seek(3); }, 404, "2"},
    };
    uint64_t shown = 1;
    for (const Move& m : moves) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(m.act(*playback).status, m.status);
        r = playback->Frame(shown, 0ms, "");
        if (m.status == 200) {
            ASSERT_EQ(r.status, 200);  // every move shows the frame anew
            shown = std::stoull(header(r, "X-Frame-Id"));
            EXPECT_EQ(header(r, "X-Recording-Index"), m.index);
        } else {
            EXPECT_EQ(r.status, 204);
        }
    }
    EXPECT_EQ(playback->Temperature(1, 200, 100).body,
              "{\"index\":1,\"x\":200,\"y\":100,\"celsius\":50.0000,\"object\":{\"emissivity\":0.250,\"reflected\":"
              "24.00,\"atmosphere\":24.00,\"transmission\":1.000}}");
    EXPECT_NE(playback->Temperature(1, 0, 0).body.find("\"celsius\":10.0100"), std::string::npos);
    EXPECT_EQ(playback->Temperature(3, 0, 0).status, 404);
    EXPECT_EQ(playback->Temperature(0, 512, 0).status, 400);

    // Played from the end it starts over and stops by itself at the last frame.
    EXPECT_NE(playback->Play().body.find("\"index\":0,\"playing\":true"), std::string::npos);
    ASSERT_TRUE(Eventually([&] { return playback->Status().body.find("\"index\":2,\"playing\":false") !=
                                        std::string::npos; }));
    const std::string status = playback->Status().body;
    for (const char* part : {"\"mode\":\"playback\"", "\"camera\":\"127.0.0.9\"", "\"cameraNumber\":\"REC000001\"",
                             "\"file\":\"run.h5\"", "\"frames\":3", "\"durationMs\":80.0", "\"endReason\":\"stopped\""})
        EXPECT_NE(status.find(part), std::string::npos) << part << " in " << status;
    playback->Stop();
}

TEST(Playback, AFileThatIsNoRecordingIsRefusedWithAReason) {
    Folder folder;
    {
        std::ofstream text(folder.path + "/notes.h5");
        text << "not a recording";
    }
    ASSERT_EQ(WriteRecording(folder.path + "/empty.h5", 0), "");
    // Frames that are strings: refused here, not answered with 500 for every frame.
    std::string crafting;
    ASSERT_TRUE(record::crafted::Write(folder.path + "/strings.h5", record::crafted::RefusedCase("frames_of_strings"),
                                       &crafting))
        << crafting;
    struct Case {
        const char* file;
        const char* reason;
    };
    for (const Case& c : {Case{"missing.h5", "No such file"}, Case{"notes.h5", "not an HDF5 file"},
                          Case{"empty.h5", "holds no frame"}, Case{"strings.h5", "/frames: string"}}) {
        std::string error;
        EXPECT_FALSE(Playback::Open(folder.path + "/" + c.file, &error)) << c.file;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.file << ": " << error;
    }
}

}  // namespace
}  // namespace ircam::view
