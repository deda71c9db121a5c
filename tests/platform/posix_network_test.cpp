// The system backend's UDP sockets, over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace ircam::platform {
namespace {

// Binds a socket to some free port of a test range (bounded search). The
// tests run in parallel processes, so a test that lets go of its port and
// binds it again searches a range of its own: no other test can take the
// port in between.
constexpr uint16_t kSharedTestPorts = 47311;
// A search covers 100 ports, so the shared range ends at 47410 and this one at 47710; they do not
// overlap.
constexpr uint16_t kRebindTestPorts = 47611;
// Tries first to first + 99 and returns the first socket that opens, its number in *port. When
// none opens it returns null and leaves *port alone. The port stays taken as long as the returned
// socket lives, so a second call moves on to another one.
std::unique_ptr<UdpSocket> OpenSomePort(uint16_t* port, int receiveBuffer = 0, uint16_t first = kSharedTestPorts) {
    // The sum is an int but p has 16 bits: from a first above 65435, p would wrap to 0 before
    // reaching the limit and the loop could go on without end.
    for (uint16_t p = first; p < first + 100; ++p) {
        auto socket = SystemPlatform().OpenUdp(p, receiveBuffer);
        if (socket != nullptr) {
            *port = p;
            return socket;
        }
    }
    return nullptr;
}

// A receiving and a sending socket on ports of the shared range.
struct LoopbackPair {
    uint16_t port = 0;  // the receiver's
    std::unique_ptr<UdpSocket> receiver, sender;
    // The receiver is opened first and holds its port, so the sender gets a different one. Only
    // the receiver's port is kept, as the tests compare the source address and not the source
    // port. False means one of the two found no free port.
    bool Open() {
        uint16_t senderPort = 0;
        receiver = OpenSomePort(&port);
        sender = OpenSomePort(&senderPort);
        return receiver != nullptr && sender != nullptr;
    }
};

TEST(PosixUdp, DeliversDatagramsWithTheirSourceAndRefusesOversizedOnes) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.Open());
    const uint32_t loopback = SystemPlatform().ParseIpv4("127.0.0.1");
    // Addresses are numbers with the first part in the highest byte: 127 is 0x7F, followed by 0, 0
    // and 1.
    ASSERT_EQ(loopback, 0x7F000001u);

    std::vector<uint8_t> big(2000, 0x5A), out(1500, 0);
    ASSERT_TRUE(pair.sender->SendTo(big.data(), 1500, loopback, pair.port));   // fits exactly
    ASSERT_TRUE(pair.sender->SendTo(big.data(), 1501, loopback, pair.port));   // one byte too long
    ASSERT_TRUE(pair.sender->SendTo(big.data(), 0, loopback, pair.port));      // empty
    uint32_t source = 0;
    EXPECT_EQ(pair.receiver->ReceiveFrom(out.data(), 1500, &source), 1500);
    EXPECT_EQ(source, loopback);
    EXPECT_EQ(out[1499], 0x5A);
    // The datagram of 1501 bytes is used up by this failure; otherwise the next receive would meet
    // it again instead of the empty one.
    EXPECT_EQ(pair.receiver->ReceiveFrom(out.data(), 1500, &source), -1) << "does not fit";
    // An empty datagram is a success of length 0, which callers must tell apart from the failure
    // -1.
    EXPECT_EQ(pair.receiver->ReceiveFrom(out.data(), 1500, &source), 0);
}

TEST(PosixUdp, LargestUdpDatagramIsRefusedAndTheNextOneArrives) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.Open());
    const uint32_t loopback = 0x7F000001u;
    // 65,507 is the largest UDP payload over IPv4: 65,535 less 20 bytes of IP header and 8 of UDP
    // header.
    std::vector<uint8_t> huge(65507, 0x81), out(43008, 0);
    ASSERT_TRUE(pair.sender->SendTo(huge.data(), static_cast<int>(huge.size()), loopback, pair.port));
    ASSERT_TRUE(pair.sender->SendTo(huge.data(), 43008, loopback, pair.port));
    uint32_t source = 0;
    EXPECT_EQ(pair.receiver->ReceiveFrom(out.data(), 43008, &source), -1) << "65,507 bytes do not fit";
    // The refused datagram has left the queue, and this one fills the buffer to its last byte.
    EXPECT_EQ(pair.receiver->ReceiveFrom(out.data(), 43008, &source), 43008);
    EXPECT_EQ(out[43007], 0x81);
}

