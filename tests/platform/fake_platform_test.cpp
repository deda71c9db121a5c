// The fake platform itself: bounded, and faithful where the library relies on it.
#include "platform/fake/fake_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ircam::platform {
namespace {

TEST(FakePlatform, InjectedDatagramsReachTheBoundSocketOnly) {
    FakePlatform fake;
    // Refused, not kept for a later bind: the first receive below expects the datagram from
    // 0x0A000001.
    EXPECT_FALSE(fake.InjectDatagram(6351, 1, "x", 1, 10)) << "nothing bound";
    auto socket = fake.OpenUdp(6351, 1000);
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(fake.OpenUdp(6351, 1000), nullptr) << "port in use";
    EXPECT_EQ(socket->ReceiveBufferSize(), 1000);
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(fake.InjectDatagram(6351, 0x0A000001u, data, 5));
    ASSERT_TRUE(fake.InjectDatagram(6351, 0x0A000002u, data, 5));
    uint8_t out[8] = {};
    uint32_t source = 0;
    EXPECT_EQ(socket->ReceiveFrom(out, 8, &source), 5);
    EXPECT_EQ(source, 0x0A000001u);
    EXPECT_EQ(out[4], 5);
    // The second datagram has 5 bytes and the buffer is given as 4, so the result is -1 rather
    // than a shortened copy.
    EXPECT_EQ(socket->ReceiveFrom(out, 4, &source), -1) << "too long for the buffer";
    socket.reset();
    EXPECT_FALSE(fake.IsBound(6351));
    EXPECT_NE(fake.OpenUdp(6351, 0), nullptr) << "free again";
}

TEST(FakePlatform, ScatteredReceiveFillsThePiecesInOrder) {
    FakePlatform fake;
    auto socket = fake.OpenUdp(6351, 1000);
    ASSERT_NE(socket, nullptr);
    const uint8_t data[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The pieces hold 2 + 4 + 3 = 9 bytes: 9 fills them exactly, 3 ends inside the second, 10 is
    // one too many.
    for (int length : {9, 3, 10}) {
        const uint8_t longer[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        // Length 10 needs its own array, since data has only 9 bytes.
        ASSERT_TRUE(fake.InjectDatagram(6351, 0x0A000001u, length == 10 ? longer : data, length));
    }
    uint8_t a[2] = {}, b[4] = {}, c[3] = {};
    const UdpSocket::Piece pieces[3] = {{a, 2}, {b, 4}, {c, 3}};
    uint32_t source = 0;
    EXPECT_EQ(socket->ReceiveScatter(pieces, 3, &source), 9);
    EXPECT_EQ(source, 0x0A000001u);
    EXPECT_EQ(a[1], 2);
    EXPECT_EQ(b[0], 3);
    EXPECT_EQ(b[3], 6);
    EXPECT_EQ(c[2], 9);
    // The first receive left 7 here; zeroed, it shows whether the next receive writes to a piece
    // it does not reach.
    c[0] = 0;
    EXPECT_EQ(socket->ReceiveScatter(pieces, 3, &source), 3);
    // Bytes 1 and 2 went to a, so 3 lands in b[0]; b[1] keeps its 4 from the first receive.
    EXPECT_EQ(b[0], 3);
    EXPECT_EQ(b[1], 4) << "the rest as it was";
    EXPECT_EQ(c[0], 0);
    EXPECT_EQ(socket->ReceiveScatter(pieces, 3, &source), -1) << "longer than the pieces";
}

TEST(FakePlatform, FullQueueAndShutdownNeverHang) {
    FakePlatform fake;
    auto socket = fake.OpenUdp(7000, 0);
    ASSERT_NE(socket, nullptr);
    uint8_t byte = 0;
    int accepted = 0;
    // Ends at the first refusal. A queue without a bound would take 1000 and fail the check below.
    for (int i = 0; i < 1000 && fake.InjectDatagram(7000, 1, &byte, 1, 5); ++i) ++accepted;
    EXPECT_LT(accepted, 1000) << "the queue is bounded";

    // A second port, because the datagrams still queued on 7000 would end a receive there at once.
    auto empty = fake.OpenUdp(7001, 0);
    std::atomic<int> result{1};
    std::thread receiver([&] { result = empty->ReceiveFrom(&byte, 1, nullptr); });
    // Gives the receive time to start waiting; -1 is expected even if Shutdown comes first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    empty->Shutdown();
    receiver.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_FALSE(fake.InjectDatagram(7001, 1, &byte, 1, 5)) << "shut down";
}

// As the system's sockets: a wake ends the receive that waits (or the next
// one) without a datagram, a datagram waiting comes first, and the socket
// goes on receiving.
TEST(FakePlatform, WakeEndsOneReceiveAndTheSocketGoesOn) {
    FakePlatform fake;
    auto socket = fake.OpenUdp(7002, 0);
    ASSERT_NE(socket, nullptr);
    uint8_t byte = 7;
    std::atomic<int> result{1};
    std::thread receiver([&] {
        uint8_t inner = 0;
        result = socket->ReceiveFrom(&inner, 1, nullptr);
    });
    // No pause before it, so the wake may come before the receive or during it; both must give -1.
    socket->Wake();
    receiver.join();
    EXPECT_EQ(result.load(), -1);
    ASSERT_TRUE(fake.InjectDatagram(7002, 1, &byte, 1));
    socket->Wake();
    EXPECT_EQ(socket->ReceiveFrom(&byte, 1, nullptr), 1) << "the datagram waiting first";
    EXPECT_EQ(socket->ReceiveFrom(&byte, 1, nullptr), -1) << "then the wake";
    ASSERT_TRUE(fake.InjectDatagram(7002, 1, &byte, 1));
    EXPECT_EQ(socket->ReceiveFrom(&byte, 1, nullptr), 1);
}

TEST(FakePlatform, RecordsSendsMessagesTonesAndSleeps) {
    FakePlatform fake;
    auto socket = fake.OpenUdp(6351, 0);
    const uint8_t cmd[3] = {9, 8, 7};
    EXPECT_TRUE(socket->SendTo(cmd, 3, 0x01020304u, 6351));
    fake.SetSendsFail(true);
    EXPECT_FALSE(socket->SendTo(cmd, 3, 0x01020304u, 6351));
    // Still one: the failed send is not recorded.
    ASSERT_EQ(fake.Sent().size(), 1u);
    EXPECT_EQ(fake.Sent()[0].address, 0x01020304u);
    // The outer parentheses keep the macro from splitting its arguments at the commas in the
    // braces.
    EXPECT_EQ(fake.Sent()[0].bytes, (std::vector<uint8_t>{9, 8, 7}));

    int hooked = 0;
    fake.SetMessageHook([&](const FakePlatform::MessageRecord& m) { hooked += m.style == 0x30 ? 1 : 0; });
    fake.ShowMessageBox("text", "caption", 0x30);
    ASSERT_EQ(fake.Messages().size(), 1u);
    EXPECT_EQ(fake.Messages()[0].caption, "caption");
    EXPECT_EQ(hooked, 1);

    fake.SetBeepResult(0);
    EXPECT_EQ(fake.Beep(3000, 80), 0);
    EXPECT_EQ(fake.Beeps().size(), 1u);

    auto before = std::chrono::steady_clock::now();
    fake.Sleep(5000);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1)) << "does not really sleep";
    EXPECT_EQ(fake.Sleeps(), std::vector<int>{5000});

    // The argument is the index of the first start to fail: start 0 succeeds, start 1 returns
    // null.
    fake.FailThreadStartsFrom(1);
    auto t0 = fake.StartThread([](void*) {}, nullptr, ThreadPriority::Normal);
    ASSERT_NE(t0, nullptr);
    EXPECT_EQ(fake.StartThread([](void*) {}, nullptr, ThreadPriority::Normal), nullptr);
    EXPECT_TRUE(t0->Join(5000));
}

}  // namespace
}  // namespace ircam::platform
