// The device session over the fake platform: opening, streaming frames to
// the host, closing, and the failures OpenDevice must not report as success.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"
#include "support/default_camera.h"
#include "ircam.h"
#include "support/fake_fixture.h"
#include "support/frames.h"
#include "support/identity_calibration.h"
#include "support/wait.h"

namespace ircam {
namespace {

using test::CallbackLog;
using test::kTestCamera;

// Both the local port the session listens on and the camera port that commands go to.
constexpr uint16_t kPort = 6351;

// A gate a callback can wait at until the test opens it (bounded).
class Gate {
public:
    // The flag is set under the mutex so that a waiter between its check and its sleep cannot miss
    // the notification. The gate never closes again: a later Pass returns at once.
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // The predicate covers spurious wake-ups and an Open that came first. After ten seconds the
    // wait ends anyway, so a failed test cannot hold the callback's thread for good.
    void Pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

IrcamStreamStats Stats() {
    // Zeroed first, so the fields are defined even if the call copies nothing.
    IrcamStreamStats s{};
    GetStreamStatistics(&s, sizeof s);
    return s;
}

class DeviceTest : public test::FakePlatformTest {
protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        PutCameraIPAddress("127.0.0.2");
    }

    // Injects one frame as its 16 datagrams in order and stops with false at the first one the
    // fake does not accept. Another source address makes the same data come from a stranger.
    bool SendFrame(uint32_t seed, uint32_t source = kTestCamera) {
        std::vector<uint16_t> frame = test::TestFrame(seed);
        for (int s = 0; s < 16; ++s) {
            std::vector<uint8_t> d = test::FrameDatagram(frame, s);
            if (!fake.InjectDatagram(kPort, source, d.data(), d.size())) return false;
        }
        return true;
    }

    // Sends frames a, a+1 (only a is handed over) and waits for callback n.
    void SendPairAndWait(CallbackLog& log, uint32_t a, int n) {
        // The first frame of a session is handed over and then every second one, so sending in
        // pairs keeps the next call starting on a handed-over frame. n is the log's total since it
        // was created, not the calls this pair adds.
        ASSERT_TRUE(SendFrame(a));
        ASSERT_TRUE(SendFrame(a + 1));
        ASSERT_TRUE(log.WaitForCalls(n, 5000)) << "callback " << n << " did not come";
    }

