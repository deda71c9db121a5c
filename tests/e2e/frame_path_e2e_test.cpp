// End to end: the real libircam.so, loaded with dlopen, streamed to over
// real UDP on loopback. The "camera" is a socket bound to 127.0.0.61 (an
// address of its own, so that another program's loopback stream to port
// 6351 is ignored as foreign); the library binds port 6351 on all addresses. Each test loads a fresh copy of
// the library from its own temporary folder, beside an identity
// calibration set, so the delivered frames equal the frames sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fresh_library.h"
#include "ircam.h"
#include "support/camera_port.h"
#include "support/frames.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using ircam::test::CallbackLog;
using ircam::test::CameraPortFree;
using ircam::test::TempDir;

constexpr uint16_t kPort = 6351;
constexpr uint32_t kCameraAddress = 0x7F00003Du;  // 127.0.0.61
constexpr const char* kCameraText = "127.0.0.61";

// The folder, with identity calibration sets put in it: the default one and
// the one of 24.0 C.
const TempDir& WithIdentitySets(const TempDir& folder) {
    EXPECT_TRUE(ircam::test::WriteIdentityCalibrationSet(folder.File("kivset.kiv")));
    EXPECT_TRUE(ircam::test::WriteIdentityCalibrationSet(folder.File("kivset240.kiv")));
    return folder;
}

// A fresh instance of the library (its own copy, its own static state)
// beside identity calibration sets.
class LoadedLibrary : public ircam::e2e::FreshLibrary {
public:
    explicit LoadedLibrary(const TempDir& folder) : FreshLibrary(WithIdentitySets(folder)) {}
};

// The camera: a UDP socket on kCameraAddress sending frame datagrams to 127.0.0.1:6351.
class Camera {
public:
    Camera() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kCameraAddress);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Camera() { close(fd_); }
    bool Bound() const { return bound_; }
    bool SendFrame(uint32_t seed) {
        std::vector<uint16_t> frame = ircam::test::TestFrame(seed);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        to.sin_addr.s_addr = htonl(0x7F000001u);
        for (int s = 0; s < 16; ++s) {
            std::vector<uint8_t> d = ircam::test::FrameDatagram(frame, s);
            if (sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
                static_cast<ssize_t>(d.size()))
                return false;
        }
        return true;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

class FramePathEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // Other programs' end-to-end runs share the port: fail fast, never hang.
        ASSERT_TRUE(CameraPortFree()) << "UDP port 6351 is in use by another process; rerun when it is free";
        ASSERT_TRUE(camera.Bound()) << "cannot bind the camera address " << kCameraText;
    }
    TempDir folder;
    Camera camera;
};

TEST_F(FramePathEndToEnd, FramesFlowRotatedToTheHostAndCloseReleasesThePort) {
    LoadedLibrary lib(folder);
    ASSERT_TRUE(lib.Loaded());
    lib.PutCameraIPAddress(kCameraText);
    std::vector<uint16_t> host(IRCAM_ROTATED_PIXELS, 0);
    // The buffer is read within the callback, as a host must: after it
    // returns the next frame may overwrite it.
    std::mutex copiesLock;
    std::vector<std::vector<uint16_t>> copies;
    CallbackLog log;
    log.onCall = [&] {
        std::lock_guard<std::mutex> lock(copiesLock);
        copies.push_back(host);
    };
    ASSERT_EQ(lib.OpenDevice(&log, 0, CallbackLog::Callback, host.data()), 1);
    // The library asks for 8 MiB; the system grants at most net.core.rmem_max.
    long long rmemMax = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> rmemMax;
    if (rmemMax > 0) {
        EXPECT_EQ(lib.Stats().receiveBufferBytes, std::min<long long>(8 * 1024 * 1024, rmemMax))
            << "receive buffer raised as far as the system allows";
    }
    if (lib.Stats().receiveBufferBytes < 2 * 16 * 40974) {
        lib.CloseDevice();
        GTEST_SKIP() << "net.core.rmem_max (" << rmemMax
                     << ") cannot hold two frames: a burst of frames on loopback would be lost";
    }

    for (int n = 1; n <= 3; ++n) {
        const uint32_t seed = static_cast<uint32_t>(2 * n - 1);
        ASSERT_TRUE(camera.SendFrame(seed));
        ASSERT_TRUE(camera.SendFrame(seed + 1));
        ASSERT_TRUE(log.WaitForCalls(n, 5000)) << "frame " << seed << " was not delivered";
        std::lock_guard<std::mutex> lock(copiesLock);
        ASSERT_EQ(copies.size(), static_cast<size_t>(n));
        EXPECT_TRUE(copies.back() == ircam::test::Rotated(ircam::test::TestFrame(seed))) << "frame " << seed;
    }
    ASSERT_TRUE(ircam::test::WaitUntil([&] { return lib.Stats().framesCompleted == 6; }, 5000));
    IrcamStreamStats s = lib.Stats();
    EXPECT_EQ(s.framesDropped, 0u);
    EXPECT_EQ(s.framesHandedOver, 3u);
    EXPECT_EQ(s.framesDelivered, 3u);

    // CloseDevice waits for each thread a bounded time (together under 3 s);
    // far beyond that it would be waiting without a bound. How long it takes
    // under load is the scheduler's, not a measure of the library.
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(lib.CloseDevice(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    EXPECT_TRUE(CameraPortFree()) << "the port is released by CloseDevice";
    ASSERT_TRUE(camera.SendFrame(7));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.Calls(), 3) << "no callback after close";
    EXPECT_EQ(lib.Stats().sessionOpen, 0);
}

TEST_F(FramePathEndToEnd, OpenFailsCleanlyWhenThePortIsTaken) {
    LoadedLibrary lib(folder);
    ASSERT_TRUE(lib.Loaded());
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    CallbackLog log;
    EXPECT_EQ(lib.OpenDevice(&log, 0, CallbackLog::Callback, nullptr), 0);
    EXPECT_EQ(lib.Stats().sessionOpen, 0);
    close(holder);
    EXPECT_EQ(lib.CloseDevice(), -1);
    // Free again: the next OpenDevice starts a session.
    ASSERT_EQ(lib.OpenDevice(&log, 0, CallbackLog::Callback, nullptr), 1);
    EXPECT_EQ(lib.CloseDevice(), 0);
}

size_t CountEntries(const char* directory) {
    std::error_code error;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(directory, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error))
        ++n;
    return n;
}

