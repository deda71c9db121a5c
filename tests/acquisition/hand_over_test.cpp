// The triple buffer between the receiver and the delivery thread.
#include "acquisition/hand_over.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "base/frame.h"

namespace ircam {
namespace {

void Fill(uint16_t* frame, uint16_t value) { std::fill(frame, frame + kFramePixels, value); }

TEST(FrameHandOver, TakesOnlyNewFramesAndTheNewestOfSeveral) {
    FrameHandOver h;
    EXPECT_EQ(h.Take(), nullptr) << "nothing handed over yet";

    Fill(h.ProducerFrame(), 1);
    EXPECT_FALSE(h.Publish(100));
    uint64_t stamp = 0;
    uint16_t* taken = h.Take(&stamp);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken[0], 1);
    EXPECT_EQ(stamp, 100u);
    EXPECT_EQ(h.Take(), nullptr) << "a second take without a new hand-over brings nothing";

    // Two hand-overs before a take merge: the newer one is taken, whole.
    Fill(h.ProducerFrame(), 2);
    EXPECT_FALSE(h.Publish(200));
    Fill(h.ProducerFrame(), 3);
    EXPECT_TRUE(h.Publish(300)) << "replaced an untaken frame";
    taken = h.Take(&stamp);
    ASSERT_NE(taken, nullptr);
    EXPECT_TRUE(std::all_of(taken, taken + kFramePixels, [](uint16_t v) { return v == 3; }));
    EXPECT_EQ(stamp, 300u);
}

TEST(FrameHandOver, ProducerNeverWritesTheFrameTheConsumerHolds) {
    FrameHandOver h;
    std::set<const uint16_t*> seen;
    for (int round = 0; round < 10; ++round) {
        Fill(h.ProducerFrame(), static_cast<uint16_t>(round));
        h.Publish(0);
        uint16_t* held = h.Take();
        ASSERT_NE(held, nullptr);
        seen.insert(held);
        // The producer goes on with up to several frames while held is in use.
        for (int more = 0; more < 3; ++more) {
            ASSERT_NE(h.ProducerFrame(), held);
            Fill(h.ProducerFrame(), 0xFFFF);
            h.Publish(0);
        }
        EXPECT_EQ(held[0], static_cast<uint16_t>(round));
        EXPECT_EQ(held[kFramePixels - 1], static_cast<uint16_t>(round));
        h.Take();  // drop the 0xFFFF frame
    }
    EXPECT_EQ(seen.size(), 3u) << "three buffers rotate";
}

// Producer and consumer on two threads: every taken frame is one whole
// frame (all pixels of one number), numbers never go back.
TEST(FrameHandOver, ConcurrentFramesArriveWholeAndInOrder) {
    FrameHandOver h;
    constexpr int kFrames = 400;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int n = 1; n <= kFrames; ++n) {
            Fill(h.ProducerFrame(), static_cast<uint16_t>(n));
            h.Publish(static_cast<uint64_t>(n));
        }
        done = true;
    });
    int last = 0, taken = 0;
    bool torn = false;
    for (int spins = 0; spins < 50'000'000; ++spins) {
        uint64_t stamp = 0;
        uint16_t* f = h.Take(&stamp);
        if (f == nullptr) {
            if (done.load() && h.Take() == nullptr) break;
            std::this_thread::yield();
            continue;
        }
        const uint16_t n = f[0];
        for (int i = 0; i < kFramePixels; i += 97) torn |= f[i] != n;
        torn |= f[kFramePixels - 1] != n || stamp != n;
        EXPECT_GT(n, last);
        last = n;
        ++taken;
    }
    producer.join();
    EXPECT_FALSE(torn);
    EXPECT_GT(taken, 0);
    EXPECT_LE(taken, kFrames);
}

}  // namespace
}  // namespace ircam