    // The fill value makes a buffer that was never written differ from an expected frame.
    std::vector<uint16_t> host_ = std::vector<uint16_t>(IRCAM_ROTATED_PIXELS, 0xABCD);
};

TEST_F(DeviceTest, StreamsEveryOtherFrameRotatedIntoTheHostBuffer) {
    CallbackLog log;
    ASSERT_EQ(OpenDevice(&log, 0, CallbackLog::Callback, host_.data()), 1);
    EXPECT_TRUE(IsRunning());
    // With the identity calibration the delivered values equal the sent ones, so the buffer can be
    // compared with the plain rotated frame. It has to be in place before the first frame is sent.
    test::LoadIdentityCalibration();

    SendPairAndWait(log, 1, 1);
    // The buffer is stable here: frame 2 is not handed over, so nothing overwrites it before the
    // next pair.
    EXPECT_TRUE(host_ == test::Rotated(test::TestFrame(1)));
    SendPairAndWait(log, 3, 2);
    EXPECT_TRUE(host_ == test::Rotated(test::TestFrame(3)));
    // The last frame is not handed over; wait until the receiver has taken it.
    ASSERT_TRUE(test::WaitUntil([] { return Stats().framesCompleted == 4; }, 5000));

    IrcamStreamStats s = Stats();
    // Four frames of 16 datagrams make 64; of these frames only 1 and 3 are handed over.
    EXPECT_EQ(s.datagramsReceived, 64u);
    EXPECT_EQ(s.framesCompleted, 4u);
    EXPECT_EQ(s.framesHandedOver, 2u);
    EXPECT_EQ(s.framesDelivered, 2u);
    EXPECT_EQ(s.sessionOpen, 1);
    EXPECT_GT(s.lastLatencyNs, 0u);

    EXPECT_EQ(CloseDevice(), 0);
    EXPECT_FALSE(IsRunning());
    EXPECT_FALSE(fake.IsBound(kPort)) << "the port is free for the next session";
    EXPECT_EQ(log.Calls(), 2);
}

TEST_F(DeviceTest, NullFrameBufferStillCallsBackOncePerHandedOverFrame) {
    CallbackLog log;
    ASSERT_EQ(OpenDevice(&log, 0, CallbackLog::Callback, nullptr), 1);
    // a runs through 1, 3, 5 and the expected total (a + 1) / 2 through 1, 2, 3.
    for (uint32_t a = 1; a <= 5; a += 2) SendPairAndWait(log, a, static_cast<int>(a + 1) / 2);
    EXPECT_EQ(Stats().framesDelivered, 3u);
    EXPECT_EQ(CloseDevice(), 0);
    EXPECT_EQ(log.Calls(), 3);
}

TEST_F(DeviceTest, NullCallbackIsNeverCalledAndFramesStillFlow) {
    ASSERT_EQ(OpenDevice(nullptr, 0, nullptr, host_.data()), 1);
    test::LoadIdentityCalibration();
    ASSERT_TRUE(SendFrame(5));
    // Without a callback there is no log to wait on, so the delivery counter tells when the frame
    // is done.
    ASSERT_TRUE(test::WaitUntil([] { return Stats().framesDelivered == 1; }, 5000));
    EXPECT_EQ(CloseDevice(), 0);  // the delivery thread has ended: its writes are complete
    EXPECT_TRUE(host_ == test::Rotated(test::TestFrame(5)));
}

TEST_F(DeviceTest, StartCommandGoesToTheCameraAddressOfTheLastOpen) {
    CallbackLog log;
    uint16_t seq = NextCommandSequence();
    ASSERT_EQ(OpenDevice(&log, 0, CallbackLog::Callback, nullptr), 1);
    std::vector<platform::FakePlatform::SentDatagram> sent = fake.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].address, kTestCamera);
    EXPECT_EQ(sent[0].port, kPort);
    EXPECT_EQ(sent[0].bytes, (std::vector<uint8_t>{static_cast<uint8_t>(seq & 0xFF), static_cast<uint8_t>(seq >> 8),
                                                   0x01, 0x13, 0x01, 0x00, 0x12}));

    // A new address while open changes nothing until the next OpenDevice.
    PutCameraIPAddress("192.0.2.7");
    // This uses number seq + 1 and must still go to the address the session was opened with.
    AutoFocus(0);
    SendPairAndWait(log, 1, 1);  // frames of 127.0.0.2 are still the camera's
    EXPECT_EQ(fake.Sent().back().address, kTestCamera);
    EXPECT_EQ(CloseDevice(), 0);

    fake.ClearSent();
    ASSERT_EQ(OpenDevice(&log, 0, CallbackLog::Callback, nullptr), 1);
    sent = fake.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].address, 0xC0000207u);
    // seq was the first start command and seq + 1 the focus, so this start command carries seq +
    // 2; only its low byte is compared.
    EXPECT_EQ(sent[0].bytes[0], static_cast<uint8_t>((seq + 2) & 0xFF)) << "numbers go on across sessions";
    // 127.0.0.2 is no longer the camera.
    ASSERT_TRUE(SendFrame(3));
    ASSERT_TRUE(fake.WaitUntilDrained(kPort));
    // All 16 datagrams of the frame count as foreign, and none contributes to a completed frame.
    EXPECT_TRUE(test::WaitUntil([] { return Stats().ignoredForeignSource == 16; }, 5000));
    EXPECT_EQ(Stats().framesCompleted, 0u);
    EXPECT_EQ(CloseDevice(), 0);
}