// Overfills a tiny receive buffer with 40 numbered datagrams, then sends a marker and reads up to
// it. What was received and what SystemDrops counted must together make 40.
TEST(PosixUdp, SystemDropsCountWhatAFullReceiveBufferDropped) {
    uint16_t port = 0;
    std::unique_ptr<UdpSocket> receiver;
    // This search has a range of its own, 47000 to 47099. It stops once a socket opens, before p
    // and port move on, so port is then the bound one.
    for (uint16_t p = 47000; p < 47100 && receiver == nullptr; ++p) {
        receiver = SystemPlatform().OpenUdp(p, 1);  // the smallest buffer the system grants
        port = p;
    }
    ASSERT_NE(receiver, nullptr);
    uint16_t senderPort = 0;
    auto sender = OpenSomePort(&senderPort);
    ASSERT_NE(sender, nullptr);
    const uint32_t loopback = 0x7F000001u;
    constexpr int kBurst = 40;
    std::vector<uint8_t> d(1400, 0), out(2000, 0);
    for (int i = 0; i < kBurst; ++i) {
        // The burst is numbered 0 to 39 in its first byte, so 0xFF can only be the marker.
        d[0] = static_cast<uint8_t>(i);
        ASSERT_TRUE(sender->SendTo(d.data(), static_cast<int>(d.size()), loopback, port));
    }
    uint32_t source = 0;
    // The first datagram was queued before anything was dropped.
    ASSERT_EQ(receiver->ReceiveFrom(out.data(), 2000, &source), 1400);
    EXPECT_EQ(receiver->SystemDrops(), 0u);
    // A marker sent now is queued after the drops and carries their count.
    d[0] = 0xFF;
    // The marker has to get through, or the loop below would wait for a datagram that does not
    // come. The receive above has already taken one datagram out of the buffer.
    ASSERT_TRUE(sender->SendTo(d.data(), static_cast<int>(d.size()), loopback, port));
    // Starts at 1 for the datagram read before the marker was sent; the marker itself is not
    // counted.
    int received = 1;
    // At most 39 numbered datagrams and the marker are left, so 41 turns are enough to reach it.
    for (int i = 0; i <= kBurst; ++i) {
        ASSERT_EQ(receiver->ReceiveFrom(out.data(), 2000, &source), 1400);
        if (out[0] == 0xFF) break;
        ++received;
    }
    ASSERT_EQ(out[0], 0xFF) << "the marker arrived";
#ifdef _WIN32
    EXPECT_EQ(receiver->SystemDrops(), 0u) << "Windows reports no such count";
#else
    EXPECT_GT(receiver->SystemDrops(), 0u) << "a buffer this small cannot hold " << kBurst << " datagrams";
    // For instance, 3 received and 37 dropped make 40. A drop missed or counted twice breaks the
    // sum.
    EXPECT_EQ(received + static_cast<int>(receiver->SystemDrops()), kBurst) << "every datagram received or counted";
#endif
}

