// Tests of the interpolation of the current set between the lower and
// upper sets: every pixel bit for bit as defined, and nothing else touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "calibration/calib_data.h"
#include "support/calib_test_util.h"
#include "support/temp_dir.h"

namespace ircam::test {
namespace {

using Slot = CCalibData::Slot;

// Difference, quotient, product, sum, in double precision, then to float.
float Reference(float low, float up, float t, float tl, float tu) {
    // Both differences are taken in double because one operand is widened first; subtracting as
    // floats could round before the quotient is formed.
    const double span = static_cast<double>(tu) - tl;
    const double at = static_cast<double>(t) - tl;
    // Division comes before multiplication and only the final sum is rounded to float. Another
    // order can change the last bit and fail the bitwise comparison. With low 20, up 30, tl 30, tu
    // 35 and t 24, span is 5, at is -6 and the result is 20 + 10 / 5 * -6 = 8.
    return static_cast<float>(low + (static_cast<double>(up) - low) / span * at);
}

calset::CalibrationSet RandomSet(int tag, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> offsets(-30000.0f, 30000.0f);
    std::uniform_real_distribution<float> gains(-3.0f, 3.0f);
    calset::CalibrationSet set = TaggedSet(tag, 0.0f);
    for (size_t i = 0; i < set.offset.size(); ++i) {
        set.offset[i] = offsets(random);
        set.gain[i] = gains(random);
    }
    set.offset[0] = 3.4e38f;  // sums that leave the float range stay unclamped
    // Negative zero in both sets gives a difference of +0.0, so the result is +0.0 when t lies
    // above tl and -0.0 when it lies below. A plain == would not tell the two apart, memcmp does.
    set.gain[1] = -0.0f;
    return set;
}

TEST(Interpolate, EveryPixelAsDefinedAndOnlyTheCurrentSetChanges) {
    TempDir folder;
    const calset::CalibrationSet lower = RandomSet(20, 1), upper = RandomSet(30, 2);
    const std::string lowerPath = folder.File("lower.kiv"), upperPath = folder.File("upper.kiv");
    ASSERT_TRUE(calset::WriteCalibrationSet(lowerPath, lower));
    ASSERT_TRUE(calset::WriteCalibrationSet(upperPath, upper));
    std::unique_ptr<CCalibData> store = NewStore();
    ASSERT_TRUE(store->LoadSet(lowerPath.c_str(), Slot::Lower));
    ASSERT_TRUE(store->LoadSet(upperPath.c_str(), Slot::Upper));

    struct Temperatures {
        float t, tl, tu;
    };
    // The first case lies inside the interval, the others above or below it, where the line is
    // extended and not clamped: 24 between 10 and 15 gives D = 20 + 10 / 5 * 14 = 48. Each round
    // must start from unchanged lower and upper tables.
    for (const Temperatures& k : {Temperatures{23.45f, 20.0f, 30.0f}, Temperatures{24.0f, 30.0f, 35.0f},
                                  Temperatures{24.0f, 10.0f, 15.0f}, Temperatures{5.0f, 5.1f, 39.9f}}) {
        SCOPED_TRACE(::testing::Message() << k.t << " between " << k.tl << " and " << k.tu);
        store->Interpolate(k.t, k.tl, k.tu);
        const CCalibData::Tables& current = store->SlotTables(Slot::Current);
        for (int i = 0; i < kFramePixels; ++i) {
            const size_t u = static_cast<size_t>(i);
            const float offset = Reference(lower.offset[u], upper.offset[u], k.t, k.tl, k.tu);
            const float gain = Reference(lower.gain[u], upper.gain[u], k.t, k.tl, k.tu);
            // ASSERT stops at the first wrong pixel, which keeps one fault from printing a line
            // for every pixel.
            ASSERT_EQ(0, std::memcmp(&offset, &current.offset[i], sizeof offset)) << "offset " << i;
            ASSERT_EQ(0, std::memcmp(&gain, &current.gain[i], sizeof gain)) << "gain " << i;
        }
        double d = 0, e = 0;
        store->GetDAndE(&d, &e);
        const double span = static_cast<double>(k.tu) - k.tl, at = static_cast<double>(k.t) - k.tl;
        EXPECT_EQ(20.0 + (30.0 - 20.0) / span * at, d);
        EXPECT_EQ(-20.0 + (-30.0 + 20.0) / span * at, e);
    }
    // The inputs and the fields of the file read last stay.
    EXPECT_TRUE(std::equal(lower.offset.begin(), lower.offset.end(), store->SlotTables(Slot::Lower).offset));
    EXPECT_TRUE(std::equal(upper.gain.begin(), upper.gain.end(), store->SlotTables(Slot::Upper).gain));
    EXPECT_EQ(20.0, store->SlotD(Slot::Lower));
    EXPECT_EQ(-30.0, store->SlotE(Slot::Upper));
    EXPECT_EQ(upperPath, store->LastPath());
    EXPECT_EQ(1030, store->PostTableValue());
    char number[10];
    store->CopyCameraNo(number);
    EXPECT_STREQ("CAM30", number);
}

}  // namespace
}  // namespace ircam::test
