// alarms_test.cpp - a camera's alarms over the fake platform: its rules and
// their states through the exports (refusals change nothing), regions and
// rules set together as numbered measurement sets (also while frames
// flow), the options and structs of an older host, the stream's own events (lost after the timeout with no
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
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ircam.h"
#include "support/calibration_cases.h"
#include "support/fake_fixture.h"
#include "support/frames.h"
#include "support/regions.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tools/calset/calset.h"

namespace ircam {
namespace {

constexpr uint16_t kPort = 6351;
constexpr int kWaitMs = 20000;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

IrcamAlarmRule LevelRule(int region, float alarm) {
    return test::Rule(IRCAM_ALARM_LEVEL, IRCAM_QUANTITY_MAXIMUM, region, IRCAM_ALARM_ABOVE, kNaN, alarm);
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
        uint64_t timestampNs = 0;
        std::vector<IrcamRegionStatistics> statistics;
        uint32_t measurementSet = 0;  // a frame's
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Entry> entries;
    // Runs inside the alarm callback, on the delivery thread.
    std::function<void(IrcamCamera*, const IrcamAlarmEvent&)> onAlarm;

    static void IRCAM_CALL Alarm(IrcamCamera* camera, const IrcamAlarmEvent* event, void* context) {
        auto* log = static_cast<Log*>(context);
        {
            std::lock_guard<std::mutex> lock(log->mutex);
            log->entries.push_back({true, *event, event->frameNumber, 0, {}, std::this_thread::get_id(), 0, {}});
            log->changed.notify_all();
        }
        // Last: a hook that closes the camera ends the test, the log with it.
        if (log->onAlarm) log->onAlarm(camera, *event);
    }
    static void IRCAM_CALL Frame(IrcamCamera*, const IrcamFrame* frame, void* context) {
        auto* log = static_cast<Log*>(context);
        std::lock_guard<std::mutex> lock(log->mutex);
        std::vector<int32_t> states(frame->alarmStates, frame->alarmStates + frame->alarmCount);
        std::vector<IrcamRegionStatistics> statistics(frame->regionStatistics,
                                                      frame->regionStatistics + frame->regionCount);
        log->entries.push_back({false, IrcamAlarmEvent{}, frame->frameNumber, frame->alarmCount, states,
                                std::this_thread::get_id(), frame->timestampNs, statistics, frame->measurementSet});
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
        calset::CalibrationSet set = calset::UniformSet(1.0f, 0.0f);
        const double c[5] = {8000.0, 60.0, 0.25, -0.0005, 0.000001};
        set.params = test::CalibrationBlock(c, 20.0, 0.0);
        ASSERT_TRUE(calset::WriteCalibrationSet(folder.File("kivset240.kiv"), set));
    }
    void TearDown() override {
        if (camera != nullptr) IrcamClose(camera);
        IrcamSetAlarmRules(IrcamDefaultCamera(), nullptr, 0);
        IrcamSetRegions(IrcamDefaultCamera(), nullptr, 0);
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
    // Sends frame up to the next time the receiver hands one over: the
    // first, then every other (frame numbers 1, 3, 5 ...).
    void Send(const std::vector<uint16_t>& frame) {
        for (int n = sent_ == 0 ? 1 : 2; n > 0; --n, ++sent_) {
            for (int s = 0; s < 16; ++s) {
                const std::vector<uint8_t> datagram = test::FrameDatagram(frame, s);
                ASSERT_TRUE(fake.InjectDatagram(kPort, test::kTestCamera, datagram.data(), datagram.size()));
            }
        }
    }
    void SendFrame(uint32_t seed) { Send(test::TestFrame(seed)); }
    // A frame whose turned upper half (y < 320) holds gray upper and the
    // rest 8000.
    void SendGray(uint16_t upper) {
        std::vector<uint16_t> frame(static_cast<size_t>(IRCAM_ROTATED_PIXELS));
        for (int r = 0; r < 512; ++r) {
            for (int c = 0; c < 640; ++c) frame[static_cast<size_t>(r) * 640 + c] = c < 320 ? upper : 8000;
        }
        Send(frame);
    }
    // Sends a frame and waits for its frame callback.
    void DeliverGray(uint16_t upper) {
        const size_t before = CountFrames(log.Copy());
        SendGray(upper);
        ASSERT_TRUE(log.WaitFor([&](const std::vector<Log::Entry>& e) { return CountFrames(e) > before; }));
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
    // A rule names one of the camera's regions.
    EXPECT_EQ(IrcamSetAlarmRules(flat, rules, 3), IRCAM_E_ARGUMENT);
    const std::vector<IrcamRegion> regions(3, test::Shape(IRCAM_REGION_POINT, {{10.0f, 10.0f}}));
    ASSERT_EQ(IrcamSetRegions(flat, regions.data(), 2), IRCAM_OK);
    EXPECT_EQ(IrcamSetAlarmRules(flat, rules, 3), IRCAM_E_ARGUMENT);
    ASSERT_EQ(IrcamSetRegions(flat, regions.data(), 3), IRCAM_OK);
    ASSERT_EQ(IrcamSetAlarmRules(flat, rules, 3), IRCAM_OK);
    // While they do, the regions cannot go from under them (nor the other
    // region of a difference).
    EXPECT_EQ(IrcamSetRegions(flat, regions.data(), 2), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamSetRegions(flat, nullptr, 0), IRCAM_E_ARGUMENT);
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
    bad[1] = LevelRule(3, 1);
    EXPECT_EQ(IrcamSetAlarmRules(flat, bad, 2), IRCAM_E_ARGUMENT);
    bad[1] = LevelRule(0, 1);
    bad[1].kind = IRCAM_ALARM_DIFFERENCE;
    bad[1].otherRegion = 3;
    EXPECT_EQ(IrcamSetAlarmRules(flat, bad, 2), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamSetAlarmRules(flat, nullptr, 2), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamSetAlarmRules(flat, rules, IRCAM_MAX_REGIONS + 1), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamSetAlarmRules(flat, rules, -1), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamSetAlarmRules(nullptr, rules, 1), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamGetAlarmStates(flat, nullptr, 1), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamGetAlarmStates(flat, states, -1), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamGetAlarmStates(nullptr, states, 1), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamGetAlarmStates(flat, nullptr, 0), 3);
    // Rules that name fewer regions let the others go.
    IrcamAlarmRule difference = LevelRule(0, 5);
    difference.kind = IRCAM_ALARM_DIFFERENCE;
    difference.otherRegion = 1;
    ASSERT_EQ(IrcamSetAlarmRules(flat, &difference, 1), IRCAM_OK);
    EXPECT_EQ(IrcamSetRegions(flat, regions.data(), 1), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamSetRegions(flat, regions.data(), 2), IRCAM_OK);
    // Count 0 removes them, and then the regions.
    EXPECT_EQ(IrcamSetAlarmRules(flat, nullptr, 0), IRCAM_OK);
    EXPECT_EQ(IrcamGetAlarmStates(flat, nullptr, 0), 0);
    EXPECT_EQ(IrcamSetRegions(flat, nullptr, 0), IRCAM_OK);
}

TEST_F(AlarmsTest, TheFrameCarriesEveryRulesState) {
    IrcamCameraOptions options = Options(3600000);
    ASSERT_EQ(IrcamOpen(&options, &camera), IRCAM_OK);
    SendFrame(1);
    ASSERT_TRUE(log.WaitFor([](const std::vector<Log::Entry>& e) { return CountFrames(e) == 1; }));
    const IrcamAlarmRule rules[2] = {LevelRule(0, 1000), LevelRule(0, 2000)};
    const IrcamRegion point = test::Shape(IRCAM_REGION_POINT, {{10.0f, 10.0f}});
    ASSERT_EQ(IrcamSetRegions(camera, &point, 1), IRCAM_OK);
    ASSERT_EQ(IrcamSetAlarmRules(camera, rules, 2), IRCAM_OK);
    SendFrame(2);
    std::vector<Log::Entry> seen;
    ASSERT_TRUE(log.WaitFor([](const std::vector<Log::Entry>& e) { return CountFrames(e) == 2; }, &seen));
    EXPECT_EQ(seen.front().alarmCount, 0);  // before the rules: none
    EXPECT_EQ(seen.back().alarmCount, 2);
    EXPECT_EQ(seen.back().alarmStates, (std::vector<int32_t>{IRCAM_ALARM_NORMAL, IRCAM_ALARM_NORMAL}));
}

// The live rules over the delivered statistics: every change through the
// alarm callback on the delivery thread, before its frame's callback, and
// the same events and states as a host's alarm set fed the statistics the
// frames carried.
TEST_F(AlarmsTest, LiveEventsEqualAnAlarmSetOverTheDeliveredStatistics) {
    IrcamCameraOptions options = Options(3600000);
    ASSERT_EQ(IrcamOpen(&options, &camera), IRCAM_OK);
    const std::vector<IrcamRegion> regions = {
        test::Shape(IRCAM_REGION_RECTANGLE, {{0.0f, 0.0f}, {511.0f, 319.0f}}),    // the upper half
        test::Shape(IRCAM_REGION_RECTANGLE, {{0.0f, 320.0f}, {511.0f, 639.0f}}),  // the lower half
        test::Shape(IRCAM_REGION_POINT, {{100.0f, 100.0f}}),                      // in the upper half
    };
    ASSERT_EQ(IrcamSetRegions(camera, regions.data(), 3), IRCAM_OK);
    // The temperatures of the two grays the upper half takes at its ends.
    DeliverGray(8000);
    DeliverGray(9200);
    std::vector<Log::Entry> probe = log.Copy();
    ASSERT_EQ(probe.size(), 2u);
    ASSERT_EQ(probe[1].statistics.size(), 3u);
    const float cold = probe[0].statistics[0].maximum;
    const float hot = probe[1].statistics[0].maximum;
    ASSERT_LT(cold + 5.0f, hot);
    const float step = (hot - cold) / 4;

    std::vector<IrcamAlarmRule> rules;
    IrcamAlarmRule r = LevelRule(0, cold + 3 * step);
    r.preAlarmLevel = cold + step;
    r.hysteresis = step / 2;
    rules.push_back(r);
    r = LevelRule(2, cold + step);  // the point, below
    r.quantity = IRCAM_QUANTITY_MINIMUM;
    r.condition = IRCAM_ALARM_BELOW;
    r.preAlarmLevel = cold + 3 * step;
    rules.push_back(r);
    r = LevelRule(0, 2 * step);  // upper mean minus lower mean
    r.kind = IRCAM_ALARM_DIFFERENCE;
    r.quantity = IRCAM_QUANTITY_MEAN;
    r.otherRegion = 1;
    rules.push_back(r);
    r = LevelRule(0, 0.0f);  // any rise of the mean over a tenth of a second
    r.kind = IRCAM_ALARM_RISE;
    r.quantity = IRCAM_QUANTITY_MEAN;
    r.windowSeconds = 0.1f;
    rules.push_back(r);
    r = LevelRule(0, cold + 2 * step);
    r.delaySeconds = 0.001f;  // by the frames' timestamps, which also the set sees
    rules.push_back(r);
    ASSERT_EQ(IrcamSetAlarmRules(camera, rules.data(), static_cast<int32_t>(rules.size())), IRCAM_OK);
    for (uint16_t gray : {8000, 8600, 9200, 9200, 8600, 8300, 9200, 8000, 8600, 8000, 9200, 9200}) DeliverGray(gray);

    const std::vector<Log::Entry> seen = log.Copy();
    IrcamAlarmSet* set = nullptr;
    ASSERT_EQ(IrcamAlarmSetCreate(rules.data(), static_cast<int32_t>(rules.size()), 3, &set), IRCAM_OK);
    std::vector<IrcamAlarmEvent> live, replayed;
    size_t frames = 0;
    for (size_t i = probe.size(); i < seen.size(); ++i) {
        const Log::Entry& e = seen[i];
        EXPECT_EQ(e.thread, seen[0].thread);
        if (e.alarm) {
            ASSERT_EQ(e.event.kind, IRCAM_EVENT_STATE);
            live.push_back(e.event);
            // Before its frame's callback: the next frame entry is its frame.
            size_t next = i + 1;
            while (next < seen.size() && seen[next].alarm) ++next;
            ASSERT_LT(next, seen.size());
            EXPECT_EQ(seen[next].frameNumber, e.event.frameNumber);
            continue;
        }
        ++frames;
        ASSERT_EQ(e.statistics.size(), 3u);
        IrcamAlarmEvent events[8];
        const int32_t n = IrcamAlarmSetEvaluate(set, e.frameNumber, e.timestampNs, e.statistics.data(), 3, events, 8);
        ASSERT_GE(n, 0);
        replayed.insert(replayed.end(), events, events + n);
        int32_t states[8] = {};
        ASSERT_EQ(IrcamAlarmSetStates(set, states, 8), static_cast<int32_t>(rules.size()));
        EXPECT_EQ(e.alarmStates, std::vector<int32_t>(states, states + rules.size())) << "frame " << e.frameNumber;
    }
    IrcamAlarmSetDestroy(set);
    EXPECT_EQ(frames, 12u);
    ASSERT_EQ(live.size(), replayed.size());
    EXPECT_GE(live.size(), 10u);
    for (size_t k = 0; k < live.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(std::memcmp(&live[k], &replayed[k], offsetof(IrcamAlarmEvent, measurementSet)), 0);
        EXPECT_EQ(live[k].measurementSet, 2u) << "the regions, then the rules";
        EXPECT_EQ(replayed[k].measurementSet, 0u) << "a host's set is no camera's";
    }
    // The states the host reads now are those of the last frame.
    int32_t states[8] = {};
    ASSERT_EQ(IrcamGetAlarmStates(camera, states, 8), static_cast<int32_t>(rules.size()));
    EXPECT_EQ(seen.back().alarmStates, std::vector<int32_t>(states, states + rules.size()));
    EXPECT_EQ(states[0], IRCAM_ALARM_ALARM);  // 9200 twice at the end
}

// Rules replaced on a host thread while frames flow: every frame carries
// one set's states whole, and the host always reads one set's.
TEST_F(AlarmsTest, RulesChangeWhileFramesFlow) {
    IrcamCameraOptions options = Options(3600000);
    ASSERT_EQ(IrcamOpen(&options, &camera), IRCAM_OK);
    const IrcamRegion point = test::Shape(IRCAM_REGION_POINT, {{10.0f, 10.0f}});
    ASSERT_EQ(IrcamSetRegions(camera, &point, 1), IRCAM_OK);
    const std::vector<IrcamAlarmRule> two(2, LevelRule(0, -1000)), five(5, LevelRule(0, 1000));
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0};
    std::thread host([&] {
        for (int round = 0; round < 2000 && !done.load(); ++round) {
            const std::vector<IrcamAlarmRule>& rules = round % 2 == 0 ? two : five;
            if (IrcamSetAlarmRules(camera, rules.data(), static_cast<int32_t>(rules.size())) != IRCAM_OK) ++badReads;
            int32_t states[8] = {};
            const int32_t n = IrcamGetAlarmStates(camera, states, 8);
            if (n != 2 && n != 5) ++badReads;
        }
    });
    for (int frame = 0; frame < 30; ++frame) DeliverGray(static_cast<uint16_t>(8000 + 100 * frame));
    done = true;
    host.join();
    EXPECT_EQ(badReads.load(), 0);
    for (const Log::Entry& e : log.Copy()) {
        if (e.alarm) {
            EXPECT_GE(e.event.rule, 0);
            EXPECT_LT(e.event.rule, 2) << "only the two rules of -1000 can trip";
            continue;
        }
        if (e.alarmCount == 0) continue;  // before the first set reached the delivery
        ASSERT_TRUE(e.alarmCount == 2 || e.alarmCount == 5) << e.alarmCount;
        for (int32_t state : e.alarmStates) {
            EXPECT_EQ(state, e.alarmCount == 2 ? IRCAM_ALARM_ALARM : IRCAM_ALARM_NORMAL);
        }
    }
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
        const IrcamRegion point = test::Shape(IRCAM_REGION_POINT, {{1.0f, 1.0f}});
        if (IrcamSetRegions(own, &point, 1) != IRCAM_OK) return;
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

// The frame and the event only grew at their ends: a host built before
// the measurement set reads the same fields where they were.
struct OlderFrame {
    int32_t size;
    int32_t width, height;
    const uint16_t* pixels;
    uint64_t frameNumber;
    uint64_t timestampNs;
    int32_t regionCount;
    const IrcamRegionStatistics* regionStatistics;
    int32_t roomGray;
    int32_t alarmCount;
    const int32_t* alarmStates;
};
struct OlderEvent {
    int32_t size, kind, rule, state, previousState;
    float value;
    uint64_t frameNumber;
    uint64_t timestampNs;
};
static_assert(offsetof(IrcamFrame, alarmStates) == offsetof(OlderFrame, alarmStates), "the older frame");
static_assert(offsetof(IrcamFrame, regionStatistics) == offsetof(OlderFrame, regionStatistics), "the older frame");
static_assert(offsetof(IrcamFrame, measurementSet) == offsetof(OlderFrame, alarmStates) + sizeof(void*),
              "appended at the end");
static_assert(offsetof(IrcamAlarmEvent, timestampNs) == offsetof(OlderEvent, timestampNs), "the older event");
static_assert(offsetof(IrcamAlarmEvent, measurementSet) == sizeof(OlderEvent), "appended at the end");

// What the camera measured last, as its next frame shows it.
struct Measured {
    uint32_t set;
    int32_t regionCount;
    int32_t alarmCount;
    std::vector<int32_t> states;
};

// Regions and rules set in one call: checked together (the rules against
// these regions), refused as the single calls refuse, nothing changed by a
// refusal (not the regions, the rules, their states nor the set number),
// and a new set number for every call that succeeds.
TEST_F(AlarmsTest, MeasurementSetsAreCheckedTogetherAndNumbered) {
    IrcamCameraOptions options = Options(3600000);
    ASSERT_EQ(IrcamOpen(&options, &camera), IRCAM_OK);
    auto measured = [&] {
        DeliverGray(9200);
        const Log::Entry e = log.Copy().back();
        return Measured{e.measurementSet, static_cast<int32_t>(e.statistics.size()), e.alarmCount, e.alarmStates};
    };
    EXPECT_EQ(measured().set, 0u) << "nothing set yet";

    const std::vector<IrcamRegion> three(3, test::Shape(IRCAM_REGION_POINT, {{10.0f, 10.0f}}));
    const IrcamAlarmRule tripped[2] = {LevelRule(2, -1000), LevelRule(0, -1000)};  // in alarm at once
    uint32_t number = 99;
    ASSERT_EQ(IrcamSetMeasurement(camera, three.data(), 3, tripped, 2, &number), IRCAM_OK);
    EXPECT_EQ(number, 1u);
    const Measured before = measured();
    EXPECT_EQ(before.set, 1u);
    EXPECT_EQ(before.regionCount, 3);
    ASSERT_EQ(before.states, (std::vector<int32_t>{IRCAM_ALARM_ALARM, IRCAM_ALARM_ALARM}));

    IrcamRegion badShape = three[0];
    badShape.shape = 9;
    IrcamRegion smallRegion = three[0];
    smallRegion.size = 8;
    IrcamRegion farRegion = test::Shape(IRCAM_REGION_POINT, {{2e5f, 0.0f}});
    IrcamAlarmRule smallRule = LevelRule(0, 1);
    smallRule.size = 8;
    IrcamAlarmRule negativeHysteresis = LevelRule(0, 1);
    negativeHysteresis.hysteresis = -1;
    IrcamAlarmRule otherBeyond = LevelRule(0, 1);
    otherBeyond.kind = IRCAM_ALARM_DIFFERENCE;
    otherBeyond.otherRegion = 1;
    const IrcamAlarmRule onRegion0 = LevelRule(0, 1), onRegion1 = LevelRule(1, 1);
    struct Case {
        const char* what;
        IrcamCamera* camera;
        const IrcamRegion* regions;
        int32_t regionCount;
        const IrcamAlarmRule* rules;
        int32_t ruleCount;
        int32_t result;
    };
    IrcamCamera* const cam = camera;
    const Case refused[] = {
        {"no camera", nullptr, three.data(), 1, &onRegion0, 1, IRCAM_E_ARGUMENT},
        {"negative region count", cam, three.data(), -1, nullptr, 0, IRCAM_E_ARGUMENT},
        {"too many regions", cam, three.data(), IRCAM_MAX_REGIONS + 1, nullptr, 0, IRCAM_E_ARGUMENT},
        {"null regions", cam, nullptr, 1, nullptr, 0, IRCAM_E_ARGUMENT},
        {"a bad shape", cam, &badShape, 1, nullptr, 0, IRCAM_E_ARGUMENT},
        {"a small region", cam, &smallRegion, 1, nullptr, 0, IRCAM_E_SIZE},
        {"a region beyond the limit", cam, &farRegion, 1, nullptr, 0, IRCAM_E_RANGE},
        {"null rules", cam, three.data(), 1, nullptr, 1, IRCAM_E_ARGUMENT},
        {"too many rules", cam, three.data(), 1, tripped, IRCAM_MAX_REGIONS + 1, IRCAM_E_ARGUMENT},
        {"negative rule count", cam, three.data(), 1, tripped, -1, IRCAM_E_ARGUMENT},
        // The camera holds three regions: checked against the new ones.
        {"a rule beyond the new regions", cam, three.data(), 1, &onRegion1, 1, IRCAM_E_ARGUMENT},
        {"rules without regions", cam, nullptr, 0, &onRegion0, 1, IRCAM_E_ARGUMENT},
        {"the other region beyond", cam, three.data(), 1, &otherBeyond, 1, IRCAM_E_ARGUMENT},
        {"a small rule", cam, three.data(), 1, &smallRule, 1, IRCAM_E_SIZE},
        {"a negative hysteresis", cam, three.data(), 1, &negativeHysteresis, 1, IRCAM_E_RANGE},
        {"regions refused before rules", cam, &smallRegion, 1, &negativeHysteresis, 1, IRCAM_E_SIZE},
    };
    for (const Case& c : refused) {
        number = 99;
        EXPECT_EQ(IrcamSetMeasurement(c.camera, c.regions, c.regionCount, c.rules, c.ruleCount, &number), c.result)
            << c.what;
        EXPECT_EQ(number, 99u) << c.what << ": no number for a refusal";
    }
    const Measured after = measured();
    EXPECT_EQ(after.set, 1u);
    EXPECT_EQ(after.regionCount, 3);
    EXPECT_EQ(after.states, before.states) << "the states as they were";

    // What the single calls refuse one after the other, at once: three
    // regions to one with a rule on the remaining one. States normal again,
    // until this frame trips them.
    const IrcamAlarmRule calm = LevelRule(0, 1000);
    EXPECT_EQ(IrcamSetRegions(camera, three.data(), 1), IRCAM_E_ARGUMENT);
    ASSERT_EQ(IrcamSetMeasurement(camera, three.data(), 1, &calm, 1, &number), IRCAM_OK);
    EXPECT_EQ(number, 2u);
    int32_t states[2] = {7, 7};
    EXPECT_EQ(IrcamGetAlarmStates(camera, states, 2), 1);
    EXPECT_EQ(states[0], IRCAM_ALARM_NORMAL);
    Measured m = measured();
    EXPECT_EQ(m.set, 2u);
    EXPECT_EQ(m.regionCount, 1);
    EXPECT_EQ(m.states, std::vector<int32_t>{IRCAM_ALARM_NORMAL});

    // The single calls number sets too. New regions keep the rules' states;
    // new rules start normal.
    ASSERT_EQ(IrcamSetAlarmRules(camera, tripped + 1, 1), IRCAM_OK);
    m = measured();
    EXPECT_EQ(m.set, 3u);
    EXPECT_EQ(m.states, std::vector<int32_t>{IRCAM_ALARM_ALARM});
    ASSERT_EQ(IrcamSetRegions(camera, three.data(), 2), IRCAM_OK);
    m = measured();
    EXPECT_EQ(m.set, 4u);
    EXPECT_EQ(m.regionCount, 2);
    EXPECT_EQ(m.states, std::vector<int32_t>{IRCAM_ALARM_ALARM}) << "new regions keep the states";
    EXPECT_EQ(IrcamSetRegionRoomGray(camera, 1000), IRCAM_OK);
    EXPECT_EQ(measured().set, 4u) << "the room reference is no new set";
    // Count 0 of both clears them; a null number is allowed.
    ASSERT_EQ(IrcamSetMeasurement(camera, nullptr, 0, nullptr, 0, nullptr), IRCAM_OK);
    m = measured();
    EXPECT_EQ(m.set, 5u);
    EXPECT_EQ(m.regionCount, 0);
    EXPECT_EQ(m.alarmCount, 0);

    // Another camera counts its own sets.
    ASSERT_EQ(IrcamSetMeasurement(IrcamDefaultCamera(), three.data(), 1, &calm, 1, &number), IRCAM_OK);
    EXPECT_GE(number, 1u);
    EXPECT_EQ(measured().set, 5u);
}

// Every event names the set whose rule changed; the stream's own events
// the set in force then. Events of a host's alarm set name none.
TEST_F(AlarmsTest, EventsCarryTheirMeasurementSet) {
    IrcamCameraOptions options = Options(100);
    ASSERT_EQ(IrcamOpen(&options, &camera), IRCAM_OK);
    const IrcamRegion point = test::Shape(IRCAM_REGION_POINT, {{10.0f, 10.0f}});
    const IrcamAlarmRule tripped = LevelRule(0, -1000);
    uint32_t number = 0;
    ASSERT_EQ(IrcamSetMeasurement(camera, &point, 1, &tripped, 1, &number), IRCAM_OK);
    ASSERT_EQ(number, 1u);
    SendGray(9200);
    auto has = [](const std::vector<Log::Entry>& e, int32_t kind, uint32_t set) {
        for (const Log::Entry& entry : e) {
            if (entry.alarm && entry.event.kind == kind && entry.event.measurementSet == set) return true;
        }
        return false;
    };
    ASSERT_TRUE(log.WaitFor([&](const std::vector<Log::Entry>& e) { return has(e, IRCAM_EVENT_STATE, 1); }));
    // The set changes while the stream falls silent: the loss after frame 1
    // carries the set in force when it is noticed, 1 or 2.
    ASSERT_EQ(IrcamSetMeasurement(camera, &point, 1, &tripped, 1, &number), IRCAM_OK);
    ASSERT_EQ(number, 2u);
    ASSERT_TRUE(log.WaitFor([&](const std::vector<Log::Entry>& e) {
        for (const Log::Entry& entry : e) {
            if (entry.alarm && entry.event.kind == IRCAM_EVENT_STREAM_LOST && entry.event.frameNumber == 1) {
                return entry.event.measurementSet == 1 || entry.event.measurementSet == 2;
            }
        }
        return false;
    }));
    ASSERT_EQ(IrcamSetMeasurement(camera, &point, 1, &tripped, 1, &number), IRCAM_OK);
    ASSERT_EQ(number, 3u);
    SendGray(9200);
    ASSERT_TRUE(log.WaitFor([&](const std::vector<Log::Entry>& e) { return has(e, IRCAM_EVENT_STATE, 3); }));
    // The frame of that event reaches its callback after the alarm callback:
    // wait for it too, for its statistics below.
    auto frameOfSet3 = [](const std::vector<Log::Entry>& e) -> const Log::Entry* {
        for (const Log::Entry& entry : e) {
            if (!entry.alarm && entry.measurementSet == 3 && !entry.statistics.empty()) return &entry;
        }
        return nullptr;
    };
    ASSERT_TRUE(log.WaitFor([&](const std::vector<Log::Entry>& e) { return frameOfSet3(e) != nullptr; }));
    const std::vector<Log::Entry> seen = log.Copy();
    EXPECT_TRUE(has(seen, IRCAM_EVENT_STREAM_BACK, 3)) << "back with the frame of set 3";
    for (const Log::Entry& e : seen) {
        if (!e.alarm) continue;
        EXPECT_EQ(e.event.size, static_cast<int32_t>(sizeof(IrcamAlarmEvent)));
        EXPECT_GE(e.event.measurementSet, 1u);
        EXPECT_LE(e.event.measurementSet, 3u);
    }
    for (const Log::Entry& e : seen) {
        if (e.alarm && e.event.kind == IRCAM_EVENT_STATE) {
            EXPECT_NE(e.event.measurementSet, 2u) << "set 2 measured no frame";
        }
    }

    IrcamAlarmSet* set = nullptr;
    ASSERT_EQ(IrcamAlarmSetCreate(&tripped, 1, 1, &set), IRCAM_OK);
    IrcamRegionStatistics s = frameOfSet3(seen)->statistics.at(0);
    IrcamAlarmEvent events[2];
    std::memset(events, 0x5a, sizeof events);
    ASSERT_EQ(IrcamAlarmSetEvaluate(set, 1, 1, &s, 1, events, 2), 1);
    EXPECT_EQ(events[0].size, static_cast<int32_t>(sizeof(IrcamAlarmEvent)));
    EXPECT_EQ(events[0].measurementSet, 0u);
    EXPECT_EQ(events[1].size, 0x5a5a5a5a) << "one entry of the header's struct written, no more";
    IrcamAlarmSetDestroy(set);
}

// Sets replaced from a host thread while frames flow: each frame's
// statistics and states are those of the set its number names, and each
// event's rule is one of its set's.
TEST_F(AlarmsTest, EveryFrameIsMeasuredWithTheSetItNames) {
    IrcamCameraOptions options = Options(3600000);
    ASSERT_EQ(IrcamOpen(&options, &camera), IRCAM_OK);
    struct Set {
        std::vector<IrcamRegion> regions;
        std::vector<IrcamAlarmRule> rules;
        int32_t firstPixels;  // region 0's pixel count
    };
    const Set sets[] = {
        {{test::Shape(IRCAM_REGION_POINT, {{10.0f, 10.0f}})}, std::vector<IrcamAlarmRule>(2, LevelRule(0, -1000)), 1},
        {std::vector<IrcamRegion>(3, test::Shape(IRCAM_REGION_RECTANGLE, {{0.0f, 0.0f}, {3.0f, 1.0f}})),
         {LevelRule(2, 1000), LevelRule(1, 1000), LevelRule(0, 1000), LevelRule(2, 1000), LevelRule(1, 1000)},
         8},
    };
    std::mutex mutex;
    std::vector<int> setOf(1, -1);  // set number -> index into sets; 0 is none
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread host([&] {
        for (int round = 0; round < 2000 && !done.load(); ++round) {
            const int k = round % 3 == 0 ? 1 : 0;
            const Set& s = sets[k];
            uint32_t n = 0;
            std::lock_guard<std::mutex> lock(mutex);  // numbered before a frame of it is checked
            if (IrcamSetMeasurement(camera, s.regions.data(), static_cast<int32_t>(s.regions.size()), s.rules.data(),
                                    static_cast<int32_t>(s.rules.size()), &n) != IRCAM_OK ||
                n != setOf.size()) {
                ++failures;
                return;
            }
            setOf.push_back(k);
        }
    });
    for (int frame = 0; frame < 30; ++frame) DeliverGray(static_cast<uint16_t>(8000 + 100 * frame));
    done = true;
    host.join();
    EXPECT_EQ(failures.load(), 0);
    size_t checked = 0;
    for (const Log::Entry& e : log.Copy()) {
        const uint32_t number = e.alarm ? e.event.measurementSet : e.measurementSet;
        ASSERT_LT(number, setOf.size());
        if (number == 0) {
            EXPECT_TRUE(e.statistics.empty());
            EXPECT_EQ(e.alarmCount, 0);
            continue;
        }
        const Set& s = sets[setOf[number]];
        if (e.alarm) {
            EXPECT_LT(e.event.rule, static_cast<int32_t>(s.rules.size()));
            EXPECT_EQ(setOf[number], 0) << "only the first set's rules trip";
            continue;
        }
        ASSERT_EQ(e.statistics.size(), s.regions.size()) << "set " << number;
        EXPECT_EQ(e.statistics[0].pixelCount, s.firstPixels) << "set " << number;
        ASSERT_EQ(e.alarmCount, static_cast<int32_t>(s.rules.size())) << "set " << number;
        for (int32_t state : e.alarmStates) {
            EXPECT_EQ(state, setOf[number] == 0 ? IRCAM_ALARM_ALARM : IRCAM_ALARM_NORMAL) << "set " << number;
        }
        ++checked;
    }
    EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace ircam