TEST(PosixUdp, ScatteredReceiveFillsThePiecesInOrder) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.Open());
    const uint32_t loopback = SystemPlatform().ParseIpv4("127.0.0.1");
    std::vector<uint8_t> data(1600);
    // The pattern repeats only after 256 bytes, and the pieces begin at different values: 1 at
    // offset 0, 99 at 14 and 187 at 1014. A piece filled from the wrong offset therefore shows.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    // In turn: all pieces full, the first piece exactly full, the first piece partly full, one
    // byte too many, and empty. The receives below take them in this order.
    for (int length : {1500, 14, 5, 1501, 0})
        ASSERT_TRUE(pair.sender->SendTo(data.data(), length, loopback, pair.port));

    uint8_t head[14], body[1000], tail[486];  // 1,500 bytes in all
    const UdpSocket::Piece pieces[3] = {{head, 14}, {body, 1000}, {tail, 486}};
    // Overwrites what the last receive left, so that old bytes cannot pass for new ones and
    // untouched bytes can be recognised.
    auto clear = [&] {
        std::fill(std::begin(head), std::end(head), 0xEE);
        std::fill(std::begin(body), std::end(body), 0xEE);
        std::fill(std::begin(tail), std::end(tail), 0xEE);
    };
    uint32_t source = 0;
    clear();
    EXPECT_EQ(pair.receiver->ReceiveScatter(pieces, 3, &source), 1500) << "fits exactly";
    EXPECT_EQ(source, loopback);
    EXPECT_TRUE(std::equal(head, head + 14, data.begin()));
    EXPECT_TRUE(std::equal(body, body + 1000, data.begin() + 14));
    EXPECT_TRUE(std::equal(tail, tail + 486, data.begin() + 1014));
    clear();
    EXPECT_EQ(pair.receiver->ReceiveScatter(pieces, 3, &source), 14);
    EXPECT_TRUE(std::equal(head, head + 14, data.begin()));
    EXPECT_EQ(body[0], 0xEE) << "the next piece untouched";
    clear();
    EXPECT_EQ(pair.receiver->ReceiveScatter(pieces, 3, &source), 5);
    EXPECT_EQ(head[4], data[4]);
    EXPECT_EQ(head[5], 0xEE);
    EXPECT_EQ(pair.receiver->ReceiveScatter(pieces, 3, &source), -1) << "one byte too long for all pieces";
    // The refused datagram is gone from the queue, and this is the empty one sent after it.
    EXPECT_EQ(pair.receiver->ReceiveScatter(pieces, 3, &source), 0);
}

TEST(PosixUdp, PortInUseCannotBeBoundTwiceAndIsFreeAfterRelease) {
    uint16_t port = 0;
    auto first = OpenSomePort(&port, 0, kRebindTestPorts);
    ASSERT_NE(first, nullptr);
    // While the first socket lives, its port is refused rather than shared.
    EXPECT_EQ(SystemPlatform().OpenUdp(port, 0), nullptr);
    first.reset();
    // The port can be bound again at once. This socket is a temporary and closes at the end of the
    // statement.
    EXPECT_NE(SystemPlatform().OpenUdp(port, 0), nullptr);
}

TEST(PosixUdp, ShutdownWakesABlockedReceive) {
    uint16_t port = 0;
    auto socket = OpenSomePort(&port);
    ASSERT_NE(socket, nullptr);
    std::atomic<int> result{1};
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        uint8_t buffer[64];
        // The result is stored before done is set, so whoever sees done true also finds the final
        // result.
        result = socket->ReceiveFrom(buffer, sizeof buffer, nullptr);
        done = true;
    });
    // Time for the thread to enter its receive. A slow start cannot fail the check below, because
    // done is still false then as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load()) << "blocks while nothing arrives";
    socket->Shutdown();
    // join has no time limit, so the wait polls done against a deadline of 20 seconds instead.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(done.load()) << "Shutdown did not wake the receive";
    receiver.join();
    EXPECT_EQ(result.load(), -1);
    uint8_t buffer[8];
    // Shutdown is lasting, where a wake ends a single receive.
    EXPECT_EQ(socket->ReceiveFrom(buffer, sizeof buffer, nullptr), -1) << "later receives fail too";
}

// A wake ends the receive it finds waiting, or the next one, and only that
// one: the socket goes on receiving.
TEST(PosixUdp, WakeEndsOneReceiveAndTheSocketGoesOn) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.Open());
    uint8_t buffer[64];
    pair.receiver->Wake();
    EXPECT_EQ(pair.receiver->ReceiveFrom(buffer, sizeof buffer, nullptr), -1) << "woken before it began";

    // Woken while it waits, or before it begins: either way it returns.
    std::atomic<int> result{1};
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        uint8_t inner[64];
        result = pair.receiver->ReceiveFrom(inner, sizeof inner, nullptr);
        done = true;
    });
    pair.receiver->Wake();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!done.load()) pair.receiver->Shutdown();  // ends the test rather than hanging it
    receiver.join();
    ASSERT_TRUE(done.load());
    EXPECT_EQ(result.load(), -1);

    const uint32_t loopback = SystemPlatform().ParseIpv4("127.0.0.1");
    const uint8_t datagram[3] = {1, 2, 3};
    ASSERT_TRUE(pair.sender->SendTo(datagram, sizeof datagram, loopback, pair.port));
    // Had the Shutdown above been needed, done and result would look just as they do after a wake.
    // This receive tells the two apart, as it fails on a socket that was shut down.
    EXPECT_EQ(pair.receiver->ReceiveFrom(buffer, sizeof buffer, nullptr), 3);
    EXPECT_EQ(buffer[2], 3);
}

