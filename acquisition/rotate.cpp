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

#if defined(IRCAM_HAVE_AVX2)
IRCAM_TARGET_AVX2 void RotateAvx2(const quarter_turn::StoredRows& rows, uint16_t* dst) {
    quarter_turn::TurnAvx2(rows, dst);
}

bool UseAvx2() {
    static const bool avx2 = pixel_simd::CpuHasAvx2();
    return avx2;
}
#endif

}  // namespace

void RotateQuarterClockwise(const uint16_t* src, uint16_t* dst) {
    const quarter_turn::StoredRows rows{src, 0};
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
