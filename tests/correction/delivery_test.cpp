// Tests of the one-pass delivery step: on every path, the host buffer holds
// exactly what the separate plain steps give (gain and offset per pixel,
// the lens corrections added modulo 65,536, the rotation rule), for random
// frames and tables, for edge values, under every rounding mode.
#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "base/frame.h"
#include "correction/delivery.h"
#include "correction/gain_offset.h"
#include "support/random_tables.h"

namespace ircam::test {
namespace {

using gain_offset::Path;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Four parallel arrays indexed by raw pixel, row by row. The lens corrections are signed 32-bit,
// wider than a pixel, so that sums past either end of the 16-bit range can be tested.
struct Frame {
    std::vector<uint16_t> raw = std::vector<uint16_t>(kFramePixels);
    std::vector<float> gain = std::vector<float>(kFramePixels);
    std::vector<float> offset = std::vector<float>(kFramePixels);
    std::vector<int32_t> lens = std::vector<int32_t>(kFramePixels);
};

// The plain definition, step by step: correct, add, turn.
std::vector<uint16_t> PlainSteps(const Frame& f, bool withLens) {
    std::vector<uint16_t> work(kFramePixels), out(kFramePixels);
    for (int i = 0; i < kFramePixels; ++i) work[i] = gain_offset::CorrectPixel(f.raw[i], f.gain[i], f.offset[i]);
    if (withLens) {
        // Both operands are added as unsigned, so a negative or huge correction wraps with no
        // signed overflow, and the mask keeps the low 16 bits: 10 with a correction of -20 gives
        // 65,526.
        for (int i = 0; i < kFramePixels; ++i)
            work[i] = static_cast<uint16_t>((static_cast<uint32_t>(work[i]) + static_cast<uint32_t>(f.lens[i])) & 0xFFFFu);
    }
    // A quarter turn clockwise: raw row r, column c lands in host row c, column kFrameHeight - 1 -
    // r. Raw pixel 0 therefore goes to host element kFrameHeight - 1.
    for (int r = 0; r < kFrameHeight; ++r)
        for (int c = 0; c < kFrameWidth; ++c)
            out[static_cast<size_t>(kFrameHeight - 1 - r) + static_cast<size_t>(kRotatedWidth) * c] =
                work[static_cast<size_t>(r) * kFrameWidth + c];
    return out;
}

// Runs every path with and without lens corrections; the host buffer starts
// with a pattern none of the results keeps, so an element left unwritten shows.
void ExpectEveryPathMatches(const Frame& f) {
    for (bool withLens : {false, true}) {
        // Computed under the rounding mode the caller has set, once for all paths, so that each
        // path is held to the same result.
        const std::vector<uint16_t> expected = PlainSteps(f, withLens);
        for (Path path : AvailablePaths()) {
            SCOPED_TRACE(::testing::Message() << gain_offset::Name(path) << (withLens ? " with" : " without")
                                              << " lens corrections");
            const std::vector<uint16_t> rawBefore = f.raw;
            std::vector<uint16_t> host(kFramePixels);
            // XOR with a nonzero constant differs from the expected value at every element,
            // whatever that value is. A constant fill could equal a right result by chance and
            // hide a skipped element.
            for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<uint16_t>(expected[i] ^ 0x5A5Au);
            delivery::CorrectAndTurn(path, f.raw.data(), f.gain.data(), f.offset.data(),
                                     withLens ? f.lens.data() : nullptr, host.data());
            // A mismatch returns from this helper only: the remaining paths are skipped, but the
            // calling test goes on to its next mode or case and still restores the rounding mode.
            for (size_t i = 0; i < host.size(); ++i) ASSERT_EQ(expected[i], host[i]) << "host element " << i;
            ASSERT_TRUE(f.raw == rawBefore) << "the handed-over frame is not changed";
        }
    }
}

void FillRandomFrame(std::mt19937& random, Frame& f) {
    FillRandom(random, f.raw, f.gain, f.offset);
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_int_distribution<int32_t> any(std::numeric_limits<int32_t>::min(),
                                               std::numeric_limits<int32_t>::max());
    std::uniform_int_distribution<int32_t> small(-300, 300);
    const int32_t edges[] = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), -20,
                             65536, -65536, 65535, -1, 0};
    for (int32_t& c : f.lens) {
        const int k = pick(random);
        // About six in ten corrections are small, two are any 32-bit value and two come from the
        // edge list. A negative draw is still a valid index, because the cast to unsigned comes
        // before the remainder: -1 gives 7.
        c = k < 6 ? small(random) : k < 8 ? any(random) : edges[static_cast<size_t>(any(random)) % 8];
    }
}

TEST(DeliveryPaths, RandomFramesAndTablesUnderEveryRoundingMode) {
    std::mt19937 random(20250101);
    Frame f;
    // The rounding mode belongs to the thread and outlives the test, so it is put back at the end
    // for the tests that follow.
    const int saved = std::fegetround();
    for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        SCOPED_TRACE(::testing::Message() << "rounding mode " << mode);
        ASSERT_EQ(0, std::fesetround(mode));
        // The generator runs on from mode to mode, so each mode gets a new frame, while the fixed
        // seed lets a failure be repeated.
        FillRandomFrame(random, f);
        ExpectEveryPathMatches(f);
    }
    std::fesetround(saved);
}

// Whole frames of one edge case each, the lens corrections wrapping too.
TEST(DeliveryPaths, EdgeValues) {
    struct Edge {
        uint16_t value;
        float gain;
        float offset;
        int32_t lens;
    };
    // Each case is run with and without its lens value. A NaN gain corrects to 0, and lens 7 then
    // makes it 7; 65,535 with lens 1 wraps to 0; 40,000 x 2 leaves 14,464, which lens 65,536 does
    // not change.
    const Edge edges[] = {
        {9, kNaN, 0.0f, 7},           {9, 1.0f, kNaN, 0},           {9, kInf, 0.0f, -3},
        {9, 1.0f, -kInf, 0},          {0, kInf, 0.0f, 0},           {100, 1e9f, 0.0f, 5},
        {65535, 3.4e38f, 0.0f, 0},    {50, 1.0f, -100.0f, 0},       {10, 1.0f, 0.0f, -20},
        {0, 1.0f, -0.5f, 0},          {1, 1.0f, -0.5f, 0},          {65535, 1.0f, 0.0f, 1},
        {65535, -1.0f, 0.0f, 0},      {127, 1.0f, 2147483520.0f, 0}, {5, 1.0f, 2147483648.0f, 0},
        {1, -0.5f, -2147483648.0f, 0}, {3, 0.1f, 0.7f, 0},          {40000, 2.0f, 0.0f, 65536},
    };
    Frame f;
    const int saved = std::fegetround();
    for (const Edge& e : edges) {
        SCOPED_TRACE(::testing::Message() << e.value << " x " << e.gain << " + " << e.offset << ", lens " << e.lens);
        // The whole frame holds one case, so it meets every position a path may treat differently,
        // such as the ends of rows.
        std::fill(f.raw.begin(), f.raw.end(), e.value);
        std::fill(f.gain.begin(), f.gain.end(), e.gain);
        std::fill(f.offset.begin(), f.offset.end(), e.offset);
        std::fill(f.lens.begin(), f.lens.end(), e.lens);
        for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
            ASSERT_EQ(0, std::fesetround(mode));
            ExpectEveryPathMatches(f);
        }
    }
    std::fesetround(saved);
}

}  // namespace
}  // namespace ircam::test
