// Tests of the gain and offset correction: the per-pixel arithmetic, every
// implementation bit for bit against it, rounding modes, and frames
// corrected with one whole set while the set is being replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "calibration/calib_data.h"
#include "calset.h"
#include "base/frame.h"
#include "correction/gain_offset.h"
#include "correction/pixel_simd.h"
#include "support/random_tables.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#if defined(IRCAM_HAVE_AVX512)
#include <cpuid.h>
#endif

namespace ircam::test {
namespace {

using gain_offset::Path;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct PixelCase {
    uint16_t value;
    float gain;
    float offset;
    uint16_t expected;
};

const PixelCase kPixelCases[] = {
    {1234, 1.0f, 0.99f, 1234},             // 1234.99 truncates to 1234
    {0, 1.0f, -0.7f, 0},                   // -0.7 truncates to 0
    {0, 1.0f, -1.2f, 65535},               // -1.2 truncates to -1
    {777, 1.0f, 0.0f, 777},                // identity
    {40000, 2.0f, 0.0f, 14464},            // 80,000 modulo 65,536
    {35000, 2.0f, 0.0f, 4464},             // 70,000
    {32768, 2.0f, 0.0f, 0},                // 65,536
    {50, 1.0f, -100.0f, 65486},            // -50
    {100, 1.0f, -100.0f, 0},
    {0, 1.0f, -0.5f, 0},
    {1, 1.0f, -0.5f, 0},                   // 0.5 truncates to 0
    {65535, -1.0f, 0.0f, 1},               // -65,535
    {65535, 30000.0f, 0.0f, static_cast<uint16_t>(1966050000u & 0xFFFFu)},
    {3, 0.1f, 0.7f, 0},                    // 0.99999999 in double (float arithmetic would give 1)
    {100, 1e9f, 0.0f, 0},                  // beyond the 32-bit range: -2^31, low bits 0
    {127, 1.0f, 2147483520.0f, 65535},     // 2^31 - 1 exactly: still in range
    {5, 1.0f, 2147483648.0f, 0},           // 2^31 + 5: out of range, not wrapped to 5
    {3, -1.0f, -2147483648.0f, 0},         // -2^31 - 3: out of range, not wrapped to 65,533
    {1, -0.5f, -2147483648.0f, 0},         // -2^31 - 0.5 truncates to -2^31
    {9, kNaN, 0.0f, 0},
    {9, 1.0f, kNaN, 0},
    {9, kInf, 0.0f, 0},
    {9, 1.0f, -kInf, 0},
    {0, kInf, 0.0f, 0},                    // inf x 0 is not a number
    {0, 0.0f, 0.0f, 0},                    // all-zero tables correct everything to 0
    {65535, 0.0f, 0.0f, 0},
    // Single precision lands on the wrong side of an integer: 65,535 x
    // (1 + 2^-23) - 2^-7 is 65,535 - 1.2e-7, which float arithmetic
    // rounds up to 65,535; and its mirror below zero.
    {65535, 1.00000012f, -0.0078125f, 65534},
    {65535, -1.00000012f, 0.0078125f, 2},  // -65,534.99999988 truncates to -65,534
    {40000, 1.0f, 0.99999994f, 40000},     // 40,000.99999994: rounds to 40,001 in float
};

// Every path applied to whole frames filled with the case.
TEST(GainOffsetArithmetic, EachCaseOnEveryPath) {
    std::vector<uint16_t> frame(kFramePixels);
    std::vector<float> gain(kFramePixels), offset(kFramePixels);
    for (const PixelCase& c : kPixelCases) {
        SCOPED_TRACE(::testing::Message() << c.value << " x " << c.gain << " + " << c.offset);
        EXPECT_EQ(c.expected, gain_offset::CorrectPixel(c.value, c.gain, c.offset));
        for (Path path : AvailablePaths()) {
            SCOPED_TRACE(gain_offset::Name(path));
            std::fill(frame.begin(), frame.end(), c.value);
            std::fill(gain.begin(), gain.end(), c.gain);
            std::fill(offset.begin(), offset.end(), c.offset);
            gain_offset::Apply(path, frame.data(), gain.data(), offset.data(), frame.size());
            for (size_t i = 0; i < frame.size(); ++i) {
                ASSERT_EQ(c.expected, frame[i]) << "pixel " << i;
            }
        }
    }
}

std::vector<uint16_t> Reference(const std::vector<uint16_t>& frame, const std::vector<float>& gain,
                                const std::vector<float>& offset, size_t first, size_t count) {
    std::vector<uint16_t> out = frame;
    for (size_t i = first; i < first + count; ++i) out[i] = gain_offset::CorrectPixel(frame[i], gain[i], offset[i]);
    return out;
}

// Whole random frames, and ranges that start and end off the vector width,
// give exactly the per-pixel result on every path.
TEST(GainOffsetPaths, BitExactWithThePerPixelDefinition) {
    std::mt19937 random(20240601);
    std::vector<uint16_t> frame(kFramePixels);
    std::vector<float> gain(kFramePixels), offset(kFramePixels);
    struct Range {
        size_t first, count;
    };
    const Range ranges[] = {{0, kFramePixels}, {1, kFramePixels - 4}, {3, 29}, {5, 7}, {0, 15}, {0, 0}};
    for (int round = 0; round < 3; ++round) {
        FillRandom(random, frame, gain, offset);
        for (const Range& r : ranges) {
            const std::vector<uint16_t> expected = Reference(frame, gain, offset, r.first, r.count);
            for (Path path : AvailablePaths()) {
                SCOPED_TRACE(::testing::Message() << gain_offset::Name(path) << " from " << r.first << " count "
                                                  << r.count);
                std::vector<uint16_t> work = frame;
                gain_offset::Apply(path, work.data() + r.first, gain.data() + r.first, offset.data() + r.first,
                                   r.count);
                for (size_t i = 0; i < work.size(); ++i) ASSERT_EQ(expected[i], work[i]) << "pixel " << i;
            }
        }
    }
}

// The rounding mode of the thread does not change the truncation toward
// zero, and every path still agrees with the per-pixel definition.
TEST(GainOffsetPaths, TruncationIgnoresTheRoundingMode) {
    std::mt19937 random(7);
    std::vector<uint16_t> frame(4096);
    std::vector<float> gain(frame.size()), offset(frame.size());
    FillRandom(random, frame, gain, offset);
    const int saved = std::fegetround();
    for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        ASSERT_EQ(0, std::fesetround(mode));
        SCOPED_TRACE(::testing::Message() << "mode " << mode);
        EXPECT_EQ(1234, gain_offset::CorrectPixel(1234, 1.0f, 0.99f));
        EXPECT_EQ(0, gain_offset::CorrectPixel(0, 1.0f, -0.7f));
        EXPECT_EQ(65535, gain_offset::CorrectPixel(0, 1.0f, -1.2f));
        EXPECT_EQ(1, gain_offset::CorrectPixel(2, 1.0f, -0.5f));
        const std::vector<uint16_t> expected = Reference(frame, gain, offset, 0, frame.size());
        for (Path path : AvailablePaths()) {
            std::vector<uint16_t> work = frame;
            gain_offset::Apply(path, work.data(), gain.data(), offset.data(), work.size());
            EXPECT_TRUE(work == expected) << gain_offset::Name(path);
        }
    }
    std::fesetround(saved);
}

TEST(GainOffsetPaths, BestIsAvailable) {
    EXPECT_TRUE(gain_offset::Available(gain_offset::Best()));
    EXPECT_TRUE(gain_offset::Available(Path::Scalar));
}

// The path taken is the widest available one short of AVX-512, which stays
// beside the others for comparison: its delivery measured less than the
// gain over AVX2 it would have to show (docs/benchmarks.md).
TEST(GainOffsetPaths, TheChoiceIsAvx2WhereItRuns) {
    const Path expected = gain_offset::Available(Path::Avx2)   ? Path::Avx2
                          : gain_offset::Available(Path::Sse2) ? Path::Sse2
                                                               : Path::Scalar;
    EXPECT_EQ(gain_offset::Name(expected), std::string(gain_offset::Name(gain_offset::Best())));
}

// AVX-512 is offered exactly where the processor has its foundation and
// byte/word instructions (and AVX2 and FMA for the remainders) and the
// system saves the opmask and ZMM registers: read here from CPUID and XCR0
// directly, apart from the compiler's check the library uses.
TEST(GainOffsetPaths, Avx512OfferedExactlyWhereTheCpuAndSystemHaveIt) {
#if !defined(IRCAM_HAVE_AVX512)
    EXPECT_FALSE(gain_offset::Available(Path::Avx512));
    GTEST_SKIP() << "no AVX-512 path in this build (x86-64 only)";
#else
    unsigned a = 0, b = 0, c = 0, d = 0;
    ASSERT_NE(0, __get_cpuid(1, &a, &b, &c, &d));
    const bool fma = (c & bit_FMA) != 0;
    bool statesSaved = false;
    if ((c & bit_OSXSAVE) != 0) {
        uint32_t low = 0, high = 0;
        asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0u));
        (void)high;
        // SSE, YMM, opmask, ZMM_Hi256, Hi16_ZMM
        statesSaved = (low & 0xE6u) == 0xE6u;
    }
    bool avx2 = false, avx512 = false;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) != 0) {
        avx2 = (b & bit_AVX2) != 0;
        avx512 = (b & bit_AVX512F) != 0 && (b & bit_AVX512BW) != 0;
    }
    const bool expected = fma && avx2 && avx512 && statesSaved;
    EXPECT_EQ(expected, gain_offset::Available(Path::Avx512));
    if (!expected) GTEST_SKIP() << "no AVX-512 here: the bit-exact tests ran the other paths only";
