// Inputs no camera or host should send, each with its documented result:
// an address text of 10,000 characters and the largest UDP datagram
// (65,507 bytes) in the middle of a frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/default_camera.h"
#include "ircam.h"
#include "support/fake_fixture.h"
#include "support/frames.h"
#include "support/identity_calibration.h"
#include "support/wait.h"

namespace ircam {
namespace {

constexpr uint16_t kPort = 6351;

class BadInputTest : public test::FakePlatformTest {};

TEST_F(BadInputTest, AddressTextOfTenThousandCharactersKeepsItsFirst99) {
    // Digits and dots: the kept 99 characters are no address either.
    std::string digits;
    while (digits.size() < 10000) digits += "127.0.0.2.";
    digits.resize(10000);
    PutCameraIPAddress(digits.c_str());
    EXPECT_EQ(std::string(CameraAddressText()), digits.substr(0, 99));
    ASSERT_EQ(OpenDevice(nullptr, 0, nullptr, nullptr), 1);
    ASSERT_EQ(fake.Sent().size(), 1u);
    EXPECT_EQ(fake.Sent()[0].address, 0xFFFFFFFFu) << "the start command goes to the none address";
    EXPECT_EQ(CloseDevice(), 0);
}

TEST_F(BadInputTest, LargestDatagramInsideAFrameIsAFailedReceive) {
    test::CallbackLog log;
    std::vector<uint16_t> host(IRCAM_ROTATED_PIXELS, 0);
    PutCameraIPAddress("127.0.0.2");
    ASSERT_EQ(OpenDevice(&log, 0, test::CallbackLog::Callback, host.data()), 1);
    test::LoadIdentityCalibration();
    const std::vector<uint16_t> frame = test::TestFrame(5);
    // The largest payload UDP over IPv4 carries, shaped as a frame datagram.
    std::vector<uint8_t> huge = test::FrameDatagram(frame, 8);
    huge.resize(65507, 0xEE);
    for (int s = 0; s < 16; ++s) {
        if (s == 8) {
            ASSERT_TRUE(fake.InjectDatagram(kPort, test::kTestCamera, huge.data(), huge.size()));
        }
        const std::vector<uint8_t> d = test::FrameDatagram(frame, s);
        ASSERT_TRUE(fake.InjectDatagram(kPort, test::kTestCamera, d.data(), d.size()));
    }
    ASSERT_TRUE(log.WaitForCalls(1, 5000));
    EXPECT_TRUE(host == test::Rotated(frame)) << "the frame around it arrives whole";
    IrcamStreamStats s{};
    GetStreamStatistics(&s, sizeof s);
    // It does not fit the receive buffer: the receive fails, and a failed
    // receive is no datagram.
    EXPECT_EQ(s.datagramsReceived, 16u);
    EXPECT_EQ(s.framesCompleted, 1u);
    EXPECT_EQ(s.framesDropped, 0u);
    EXPECT_EQ(s.ignoredBadLength, 0u);
    EXPECT_EQ(CloseDevice(), 0);
}

}  // namespace
}  // namespace ircam
