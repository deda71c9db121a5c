// pixel_simd.h - the per-pixel gain and offset correction as vector steps,
// and the runs of them (CorrectRunSse2, CorrectRunAvx2, CorrectRunAvx512):
// the in-place correction and the one-pass delivery step share the SSE2
// run, so that the two cannot differ in anything but where the results go,
// both AVX2 paths the sixteen-pixel step and both AVX-512 paths the
// thirty-two-pixel one.
//
// Every step gives the same bits as gain_offset::CorrectPixel:
// - the product of a float gain and a 16-bit value is exact in double, so
//   forming the sum with a fused multiply-add rounds exactly once, like the
//   plain product-then-sum;
// - cvttpd2dq truncates toward zero whatever the rounding mode and gives
//   0x80000000 (-2,147,483,648) for not-a-number and out-of-range sums;
// - only the low 16 bits of each 32-bit result are kept.
// Nothing here depends on 64-bit registers: the same code serves i686.
#ifndef IRCAM_CORRECTION_PIXEL_SIMD_H
#define IRCAM_CORRECTION_PIXEL_SIMD_H

#include <cstddef>
#include <cstdint>

#include "base/private.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define IRCAM_HAVE_SSE2 1
#include <emmintrin.h>
#endif
#if defined(IRCAM_HAVE_SSE2) && (defined(__GNUC__) || defined(__clang__))
#define IRCAM_HAVE_AVX2 1
#include <immintrin.h>
#define IRCAM_TARGET_AVX2 __attribute__((target("avx2,fma")))
#endif
#if defined(IRCAM_HAVE_AVX2) && defined(__x86_64__)
#define IRCAM_HAVE_AVX512 1
#define IRCAM_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx2,fma")))
#endif

namespace ircam::pixel_simd {

#if defined(IRCAM_HAVE_SSE2)
// Four int32 results of gain x value + offset; values32 holds four pixel
// values zero-extended to 32 bits.
inline __m128i Correct4Sse2(__m128i values32, const float* gain, const float* offset) {
    const __m128 g = _mm_loadu_ps(gain);
    const __m128 o = _mm_loadu_ps(offset);
    const __m128d vLow = _mm_cvtepi32_pd(values32);
    const __m128d vHigh = _mm_cvtepi32_pd(_mm_shuffle_epi32(values32, _MM_SHUFFLE(1, 0, 3, 2)));
    const __m128i nLow = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(g), vLow), _mm_cvtps_pd(o)));
    const __m128i nHigh = _mm_cvttpd_epi32(
        _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(g, g)), vHigh), _mm_cvtps_pd(_mm_movehl_ps(o, o))));
    return _mm_unpacklo_epi64(nLow, nHigh);
}

// Eight int32 to their low 16 bits, in order: sign-extending the low half
// first lets the saturating pack keep exactly those bits.
inline __m128i LowHalves(__m128i a, __m128i b) {
    a = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
    b = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
    return _mm_packs_epi32(a, b);
}

// Eight corrected pixels; lens (may be null) adds its eight corrections
// before the low 16 bits are taken, which wraps exactly like the 16-bit sum.
inline __m128i Correct8Sse2(const uint16_t* raw, const float* gain, const float* offset, const int32_t* lens) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw));
    __m128i n0 = Correct4Sse2(_mm_unpacklo_epi16(v, zero), gain, offset);
    __m128i n1 = Correct4Sse2(_mm_unpackhi_epi16(v, zero), gain + 4, offset + 4);
    if (lens != nullptr) {
        n0 = _mm_add_epi32(n0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(lens)));
        n1 = _mm_add_epi32(n1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(lens + 4)));
    }
    return LowHalves(n0, n1);
}

// count pixels (a multiple of 8) corrected from raw into out, which may be
// raw itself; lens as in Correct8Sse2.
inline void CorrectRunSse2(const uint16_t* raw, const float* gain, const float* offset, const int32_t* lens,
                           uint16_t* out, size_t count) {
    for (size_t i = 0; i < count; i += 8) {
        const __m128i corrected = Correct8Sse2(raw + i, gain + i, offset + i, lens != nullptr ? lens + i : nullptr);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), corrected);
    }
}
#endif

