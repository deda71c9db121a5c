// lens_calib_test.cpp - the lens-cap calibration state machine, driven directly.
#include "correction/lens_calib.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/frame.h"
#include "core/library.h"
#include "support/default_camera.h"
#include "ircam.h"
#include "support/fake_fixture.h"
#include "support/message_texts.h"

namespace ircam {
namespace {

const std::string& kPrompt = test::kCoverLensPrompt;
const std::string& kFinished = test::kCalibrationFinished;
const std::string& kCaption = test::kNoticeCaption;

constexpr int kOutsidePixel = 300 * kFrameWidth + 400;  // row 300, column 400: outside the reference block
constexpr int kBlockPixel = 103 * kFrameWidth + 185;    // middle of the reference block

using Frame = std::vector<uint16_t>;

Frame Uniform(uint16_t value) { return Frame(kFramePixels, value); }

Frame WithPixel(uint16_t background, int pixel, uint16_t value) {
    Frame f = Uniform(background);
    f[pixel] = value;
    return f;
}

class LensCalibTest : public test::FakePlatformTest {
protected:
    std::unique_ptr<CLensCalib> lens = std::make_unique<CLensCalib>();  // ~1.3 MB: on the heap

    // Feeds a copy of frame; returns the frame as ProcessFrame left it.
    Frame Feed(const Frame& frame) {
        Frame copy = frame;
        lens->ProcessFrame(copy.data());
        return copy;
    }
    // Feeds frame n times and checks that it passes unchanged every time.
    void FeedUnchanged(const Frame& frame, int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(Feed(frame), frame) << "frame " << i + 1 << " of " << n;
        }
    }
    int CountMessages(const std::string& text) {
        int n = 0;
        for (const auto& m : fake.Messages()) n += (m.text == text) ? 1 : 0;
        return n;
    }
    // A full calibration on frame: the request and 60 frames.
    void Calibrate(const Frame& frame) {
        lens->BeginHand();
        FeedUnchanged(frame, 60);
        ASSERT_EQ(lens->State(), CLensCalib::kCorrecting);
    }
};

TEST_F(LensCalibTest, IdleStepTouchesNothing) {
    Frame f = WithPixel(500, kOutsidePixel, 7);
    FeedUnchanged(f, 5);
    EXPECT_EQ(lens->State(), CLensCalib::kIdle);
    EXPECT_FALSE(lens->IsDone());
    EXPECT_TRUE(fake.Messages().empty());
    lens->ProcessFrame(nullptr);  // ignored
    EXPECT_EQ(lens->State(), CLensCalib::kIdle);
}

TEST_F(LensCalibTest, FullSequenceYieldsCorrectionAndAppliesIt) {
    lens->BeginHand();
    auto messages = fake.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, kPrompt);
    EXPECT_EQ(messages[0].caption, kCaption);
    EXPECT_EQ(messages[0].style, 0u);
    EXPECT_FALSE(lens->IsDone());
    EXPECT_EQ(lens->State(), CLensCalib::kIdle) << "the request waits for the next frame";

    Frame calib = WithPixel(1000, kOutsidePixel, 1200);
    for (int n = 1; n <= 60; ++n) {
        ASSERT_EQ(Feed(calib), calib) << "frames 1 to 60 pass uncorrected (frame " << n << ")";
        if (n < 60) {
            ASSERT_FALSE(lens->IsDone()) << "frame " << n;
            ASSERT_EQ(CountMessages(kFinished), 0) << "frame " << n;
        }
    }
    EXPECT_TRUE(lens->IsDone());
    EXPECT_EQ(CountMessages(kFinished), 1);
    messages = fake.Messages();
    EXPECT_EQ(messages.back().caption, kCaption);
    EXPECT_EQ(messages.back().style, 0u);
    EXPECT_EQ(lens->HandFrameCount(), 30);
    const int32_t* table = lens->HandTable();
    EXPECT_EQ(table[kOutsidePixel], -200);
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[kBlockPixel], 0);

    Frame after = Feed(WithPixel(1100, kOutsidePixel, 1300));
    EXPECT_EQ(after, Uniform(1100));
    EXPECT_EQ(lens->State(), CLensCalib::kCorrecting);
    EXPECT_EQ(Feed(WithPixel(1100, kOutsidePixel, 1300)), Uniform(1100)) << "stays in the correcting state";
    EXPECT_EQ(CountMessages(kFinished), 1);
}

TEST_F(LensCalibTest, SumsTheFirstAndEveryEvenFrameUpToTheFiftyEighth) {
    lens->BeginHand();
    int32_t expected = 0;
    int taken = 0;
    for (int n = 1; n <= 59; ++n) {
        const uint16_t value = static_cast<uint16_t>(100 + n);  // each frame tells its number
        Feed(WithPixel(0, kOutsidePixel, value));
        if (n == 1 || n % 2 == 0) {
            expected += value;
            ++taken;
        }
        ASSERT_EQ(lens->HandTable()[kOutsidePixel], expected) << "after frame " << n;
        ASSERT_EQ(lens->HandFrameCount(), taken) << "after frame " << n;
        ASSERT_EQ(lens->State(), n + 1);
    }
    EXPECT_EQ(taken, 30);
}

