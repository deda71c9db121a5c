// alarms_test.cpp - a camera's alarms over the fake platform: its rules and
// their states through the exports (refusals change nothing), the options
// of an older host, the stream's own events (lost after the timeout with no
// frame, back with the next frame, before that frame's callback, on the
// delivery thread; nothing at the close), and an alarm callback that uses
// its camera or closes it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ircam.h"
#include "support/fake_fixture.h"
#include "support/frames.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tools/calset/calset.h"

namespace ircam {
namespace {

constexpr uint16_t kPort = 6351;
constexpr int kWaitMs = 20000;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

IrcamAlarmRule LevelRule(int region, float alarm) {
    IrcamAlarmRule r{};
    r.size = sizeof r;
    r.kind = IRCAM_ALARM_LEVEL;
    r.quantity = IRCAM_QUANTITY_MAXIMUM;
    r.region = region;
    r.condition = IRCAM_ALARM_ABOVE;
    r.preAlarmLevel = kNaN;
    r.alarmLevel = alarm;
    return r;
}

// Gives camera n regions for its rules to name: points outside the frame,
// which hold no pixel, so that their values change no state.
int32_t HoldRegions(IrcamCamera* camera, int n) {
    std::vector<IrcamRegion> regions(static_cast<size_t>(n));
    for (IrcamRegion& r : regions) {
        r.size = sizeof r;
        r.shape = IRCAM_REGION_POINT;
        r.pointCount = 1;
        r.points[0] = IrcamPoint{-10.0f, -10.0f};
    }
    return IrcamSetRegions(camera, regions.data(), n);
}

// What the callbacks saw, in their order, on which thread.
struct Log {
    struct Entry {
        bool alarm;  // an alarm event, else a frame
        IrcamAlarmEvent event;
        uint64_t frameNumber;
        int32_t alarmCount;
        std::vector<int32_t> alarmStates;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Entry> entries;
    // Runs inside the alarm callback, on the delivery thread.
    std::function<void(IrcamCamera*, const IrcamAlarmEvent&)> onAlarm;

    static void IRCAM_CALL Alarm(IrcamCamera* camera, const IrcamAlarmEvent* event, void* context) {
        auto* log = static_cast<Log*>(context);
        {
            // Logged before the test's reaction: one that closes the camera
            // lets the test end, and nothing may touch the log after it.
            std::lock_guard<std::mutex> lock(log->mutex);
            log->entries.push_back({true, *event, event->frameNumber, 0, {}, std::this_thread::get_id()});
            log->changed.notify_all();
        }
        if (log->onAlarm) log->onAlarm(camera, *event);
    }
    static void IRCAM_CALL Frame(IrcamCamera*, const IrcamFrame* frame, void* context) {
        auto* log = static_cast<Log*>(context);
        std::lock_guard<std::mutex> lock(log->mutex);
        std::vector<int32_t> states(frame->alarmStates, frame->alarmStates + frame->alarmCount);
        log->entries.push_back(
            {false, IrcamAlarmEvent{}, frame->frameNumber, frame->alarmCount, states, std::this_thread::get_id()});
        log->changed.notify_all();
    }
    // Waits (bounded) until pred holds over the entries; a copy of them then.
    template <typename Pred>
    bool WaitFor(Pred pred, std::vector<Entry>* copy = nullptr) {
        std::unique_lock<std::mutex> lock(mutex);
        const bool ok = changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return pred(entries); });
        if (copy != nullptr) *copy = entries;
        return ok;
    }
    std::vector<Entry> Copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
};

size_t CountKind(const std::vector<Log::Entry>& entries, int32_t kind) {
    size_t n = 0;
    for (const Log::Entry& e : entries) n += e.alarm && e.event.kind == kind ? 1 : 0;
    return n;
}
size_t CountFrames(const std::vector<Log::Entry>& entries) {
    size_t n = 0;
    for (const Log::Entry& e : entries) n += e.alarm ? 0 : 1;
    return n;
}

class AlarmsTest : public test::FakePlatformTest {
protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        calset::CalibrationSet set = calset::UniformSet(1.0f, 100.0f);
        ASSERT_TRUE(calset::WriteCalibrationSet(folder.File("kivset240.kiv"), set));
    }
    void TearDown() override {
        if (camera != nullptr) IrcamClose(camera);
        IrcamSetAlarmRules(IrcamDefaultCamera(), nullptr, 0);
        FakePlatformTest::TearDown();
    }
    IrcamCameraOptions Options(int32_t timeoutMs) {
        IrcamCameraOptions options{};
        options.size = sizeof options;
        options.address = "127.0.0.2";
        options.calibrationFolder = path.c_str();
        options.callback = Log::Frame;
        options.context = &log;
        options.alarmCallback = Log::Alarm;
        options.alarmContext = &log;
        options.streamTimeoutMs = timeoutMs;
        return options;
    }
    // Sends the frames up to the next one the receiver hands over: the
    // first, then every other (frame numbers 1, 3, 5 ...).
    void SendFrame(uint32_t seed) {
        const std::vector<uint16_t> frame = test::TestFrame(seed);
        for (int n = sent_ == 0 ? 1 : 2; n > 0; --n, ++sent_) {
            for (int s = 0; s < 16; ++s) {
                const std::vector<uint8_t> datagram = test::FrameDatagram(frame, s);
                ASSERT_TRUE(fake.InjectDatagram(kPort, test::kTestCamera, datagram.data(), datagram.size()));
            }
        }
    }
    int sent_ = 0;

