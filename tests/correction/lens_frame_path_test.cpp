// lens_frame_path_test.cpp - the lens-cap calibration through the whole frame
// path: datagrams in, gain/offset correction, the lens-cap step, rotation
// into the host buffer and the callback (fake network, identity calibration).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/frame.h"
#include "ircam.h"
#include "support/fake_fixture.h"
#include "support/message_texts.h"
#include "support/frames.h"
#include "support/identity_calibration.h"
#include "support/wait.h"

namespace ircam {
namespace {

const std::string& kPrompt = test::kCoverLensPrompt;
const std::string& kFinished = test::kCalibrationFinished;
const std::string& kCaption = test::kNoticeCaption;

constexpr uint16_t kPort = 6351;
constexpr int kOutsidePixel = 300 * kFrameWidth + 400;

using Frame = std::vector<uint16_t>;

Frame WithPixel(uint16_t background, int pixel, uint16_t value) {
    Frame f(kFramePixels, background);
    f[pixel] = value;
    return f;
}

class LensFramePathTest : public test::FakePlatformTest {
protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        PutCameraIPAddress("127.0.0.2");
        // The completion message is shown on the delivery thread: what the
        // host would see while it is up.
        fake.SetMessageHook([this](const platform::FakePlatform::MessageRecord& m) {
            if (m.text == kFinished) okWhileFinishedShown_.store(IsHandJiaoYanOk());
        });
    }

    void Open(bool withBuffer) {
        ASSERT_EQ(OpenDevice(&log_, 0, test::CallbackLog::Callback, withBuffer ? host_.data() : nullptr), 1);
        test::LoadIdentityCalibration();
        delivered_ = log_.Calls();
    }

    bool Send(const Frame& frame) {
        for (int s = 0; s < 16; ++s) {
            std::vector<uint8_t> d = test::FrameDatagram(frame, s);
            if (!fake.InjectDatagram(kPort, test::kTestCamera, d.data(), d.size())) return false;
        }
        return true;
    }

    // One delivered frame: of two complete frames only the first is handed
    // over; waits for its callback so that no two deliveries merge.
    void Deliver(const Frame& frame) {
        ASSERT_TRUE(Send(frame));
        ASSERT_TRUE(Send(frame));
        ++delivered_;
        ASSERT_TRUE(log_.WaitForCalls(delivered_, 5000)) << "delivery " << delivered_ << " did not come";
    }

    // Delivers frame n times; each must reach the host unchanged, and the
    // calibration must not report done before the last one (when doneAtLast).
    void DeliverUnchanged(const Frame& frame, int n, bool doneAtLast) {
        const Frame rotated = test::Rotated(frame);
        for (int i = 1; i <= n; ++i) {
            Deliver(frame);
            ASSERT_TRUE(host_ == rotated) << "delivery " << i << " of " << n << " was changed";
            ASSERT_EQ(IsHandJiaoYanOk(), (doneAtLast && i == n) ? 1 : 0) << "delivery " << i << " of " << n;
        }
    }

    int Count(const std::string& text) {
        int n = 0;
        for (const auto& m : fake.Messages()) n += m.text == text ? 1 : 0;
        return n;
    }

    test::CallbackLog log_;
    int delivered_ = 0;
    Frame host_ = Frame(IRCAM_ROTATED_PIXELS, 0);
    std::atomic<int> okWhileFinishedShown_{-1};
};

TEST_F(LensFramePathTest, CalibrationThenCorrectedFrames) {
    Open(true);
    const Frame calib = WithPixel(1000, kOutsidePixel, 1200);
    const int okBefore = IsHandJiaoYanOk();
    BeginHandJiaoYan();
    ASSERT_EQ(Count(kPrompt), 1);
    EXPECT_EQ(fake.Messages()[0].caption, kCaption);
    EXPECT_EQ(fake.Messages()[0].style, 0u);
    EXPECT_EQ(IsHandJiaoYanOk(), okBefore) << "unchanged until the next frame";

    DeliverUnchanged(calib, 60, true);
    EXPECT_EQ(Count(kFinished), 1);
    EXPECT_EQ(okWhileFinishedShown_.load(), 0) << "done only once the message is dismissed";

    Deliver(WithPixel(1100, kOutsidePixel, 1300));
    EXPECT_TRUE(host_ == test::Rotated(Frame(kFramePixels, 1100)));
    Deliver(WithPixel(1100, kOutsidePixel, 1300));
    EXPECT_TRUE(host_ == test::Rotated(Frame(kFramePixels, 1100))) << "every later frame is corrected";
    EXPECT_EQ(Count(kFinished), 1);
    EXPECT_EQ(IsHandJiaoYanOk(), 1);
    EXPECT_EQ(CloseDevice(), 0);
}

TEST_F(LensFramePathTest, SecondRequestWhileCollectingStartsOver) {
    Open(true);
    BeginHandJiaoYan();
    DeliverUnchanged(WithPixel(3000, kOutsidePixel, 3500), 20, false);
    BeginHandJiaoYan();
    EXPECT_EQ(Count(kPrompt), 2);
    // The 60 frames count from the first frame after the second prompt:
    // had the 20 earlier ones counted, the result would have come sooner
    // and held a different correction.
    DeliverUnchanged(WithPixel(1000, kOutsidePixel, 1200), 60, true);
    EXPECT_EQ(Count(kFinished), 1);
    Deliver(WithPixel(1100, kOutsidePixel, 1300));
    EXPECT_TRUE(host_ == test::Rotated(Frame(kFramePixels, 1100)));
    EXPECT_EQ(CloseDevice(), 0);
}

TEST_F(LensFramePathTest, NoProgressWithoutAHostBufferAndTheNextSessionGoesOn) {
    Open(false);
    const int okBefore = IsHandJiaoYanOk();
    BeginHandJiaoYan();
    ASSERT_EQ(Count(kPrompt), 1);
    // Callbacks come, but without a buffer no frame reaches the calibration.
    for (int i = 0; i < 70; ++i) Deliver(WithPixel(1000, kOutsidePixel, 1200));
    EXPECT_EQ(Count(kFinished), 0);
    EXPECT_EQ(IsHandJiaoYanOk(), okBefore);
    EXPECT_EQ(CloseDevice(), 0);

    // The request waits across sessions and is taken by the next session's frames.
    Open(true);
    DeliverUnchanged(WithPixel(1000, kOutsidePixel, 1200), 60, true);
    Deliver(WithPixel(1100, kOutsidePixel, 1300));
    EXPECT_TRUE(host_ == test::Rotated(Frame(kFramePixels, 1100)));
    EXPECT_EQ(CloseDevice(), 0);
}

TEST_F(LensFramePathTest, WithoutASessionNothingIsAsked) {
    BeginHandJiaoYan();
    EXPECT_TRUE(fake.Messages().empty());
    // A session opened afterwards delivers its frames as they come.
    Open(true);
    const int ok = IsHandJiaoYanOk();
    const Frame f = WithPixel(1000, kOutsidePixel, 1200);
    Deliver(f);
    if (ok == 0) {
        // No calibration finished in this process: frames pass unchanged.
        EXPECT_TRUE(host_ == test::Rotated(f));
    }
    EXPECT_EQ(IsHandJiaoYanOk(), ok);
    EXPECT_TRUE(fake.Messages().empty());
    EXPECT_EQ(CloseDevice(), 0);
}

}  // namespace
}  // namespace ircam