TEST_F(LensCalibTest, BothAveragesRoundDown) {
    // One of the 30 summed frames is brighter: sums of 30,029 (reference
    // pixel and one outside pixel) average to 1000.97, which must count as 1000;
    // the 25 block quotients (24 x 1000 + 1024) average to 1000.96: also 1000.
    const int otherBlockPixel = 101 * kFrameWidth + 183;
    Frame base = Uniform(1000);
    base[otherBlockPixel] = 1024;
    Frame bright = base;
    bright[kOutsidePixel] = 1029;
    bright[kBlockPixel] = 1029;
    lens->BeginHand();
    Feed(bright);  // frame 1: summed
    for (int n = 2; n <= 60; ++n) Feed(base);
    ASSERT_TRUE(lens->IsDone());
    const int32_t* table = lens->HandTable();
    EXPECT_EQ(table[kOutsidePixel], 0);
    EXPECT_EQ(table[kBlockPixel], 0);
    EXPECT_EQ(table[otherBlockPixel], -24);
    EXPECT_EQ(table[0], 0);
}

TEST_F(LensCalibTest, CorrectionWrapsModulo65536) {
    const int darkPixel = 10;
    const int brightPixel = 20;
    Frame calib = Uniform(1000);
    calib[darkPixel] = 1020;    // correction -20
    calib[brightPixel] = 980;   // correction +20
    Calibrate(calib);
    Frame frame = Uniform(1000);
    frame[darkPixel] = 10;
    frame[brightPixel] = 65530;
    Frame out = Feed(frame);
    EXPECT_EQ(out[darkPixel], 65526);
    EXPECT_EQ(out[brightPixel], 14);
    EXPECT_EQ(out[0], 1000);
}

TEST_F(LensCalibTest, FlatFieldComesOutAtTheBlockMean) {
    // A frame equal to the averages taken comes out equal to the block's mean.
    Frame scene(kFramePixels);
    for (int i = 0; i < kFramePixels; ++i) scene[i] = static_cast<uint16_t>(2000 + (static_cast<int64_t>(i) * 7919) % 3001);
    Calibrate(scene);
    int32_t blockSum = 0;
    for (int r = 101; r <= 105; ++r)
        for (int c = 183; c <= 187; ++c) blockSum += scene[r * kFrameWidth + c];
    EXPECT_EQ(Feed(scene), Uniform(static_cast<uint16_t>(blockSum / 25)));
}

TEST_F(LensCalibTest, SecondRequestWhileCollectingRestartsFromItsFirstFrame) {
    lens->BeginHand();
    FeedUnchanged(Uniform(3000), 20);  // partial sums of a different scene
    lens->BeginHand();
    Frame calib = WithPixel(1000, kOutsidePixel, 1200);
    for (int n = 1; n <= 60; ++n) {
        ASSERT_EQ(Feed(calib), calib);
        ASSERT_EQ(lens->IsDone(), n == 60) << "frame " << n << " after the second request";
    }
    EXPECT_EQ(CountMessages(kPrompt), 2);
    EXPECT_EQ(CountMessages(kFinished), 1);
    EXPECT_EQ(lens->HandTable()[kOutsidePixel], -200);
    EXPECT_EQ(lens->HandTable()[0], 0);
}

TEST_F(LensCalibTest, RequestAfterCompletionKeepsOldResultUntilNextFrame) {
    Calibrate(WithPixel(1000, kOutsidePixel, 1200));
    ASSERT_TRUE(lens->IsDone());
    lens->BeginHand();
    EXPECT_TRUE(lens->IsDone()) << "before the next frame the previous result stands";
    Frame f = WithPixel(1100, kOutsidePixel, 1300);
    EXPECT_EQ(Feed(f), f) << "the first frame of a new calibration is not corrected";
    EXPECT_FALSE(lens->IsDone());
    EXPECT_EQ(lens->State(), 2);
}

TEST_F(LensCalibTest, RequestDuringCompletionMessageIsNotOverwritten) {
    // The request arrives while the computing step blocks in its message:
    // that step's successor state must not swallow it.
    fake.SetMessageHook([this](const platform::FakePlatform::MessageRecord& m) {
        if (m.text == kFinished) lens->BeginHand();
    });
    Calibrate(WithPixel(1000, kOutsidePixel, 1200));
    EXPECT_TRUE(lens->IsDone());
    EXPECT_EQ(CountMessages(kPrompt), 2);
    Frame f = WithPixel(1100, kOutsidePixel, 1300);
    EXPECT_EQ(Feed(f), f) << "the request is taken: the frame starts a new calibration";
    EXPECT_EQ(lens->State(), 2);
    EXPECT_FALSE(lens->IsDone());
}

