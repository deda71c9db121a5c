// gain_offset.cpp - the gain and offset correction and its implementations.
#include "correction/gain_offset.h"

#include "correction/pixel_simd.h"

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

#if defined(IRCAM_HAVE_SSE2)
void ApplySse2(uint16_t* pixels, const float* gain, const float* offset, size_t count) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i corrected = pixel_simd::Correct8Sse2(pixels + i, gain + i, offset + i, nullptr);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + i), corrected);
    }
    ApplyScalar(pixels + i, gain + i, offset + i, count - i);
}
#endif

#if defined(IRCAM_HAVE_AVX2)
IRCAM_TARGET_AVX2 void ApplyAvx2(uint16_t* pixels, const float* gain, const float* offset, size_t count) {
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i corrected = pixel_simd::Correct16Avx2(pixels + i, gain + i, offset + i, nullptr);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + i), corrected);
    }
    ApplySse2(pixels + i, gain + i, offset + i, count - i);
}
#endif

Path ChooseBest() {
#if defined(IRCAM_HAVE_AVX2)
    if (pixel_simd::CpuHasAvx2()) return Path::Avx2;
#endif
#if defined(IRCAM_HAVE_SSE2)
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
#if defined(IRCAM_HAVE_SSE2)
            return true;
#else
            return false;
#endif
        case Path::Avx2:
#if defined(IRCAM_HAVE_AVX2)
            return pixel_simd::CpuHasAvx2();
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
#if defined(IRCAM_HAVE_AVX2)
        case Path::Avx2: ApplyAvx2(pixels, gain, offset, count); return;
#endif
#if defined(IRCAM_HAVE_SSE2)
        case Path::Sse2: ApplySse2(pixels, gain, offset, count); return;
#endif
        default: ApplyScalar(pixels, gain, offset, count); return;
    }
}

void Apply(uint16_t* pixels, const float* gain, const float* offset, size_t count) {
    Apply(Best(), pixels, gain, offset, count);
}

}  // namespace ircam::gain_offset
