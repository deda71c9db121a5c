// quarter_turn.h - the quarter turn clockwise from RawFrame to RotatedFrame,
// and its walk in vector blocks over any source of RawFrame rows.
//
// Element (r, c) of the 640 x 512 source goes to element (511 - r) + 512 c
// of the 512 x 640 destination. The frame is walked in column strips: a
// block of eight source rows is loaded as vectors (through `rows`, which
// may compute the values, for instance correct them, as it loads them),
// transposed in registers and written as eight pieces of destination rows.
// Loading the eight rows bottom-up makes the transpose come out in the
// reversed order the turn needs. Within a strip the destination rows fill
// one after another, so the writes stream, and the source lines a strip
// reads are still in the cache for the next strip. Turn walks a stored
// frame; the delivery step walks its corrected bands (delivery.cpp).
//
//   rows.Load8(r, c)  -> __m128i: source row r, columns c .. c + 7 (SSE2)
//   rows.Load16(r, c) -> __m256i: source row r, columns c .. c + 15 (AVX2)
//   rows.Load32(r, c) -> __m512i: source row r, columns c .. c + 31 (AVX-512)
#ifndef IRCAM_CORRECTION_QUARTER_TURN_H
#define IRCAM_CORRECTION_QUARTER_TURN_H

#include <cstddef>
#include <cstdint>

#include "base/frame.h"
#include "base/private.h"
#include "correction/gain_offset.h"
#include "correction/pixel_simd.h"