TEST_F(LensCalibTest, RequestsFromAnotherThreadAreTakenByTheNextStep) {
    // Frames run on this thread while a host thread makes requests, each
    // request overlapping the steps around it. The two threads keep step
    // through a latch, not through the scheduler: the host makes request i
    // once i frames have started, and this thread starts a frame only while
    // it is at most two ahead of the requests made. The last request must
    // be taken by a frame that started after it was made: the calibration
    // then counts no more frames than started since.
    constexpr int kRequests = 50;
    constexpr int kAhead = 2;
    Frame f = Uniform(1000);
    std::mutex mutex;
    std::condition_variable changed;
    int framesStarted = 0;
    int requestsMade = 0;
    int startedBeforeLastRequest = -1;
    bool hostGaveUp = false;
    const auto wait = [&](std::unique_lock<std::mutex>& lock, const auto& ready) {
        return changed.wait_for(lock, std::chrono::seconds(60), ready);
    };
    std::thread host([&] {
        for (int i = 0; i < kRequests; ++i) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (!wait(lock, [&] { return framesStarted >= i; })) {
                    hostGaveUp = true;
                    break;
                }
                startedBeforeLastRequest = framesStarted;
            }
            lens->BeginHand();  // runs while the frame thread may be inside a step
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++requestsMade;
            }
            changed.notify_all();
        }
    });
    bool stalled = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!wait(lock, [&] { return requestsMade == kRequests || framesStarted < requestsMade + kAhead; })) {
                stalled = true;
                break;
            }
            if (requestsMade == kRequests) break;
            ++framesStarted;
        }
        changed.notify_all();
        Feed(f);
    }
    host.join();
    ASSERT_FALSE(stalled || hostGaveUp) << "the two threads stopped keeping step";
    ++framesStarted;
    Feed(f);  // starts after the last request was made
    // The frame counted last before the request may still have been about
    // to start its step: it is among those that can take the request.
    const int sinceRequest = framesStarted - startedBeforeLastRequest + 1;
    ASSERT_LE(sinceRequest, kAhead + 3) << "the latch bounds the frames after the last request";
    EXPECT_GE(lens->State(), 2);
    EXPECT_LE(lens->State(), 1 + sinceRequest);
    EXPECT_LE(lens->HandFrameCount(), sinceRequest);
    EXPECT_EQ(CountMessages(kPrompt), kRequests);
}

// ---- the exports -------------------------------------------------------

class LensExportsTest : public test::FakePlatformTest {
protected:
    void TearDown() override {
        SetRunning(false);
        SetJiaoYanType(0);
        test::FakePlatformTest::TearDown();
    }
};

TEST_F(LensExportsTest, BeginHandJiaoYanNeedsARunningSession) {
    ASSERT_FALSE(IsRunning());
    const int32_t stateBefore = LensCalib().State();
    const int32_t okBefore = IsHandJiaoYanOk();
    BeginHandJiaoYan();
    EXPECT_TRUE(fake.Messages().empty());
    Frame f = Uniform(1000);
    LensCalib().ProcessFrame(f.data());
    EXPECT_EQ(LensCalib().State(), stateBefore) << "no request was made";
    EXPECT_EQ(IsHandJiaoYanOk(), okBefore);

    SetRunning(true);  // as OpenDevice leaves it
    BeginHandJiaoYan();
    ASSERT_EQ(fake.Messages().size(), 1u);
    EXPECT_EQ(fake.Messages()[0].text, kPrompt);
    LensCalib().ProcessFrame(f.data());
    EXPECT_EQ(LensCalib().State(), 2);
    EXPECT_EQ(IsHandJiaoYanOk(), 0);
}

TEST_F(LensExportsTest, JiaoYanTypeKeepsTheLowEightBits) {
    const struct {
        int32_t argument;
        int32_t stored;
    } cases[] = {{0, 0}, {7, 7}, {255, 255}, {256, 0}, {511, 255}, {-1, 255}, {0x12345678, 0x78}};
    for (const auto& c : cases) {
        EXPECT_EQ(SetJiaoYanType(c.argument), c.stored) << c.argument;
        EXPECT_EQ(GetJiaoYanType(), c.stored) << c.argument;
    }
}

TEST_F(LensExportsTest, BeginAutoJiaoYanChangesNothing) {
    SetRunning(true);
    for (int32_t type : {0, 1, 2, 255}) {
        SetJiaoYanType(type);
        const int32_t state = LensCalib().State();
        const int32_t ok = IsHandJiaoYanOk();
        BeginAutoJiaoYan();
        EXPECT_EQ(LensCalib().State(), state);
        EXPECT_EQ(IsHandJiaoYanOk(), ok);
        // The next frame takes no request: idle stays idle, collecting goes on.
        Frame f = WithPixel(1000, kOutsidePixel, 1234);
        LensCalib().ProcessFrame(f.data());
        const int32_t expected = (state == 0 || state == 61) ? state : state + 1;
        EXPECT_EQ(LensCalib().State(), expected);
        EXPECT_EQ(GetJiaoYanType(), type);
    }
    EXPECT_TRUE(fake.Messages().empty());
}

}  // namespace
}  // namespace ircam
