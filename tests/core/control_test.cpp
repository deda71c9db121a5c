// The command channel and the control and settings exports.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/command.h"
#include "support/default_camera.h"
#include "ircam.h"
#include "measurement/camera_params.h"
#include "support/fake_fixture.h"
#include "support/wait.h"

namespace ircam {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds the seven bytes a command must have on the wire. The sequence number goes low byte first,
// so 0x1234 starts the datagram with 0x34, 0x12; only the code and the argument vary after it.
Bytes Command(uint16_t seq, uint8_t code, uint8_t argument) {
    return {static_cast<uint8_t>(seq & 0xFF), static_cast<uint8_t>(seq >> 8), 0x01, code, 0x01, 0x00, argument};
}

class ControlTest : public test::FakePlatformTest {
protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        PutCameraIPAddress("127.0.0.2");
    }
    void Open() {
        // Opening sends a start command of its own, so the record is cleared afterwards and a test
        // sees only what it sends itself.
        ASSERT_EQ(OpenDevice(nullptr, 0, test::CallbackLog::Callback, nullptr), 1);
        fake.ClearSent();
    }
};

TEST_F(ControlTest, FocusTypesSendTheirArgumentAndSoundTheTone) {
    Open();
    // 7 is neither 0 nor 1, so a return value of 7 can only be the tone's result passed through.
    fake.SetBeepResult(7);
    // Type 1 comes twice: a repeated request must be sent and sounded again, which makes four
    // tones for four rows.
    const struct {
        int32_t type;
        uint8_t argument;
    } table[] = {{0, 0x00}, {1, 0x03}, {2, 0x04}, {1, 0x03}};
    for (const auto& row : table) {
        // Read before the call: this is the number the next command will carry, and reading it
        // does not use it up.
        uint16_t seq = NextCommandSequence();
        EXPECT_EQ(AutoFocus(row.type), 7) << "the tone's result";
        ASSERT_FALSE(fake.Sent().empty());
        auto sent = fake.Sent().back();
        EXPECT_EQ(sent.bytes, Command(seq, 0x01, row.argument)) << "type " << row.type;
        EXPECT_EQ(sent.address, 0x7F000002u);
        EXPECT_EQ(sent.port, 6351);
    }
    ASSERT_EQ(fake.Beeps().size(), 4u);
    EXPECT_EQ(fake.Beeps()[0].frequencyHz, 3000);
    EXPECT_EQ(fake.Beeps()[0].durationMs, 80);
    fake.SetBeepResult(0);
    EXPECT_EQ(AutoFocus(0), 0) << "a tone that did not sound";
    EXPECT_EQ(CloseDevice(), 0);
}

TEST_F(ControlTest, OtherFocusTypesAreReturnedAndDoNothing) {
    Open();
    uint16_t seq = NextCommandSequence();
    for (int32_t type : {3, 100, -1, INT_MIN, INT_MAX}) EXPECT_EQ(AutoFocus(type), type);
    EXPECT_TRUE(fake.Sent().empty());
    EXPECT_TRUE(fake.Beeps().empty());
    // A rejected type must not use up a number either.
    EXPECT_EQ(NextCommandSequence(), seq);
    EXPECT_EQ(CloseDevice(), 0);
}

TEST_F(ControlTest, UnsentFocusReturnsZeroWithoutToneButUsesItsNumber) {
    // Before any session there is no socket: nothing can be sent.
    uint16_t seq = NextCommandSequence();
    EXPECT_EQ(AutoFocus(1), 0);
    // The sum is an int, so the cast is needed for 65535 + 1 to compare as 0.
    EXPECT_EQ(NextCommandSequence(), static_cast<uint16_t>(seq + 1));
    EXPECT_TRUE(fake.Beeps().empty());
    // The start command of the next session carries the following number.
    ASSERT_EQ(OpenDevice(nullptr, 0, nullptr, nullptr), 1);
    ASSERT_EQ(fake.Sent().size(), 1u);
    EXPECT_EQ(fake.Sent()[0].bytes, Command(static_cast<uint16_t>(seq + 1), 0x13, 0x12));
    // A send the system refuses counts as unsent.
    fake.SetSendsFail(true);
    EXPECT_EQ(AutoFocus(2), 0);
    EXPECT_TRUE(fake.Beeps().empty());
    // Three numbers are gone: seq for the focus without a session, seq + 1 for the start command
    // and seq + 2 for the refused send.
    EXPECT_EQ(NextCommandSequence(), static_cast<uint16_t>(seq + 3));
    EXPECT_EQ(CloseDevice(), 0);
}

