// rotate.cpp - the quarter turn clockwise, in vector blocks.
//
// A plain element-by-element turn reads or writes one of the two frames
// with the stride of a whole row, a new cache line for every element; the
// block walk of quarter_turn.h reads rows as vectors and writes destination
// rows as they fill. AVX2 turns two blocks side by side where the CPU has it.
#include "acquisition/rotate.h"

#include <cstddef>

#include "correction/quarter_turn.h"
#include "base/frame.h"
#include "correction/pixel_simd.h"

namespace ircam {

namespace {

// The source rows as they are.
struct PlainRows {
    const uint16_t* src;
    const uint16_t* At(int row, int column) const { return src + static_cast<size_t>(row) * kFrameWidth + column; }
#if defined(IRCAM_HAVE_SSE2)
    __m128i Load8(int row, int column) const {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(At(row, column)));
    }
#endif
#if defined(IRCAM_HAVE_AVX2)
    IRCAM_TARGET_AVX2 __m256i Load16(int row, int column) const {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(At(row, column)));
    }
#endif
};

#if defined(IRCAM_HAVE_AVX2)
IRCAM_TARGET_AVX2 void RotateAvx2(const PlainRows& rows, uint16_t* dst) { quarter_turn::TurnAvx2(rows, dst); }

bool UseAvx2() {
    static const bool avx2 = pixel_simd::CpuHasAvx2();
    return avx2;
}
#endif

}  // namespace

void RotateQuarterClockwise(const uint16_t* src, uint16_t* dst) {
    const PlainRows rows{src};
#if defined(IRCAM_HAVE_AVX2)
    if (UseAvx2()) {
        RotateAvx2(rows, dst);
        return;
    }
#endif
#if defined(IRCAM_HAVE_SSE2)
    quarter_turn::TurnSse2(rows, dst);
#else
    RotateQuarterClockwiseReference(src, dst);
#endif
}

void RotateQuarterClockwiseReference(const uint16_t* src, uint16_t* dst) {
    for (int r = 0; r < kFrameHeight; ++r) {
        for (int c = 0; c < kFrameWidth; ++c) {
            dst[(kFrameHeight - 1 - r) + kRotatedWidth * c] = src[kFrameWidth * r + c];
        }
    }
}

}  // namespace ircam