    test::TempDir folder;
    const std::string path = folder.Path();
    Log log;
    IrcamCamera* camera = nullptr;
};

TEST_F(AlarmsTest, RulesAndStatesThroughTheExports) {
    IrcamCamera* flat = IrcamDefaultCamera();
    int32_t states[4] = {7, 7, 7, 7};
    EXPECT_EQ(IrcamGetAlarmStates(flat, states, 4), 0);
    const IrcamAlarmRule rules[3] = {LevelRule(0, 50), LevelRule(1, 60), LevelRule(2, 70)};
    EXPECT_EQ(IrcamSetAlarmRules(flat, rules, 3), IRCAM_E_ARGUMENT);  // the camera holds no regions yet
    ASSERT_EQ(HoldRegions(flat, 3), IRCAM_OK);
    ASSERT_EQ(IrcamSetAlarmRules(flat, rules, 3), IRCAM_OK);
    EXPECT_EQ(HoldRegions(flat, 2), IRCAM_E_ARGUMENT);  // a rule names region 2
    EXPECT_EQ(IrcamGetAlarmStates(flat, states, 4), 3);
    EXPECT_EQ(states[0], IRCAM_ALARM_NORMAL);
    EXPECT_EQ(states[2], IRCAM_ALARM_NORMAL);
    EXPECT_EQ(states[3], 7);  // beyond the rules: untouched
    // A capacity short of the rules copies that many and still counts them all.
    states[0] = states[1] = 7;
    EXPECT_EQ(IrcamGetAlarmStates(flat, states, 1), 3);
    EXPECT_EQ(states[1], 7);
    EXPECT_EQ(IrcamGetAlarmStates(flat, nullptr, 0), 3);

    // Refusals leave the rules as they were.
    IrcamAlarmRule bad[2] = {LevelRule(0, 1), LevelRule(0, 1)};
    bad[1].hysteresis = -1;
    EXPECT_EQ(IrcamSetAlarmRules(flat, bad, 2), IRCAM_E_RANGE);
    bad[1] = LevelRule(0, 1);
    bad[1].size = 8;
    EXPECT_EQ(IrcamSetAlarmRules(flat, bad, 2), IRCAM_E_SIZE);
    bad[1] = LevelRule(IRCAM_MAX_REGIONS, 1);
    EXPECT_EQ(IrcamSetAlarmRules(flat, bad, 2), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamSetAlarmRules(flat, nullptr, 2), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamSetAlarmRules(flat, rules, IRCAM_MAX_REGIONS + 1), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamSetAlarmRules(flat, rules, -1), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamSetAlarmRules(nullptr, rules, 1), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamGetAlarmStates(flat, nullptr, 1), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamGetAlarmStates(flat, states, -1), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamGetAlarmStates(nullptr, states, 1), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamGetAlarmStates(flat, nullptr, 0), 3);
    // Count 0 removes them.
    EXPECT_EQ(IrcamSetAlarmRules(flat, nullptr, 0), IRCAM_OK);
    EXPECT_EQ(IrcamGetAlarmStates(flat, nullptr, 0), 0);
    EXPECT_EQ(HoldRegions(flat, 0), IRCAM_OK);
}

TEST_F(AlarmsTest, TheFrameCarriesEveryRulesState) {
    IrcamCameraOptions options = Options(3600000);
    ASSERT_EQ(IrcamOpen(&options, &camera), IRCAM_OK);
    SendFrame(1);
    ASSERT_TRUE(log.WaitFor([](const std::vector<Log::Entry>& e) { return CountFrames(e) == 1; }));
    const IrcamAlarmRule rules[2] = {LevelRule(0, 50), LevelRule(0, 60)};
    ASSERT_EQ(HoldRegions(camera, 1), IRCAM_OK);
    ASSERT_EQ(IrcamSetAlarmRules(camera, rules, 2), IRCAM_OK);
    SendFrame(2);
    std::vector<Log::Entry> seen;
    ASSERT_TRUE(log.WaitFor([](const std::vector<Log::Entry>& e) { return CountFrames(e) == 2; }, &seen));
    EXPECT_EQ(seen.front().alarmCount, 0);  // before the rules: none
    EXPECT_EQ(seen.back().alarmCount, 2);
    EXPECT_EQ(seen.back().alarmStates, (std::vector<int32_t>{IRCAM_ALARM_NORMAL, IRCAM_ALARM_NORMAL}));
}

