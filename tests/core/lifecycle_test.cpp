// A thousand device sessions over the fake platform (its sleeps return at
// once, so the close pause costs nothing): frames flowing in some, a
// CloseDevice from inside the callback, OpenDevice with the port taken,
// and a callback that blocks longer than the close time-out. No hang, no
// callback after CloseDevice returned but from the blocked one, and no
// growth in descriptors, threads or resident memory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "ircam.h"
#include "support/fake_fixture.h"
#include "support/frames.h"
#include "support/identity_calibration.h"
#include "support/process_resources.h"
#include "support/sanitizers.h"
#include "support/session_host.h"
#include "support/wait.h"

namespace ircam {
namespace {

constexpr uint16_t kPort = 6351;

IrcamStreamStats Stats() {
    IrcamStreamStats s{};
    GetStreamStatistics(&s, sizeof s);
    return s;
}


class LifecycleTest : public test::FakePlatformTest {
protected:
    bool SendFrame(uint32_t seed) {
        const std::vector<uint16_t> frame = test::TestFrame(seed);
        for (int s = 0; s < 16; ++s) {
            const std::vector<uint8_t> d = test::FrameDatagram(frame, s);
            if (!fake.InjectDatagram(kPort, test::kTestCamera, d.data(), d.size())) return false;
        }
        return true;
    }
};

TEST_F(LifecycleTest, AThousandSessionsLeaveNothingBehind) {
    PutCameraIPAddress("127.0.0.2");
    std::vector<uint16_t> buffer(IRCAM_ROTATED_PIXELS, 0);
    // What lives for the whole process is made by the first sessions.
    for (int i = 0; i < 3; ++i) {
        test::SessionHost warm(CloseDevice);
        ASSERT_EQ(OpenDevice(&warm, 0, test::SessionHost::Callback, buffer.data()), 1);
        test::LoadIdentityCalibration();
        ASSERT_TRUE(SendFrame(1));
        ASSERT_TRUE(test::WaitUntil([&] { return warm.calls.load() == 1; }, 5000));
        ASSERT_EQ(CloseDevice(), 0);
    }
    // The threads of the process without a session.
    const long idle = test::ProcessResources::SettledThreads();
    const test::ProcessResources before = test::ProcessResources::Now();

    // Under a sanitizer, where a session costs many times as much, 200.
    constexpr int kCycles = test::Cycles(1000, 200);
    std::vector<std::unique_ptr<test::SessionHost>> hosts;
    test::SessionHost* stuck = nullptr;  // the session whose callback blocks
    int opened = 0, delivered = 0, closedFromCallback = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        // Every host lives to the end: a thread may still be on its way
        // out of the callback when CloseDevice has returned.
        hosts.push_back(std::make_unique<test::SessionHost>(CloseDevice));
        test::SessionHost* host = hosts.back().get();
        const int kind = cycle % 10;
        if (kind == 7) {
            // The port is taken: nothing starts, nothing is left.
            fake.SetPortTaken(kPort, true);
            ASSERT_EQ(OpenDevice(host, 0, test::SessionHost::Callback, buffer.data()), 0) << cycle;
            fake.SetPortTaken(kPort, false);
            EXPECT_EQ(Stats().sessionOpen, 0);
            EXPECT_EQ(CloseDevice(), -1);
            continue;
        }
        ++opened;
        if (cycle == kCycles / 2) host->block = true;
        if (kind == 6) {
            host->closeFromCallback = true;
            ++closedFromCallback;
        }
        ASSERT_EQ(OpenDevice(host, 0, test::SessionHost::Callback, buffer.data()), 1) << cycle;
        if (stuck != nullptr && cycle == kCycles / 2 + 1) {
            stuck->Release();  // the old callback returns while this session runs
        }
        if (kind == 3 || kind == 6 || host->block) {
            ASSERT_TRUE(SendFrame(static_cast<uint32_t>(cycle)));
            ASSERT_TRUE(test::WaitUntil([&] { return host->calls.load() >= 1; }, 5000)) << cycle;
            ++delivered;
        }
        if (kind == 6) {
            ASSERT_TRUE(test::WaitUntil([&] { return host->closeResult.load() == 0; }, 5000)) << cycle;
        } else {
            if (host->block) {
                ASSERT_TRUE(test::WaitUntil([&] { return host->blocked.load(); }, 5000));
            }
            ASSERT_EQ(CloseDevice(), 0) << cycle;  // a blocked callback: gives up after its time-out
        }
        host->closed = true;
        if (host->block) {
            stuck = host;
        } else {
            EXPECT_EQ(host->lateCalls.load(), 0) << "callback after CloseDevice returned, cycle " << cycle;
            // The thread may still be finishing; it must not call again.
            ASSERT_TRUE(test::WaitUntil([&] { return test::ProcessResources::Now().threads <= idle + 1; }, 5000));
        }
    }
    ASSERT_NE(stuck, nullptr);
    ASSERT_TRUE(test::WaitUntil([&] { return test::ProcessResources::Now().threads == idle; }, 5000))
        << "every session's threads ended, the blocked one's too";
    EXPECT_EQ(stuck->calls.load(), 1) << "the blocked thread ended without another callback";
    EXPECT_EQ(stuck->lateCalls.load(), 0);
    // Each close that left a thread running library code kept the library loaded.
    EXPECT_EQ(fake.PinLibraryCalls(), closedFromCallback + 1);
    const test::ProcessResources after = test::ProcessResources::Now();
    std::printf("[ lifecycle] %d cycles (%d sessions, %d with a frame): before %s; after %s\n", kCycles, opened,
                delivered, before.Text().c_str(), after.Text().c_str());
    EXPECT_EQ(after.descriptors, before.descriptors);
    EXPECT_EQ(after.threads, before.threads);
    if (test::kResidentMemoryMeaningful) {
        // A session's buffers are 2.6 MB: a leak of one per cycle would be gigabytes.
        EXPECT_LT(after.residentKiB - before.residentKiB, 8 * 1024) << "resident memory grew";
    }
}

}  // namespace
}  // namespace ircam