#if defined(IRCAM_HAVE_AVX2)
// Four pixel values (16-bit, at raw) as doubles without a conversion
// instruction: each value zero-extended into the low bits of 2^52's
// mantissa, less 2^52, is the value exactly. The conversion units are the
// bottleneck of the correction; this moves a quarter of their work to the
// integer and adder units.
IRCAM_TARGET_AVX2 inline __m256d Values4Avx2(const uint16_t* raw) {
    const __m128i four = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(raw));
    const __m256i bits = _mm256_or_si256(_mm256_cvtepu16_epi64(four), _mm256_set1_epi64x(0x4330000000000000LL));
    return _mm256_sub_pd(_mm256_castsi256_pd(bits), _mm256_set1_pd(4503599627370496.0));
}

IRCAM_TARGET_AVX2 inline __m128i Correct4Avx2(const uint16_t* raw, const float* gain, const float* offset) {
    const __m256d g = _mm256_cvtps_pd(_mm_loadu_ps(gain));
    const __m256d o = _mm256_cvtps_pd(_mm_loadu_ps(offset));
    return _mm256_cvttpd_epi32(_mm256_fmadd_pd(g, Values4Avx2(raw), o));
}

// Sixteen corrected pixels in order (lens: see Correct8Sse2).
IRCAM_TARGET_AVX2 inline __m256i Correct16Avx2(const uint16_t* raw, const float* gain, const float* offset,
                                               const int32_t* lens) {
    __m128i n0 = Correct4Avx2(raw, gain, offset);
    __m128i n1 = Correct4Avx2(raw + 4, gain + 4, offset + 4);
    __m128i n2 = Correct4Avx2(raw + 8, gain + 8, offset + 8);
    __m128i n3 = Correct4Avx2(raw + 12, gain + 12, offset + 12);
    if (lens != nullptr) {
        n0 = _mm_add_epi32(n0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(lens)));
        n1 = _mm_add_epi32(n1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(lens + 4)));
        n2 = _mm_add_epi32(n2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(lens + 8)));
        n3 = _mm_add_epi32(n3, _mm_loadu_si128(reinterpret_cast<const __m128i*>(lens + 12)));
    }
    // Lane 0 = pixels 0..3 and 4..7, lane 1 = 8..11 and 12..15 once packed:
    // the pack works within each 128-bit lane.
    const __m256i mask = _mm256_set1_epi32(0xFFFF);
    const __m256i a = _mm256_and_si256(_mm256_set_m128i(n2, n0), mask);
    const __m256i b = _mm256_and_si256(_mm256_set_m128i(n3, n1), mask);
    return _mm256_packus_epi32(a, b);
}

// The same as CorrectRunSse2 sixteen pixels at a time (count a multiple of
// 16), for the in-place pass. (The delivery's AVX2 band loop calls
// Correct16Avx2 itself with aligned stores into its band: through this run
// it measured about 20 % slower.) Inlined into AVX2 functions only: each
// entry point that calls it clears the upper halves of the registers
// before it returns (see CpuHasAvx2).
IRCAM_TARGET_AVX2 inline void CorrectRunAvx2(const uint16_t* raw, const float* gain, const float* offset,
                                             const int32_t* lens, uint16_t* out, size_t count) {
    for (size_t i = 0; i < count; i += 16) {
        const __m256i corrected = Correct16Avx2(raw + i, gain + i, offset + i, lens != nullptr ? lens + i : nullptr);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), corrected);
    }
}

// The AVX2 paths are entered from code built for SSE2 (the rest of the
// library, the host's callback on the same thread). Each entry point ends
// with _mm256_zeroupper(): with the upper halves of the ymm registers left
// in use, legacy-encoded instructions afterwards pay for mixing the two
// encodings on processors that merge them, until something clears the
// state, and nothing else may (the C library's AVX-512 string functions,
// for instance, use registers that need no clearing). The compiler adds
// the instruction before returns and calls, but not before every tail
// call, so it is written out.
//
// The compiler's run-time check reports a feature only where the operating
// system saves its registers too: AVX2 with the SSE and YMM states enabled
// in XCR0 (CPUID OSXSAVE, then XGETBV 0), AVX-512 with the opmask, ZMM_Hi256
// and Hi16_ZMM states (XCR0 bits 5 to 7) as well.
inline bool CpuHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#endif

