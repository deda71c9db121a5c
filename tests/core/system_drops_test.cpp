// Datagrams the system dropped because the socket's receive buffer was
// full: the frames being put together meanwhile are dropped (so no two
// half frames join into one) and the count is in the stream statistics.
#include <gtest/gtest.h>

#include <vector>

#include "ircam.h"
#include "support/fake_fixture.h"
#include "support/frames.h"
#include "support/identity_calibration.h"
#include "support/wait.h"

namespace ircam {
namespace {

constexpr uint16_t kPort = 6351;

class SystemDropsTest : public test::FakePlatformTest {
protected:
    bool Send(uint32_t seed, int first, int last) {
        const std::vector<uint16_t> frame = test::TestFrame(seed);
        for (int s = first; s <= last; ++s) {
            const std::vector<uint8_t> d = test::FrameDatagram(frame, s);
            if (!fake.InjectDatagram(kPort, test::kTestCamera, d.data(), d.size())) return false;
        }
        return true;
    }
};

TEST_F(SystemDropsTest, HalvesOfTwoFramesAroundSystemDropsAreNotJoined) {
    test::CallbackLog log;
    std::vector<uint16_t> host(IRCAM_ROTATED_PIXELS, 0);
    PutCameraIPAddress("127.0.0.2");
    ASSERT_EQ(OpenDevice(&log, 0, test::CallbackLog::Callback, host.data()), 1);
    test::LoadIdentityCalibration();
    // The second half of frame 1 and the first half of frame 2 were lost
    // in the socket: 16 datagrams, so the segment indexes show no gap.
    ASSERT_TRUE(Send(1, 0, 7));
    ASSERT_TRUE(fake.SetSystemDrops(kPort, 16));
    ASSERT_TRUE(Send(2, 8, 15));
    ASSERT_TRUE(Send(3, 0, 15));
    ASSERT_TRUE(log.WaitForCalls(1, 5000));
    EXPECT_TRUE(host == test::Rotated(test::TestFrame(3))) << "the first frame delivered is the whole one";
    ASSERT_TRUE(fake.WaitUntilDrained(kPort));
    IrcamStreamStats s{};
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            GetStreamStatistics(&s, sizeof s);
            return s.datagramsReceived == 32;
        },
        5000));
    EXPECT_EQ(s.framesDropped, 1u);
    EXPECT_EQ(s.framesCompleted, 1u);
    EXPECT_EQ(s.datagramsDroppedBySystem, 16u);
    EXPECT_EQ(CloseDevice(), 0);
    EXPECT_EQ(log.Calls(), 1);
}

TEST_F(SystemDropsTest, OlderHostsGetTheStatisticsTheyKnow) {
    ASSERT_EQ(OpenDevice(nullptr, 0, nullptr, nullptr), 1);
    ASSERT_TRUE(fake.SetSystemDrops(kPort, 5));
    ASSERT_TRUE(Send(1, 0, 0));
    ASSERT_TRUE(fake.WaitUntilDrained(kPort));
    // A host built before the last field: only the bytes it has room for.
    IrcamStreamStats s{};
    s.datagramsDroppedBySystem = 12345;
    const int32_t older = static_cast<int32_t>(offsetof(IrcamStreamStats, datagramsDroppedBySystem));
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            IrcamStreamStats now{};
            GetStreamStatistics(&now, sizeof now);
            return now.datagramsDroppedBySystem == 5;
        },
        5000));
    EXPECT_EQ(GetStreamStatistics(&s, older), older);
    EXPECT_EQ(s.datagramsDroppedBySystem, 12345u) << "nothing written past the size given";
    EXPECT_EQ(CloseDevice(), 0);
}

}  // namespace
}  // namespace ircam