TEST_F(DeviceTest, OpenWhileOpenKeepsTheOneSession) {
    CallbackLog first, second;
    ASSERT_EQ(OpenDevice(&first, 0, CallbackLog::Callback, nullptr), 1);
    int threads = fake.ThreadStarts(), sockets = fake.OpenUdpCalls();
    // The second call reports success, but its callback and user pointer are dropped: the frames
    // below reach the first log only.
    EXPECT_EQ(OpenDevice(&second, 0, CallbackLog::Callback, nullptr), 1);
    EXPECT_EQ(fake.ThreadStarts(), threads);
    EXPECT_EQ(fake.OpenUdpCalls(), sockets);
    EXPECT_EQ(fake.Sent().size(), 1u) << "no second start command";
    SendPairAndWait(first, 1, 1);
    EXPECT_EQ(second.Calls(), 0);
    EXPECT_EQ(CloseDevice(), 0);
}

// Every way OpenDevice can fail to start a session: it returns 0, and no
// thread, socket or running flag is left behind.
struct OpenFailure {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; kPort is a
    // constant at namespace scope.
    void (*arrange)(platform::FakePlatform&);
};

class OpenFailures : public DeviceTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailures, ReturnZeroAndLeaveNothingRunning) {
    // The cause must be set up before OpenDevice, which meets it while starting the session.
    GetParam().arrange(fake);
    CallbackLog log;
    EXPECT_EQ(OpenDevice(&log, 0, CallbackLog::Callback, host_.data()), 0);
    EXPECT_FALSE(IsRunning());
    EXPECT_FALSE(fake.IsBound(kPort)) << "the socket was released";
    EXPECT_TRUE(fake.Sent().empty()) << "no start command";
    EXPECT_EQ(CloseDevice(), -1) << "there is no session to close";
    EXPECT_EQ(log.Calls(), 0);
    EXPECT_EQ(Stats().sessionOpen, 0);

    // Once the cause is gone the next OpenDevice works.
    fake.SetNetworkStartupResult(true);
    fake.SetPortTaken(kPort, false);
    // -1 ends the thread failures. The receiver is start 0 and the delivery thread start 1, so
    // failing from 1 leaves a receiver already running that OpenDevice has to stop again.
    fake.FailThreadStartsFrom(-1);
    ASSERT_EQ(OpenDevice(&log, 0, CallbackLog::Callback, nullptr), 1);
    SendPairAndWait(log, 1, 1);
    EXPECT_EQ(CloseDevice(), 0);
}

// The last argument turns each name into part of the test's name, so names must be unique and hold
// only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Causes, OpenFailures,
    ::testing::Values(
        OpenFailure{"NetworkUnavailable", [](platform::FakePlatform& f) { f.SetNetworkStartupResult(false); }},
        OpenFailure{"PortTaken", [](platform::FakePlatform& f) { f.SetPortTaken(kPort, true); }},
        OpenFailure{"ReceiverThreadFails", [](platform::FakePlatform& f) { f.FailThreadStartsFrom(0); }},
        OpenFailure{"DeliveryThreadFails", [](platform::FakePlatform& f) { f.FailThreadStartsFrom(1); }}),
    [](const ::testing::TestParamInfo<OpenFailure>& info) { return info.param.name; });

TEST_F(DeviceTest, CloseWithoutSessionPausesAndReturnsMinusOne) {
    EXPECT_EQ(CloseDevice(), -1);
    EXPECT_EQ(fake.Sleeps(), std::vector<int>{300});
    CallbackLog log;
    ASSERT_EQ(OpenDevice(&log, 0, CallbackLog::Callback, nullptr), 1);
    EXPECT_EQ(CloseDevice(), 0);
    EXPECT_EQ(CloseDevice(), -1) << "a second close closes nothing";
    // One pause for each of the three closes, whether or not there was a session to close.
    EXPECT_EQ(fake.Sleeps(), (std::vector<int>{300, 300, 300}));
}