TEST_F(AlarmsTest, TheStreamIsLostAfterItsTimeoutAndBackWithTheNextFrame) {
    IrcamCameraOptions options = Options(100);
    ASSERT_EQ(IrcamOpen(&options, &camera), IRCAM_OK);
    SendFrame(1);
    std::vector<Log::Entry> seen;
    auto lostAfterFrame1 = [](const Log::Entry& e) {
        return e.alarm && e.event.kind == IRCAM_EVENT_STREAM_LOST && e.event.frameNumber == 1;
    };
    // No further frame: lost.
    ASSERT_TRUE(log.WaitFor([&](const std::vector<Log::Entry>& e) {
        for (const Log::Entry& entry : e) {
            if (lostAfterFrame1(entry)) return true;
        }
        return false;
    }));
    SendFrame(2);
    ASSERT_TRUE(log.WaitFor([](const std::vector<Log::Entry>& e) { return CountFrames(e) >= 2; }, &seen));
    // In order: frame 1 (or a loss before it, when the frame came late),
    // the loss, the stream back with frame 3 (the next handed over), then
    // frame 3's callback.
    std::vector<const Log::Entry*> order;
    for (const Log::Entry& e : seen) order.push_back(&e);
    size_t lost = 0;
    while (lost < order.size() && !lostAfterFrame1(*order[lost])) ++lost;
    ASSERT_GE(lost, 1u);
    ASSERT_LT(lost + 2, order.size());
    EXPECT_FALSE(order[lost - 1]->alarm);
    EXPECT_EQ(order[lost - 1]->frameNumber, 1u);
    const IrcamAlarmEvent& l = order[lost]->event;
    EXPECT_EQ(l.size, static_cast<int32_t>(sizeof l));
    EXPECT_EQ(l.rule, -1);
    EXPECT_EQ(l.state, IRCAM_ALARM_ALARM);
    EXPECT_EQ(l.previousState, IRCAM_ALARM_NORMAL);
    EXPECT_TRUE(std::isnan(l.value));
    EXPECT_GT(l.timestampNs, 0u);
    ASSERT_TRUE(order[lost + 1]->alarm);
    const IrcamAlarmEvent& b = order[lost + 1]->event;
    EXPECT_EQ(b.kind, IRCAM_EVENT_STREAM_BACK);
    EXPECT_EQ(b.rule, -1);
    EXPECT_EQ(b.state, IRCAM_ALARM_NORMAL);
    EXPECT_EQ(b.previousState, IRCAM_ALARM_ALARM);
    EXPECT_EQ(b.frameNumber, 3u);
    EXPECT_GE(b.timestampNs, l.timestampNs);
    EXPECT_FALSE(order[lost + 2]->alarm);
    EXPECT_EQ(order[lost + 2]->frameNumber, 3u);
    // Every callback on the delivery thread, one thread for all, not this one.
    for (const Log::Entry* e : order) {
        EXPECT_EQ(e->thread, order[0]->thread);
        EXPECT_NE(e->thread, std::this_thread::get_id());
    }
    // Lost once, however long it stayed lost; back once.
    size_t losses = 0, backs = 0;
    for (const Log::Entry& e : seen) {
        losses += lostAfterFrame1(e) ? 1 : 0;
        backs += e.alarm && e.event.kind == IRCAM_EVENT_STREAM_BACK && e.event.frameNumber == 3 ? 1 : 0;
    }
    EXPECT_EQ(losses, 1u);
    EXPECT_EQ(backs, 1u);
}

TEST_F(AlarmsTest, ACameraThatNeverSendsIsLostAndACloseRaisesNothing) {
    IrcamCameraOptions options = Options(100);
    ASSERT_EQ(IrcamOpen(&options, &camera), IRCAM_OK);
    std::vector<Log::Entry> seen;
    ASSERT_TRUE(log.WaitFor(
        [](const std::vector<Log::Entry>& e) { return CountKind(e, IRCAM_EVENT_STREAM_LOST) >= 1; }, &seen));
    EXPECT_EQ(seen.front().event.frameNumber, 0u);  // no frame before it
    ASSERT_EQ(IrcamClose(camera), IRCAM_OK);
    camera = nullptr;
    // The close joined the delivery thread: whatever it raised is in the log.
    const std::vector<Log::Entry> after = log.Copy();
    EXPECT_EQ(after.size(), 1u);
    EXPECT_EQ(CountKind(after, IRCAM_EVENT_STREAM_BACK), 0u);
}

