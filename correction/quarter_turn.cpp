// quarter_turn.cpp - the quarter turn clockwise of a whole frame: the block
// walk of quarter_turn.h on each vector path, and the plain turn.
//
// A plain element-by-element turn reads or writes one of the two frames
// with the stride of a whole row, a new cache line for every element; the
// block walk reads rows as vectors and writes destination rows as they
// fill. AVX2 turns two blocks side by side where the CPU has it, AVX-512
// four.
#include "correction/quarter_turn.h"

#include <cstddef>

#include "base/frame.h"
#include "correction/pixel_simd.h"

namespace ircam::quarter_turn {

namespace {

#if defined(IRCAM_HAVE_AVX2)
IRCAM_TARGET_AVX2 void TurnFrameAvx2(const StoredRows& rows, uint16_t* dst) {
    TurnAvx2(rows, dst);
    _mm256_zeroupper();  // see pixel_simd.h
}
#endif
#if defined(IRCAM_HAVE_AVX512)
IRCAM_TARGET_AVX512 void TurnFrameAvx512(const StoredRows& rows, uint16_t* dst) {
    TurnAvx512(rows, dst);
    _mm256_zeroupper();  // see pixel_simd.h
}
#endif

}  // namespace

void Turn(Path path, const uint16_t* src, uint16_t* dst) {
    const StoredRows rows{src, 0};
    switch (path) {
#if defined(IRCAM_HAVE_AVX512)
        case Path::Avx512: TurnFrameAvx512(rows, dst); return;
#endif
#if defined(IRCAM_HAVE_AVX2)
        case Path::Avx2: TurnFrameAvx2(rows, dst); return;
#endif
#if defined(IRCAM_HAVE_SSE2)
        case Path::Sse2: TurnSse2(rows, dst); return;
#endif
        default: TurnReference(src, dst); return;
    }
}

void Turn(const uint16_t* src, uint16_t* dst) { Turn(gain_offset::Best(), src, dst); }

void TurnReference(const uint16_t* src, uint16_t* dst) {
    for (int r = 0; r < kFrameHeight; ++r) {
        for (int c = 0; c < kFrameWidth; ++c) {
            dst[Destination(r, c)] = src[static_cast<size_t>(r) * kFrameWidth + c];
        }
    }
}

}  // namespace ircam::quarter_turn