// Wakes before a receive are one wake: the receive after the one they
// ended takes the next datagram, not another wake.
TEST(PosixUdp, SeveralWakesEndOneReceive) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.Open());
    uint8_t buffer[64];
    pair.receiver->Wake();
    pair.receiver->Wake();
    pair.receiver->Wake();
    EXPECT_EQ(pair.receiver->ReceiveFrom(buffer, sizeof buffer, nullptr), -1);
    const uint32_t loopback = SystemPlatform().ParseIpv4("127.0.0.1");
    const uint8_t datagram[3] = {4, 5, 6};
    ASSERT_TRUE(pair.sender->SendTo(datagram, sizeof datagram, loopback, pair.port));
    EXPECT_EQ(pair.receiver->ReceiveFrom(buffer, sizeof buffer, nullptr), 3);
    EXPECT_EQ(buffer[2], 6);
}

TEST(PosixUdp, ReceiveBufferIsRaisedUpToWhatTheSystemAllows) {
    uint16_t port = 0;
    auto plain = OpenSomePort(&port);
    ASSERT_NE(plain, nullptr);
    uint16_t port2 = 0;
    // Asks for 8 MiB. How much is granted depends on the system's limit, so the checks below give
    // bounds rather than one value.
    auto raised = OpenSomePort(&port2, 8 * 1024 * 1024);
    ASSERT_NE(raised, nullptr);
    EXPECT_GT(raised->ReceiveBufferSize(), 0);
    EXPECT_LE(raised->ReceiveBufferSize(), 8 * 1024 * 1024);
    // Asking for more must not leave the socket with less than one opened without a request.
    EXPECT_GE(raised->ReceiveBufferSize(), plain->ReceiveBufferSize());
}

TEST(PosixUdp, ParsesOnlyDottedDecimalAddresses) {
    Platform& os = SystemPlatform();
    // 192, 168, 1 and 166 are 0xC0, 0xA8, 0x01 and 0xA6, highest byte first.
    EXPECT_EQ(os.ParseIpv4("192.168.1.166"), 0xC0A801A6u);
    EXPECT_EQ(os.ParseIpv4("127.0.0.2"), 0x7F000002u);
    // A name, an empty text and null all give kAddressNone, so a caller has one value to check.
    EXPECT_EQ(os.ParseIpv4("camera"), kAddressNone);
    EXPECT_EQ(os.ParseIpv4(""), kAddressNone);
    EXPECT_EQ(os.ParseIpv4(nullptr), kAddressNone);
}

TEST(PosixThreads, EventsResetAutomaticallyAndThreadsJoinWithATimeLimit) {
    Platform& os = SystemPlatform();
    auto event = os.NewEvent();
    // A new event is not set, and a limit of 0 asks without waiting.
    EXPECT_FALSE(event->Wait(0));
    event->Set();
    event->Set();  // signals merge
    // This wait uses up the signal. Two calls of Set leave one signal, so the next wait runs into
    // its limit.
    EXPECT_TRUE(event->Wait(0));
    EXPECT_FALSE(event->Wait(10));

    // Handed to the thread as a plain pointer: it borrows the event and lives on this stack, so
    // the thread must have ended before the test returns.
    struct Arg {
        Event* go;
        std::atomic<bool> ran{false};
    } arg{event.get()};
    auto thread = os.StartThread(
        [](void* raw) {
            auto* a = static_cast<Arg*>(raw);
            // The limit lets the thread end even if the event is not set.
            a->go->Wait(5000);
            a->ran = true;
        },
        &arg, ThreadPriority::Highest);
    ASSERT_NE(thread, nullptr);
    EXPECT_FALSE(thread->IsCurrent());
    // Running out of time does not use up the thread; it is joined again below.
    EXPECT_FALSE(thread->Join(20)) << "still waiting for its event";
    event->Set();
    EXPECT_TRUE(thread->Join(5000));
    EXPECT_TRUE(arg.ran.load());
}

}  // namespace
}  // namespace ircam::platform
