// A hundred device sessions of the real libircam.so over the real platform
// and loopback UDP, with its real close pauses: frames flowing in some, a
// CloseDevice from inside the callback, OpenDevice with the port taken, and
// a callback that blocks longer than the close time-out. No hang, no
// callback after CloseDevice returned but from the blocked one, and no
// growth in descriptors, threads or resident memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fresh_library.h"
#include "loopback_camera.h"
#include "support/camera_port.h"
#include "support/frames.h"
#include "support/process_resources.h"
#include "support/sanitizers.h"
#include "support/session_host.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

constexpr uint32_t kCamera = 0x7F000046u;  // 127.0.0.70
constexpr const char* kCameraText = "127.0.0.70";

TEST(LifecycleEndToEnd, AHundredRealSessionsLeaveNothingBehind) {
    ASSERT_TRUE(ircam::test::CameraPortFree()) << "UDP port 6351 is in use by another process";
    ircam::e2e::LoopbackCamera camera(kCamera);
    ASSERT_TRUE(camera.Bound()) << "cannot bind " << kCameraText;
    ircam::test::TempDir folder;
    ASSERT_TRUE(ircam::test::WriteIdentityCalibrationSet(folder.File("kivset.kiv")));
    ircam::e2e::FreshLibrary lib(folder);
    ASSERT_TRUE(lib.Loaded());
    lib.PutCameraIPAddress(kCameraText);
    std::vector<uint16_t> buffer(IRCAM_ROTATED_PIXELS, 0);

    {
        ircam::test::SessionHost warm(lib.CloseDevice);
        ASSERT_EQ(lib.OpenDevice(&warm, 0, ircam::test::SessionHost::Callback, buffer.data()), 1);
        ASSERT_TRUE(camera.SendFrame(1));
        ASSERT_TRUE(ircam::test::WaitUntil([&] { return warm.calls.load() == 1; }, 5000));
        ASSERT_EQ(lib.CloseDevice(), 0);
    }
    // The threads of the process without a session.
    const long baseThreads = ircam::test::ProcessResources::SettledThreads();
    const ircam::test::ProcessResources before = ircam::test::ProcessResources::Now();

    // Under a sanitizer, where a session costs many times as much, 30.
    constexpr int kCycles = ircam::test::Cycles(100, 30);
    std::vector<std::unique_ptr<ircam::test::SessionHost>> hosts;
    ircam::test::SessionHost* stuck = nullptr;  // the session whose callback blocks
    int sessions = 0, withFrames = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        // Every host lives to the end: a thread may still be on its way
        // out of the callback when CloseDevice has returned.
        hosts.push_back(std::make_unique<ircam::test::SessionHost>(lib.CloseDevice));
        ircam::test::SessionHost* host = hosts.back().get();
        const int kind = cycle % 10;
        if (kind == 7) {
            const int holder = ircam::e2e::BoundUdpSocket(INADDR_ANY, 6351);
            ASSERT_GE(holder, 0);
            EXPECT_EQ(lib.OpenDevice(host, 0, ircam::test::SessionHost::Callback, buffer.data()), 0) << cycle;
            close(holder);
            EXPECT_EQ(lib.Stats().sessionOpen, 0);
            continue;
        }
        ++sessions;
        host->block = cycle == kCycles / 2;
        host->closeFromCallback = kind == 5;
        ASSERT_EQ(lib.OpenDevice(host, 0, ircam::test::SessionHost::Callback, buffer.data()), 1) << cycle;
        if (stuck != nullptr && cycle == kCycles / 2 + 1) stuck->Release();
        if (kind % 2 == 1 || host->block) {
            ++withFrames;
            ASSERT_TRUE(camera.SendFrame(static_cast<uint32_t>(cycle)));
            ASSERT_TRUE(ircam::test::WaitUntil([&] { return host->calls.load() >= 1; }, 5000)) << cycle;
        }
        if (kind == 5) {
            ASSERT_TRUE(ircam::test::WaitUntil([&] { return host->closeResult.load() == 0; }, 5000)) << cycle;
            ASSERT_TRUE(ircam::test::WaitUntil(ircam::test::CameraPortFree, 5000)) << cycle;
        } else {
            ASSERT_EQ(lib.CloseDevice(), 0) << cycle;
        }
        host->closed = true;
        if (host->block) {
            stuck = host;
        } else {
            // Frames that arrive after the close reach nobody.
            ASSERT_TRUE(camera.SendFrame(7));
            EXPECT_EQ(host->lateCalls.load(), 0) << "callback after CloseDevice returned, cycle " << cycle;
        }
    }
    ASSERT_NE(stuck, nullptr);
    ASSERT_TRUE(ircam::test::WaitUntil(
        [&] { return ircam::test::ProcessResources::Now().threads == baseThreads; }, 5000))
        << "every session's threads ended, the blocked one's too";
    EXPECT_EQ(stuck->calls.load(), 1);
    EXPECT_EQ(stuck->lateCalls.load(), 0);
    const ircam::test::ProcessResources after = ircam::test::ProcessResources::Now();
    std::printf("[ lifecycle] %d real cycles (%d sessions, %d with frames): before %s; after %s\n", kCycles,
                sessions, withFrames, before.Text().c_str(), after.Text().c_str());
    EXPECT_EQ(after.descriptors, before.descriptors);
    EXPECT_EQ(after.threads, before.threads);
    if (ircam::test::kResidentMemoryMeaningful) {
        EXPECT_LT(after.residentKiB - before.residentKiB, 8 * 1024) << "resident memory grew";
    }
}

}  // namespace