#endif
}

// ---- the store's correction

class StoreCorrectionTest : public ::testing::Test {
protected:
    std::string Write(const std::string& name, float gain, float offset) {
        const std::string path = folder.File(name);
        EXPECT_TRUE(calset::WriteCalibrationSet(path, calset::UniformSet(gain, offset)));
        return path;
    }

    TempDir folder;
    std::unique_ptr<CCalibData> store = std::make_unique<CCalibData>();
};

TEST_F(StoreCorrectionTest, UsesTheCurrentSet) {
    std::vector<uint16_t> frame(kFramePixels);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint16_t>(i * 7);
    std::vector<uint16_t> work = frame;
    store->ApplyGainOffset(work.data());  // before any load: all zero
    EXPECT_TRUE(std::all_of(work.begin(), work.end(), [](uint16_t v) { return v == 0; }));

    ASSERT_TRUE(store->LoadSet(Write("identity.kiv", 1.0f, 0.0f).c_str(), CCalibData::Slot::Current));
    work = frame;
    store->ApplyGainOffset(work.data());
    EXPECT_TRUE(work == frame);

    // A non-uniform set: each pixel with its own gain and offset.
    calset::CalibrationSet set = calset::UniformSet(1.0f, 0.0f);
    for (size_t i = 0; i < set.gain.size(); ++i) {
        set.gain[i] = 0.5f + static_cast<float>(i % 5);
        set.offset[i] = static_cast<float>(i % 11) - 5.25f;
    }
    const std::string path = folder.File("ramp.kiv");
    ASSERT_TRUE(calset::WriteCalibrationSet(path, set));
    ASSERT_TRUE(store->LoadSet(path.c_str(), CCalibData::Slot::Current));
    work = frame;
    store->ApplyGainOffset(work.data());
    for (size_t i = 0; i < frame.size(); ++i) {
        ASSERT_EQ(gain_offset::CorrectPixel(frame[i], set.gain[i], set.offset[i]), work[i]) << "pixel " << i;
    }
    store->ApplyGainOffset(nullptr);  // ignored
}