namespace ircam::quarter_turn {

using gain_offset::Path;

// Writes the 640 x 512 frame src, turned a quarter turn clockwise, into the
// 512 x 640 frame dst: element 640 r + c of src becomes element
// (511 - r) + 512 c of dst. The two must not overlap. path must be
// available (gain_offset::Available); the scalar path is TurnReference.
void Turn(Path path, const uint16_t* src, uint16_t* dst);
// The same with the path the correction takes (gain_offset::Best()).
void Turn(const uint16_t* src, uint16_t* dst);

// The same, element by element in the plain order; kept as the reference
// for tests and the benchmark.
void TurnReference(const uint16_t* src, uint16_t* dst);

constexpr int kBlock = 8;
constexpr int kBandRows = 32;  // source rows per band: one destination cache line
static_assert(kFrameHeight % kBandRows == 0 && kBandRows % kBlock == 0 && kFrameWidth % 32 == 0,
              "bands and blocks cover the frame");

// The plain turn of one element, for the scalar paths (TurnReference and the
// delivery step's).
inline size_t Destination(int row, int column) {
    return static_cast<size_t>(kFrameHeight - 1 - row) + static_cast<size_t>(kRotatedWidth) * column;
}

// Source rows stored as they are, from row firstRow on: a corrected band of
// a frame, or with firstRow 0 a whole frame.
struct StoredRows {
    const uint16_t* first;  // row firstRow, column 0
    int firstRow;
    const uint16_t* At(int row, int column) const {
        return first + static_cast<size_t>(row - firstRow) * kFrameWidth + column;
    }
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
#if defined(IRCAM_HAVE_AVX512)
    IRCAM_TARGET_AVX512 __m512i Load32(int row, int column) const { return _mm512_loadu_si512(At(row, column)); }
#endif
};

#if defined(IRCAM_HAVE_SSE2)
// Eight rows v[0..7] (v[k] = source row r0 + 7 - k) transposed in place:
// afterwards v[j] is destination row c0 + j.
inline void Transpose8(__m128i* v) {
    const __m128i a0 = _mm_unpacklo_epi16(v[0], v[1]), a1 = _mm_unpackhi_epi16(v[0], v[1]);
    const __m128i a2 = _mm_unpacklo_epi16(v[2], v[3]), a3 = _mm_unpackhi_epi16(v[2], v[3]);
    const __m128i a4 = _mm_unpacklo_epi16(v[4], v[5]), a5 = _mm_unpackhi_epi16(v[4], v[5]);
    const __m128i a6 = _mm_unpacklo_epi16(v[6], v[7]), a7 = _mm_unpackhi_epi16(v[6], v[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    v[0] = _mm_unpacklo_epi64(b0, b4);
    v[1] = _mm_unpackhi_epi64(b0, b4);
    v[2] = _mm_unpacklo_epi64(b1, b5);
    v[3] = _mm_unpackhi_epi64(b1, b5);
    v[4] = _mm_unpacklo_epi64(b2, b6);
    v[5] = _mm_unpackhi_epi64(b2, b6);
    v[6] = _mm_unpacklo_epi64(b3, b7);
    v[7] = _mm_unpackhi_epi64(b3, b7);
}

// The band of source rows band .. band + kBandRows - 1.
template <typename Rows>
inline void TurnBandSse2(Rows& rows, uint16_t* dst, int band) {
    for (int c0 = 0; c0 < kFrameWidth; c0 += kBlock) {
        uint16_t* const out = dst + static_cast<size_t>(c0) * kRotatedWidth;
        for (int r0 = band; r0 < band + kBandRows; r0 += kBlock) {
            __m128i v[kBlock];
            for (int k = 0; k < kBlock; ++k) v[k] = rows.Load8(r0 + kBlock - 1 - k, c0);
            Transpose8(v);
            uint16_t* const at = out + (kFrameHeight - kBlock - r0);
            for (int j = 0; j < kBlock; ++j)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(at + static_cast<size_t>(j) * kRotatedWidth), v[j]);
        }
    }
}

template <typename Rows>
inline void TurnSse2(Rows& rows, uint16_t* dst) {
    for (int band = 0; band < kFrameHeight; band += kBandRows) TurnBandSse2(rows, dst, band);
}
#endif

#if defined(IRCAM_HAVE_AVX2)
// The same on two blocks side by side: lane 0 holds columns c0 .. c0 + 7,
// lane 1 columns c0 + 8 .. c0 + 15; the unpacks work within each lane.
IRCAM_TARGET_AVX2 inline void Transpose8x2(__m256i* v) {
    const __m256i a0 = _mm256_unpacklo_epi16(v[0], v[1]), a1 = _mm256_unpackhi_epi16(v[0], v[1]);
    const __m256i a2 = _mm256_unpacklo_epi16(v[2], v[3]), a3 = _mm256_unpackhi_epi16(v[2], v[3]);
    const __m256i a4 = _mm256_unpacklo_epi16(v[4], v[5]), a5 = _mm256_unpackhi_epi16(v[4], v[5]);
    const __m256i a6 = _mm256_unpacklo_epi16(v[6], v[7]), a7 = _mm256_unpackhi_epi16(v[6], v[7]);
    const __m256i b0 = _mm256_unpacklo_epi32(a0, a2), b1 = _mm256_unpackhi_epi32(a0, a2);
    const __m256i b2 = _mm256_unpacklo_epi32(a1, a3), b3 = _mm256_unpackhi_epi32(a1, a3);
    const __m256i b4 = _mm256_unpacklo_epi32(a4, a6), b5 = _mm256_unpackhi_epi32(a4, a6);
    const __m256i b6 = _mm256_unpacklo_epi32(a5, a7), b7 = _mm256_unpackhi_epi32(a5, a7);
    v[0] = _mm256_unpacklo_epi64(b0, b4);
    v[1] = _mm256_unpackhi_epi64(b0, b4);
    v[2] = _mm256_unpacklo_epi64(b1, b5);
    v[3] = _mm256_unpackhi_epi64(b1, b5);
    v[4] = _mm256_unpacklo_epi64(b2, b6);
    v[5] = _mm256_unpackhi_epi64(b2, b6);
    v[6] = _mm256_unpacklo_epi64(b3, b7);
    v[7] = _mm256_unpackhi_epi64(b3, b7);
}

template <typename Rows>
IRCAM_TARGET_AVX2 inline void TurnBandAvx2(Rows& rows, uint16_t* dst, int band) {
    constexpr int kStrip = 2 * kBlock;
    for (int c0 = 0; c0 < kFrameWidth; c0 += kStrip) {
        uint16_t* const out = dst + static_cast<size_t>(c0) * kRotatedWidth;
        for (int r0 = band; r0 < band + kBandRows; r0 += kBlock) {
            __m256i v[kBlock];
            for (int k = 0; k < kBlock; ++k) v[k] = rows.Load16(r0 + kBlock - 1 - k, c0);
            Transpose8x2(v);
            uint16_t* const at = out + (kFrameHeight - kBlock - r0);
            for (int j = 0; j < kBlock; ++j) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(at + static_cast<size_t>(j) * kRotatedWidth),
                                 _mm256_castsi256_si128(v[j]));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(at + static_cast<size_t>(j + kBlock) * kRotatedWidth),
                                 _mm256_extracti128_si256(v[j], 1));
            }
        }
    }
}

template <typename Rows>
IRCAM_TARGET_AVX2 inline void TurnAvx2(Rows& rows, uint16_t* dst) {
    for (int band = 0; band < kFrameHeight; band += kBandRows) TurnBandAvx2(rows, dst, band);
}
#endif

