// Delivered frames carry the gain/offset correction of the current set:
// the set OpenDevice selects for 24.0 at once, and the set that a deferred
// ambient temperature selects while frames flow. Runs the whole frame path
// over the fake platform.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "calibration/file_link.h"
#include "calibration/selection.h"
#include "core/library.h"
#include "correction/gain_offset.h"
#include "ircam.h"
#include "support/calib_test_util.h"
#include "support/default_camera.h"
#include "support/fake_fixture.h"
#include "support/frames.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ircam::test {
namespace {

constexpr uint16_t kPort = 6351;

calset::CalibrationSet PixelwiseSet(float gainBase, float offsetBase) {
    calset::CalibrationSet set = calset::UniformSet(1.0f, 0.0f);
    for (size_t i = 0; i < set.gain.size(); ++i) {
        set.gain[i] = gainBase + static_cast<float>(i % 7) * 0.125f;
        set.offset[i] = offsetBase - static_cast<float>(i % 5) * 3.5f;
    }
    return set;
}

std::vector<uint16_t> Corrected(const std::vector<uint16_t>& frame, const calset::CalibrationSet& set) {
    std::vector<uint16_t> out(frame.size());
    for (size_t i = 0; i < frame.size(); ++i) out[i] = gain_offset::CorrectPixel(frame[i], set.gain[i], set.offset[i]);
    return out;
}

class CalibrationDeliveryTest : public FakePlatformTest {
protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        PutCameraIPAddress("127.0.0.2");
        ASSERT_TRUE(calset::WriteCalibrationSet(folder.File("kivset240.kiv"), set240));
        ASSERT_TRUE(calset::WriteCalibrationSet(folder.File("kivset300.kiv"), set300));
        cwd = std::make_unique<ScopedCurrentDirectory>(folder.Path());
        library = std::make_unique<ScopedLibraryDirectory>(folder.Path());
        TakeListBuildTurn();
        SetList().Clear();
        BuildSetList(SetList());
    }
    void TearDown() override {
        FakePlatformTest::TearDown();  // closes the session
        SetList().Clear();
        library.reset();
        cwd.reset();
    }

    bool SendFrame(uint32_t seed) {
        const std::vector<uint16_t> frame = TestFrame(seed);
        for (int s = 0; s < 16; ++s) {
            const std::vector<uint8_t> d = FrameDatagram(frame, s);
            if (!fake.InjectDatagram(kPort, kTestCamera, d.data(), d.size())) return false;
        }
        return true;
    }

    // Sends frames seed and seed + 1 (only the first is delivered) and waits for callback n.
    void Deliver(CallbackLog& log, uint32_t seed, int n) {
        ASSERT_TRUE(SendFrame(seed));
        ASSERT_TRUE(SendFrame(seed + 1));
        ASSERT_TRUE(log.WaitForCalls(n, 5000)) << "callback " << n << " did not come";
    }

    calset::CalibrationSet set240 = PixelwiseSet(2.0f, -100.0f);
    calset::CalibrationSet set300 = PixelwiseSet(0.5f, 40.0f);
    TempDir folder;
    std::unique_ptr<ScopedCurrentDirectory> cwd;
    std::unique_ptr<ScopedLibraryDirectory> library;
    std::vector<uint16_t> host = std::vector<uint16_t>(IRCAM_ROTATED_PIXELS, 0xABCD);
};

TEST_F(CalibrationDeliveryTest, FramesCarryTheSelectedSet) {
    CallbackLog log;
    ASSERT_EQ(1, OpenDevice(&log, 0, CallbackLog::Callback, host.data()));
    // OpenDevice selected kivset240.kiv before the frames started.
    Deliver(log, 11, 1);
    EXPECT_TRUE(host == Rotated(Corrected(TestFrame(11), set240)));

    ChangeTheDatFile(30.0f);  // running: only recorded
    Deliver(log, 21, 2);
    EXPECT_TRUE(host == Rotated(Corrected(TestFrame(21), set240)));

    SetDatCompensateMode(1);  // selects kivset300.kiv while frames flow
    Deliver(log, 31, 3);
    EXPECT_TRUE(host == Rotated(Corrected(TestFrame(31), set300)));
    EXPECT_EQ(0, CloseDevice());
}

}  // namespace
}  // namespace ircam::test
