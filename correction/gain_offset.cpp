// gain_offset.cpp - the gain and offset correction and its implementations.
#include "correction/gain_offset.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define IRCAM_HAVE_SSE2 1
#include <emmintrin.h>
#endif
#if IRCAM_HAVE_SSE2 && (defined(__GNUC__) || defined(__clang__))
#define IRCAM_HAVE_AVX2 1
#include <immintrin.h>
#endif

namespace ircam::gain_offset {

namespace {

constexpr int32_t kInvalid = static_cast<int32_t>(0x80000000u);  // -2,147,483,648

// Truncation toward zero of y. The language's conversion truncates whatever
// the rounding mode; it is used only where it is defined: y in
// (-2^31 - 1, 2^31). Everything else, not-a-number included, is invalid.
inline int32_t TruncateToInt32(double y) {
    if (y > -2147483649.0 && y < 2147483648.0) return static_cast<int32_t>(y);
    return kInvalid;
}

void ApplyScalar(uint16_t* pixels, const float* gain, const float* offset, size_t count) {
    for (size_t i = 0; i < count; ++i) pixels[i] = CorrectPixel(pixels[i], gain[i], offset[i]);
}

#if IRCAM_HAVE_SSE2
// Four results of y = gain x value + offset as int32 (cvttpd2dq: truncation
// regardless of MXCSR, 0x80000000 for not-a-number and out of range).
inline __m128i Correct4Sse2(__m128i values32, const float* gain, const float* offset) {
    const __m128 g = _mm_loadu_ps(gain);
    const __m128 o = _mm_loadu_ps(offset);
    const __m128d vLow = _mm_cvtepi32_pd(values32);
    const __m128d vHigh = _mm_cvtepi32_pd(_mm_shuffle_epi32(values32, _MM_SHUFFLE(1, 0, 3, 2)));
    const __m128d gLow = _mm_cvtps_pd(g);
    const __m128d gHigh = _mm_cvtps_pd(_mm_movehl_ps(g, g));
    const __m128d oLow = _mm_cvtps_pd(o);
    const __m128d oHigh = _mm_cvtps_pd(_mm_movehl_ps(o, o));
    const __m128i nLow = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(gLow, vLow), oLow));
    const __m128i nHigh = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(gHigh, vHigh), oHigh));
    return _mm_unpacklo_epi64(nLow, nHigh);
}

// Eight int32 to their low 16 bits: sign-extending the low half first lets
// the saturating pack keep exactly those bits.
inline __m128i LowHalves(__m128i a, __m128i b) {
    a = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
    b = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
    return _mm_packs_epi32(a, b);
}

void ApplySse2(uint16_t* pixels, const float* gain, const float* offset, size_t count) {
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + i));
        const __m128i n0 = Correct4Sse2(_mm_unpacklo_epi16(raw, zero), gain + i, offset + i);
        const __m128i n1 = Correct4Sse2(_mm_unpackhi_epi16(raw, zero), gain + i + 4, offset + i + 4);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + i), LowHalves(n0, n1));
    }
    ApplyScalar(pixels + i, gain + i, offset + i, count - i);
}
#endif

#if IRCAM_HAVE_AVX2
__attribute__((target("avx2"))) inline __m128i Correct4Avx2(__m128i values32, const float* gain,
                                                            const float* offset) {
    const __m256d v = _mm256_cvtepi32_pd(values32);
    const __m256d g = _mm256_cvtps_pd(_mm_loadu_ps(gain));
    const __m256d o = _mm256_cvtps_pd(_mm_loadu_ps(offset));
    // Separate multiply and add (no fused form): the product is exact, only the sum rounds.
    return _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(g, v), o));
}

__attribute__((target("avx2"))) void ApplyAvx2(uint16_t* pixels, const float* gain, const float* offset,
                                               size_t count) {
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + i));
        const __m256i wide0 = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(raw));
        const __m256i wide1 = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(raw, 1));
        const __m128i n0 = Correct4Avx2(_mm256_castsi256_si128(wide0), gain + i, offset + i);
        const __m128i n1 = Correct4Avx2(_mm256_extracti128_si256(wide0, 1), gain + i + 4, offset + i + 4);
        const __m128i n2 = Correct4Avx2(_mm256_castsi256_si128(wide1), gain + i + 8, offset + i + 8);
        const __m128i n3 = Correct4Avx2(_mm256_extracti128_si256(wide1, 1), gain + i + 12, offset + i + 12);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + i), LowHalves(n0, n1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + i + 8), LowHalves(n2, n3));
    }
    ApplySse2(pixels + i, gain + i, offset + i, count - i);
}

bool CpuHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

Path ChooseBest() {
#if IRCAM_HAVE_AVX2
    if (CpuHasAvx2()) return Path::Avx2;
#endif
#if IRCAM_HAVE_SSE2
    return Path::Sse2;
#else
    return Path::Scalar;
#endif
}

}  // namespace

uint16_t CorrectPixel(uint16_t value, float gain, float offset) {
    const double product = static_cast<double>(gain) * static_cast<double>(value);
    const double y = product + static_cast<double>(offset);
    // The low 16 bits of the two's complement value, without a signed overflow.
    return static_cast<uint16_t>(static_cast<uint32_t>(TruncateToInt32(y)) & 0xFFFFu);
}

bool Available(Path path) {
    switch (path) {
        case Path::Scalar: return true;
        case Path::Sse2:
#if IRCAM_HAVE_SSE2
            return true;
#else
            return false;
#endif
        case Path::Avx2:
#if IRCAM_HAVE_AVX2
            return CpuHasAvx2();
#else
            return false;
#endif
    }
    return false;
}

Path Best() {
    static const Path best = ChooseBest();
    return best;
}

const char* Name(Path path) {
    switch (path) {
        case Path::Scalar: return "scalar";
        case Path::Sse2: return "sse2";
        case Path::Avx2: return "avx2";
    }
    return "?";
}

void Apply(Path path, uint16_t* pixels, const float* gain, const float* offset, size_t count) {
    switch (path) {
#if IRCAM_HAVE_AVX2
        case Path::Avx2: ApplyAvx2(pixels, gain, offset, count); return;
#endif
#if IRCAM_HAVE_SSE2
        case Path::Sse2: ApplySse2(pixels, gain, offset, count); return;
#endif
        default: ApplyScalar(pixels, gain, offset, count); return;
    }
}

void Apply(uint16_t* pixels, const float* gain, const float* offset, size_t count) {
    Apply(Best(), pixels, gain, offset, count);
}

}  // namespace ircam::gain_offset
