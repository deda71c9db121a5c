// message_bridge_test.cpp - the library's messages to the page and its answers back.
#include "viewer_test_support.h"

namespace ircam::view {
namespace {

using namespace test;

// ---- MessageBridge ----------------------------------------------------------

TEST(MessageBridge, AMessageWaitsForItsAnswerInUtf8WithItsMeaning) {
    // The ten-second limit leaves the checks below time to run while the message is still waiting.
    MessageBridge bridge(10000ms, FakeEnglish);
    std::atomic<int> outcome{-1};
    std::thread library([&] {
        // Show blocks until the message is answered, so it runs on a thread of its own. The
        // caption goes in as GBK bytes and must come out as UTF-8.
        outcome = static_cast<int>(bridge.Show(tools::kCoverPrompt, "\xcc\xe1\xca\xbe", 0));  // caption "提示"
    });
    ASSERT_TRUE(Eventually([&] { return !bridge.Pending().empty(); }));
    const Message m = bridge.Pending().front();
    EXPECT_EQ(m.text, "请盖上摄像头镜头盖后, 按确定");
    EXPECT_EQ(m.caption, "提示");
    EXPECT_EQ(m.english, "the library's English of the prompt");
    EXPECT_EQ(outcome, -1);  // still waiting
    // A number that matches no waiting message is refused and leaves the real one waiting, so the
    // next answer still succeeds.
    EXPECT_FALSE(bridge.Answer(m.id + 1));
    EXPECT_TRUE(bridge.Answer(m.id));
    // The outcome is stored only after Show returns, which can be later than Answer does, so the
    // thread is joined before it is read.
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

    // With a limit of a minute, a quick return can only come from Shutdown and not from the
    // time-out.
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
    // The first notice took number 1, so these take 2 to kNotices + 3. Keeping the last kNotices
    // of them leaves 4 as the oldest, and the calibration notice has dropped out.
    for (size_t k = 0; k < MessageBridge::kNotices + 2; ++k) bridge.Notify("x", "y", 0);
    EXPECT_EQ(bridge.Notices().back().english, "") << "a text the library has no English for";
    const std::vector<Message> kept = bridge.Notices();
    ASSERT_EQ(kept.size(), MessageBridge::kNotices);
    EXPECT_EQ(kept.back().id, MessageBridge::kNotices + 3);  // numbered on with the messages
    EXPECT_EQ(kept.front().id, 4u);
}

}  // namespace
}  // namespace ircam::view