#if defined(IRCAM_HAVE_AVX512)
// The same on four blocks side by side, lane L holding columns
// c0 + 8 L .. c0 + 8 L + 7.
IRCAM_TARGET_AVX512 inline void Transpose8x4(__m512i* v) {
    const __m512i a0 = _mm512_unpacklo_epi16(v[0], v[1]), a1 = _mm512_unpackhi_epi16(v[0], v[1]);
    const __m512i a2 = _mm512_unpacklo_epi16(v[2], v[3]), a3 = _mm512_unpackhi_epi16(v[2], v[3]);
    const __m512i a4 = _mm512_unpacklo_epi16(v[4], v[5]), a5 = _mm512_unpackhi_epi16(v[4], v[5]);
    const __m512i a6 = _mm512_unpacklo_epi16(v[6], v[7]), a7 = _mm512_unpackhi_epi16(v[6], v[7]);
    const __m512i b0 = _mm512_maskz_unpacklo_epi32(pixel_simd::kAll16, a0, a2),
                  b1 = _mm512_maskz_unpackhi_epi32(pixel_simd::kAll16, a0, a2);
    const __m512i b2 = _mm512_maskz_unpacklo_epi32(pixel_simd::kAll16, a1, a3),
                  b3 = _mm512_maskz_unpackhi_epi32(pixel_simd::kAll16, a1, a3);
    const __m512i b4 = _mm512_maskz_unpacklo_epi32(pixel_simd::kAll16, a4, a6),
                  b5 = _mm512_maskz_unpackhi_epi32(pixel_simd::kAll16, a4, a6);
    const __m512i b6 = _mm512_maskz_unpacklo_epi32(pixel_simd::kAll16, a5, a7),
                  b7 = _mm512_maskz_unpackhi_epi32(pixel_simd::kAll16, a5, a7);
    v[0] = _mm512_maskz_unpacklo_epi64(pixel_simd::kAll8, b0, b4);
    v[1] = _mm512_maskz_unpackhi_epi64(pixel_simd::kAll8, b0, b4);
    v[2] = _mm512_maskz_unpacklo_epi64(pixel_simd::kAll8, b1, b5);
    v[3] = _mm512_maskz_unpackhi_epi64(pixel_simd::kAll8, b1, b5);
    v[4] = _mm512_maskz_unpacklo_epi64(pixel_simd::kAll8, b2, b6);
    v[5] = _mm512_maskz_unpackhi_epi64(pixel_simd::kAll8, b2, b6);
    v[6] = _mm512_maskz_unpacklo_epi64(pixel_simd::kAll8, b3, b7);
    v[7] = _mm512_maskz_unpackhi_epi64(pixel_simd::kAll8, b3, b7);
}

// Destination rows are written in 16-byte pieces, as on the other paths:
// the host buffer is only 16-byte aligned.
template <typename Rows>
IRCAM_TARGET_AVX512 inline void TurnBandAvx512(Rows& rows, uint16_t* dst, int band) {
    constexpr int kStrip = 4 * kBlock;
    for (int c0 = 0; c0 < kFrameWidth; c0 += kStrip) {
        uint16_t* const out = dst + static_cast<size_t>(c0) * kRotatedWidth;
        for (int r0 = band; r0 < band + kBandRows; r0 += kBlock) {
            __m512i v[kBlock];
            for (int k = 0; k < kBlock; ++k) v[k] = rows.Load32(r0 + kBlock - 1 - k, c0);
            Transpose8x4(v);
            uint16_t* const at = out + (kFrameHeight - kBlock - r0);
            for (int j = 0; j < kBlock; ++j) {
                const auto row = [&](int lane) {
                    return reinterpret_cast<__m128i*>(at + static_cast<size_t>(j + lane * kBlock) * kRotatedWidth);
                };
                _mm_storeu_si128(row(0), _mm512_maskz_extracti32x4_epi32(pixel_simd::kAll4, v[j], 0));
                _mm_storeu_si128(row(1), _mm512_maskz_extracti32x4_epi32(pixel_simd::kAll4, v[j], 1));
                _mm_storeu_si128(row(2), _mm512_maskz_extracti32x4_epi32(pixel_simd::kAll4, v[j], 2));
                _mm_storeu_si128(row(3), _mm512_maskz_extracti32x4_epi32(pixel_simd::kAll4, v[j], 3));
            }
        }
    }
}

template <typename Rows>
IRCAM_TARGET_AVX512 inline void TurnAvx512(Rows& rows, uint16_t* dst) {
    for (int band = 0; band < kFrameHeight; band += kBandRows) TurnBandAvx512(rows, dst, band);
}
#endif

}  // namespace ircam::quarter_turn

#endif
