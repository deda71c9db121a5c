// rotate.cpp - quarter-turn rotation in small square blocks.
//
// A plain element-by-element turn reads or writes one of the two frames
// with the stride of a whole row, a new cache line for every element. Here
// the frame is done in 8 x 8 blocks: eight source rows are read as vectors,
// transposed in registers and written as eight destination row pieces.
// Reading the eight rows bottom-up makes the transpose come out already in
// the reversed order the quarter turn needs. Blocks are walked in tiles so
// that the destination lines a tile touches stay in the cache.
#include "acquisition/rotate.h"

#include <cstddef>

#include "base/frame.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define IRCAM_ROTATE_SSE2 1
#endif

namespace ircam {

namespace {

constexpr int kBlock = 8;
constexpr int kTileRows = 32;  // source rows per tile
constexpr int kTileColumns = 64;
static_assert(kFrameHeight % kTileRows == 0 && kFrameWidth % kTileColumns == 0, "tiles cover the frame");

// Source rows r0..r0+7, columns c0..c0+7 into destination rows c0..c0+7,
// columns 504-r0 .. 511-r0.
inline void RotateBlock(const uint16_t* src, uint16_t* dst, int r0, int c0) {
    const size_t outColumn = static_cast<size_t>(kFrameHeight - kBlock - r0);
#if defined(IRCAM_ROTATE_SSE2)
    const uint16_t* in = src + static_cast<size_t>(r0) * kFrameWidth + c0;
    // v[k] = source row r0 + 7 - k
    __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 7 * kFrameWidth));
    __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 6 * kFrameWidth));
    __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 5 * kFrameWidth));
    __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * kFrameWidth));
    __m128i v4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * kFrameWidth));
    __m128i v5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * kFrameWidth));
    __m128i v6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 1 * kFrameWidth));
    __m128i v7 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    // 8 x 8 transpose of 16-bit lanes.
    __m128i a0 = _mm_unpacklo_epi16(v0, v1), a1 = _mm_unpackhi_epi16(v0, v1);
    __m128i a2 = _mm_unpacklo_epi16(v2, v3), a3 = _mm_unpackhi_epi16(v2, v3);
    __m128i a4 = _mm_unpacklo_epi16(v4, v5), a5 = _mm_unpackhi_epi16(v4, v5);
    __m128i a6 = _mm_unpacklo_epi16(v6, v7), a7 = _mm_unpackhi_epi16(v6, v7);
    __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    uint16_t* out = dst + static_cast<size_t>(c0) * kRotatedWidth + outColumn;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 0 * kRotatedWidth), _mm_unpacklo_epi64(b0, b4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 1 * kRotatedWidth), _mm_unpackhi_epi64(b0, b4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * kRotatedWidth), _mm_unpacklo_epi64(b1, b5));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * kRotatedWidth), _mm_unpackhi_epi64(b1, b5));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * kRotatedWidth), _mm_unpacklo_epi64(b2, b6));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 5 * kRotatedWidth), _mm_unpackhi_epi64(b2, b6));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 6 * kRotatedWidth), _mm_unpacklo_epi64(b3, b7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 7 * kRotatedWidth), _mm_unpackhi_epi64(b3, b7));
#else
    for (int c = 0; c < kBlock; ++c) {
        uint16_t* out = dst + static_cast<size_t>(c0 + c) * kRotatedWidth + outColumn;
        const uint16_t* in = src + static_cast<size_t>(r0) * kFrameWidth + c0 + c;
        for (int k = 0; k < kBlock; ++k) out[kBlock - 1 - k] = in[static_cast<size_t>(k) * kFrameWidth];
    }
#endif
}

}  // namespace

void RotateQuarterClockwise(const uint16_t* src, uint16_t* dst) {
    for (int tr = 0; tr < kFrameHeight; tr += kTileRows)
        for (int tc = 0; tc < kFrameWidth; tc += kTileColumns)
            for (int r = tr; r < tr + kTileRows; r += kBlock)
                for (int c = tc; c < tc + kTileColumns; c += kBlock) RotateBlock(src, dst, r, c);
}

void RotateQuarterClockwiseReference(const uint16_t* src, uint16_t* dst) {
    for (int r = 0; r < kFrameHeight; ++r) {
        for (int c = 0; c < kFrameWidth; ++c) {
            dst[(kFrameHeight - 1 - r) + kRotatedWidth * c] = src[kFrameWidth * r + c];
        }
    }
}

}  // namespace ircam