TEST_F(AlarmsTest, TheAlarmCallbackMayUseAndCloseItsCamera) {
    std::atomic<int32_t> states{-100};
    std::atomic<int32_t> set{-100};
    std::atomic<int32_t> closed{-100};
    log.onAlarm = [&](IrcamCamera* own, const IrcamAlarmEvent& event) {
        if (event.kind != IRCAM_EVENT_STREAM_LOST) return;
        const IrcamAlarmRule rule = LevelRule(0, 10);
        HoldRegions(own, 1);
        set = IrcamSetAlarmRules(own, &rule, 1);
        states = IrcamGetAlarmStates(own, nullptr, 0);
        closed = IrcamClose(own);
    };
    IrcamCameraOptions options = Options(100);
    ASSERT_EQ(IrcamOpen(&options, &camera), IRCAM_OK);
    IrcamCamera* own = camera;
    ASSERT_TRUE(test::WaitUntil([&] { return closed.load() != -100; }, kWaitMs));
    camera = nullptr;
    EXPECT_EQ(set.load(), IRCAM_OK);
    EXPECT_EQ(states.load(), 1);
    EXPECT_EQ(closed.load(), IRCAM_OK);
    EXPECT_EQ(IrcamGetAlarmStates(own, nullptr, 0), IRCAM_E_HANDLE);
    EXPECT_EQ(IrcamClose(own), IRCAM_E_HANDLE);
    EXPECT_TRUE(test::WaitUntil([&] { return !fake.IsBound(kPort); }, kWaitMs));
}

TEST_F(AlarmsTest, StreamTimeoutRangeAndTheOlderOptionsSize) {
    struct Case {
        int32_t size;
        int32_t timeoutMs;
        int32_t result;
    };
    const int32_t full = sizeof(IrcamCameraOptions);
    const int32_t older = offsetof(IrcamCameraOptions, alarmCallback);  // ended at context
    const Case cases[] = {
        {full, 0, IRCAM_OK},           {full, 100, IRCAM_OK},        {full, 3600000, IRCAM_OK},
        {full, 99, IRCAM_E_RANGE},     {full, 3600001, IRCAM_E_RANGE}, {full, -1, IRCAM_E_RANGE},
        {older, 5, IRCAM_OK},  // the fields beyond the host's size are not read
        {older - 1, 0, IRCAM_E_SIZE},
        // Between the two layouts: neither.
        {static_cast<int32_t>(offsetof(IrcamCameraOptions, streamTimeoutMs)), 0, IRCAM_E_SIZE},
        {full - 1, 0, IRCAM_E_SIZE},
        {full + 16, 100, IRCAM_OK},  // a later host's larger struct
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.timeoutMs));
        IrcamCameraOptions options = Options(c.timeoutMs);
        options.size = c.size;
        IrcamCamera* opened = reinterpret_cast<IrcamCamera*>(&options);
        EXPECT_EQ(IrcamOpen(&options, &opened), c.result);
        if (c.result != IRCAM_OK) {
            EXPECT_EQ(opened, nullptr);
            continue;
        }
        ASSERT_NE(opened, nullptr);
        EXPECT_EQ(IrcamClose(opened), IRCAM_OK);
    }
}

TEST_F(AlarmsTest, AnOlderHostGetsFramesAndNoAlarmCallback) {
    // The older host's struct ends at context: whatever lies after it in
    // its memory is not an alarm callback.
    struct OlderOptions {
        int32_t size;
        const char* address;
        const char* calibrationFolder;
        IrcamFrameCallback callback;
        void* context;
    };
    struct {
        OlderOptions options;
        void* garbage[3];
    } host{};
    static_assert(sizeof(OlderOptions) == offsetof(IrcamCameraOptions, alarmCallback), "the older layout");
    host.options = {static_cast<int32_t>(sizeof(OlderOptions)), "127.0.0.2", path.c_str(), Log::Frame, &log};
    host.garbage[0] = reinterpret_cast<void*>(&host);  // would crash as a callback
    host.garbage[2] = reinterpret_cast<void*>(static_cast<intptr_t>(1));  // an out-of-range timeout
    ASSERT_EQ(IrcamOpen(reinterpret_cast<const IrcamCameraOptions*>(&host.options), &camera), IRCAM_OK);
    SendFrame(1);
    ASSERT_TRUE(log.WaitFor([](const std::vector<Log::Entry>& e) { return CountFrames(e) == 1; }));
}

}  // namespace
}  // namespace ircam