TEST_F(DeviceTest, CountersStayReadableAfterCloseUntilTheNextOpen) {
    // The system may grant less than was asked for: 8 MB are requested, 4 MB granted, and the
    // statistics report the granted size.
    fake.SetGrantedReceiveBuffer(4 * 1024 * 1024);
    CallbackLog log;
    ASSERT_EQ(OpenDevice(&log, 0, CallbackLog::Callback, nullptr), 1);
    EXPECT_EQ(fake.LastRequestedReceiveBuffer(), 8 * 1024 * 1024);
    SendPairAndWait(log, 1, 1);
    EXPECT_EQ(CloseDevice(), 0);
    IrcamStreamStats s = Stats();
    EXPECT_EQ(s.framesDelivered, 1u);
    EXPECT_EQ(s.receiveBufferBytes, 4 * 1024 * 1024);
    EXPECT_EQ(s.sessionOpen, 0);
    ASSERT_EQ(OpenDevice(&log, 0, CallbackLog::Callback, nullptr), 1);
    s = Stats();
    EXPECT_EQ(s.framesDelivered, 0u);
    EXPECT_EQ(s.datagramsReceived, 0u);
    EXPECT_EQ(s.sessionOpen, 1);
    EXPECT_EQ(CloseDevice(), 0);
}

TEST_F(DeviceTest, CloseWhileACallbackRunsLetsItFinishAndNoOtherFollows) {
    Gate gate;
    // Atomic because the delivery thread sets it while the test thread polls it.
    std::atomic<bool> inCallback{false};
    CallbackLog log;
    log.onCall = [&] {
        inCallback = true;
        gate.Pass();
    };
    ASSERT_EQ(OpenDevice(&log, 0, CallbackLog::Callback, nullptr), 1);
    ASSERT_TRUE(SendFrame(1));
    ASSERT_TRUE(test::WaitUntil([&] { return inCallback.load(); }, 5000));
    // More frames are handed over while the callback runs.
    ASSERT_TRUE(SendFrame(2));
    // Frame 2 is the skipped one; frame 3 is handed over and stays pending behind the blocked
    // callback, which makes two hand-overs.
    ASSERT_TRUE(SendFrame(3));
    ASSERT_TRUE(test::WaitUntil([] { return Stats().framesHandedOver == 2; }, 5000));

    // The callback returns while CloseDevice waits for the delivery thread:
    // the close has then stopped the session, and the frame handed over
    // meanwhile must not be delivered.
    fake.SetJoinHook([&] { gate.Open(); });
    EXPECT_EQ(CloseDevice(), 0);
    EXPECT_TRUE(log.WaitForCalls(1, 5000));
    // Gives a wrong second callback time to show up. Too short a wait could only miss the error,
    // not cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.Calls(), 1) << "the pending frame is not delivered after close";
}

TEST_F(DeviceTest, CloseFromWithinTheCallbackDoesNotWaitForItself) {
    // Starts at 1, which is neither the 0 of a successful close nor the -1 of a close without a
    // session.
    std::atomic<int> closeResult{1};
    CallbackLog log;
    // The callback runs on the delivery thread, so a CloseDevice that joined that thread here
    // would wait for itself.
    log.onCall = [&] { closeResult = CloseDevice(); };
    ASSERT_EQ(OpenDevice(&log, 0, CallbackLog::Callback, nullptr), 1);
    ASSERT_TRUE(SendFrame(1));
    ASSERT_TRUE(log.WaitForCalls(1, 5000));
    EXPECT_EQ(closeResult.load(), 0);
    EXPECT_FALSE(IsRunning());
    // The socket may be released only after the callback's close has returned, so the test polls
    // for it.
    EXPECT_TRUE(test::WaitUntil([&] { return !fake.IsBound(kPort); }, 20000));
    // The host can open again right away.
    CallbackLog next;
    ASSERT_EQ(OpenDevice(&next, 0, CallbackLog::Callback, nullptr), 1);
    SendPairAndWait(next, 1, 1);
    EXPECT_EQ(CloseDevice(), 0);
    EXPECT_EQ(log.Calls(), 1);
}