// While the current set is replaced (loads and interpolations) frames keep
// being corrected: each frame shows exactly one of the sets, never a mixture.
TEST_F(StoreCorrectionTest, EveryFrameUsesOneWholeSet) {
    const std::string a = Write("a.kiv", 1.0f, 0.0f);
    const std::string b = Write("b.kiv", 1.0f, 8.0f);
    ASSERT_TRUE(store->LoadSet(a.c_str(), CCalibData::Slot::Current));
    ASSERT_TRUE(store->LoadSet(a.c_str(), CCalibData::Slot::Lower));
    ASSERT_TRUE(store->LoadSet(b.c_str(), CCalibData::Slot::Upper));

    std::atomic<bool> done{false};
    std::atomic<int> frames{0};
    std::atomic<int> mixed{0};
    std::thread delivery([&] {
        std::vector<uint16_t> frame(kFramePixels);
        // Bounded: ends when the writer is done, or after a fixed number of frames.
        for (int n = 0; n < 100000 && !done.load(); ++n) {
            std::fill(frame.begin(), frame.end(), uint16_t{1000});
            store->ApplyGainOffset(frame.data());
            const uint16_t v = frame[0];
            const bool known = v == 1000 || v == 1008 || v == 1004;
            if (!known || std::any_of(frame.begin(), frame.end(), [v](uint16_t p) { return p != v; })) ++mixed;
            ++frames;
        }
    });
    // The replacements start once a frame has been corrected, so that the
    // two overlap however the threads are scheduled.
    if (!test::WaitUntil([&] { return frames.load() > 0; }, 60000)) {
        done = true;
        delivery.join();
        FAIL() << "the delivery thread corrected no frame";
    }
    for (int round = 0; round < 20; ++round) {
        store->LoadSet((round % 2 == 0 ? b : a).c_str(), CCalibData::Slot::Current);
        store->Interpolate(25.0f, 20.0f, 30.0f);  // offset 4
    }
    done = true;
    delivery.join();
    EXPECT_EQ(0, mixed.load());
    EXPECT_GT(frames.load(), 0);
}

}  // namespace
}  // namespace ircam::test