TEST_F(FramePathEndToEnd, RepeatedSessionsLeaveNoSocketsEventsOrThreadsBehind) {
    LoadedLibrary lib(folder);
    ASSERT_TRUE(lib.Loaded());
    lib.PutCameraIPAddress(kCameraText);
    CallbackLog log;
    // A first session creates what lives for the whole process.
    ASSERT_EQ(lib.OpenDevice(&log, 0, CallbackLog::Callback, nullptr), 1);
    ASSERT_EQ(lib.CloseDevice(), 0);
    const size_t threads = CountEntries("/proc/self/task");
    const size_t descriptors = CountEntries("/proc/self/fd");
    for (int session = 0; session < 3; ++session) {
        ASSERT_EQ(lib.OpenDevice(&log, 0, CallbackLog::Callback, nullptr), 1);
        ASSERT_TRUE(camera.SendFrame(1));
        ASSERT_TRUE(log.WaitForCalls(session + 1, 5000));
        ASSERT_EQ(lib.CloseDevice(), 0);
    }
    // Ended threads leave the task list shortly after they are joined.
    EXPECT_TRUE(ircam::test::WaitUntil([&] { return CountEntries("/proc/self/task") <= threads; }, 20000))
        << CountEntries("/proc/self/task") << " threads, " << threads << " before";
    EXPECT_EQ(CountEntries("/proc/self/fd"), descriptors);
}

// The start command on the wire, seen through a raw socket (needs root).
TEST_F(FramePathEndToEnd, FirstCommandAfterLoadIsStartWithSequenceZero) {
    int raw = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    if (raw < 0) GTEST_SKIP() << "a raw socket needs root (CAP_NET_RAW); the start command is not observed";
    // It sees every UDP datagram of the machine: room for other traffic.
    int buffer = 8 * 1024 * 1024;
    setsockopt(raw, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    timeval timeout{0, 100000};
    setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    LoadedLibrary lib(folder);
    ASSERT_TRUE(lib.Loaded());
    lib.PutCameraIPAddress(kCameraText);
    ASSERT_EQ(lib.OpenDevice(nullptr, 0, nullptr, nullptr), 1);
    EXPECT_EQ(lib.AutoFocus(1), 1);

    std::vector<std::vector<uint8_t>> commands;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint8_t packet[65536];
    while (commands.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        ssize_t n = recv(raw, packet, sizeof packet, 0);
        if (n < 28) continue;
        const size_t ipHeader = static_cast<size_t>(packet[0] & 0x0F) * 4;
        if (static_cast<size_t>(n) < ipHeader + 8) continue;
        uint32_t destination;
        std::memcpy(&destination, packet + 16, 4);
        const uint16_t port = static_cast<uint16_t>(packet[ipHeader + 2] << 8 | packet[ipHeader + 3]);
        if (ntohl(destination) != kCameraAddress || port != kPort) continue;
        commands.emplace_back(packet + ipHeader + 8, packet + n);
    }
    close(raw);
    EXPECT_EQ(lib.CloseDevice(), 0);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0], (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x13, 0x01, 0x00, 0x12}));
    EXPECT_EQ(commands[1], (std::vector<uint8_t>{0x01, 0x00, 0x01, 0x01, 0x01, 0x00, 0x03}));
}

}  // namespace