TEST_F(DeviceTest, ADeliveryThreadStuckInAnOldCallbackNeverServesTheNextSession) {
    Gate gate;
    std::atomic<bool> stuck{false};
    CallbackLog old;
    old.onCall = [&] {
        stuck = true;
        gate.Pass();
    };
    std::vector<uint16_t> oldBuffer(IRCAM_ROTATED_PIXELS, 0);
    ASSERT_EQ(OpenDevice(&old, 0, CallbackLog::Callback, oldBuffer.data()), 1);
    ASSERT_TRUE(SendFrame(1));
    ASSERT_TRUE(test::WaitUntil([&] { return stuck.load(); }, 5000));
    // The gate is still shut, so the delivery thread cannot end. The close must succeed all the
    // same and free the port for the next session.
    EXPECT_EQ(CloseDevice(), 0);  // gives up waiting after about a second
    EXPECT_FALSE(fake.IsBound(kPort));

    CallbackLog next;
    ASSERT_EQ(OpenDevice(&next, 0, CallbackLog::Callback, host_.data()), 1);
    test::LoadIdentityCalibration();
    // Taken while the old thread is still held in its callback, so any later write to the old
    // buffer shows as a difference.
    std::vector<uint16_t> oldSnapshot = oldBuffer;
    gate.Open();  // the old callback returns while the new session runs
    SendPairAndWait(next, 3, 1);
    SendPairAndWait(next, 5, 2);
    EXPECT_TRUE(host_ == test::Rotated(test::TestFrame(5)));
    EXPECT_EQ(CloseDevice(), 0);
    // The old callback uses objects local to this test, so it has to come back before they are
    // destroyed.
    EXPECT_TRUE(old.WaitForCalls(1, 5000));
    EXPECT_EQ(old.Calls(), 1) << "the old session called back once only";
    EXPECT_TRUE(oldBuffer == oldSnapshot) << "the old session's buffer was written again";
}

TEST_F(DeviceTest, FramesHandedOverDuringASlowCallbackMergeIntoTheNewest) {
    Gate gate;
    std::atomic<int> entered{0};
    CallbackLog log;
    log.onCall = [&] {
        // The post-increment yields 0 for the first call only; later callbacks pass without
        // waiting.
        if (entered++ == 0) gate.Pass();
    };
    ASSERT_EQ(OpenDevice(&log, 0, CallbackLog::Callback, host_.data()), 1);
    test::LoadIdentityCalibration();
    ASSERT_TRUE(SendFrame(1));
    ASSERT_TRUE(test::WaitUntil([&] { return entered.load() == 1; }, 5000));
    for (uint32_t seed = 2; seed <= 7; ++seed) ASSERT_TRUE(SendFrame(seed));  // 3, 5, 7 handed over
    // Frames 1, 3, 5 and 7 are handed over. Frame 1 is in the callback, and the other three share
    // one pending delivery.
    ASSERT_TRUE(test::WaitUntil([] { return Stats().framesHandedOver == 4; }, 5000));
    gate.Open();
    ASSERT_TRUE(log.WaitForCalls(2, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.Calls(), 2) << "merged signals give one delivery";
    EXPECT_TRUE(host_ == test::Rotated(test::TestFrame(7)));
    IrcamStreamStats s = Stats();
    // Frame 3 becomes pending, then 5 and 7 each replace a waiting frame: two merges. Four
    // hand-overs are thus two deliveries and two merges.
    EXPECT_EQ(s.handOversMerged, 2u);
    EXPECT_EQ(s.framesDelivered, 2u);
    EXPECT_EQ(CloseDevice(), 0);
}

}  // namespace
}  // namespace ircam
