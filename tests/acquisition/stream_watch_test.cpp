// stream_watch_test.cpp - the delivery thread's watch over its stream, driven
// without a thread at the times the test gives: how long the thread waits
// for a frame, the loss once the timeout has run out since the last frame
// (and only once), the stream back with the next frame before any of its
// rules' events, and nothing raised without an alarm callback or once the
// stream is closed.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "acquisition/frame_path.h"
#include "core/library.h"

namespace ircam {
namespace {

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kStart = 5000 * kMs;

struct Raised {
    std::vector<IrcamAlarmEvent> events;
    bool closeOnLoss = false;
    FramePath* path = nullptr;
    static void IRCAM_CALL Take(IrcamCamera*, const IrcamAlarmEvent* event, void* context) {
        auto* self = static_cast<Raised*>(context);
        self->events.push_back(*event);
        if (self->closeOnLoss && event->kind == IRCAM_EVENT_STREAM_LOST) self->path->stopped.store(true);
    }
};

class StreamWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        path.alarmCallback = Raised::Take;
        path.alarmContext = &raised;
        path.streamTimeoutMs = 100;
        path.lastFrameNs = kStart;
        raised.path = &path;
    }
    // A frame handed over (no host buffer: nothing to correct) and delivered.
    void Deliver(uint64_t number, uint64_t stampNs) {
        ASSERT_FALSE(path.handOver.Publish(stampNs, number));
        ASSERT_TRUE(DeliverOne(path));
    }

    std::atomic<bool> running{true};
    FramePath path{CalibStore(), LensCalib(), running};
    Raised raised;
};

TEST_F(StreamWatchTest, WaitsAtMostWhatIsLeftOfTheTimeoutRoundedUp) {
    struct Case {
        uint64_t sinceNs;
        int waitMs;
    } const cases[] = {
        {0, 100}, {1, 100}, {kMs, 99}, {kMs + 1, 99}, {99 * kMs, 1}, {99 * kMs + 1, 1}, {100 * kMs, 0}, {500 * kMs, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(DeliveryWaitMs(path, kStart + c.sinceNs), c.waitMs) << c.sinceNs;
    EXPECT_EQ(DeliveryWaitMs(path, kStart - kMs), 100) << "a clock behind the last frame";
    path.streamTimeoutMs = 0;
    EXPECT_EQ(DeliveryWaitMs(path, kStart + 500 * kMs), -1) << "no timeout";
    path.streamTimeoutMs = 100;
    path.alarmCallback = nullptr;
    EXPECT_EQ(DeliveryWaitMs(path, kStart + 500 * kMs), -1) << "nobody to tell";
    EXPECT_TRUE(NoteSilence(path, kStart + 500 * kMs));
    EXPECT_TRUE(raised.events.empty());
}

TEST_F(StreamWatchTest, LostOnceAfterTheTimeoutAndBackWithTheNextFrame) {
    Deliver(7, kStart);
    path.lastFrameNs = kStart;  // the delivery's clock took it at the start
    // A wake-up before the timeout ran out is no loss.
    EXPECT_TRUE(NoteSilence(path, kStart + 99 * kMs));
    EXPECT_TRUE(raised.events.empty());
    EXPECT_TRUE(NoteSilence(path, kStart + 100 * kMs));
    ASSERT_EQ(raised.events.size(), 1u);
    const IrcamAlarmEvent lost = raised.events[0];
    EXPECT_EQ(lost.size, static_cast<int32_t>(sizeof lost));
    EXPECT_EQ(lost.kind, IRCAM_EVENT_STREAM_LOST);
    EXPECT_EQ(lost.rule, -1);
    EXPECT_EQ(lost.state, IRCAM_ALARM_ALARM);
    EXPECT_EQ(lost.previousState, IRCAM_ALARM_NORMAL);
    EXPECT_TRUE(std::isnan(lost.value));
    EXPECT_EQ(lost.frameNumber, 7u);
    EXPECT_EQ(lost.timestampNs, kStart + 100 * kMs);
    // Lost stays lost: the thread waits without a limit, nothing more is raised.
    EXPECT_EQ(DeliveryWaitMs(path, kStart + 200 * kMs), -1);
    EXPECT_TRUE(NoteSilence(path, kStart + 10000 * kMs));
    EXPECT_EQ(raised.events.size(), 1u);

    Deliver(9, kStart + 20000 * kMs);
    ASSERT_EQ(raised.events.size(), 2u);
    const IrcamAlarmEvent back = raised.events[1];
    EXPECT_EQ(back.kind, IRCAM_EVENT_STREAM_BACK);
    EXPECT_EQ(back.rule, -1);
    EXPECT_EQ(back.state, IRCAM_ALARM_NORMAL);
    EXPECT_EQ(back.previousState, IRCAM_ALARM_ALARM);
    EXPECT_EQ(back.frameNumber, 9u);
    EXPECT_EQ(back.timestampNs, kStart + 20000 * kMs);
    // The watch starts again from that frame; the next frame brings nothing.
    EXPECT_GT(DeliveryWaitMs(path, path.lastFrameNs), 0);
    Deliver(11, kStart + 20040 * kMs);
    EXPECT_EQ(raised.events.size(), 2u);
}

TEST_F(StreamWatchTest, AStreamNeverFedIsLostWithFrameZero) {
    EXPECT_TRUE(NoteSilence(path, kStart + 100 * kMs));
    ASSERT_EQ(raised.events.size(), 1u);
    EXPECT_EQ(raised.events[0].frameNumber, 0u);
}

TEST_F(StreamWatchTest, AClosedStreamRaisesNothingAndEnds) {
    path.stopped.store(true);
    EXPECT_FALSE(NoteSilence(path, kStart + 500 * kMs));
    EXPECT_TRUE(raised.events.empty());
}

TEST_F(StreamWatchTest, ACallbackThatClosesTheStreamEndsTheThread) {
    raised.closeOnLoss = true;
    EXPECT_FALSE(NoteSilence(path, kStart + 100 * kMs));
    EXPECT_EQ(raised.events.size(), 1u);
}

}  // namespace
}  // namespace ircam
