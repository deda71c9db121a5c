// frame_store_test.cpp - the frame ring the page reads.
#include "viewer_test_support.h"

namespace ircam::view {
namespace {

using namespace test;

// ---- FrameStore -------------------------------------------------------------

TEST(FrameStore, AWaitGetsTheNewestFrameAndSkipsTheOlderOnes) {
    // Frames are numbered from 1 in the order they are pushed, so the values 100, 200 and 300
    // become frames 1, 2 and 3.
    FrameStore store;
    for (uint16_t v : {100, 200, 300}) store.Push(Uniform(v).data());
    std::vector<uint16_t> out(kPixels);
    // Asking for anything newer than 0 returns the number of the newest frame and fills out with
    // it; frames 1 and 2 are passed over.
    EXPECT_EQ(store.WaitNewer(0, 0ms, out.data()), 3u);
    EXPECT_EQ(out.front(), 300);
    EXPECT_EQ(out.back(), 300);
    // Nothing newer than the newest: the wait ends empty-handed.
    EXPECT_EQ(store.WaitNewer(3, 20ms, out.data()), 0u);
}

TEST(FrameStore, AWaitingRequestWakesOnTheNextFrameAndOnWake) {
    FrameStore store;
    store.Push(Uniform(1).data());
    std::vector<uint16_t> out(kPixels);
    // The delay gives the main thread time to block first. If the push still came earlier, the
    // wait would find frame 2 at once and the checks would hold.
    std::thread pusher([&] {
        std::this_thread::sleep_for(30ms);
        store.Push(Uniform(7).data());
    });
    EXPECT_EQ(store.WaitNewer(1, 5000ms, out.data()), 2u);
    EXPECT_EQ(out[12345], 7);
    pusher.join();

    std::thread waker([&] {
        // Wakes the request once it waits.
        EXPECT_TRUE(Eventually([&] { return store.Waiting() == 1; }));
        store.Wake();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(store.WaitNewer(2, 5000ms, out.data()), 0u);
    // A woken wait and a timed-out one both return 0, so only the elapsed time tells them apart:
    // it must stay well under the 5000 ms limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);
    waker.join();
    EXPECT_EQ(store.Waiting(), 0);
    EXPECT_FALSE(store.WaitFor(3, 5000ms));  // after Wake every wait returns at once
}

TEST(FrameStore, FramesStayReadableByNumberForOneRingOfFrames) {
    FrameStore store;
    // Five more than fit, so frames 1 to 5 have been overwritten and frame 6 is the oldest still
    // held.
    const int pushed = FrameStore::kSlots + 5;
    for (int k = 1; k <= pushed; ++k) store.Push(Uniform(static_cast<uint16_t>(k)).data());
    struct Case {
        uint64_t id;
        bool held;
    };
    const Case cases[] = {{0, false},
                          {1, false},
                          {static_cast<uint64_t>(pushed - FrameStore::kSlots), false},
                          {static_cast<uint64_t>(pushed - FrameStore::kSlots + 1), true},
                          {static_cast<uint64_t>(pushed), true},
                          {static_cast<uint64_t>(pushed + 1), false}};
    std::vector<uint16_t> out(kPixels);
    for (const Case& c : cases) {
        SCOPED_TRACE("frame " + std::to_string(c.id));
        ASSERT_EQ(store.Copy(c.id, out.data()), c.held);
        if (c.held) {
            // Each frame is filled with its own number, so the pixel shows which frame the copy
            // came from.
            EXPECT_EQ(out[999], c.id);  // the frame of that number, not a newer one in its slot
        }
    }
}

TEST(FrameStore, TheNewestFrameTellsWhenItArrived) {
    FrameStore store;
    EXPECT_FALSE(store.NewestArrival().has_value());
    // A time in the past shows that the arrival is the one handed to Push, not the clock at the
    // call.
    const auto t0 = FrameStore::Clock::now() - 7s;
    store.Push(Uniform(1).data(), t0);
    store.Push(Uniform(2).data(), t0 + 40ms);
    EXPECT_EQ(store.NewestArrival(), t0 + 40ms);
    std::vector<uint16_t> out(kPixels);
    FrameStore::Clock::time_point arrived;
    EXPECT_EQ(store.WaitNewer(0, 0ms, out.data(), &arrived), 2u);
    EXPECT_EQ(arrived, t0 + 40ms);
}

TEST(FrameStore, RateCountsTheLastTwoSeconds) {
    FrameStore store;
    const auto t0 = FrameStore::Clock::now();
    EXPECT_EQ(store.Rate(t0), 0.0);
    for (int k = 0; k < 20; ++k) store.Push(Uniform(0).data(), t0 + k * 40ms);  // 25 a second
    const auto last = t0 + 19 * 40ms;
    // The 20 frames span 19 gaps of 40 ms, or 0.76 s, and 19 / 0.76 is 25. Dividing the 20 frames
    // by that span would give 26.3, and by the full two seconds 10.
    EXPECT_NEAR(store.Rate(last), 25.0, 0.01);
    EXPECT_EQ(store.Rate(last + 2500ms), 0.0);  // the stream stopped
}

}  // namespace
}  // namespace ircam::view