#if defined(IRCAM_HAVE_AVX512)
// The AVX-512 steps use the zero-masked forms of some instructions with
// every lane kept (kAll4, kAll8, kAll16): the same instructions as the
// unmasked forms, whose GCC 12 intrinsics pass a deliberately undefined
// source that its -Wuninitialized reports wherever they are inlined.
constexpr __mmask8 kAll4 = 0xF, kAll8 = 0xFF;
constexpr __mmask16 kAll16 = 0xFFFF;

// Eight pixel values as doubles, as Values4Avx2 does four.
IRCAM_TARGET_AVX512 inline __m512d Values8Avx512(const uint16_t* raw) {
    const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw));
    const __m512i bits =
        _mm512_or_si512(_mm512_maskz_cvtepu16_epi64(kAll8, eight), _mm512_set1_epi64(0x4330000000000000LL));
    return _mm512_sub_pd(_mm512_castsi512_pd(bits), _mm512_set1_pd(4503599627370496.0));
}

IRCAM_TARGET_AVX512 inline __m256i Correct8Avx512(const uint16_t* raw, const float* gain, const float* offset) {
    const __m512d g = _mm512_maskz_cvtps_pd(kAll8, _mm256_loadu_ps(gain));
    const __m512d o = _mm512_maskz_cvtps_pd(kAll8, _mm256_loadu_ps(offset));
    return _mm512_maskz_cvttpd_epi32(kAll8, _mm512_fmadd_pd(g, Values8Avx512(raw), o));
}

// Thirty-two corrected pixels in order (lens: see Correct8Sse2).
IRCAM_TARGET_AVX512 inline __m512i Correct32Avx512(const uint16_t* raw, const float* gain, const float* offset,
                                                   const int32_t* lens) {
    __m512i a = _mm512_maskz_inserti64x4(kAll8, _mm512_castsi256_si512(Correct8Avx512(raw, gain, offset)),
                                         Correct8Avx512(raw + 8, gain + 8, offset + 8), 1);
    __m512i b =
        _mm512_maskz_inserti64x4(kAll8, _mm512_castsi256_si512(Correct8Avx512(raw + 16, gain + 16, offset + 16)),
                                 Correct8Avx512(raw + 24, gain + 24, offset + 24), 1);
    if (lens != nullptr) {
        a = _mm512_add_epi32(a, _mm512_loadu_si512(lens));
        b = _mm512_add_epi32(b, _mm512_loadu_si512(lens + 16));
    }
    // The low 16 bits of each 32-bit result: the even 16-bit words of a,
    // then of b (indices 32 and up pick from b).
    const __m512i evenWords = _mm512_set_epi16(62, 60, 58, 56, 54, 52, 50, 48, 46, 44, 42, 40, 38, 36, 34, 32, 30, 28,
                                               26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    return _mm512_permutex2var_epi16(a, evenWords, b);
}

// The same as CorrectRunSse2 thirty-two pixels at a time (count a multiple
// of 32); for AVX-512 functions only, each of which clears the upper parts
// of the registers before it returns, as the AVX2 ones do.
IRCAM_TARGET_AVX512 inline void CorrectRunAvx512(const uint16_t* raw, const float* gain, const float* offset,
                                                 const int32_t* lens, uint16_t* out, size_t count) {
    for (size_t i = 0; i < count; i += 32) {
        const __m512i corrected = Correct32Avx512(raw + i, gain + i, offset + i, lens != nullptr ? lens + i : nullptr);
        _mm512_storeu_si512(out + i, corrected);
    }
}

// AVX-512 foundation and byte/word instructions with their register states
// saved by the system (see CpuHasAvx2), and the AVX2 path beside them for
// the remainders.
inline bool CpuHasAvx512() {
    __builtin_cpu_init();
    return CpuHasAvx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}
#endif

}  // namespace ircam::pixel_simd

#endif