TEST_F(ControlTest, SequenceWrapsFrom65535ToZero) {
    // Each unsent focus uses one number, so the counter can be driven to 65535 without a session.
    // That takes at most 65535 steps from any start; the guard ends the loop if the counter stops
    // moving.
    for (int guard = 0; guard < 70000 && NextCommandSequence() != 65535; ++guard) AutoFocus(0);
    ASSERT_EQ(NextCommandSequence(), 65535);
    ASSERT_EQ(OpenDevice(nullptr, 0, nullptr, nullptr), 1);
    EXPECT_EQ(AutoFocus(2), 1);
    auto sent = fake.Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes, Command(65535, 0x13, 0x12));
    EXPECT_EQ(sent[1].bytes, Command(0, 0x01, 0x04));
    EXPECT_EQ(CloseDevice(), 0);
}

TEST_F(ControlTest, CameraAddressKeepsAtMost99Characters) {
    std::string exact(99, '7'), longer(150, '8');
    PutCameraIPAddress(exact.c_str());
    EXPECT_EQ(std::string(CameraAddressText()), exact);
    PutCameraIPAddress(longer.c_str());
    EXPECT_EQ(std::string(CameraAddressText()), std::string(99, '8'));
    // Index 99 is the hundredth byte: 99 characters and the terminator fill it exactly.
    EXPECT_EQ(CameraAddressText()[99], '\0');
    PutCameraIPAddress("10.1.2.3");
    // Null leaves the stored address as it was.
    PutCameraIPAddress(nullptr);
    EXPECT_STREQ(CameraAddressText(), "10.1.2.3");
}

TEST_F(ControlTest, BadCameraAddressStillOpensAndSendsToTheNoneAddress) {
    PutCameraIPAddress("camera.local");
    ASSERT_EQ(OpenDevice(nullptr, 0, nullptr, nullptr), 1);
    ASSERT_EQ(fake.Sent().size(), 1u);
    // The text is a host name and not a dotted address. It is not resolved; opening succeeds and
    // the start command goes to 255.255.255.255.
    EXPECT_EQ(fake.Sent()[0].address, 0xFFFFFFFFu);
    EXPECT_EQ(CloseDevice(), 0);
}

TEST_F(ControlTest, CameraNumberAndParameterBlock) {
    GetCameraNo(nullptr);  // ignored
    char number[16];
    // The fill shows which bytes were written: a terminator must appear by index 9, and index 10
    // must still hold 'x'.
    std::memset(number, 'x', sizeof number);
    GetCameraNo(number);
    EXPECT_LT(std::strlen(number), 10u) << "at most 9 characters and a zero";
    EXPECT_EQ(number[10], 'x') << "nothing written past 10 bytes";
    CameraParams* params = GetCameraParameter();
    // The caller gets the live block itself, not a copy, and the same pointer each time.
    EXPECT_EQ(params, LiveCameraParams());
    EXPECT_EQ(GetCameraParameter(), params);
}

TEST_F(ControlTest, SettingsAnswerFromTheirArgument) {
    for (int32_t v : {0, -7, INT_MAX, INT_MIN}) {
        EXPECT_EQ(SetFrameSpeed(v), v);
        EXPECT_EQ(SetImageFilter(v), v);
    }
    // The answer is the argument plus one, and the largest value wraps to the smallest instead of
    // overflowing.
    const int32_t ladder[][2] = {{-1, 0}, {0, 1}, {41, 42}, {INT_MAX, INT_MIN}};
    for (const auto& row : ladder) EXPECT_EQ(ControlScaleLadder(row[0]), row[1]);
    EXPECT_TRUE(fake.Sent().empty());
}

TEST_F(ControlTest, StreamStatisticsCopyOnlyWhatTheCallerHasRoomFor) {
    IrcamStreamStats stats;
    EXPECT_EQ(GetStreamStatistics(nullptr, sizeof stats), -1);
    EXPECT_EQ(GetStreamStatistics(&stats, -1), -1);
    fake.SetGrantedReceiveBuffer(1234);
    ASSERT_EQ(OpenDevice(nullptr, 0, nullptr, nullptr), 1);
    // Eight bytes more than the structure, filled with 0xCC, so that a write past the permitted
    // size shows up.
    unsigned char raw[sizeof(IrcamStreamStats) + 8];
    std::memset(raw, 0xCC, sizeof raw);
    // The result is the number of bytes copied, the smaller of the caller's size and the
    // structure's. Room for 8 gives 8 and leaves raw[8] alone; room for the structure plus 8 gives
    // just the structure's size.
    EXPECT_EQ(GetStreamStatistics(reinterpret_cast<IrcamStreamStats*>(raw), 8), 8);
    EXPECT_EQ(raw[8], 0xCC);
    EXPECT_EQ(GetStreamStatistics(reinterpret_cast<IrcamStreamStats*>(raw), sizeof raw),
              static_cast<int32_t>(sizeof(IrcamStreamStats)));
    EXPECT_EQ(raw[sizeof(IrcamStreamStats)], 0xCC);
    std::memcpy(&stats, raw, sizeof stats);
    EXPECT_EQ(stats.receiveBufferBytes, 1234);
    EXPECT_EQ(stats.sessionOpen, 1);
    EXPECT_EQ(CloseDevice(), 0);
}

}  // namespace
}  // namespace ircam
