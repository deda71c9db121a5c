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
// The delivery's run of corrections, in place; the last count % 8 pixels plainly.
void ApplySse2(uint16_t* pixels, const float* gain, const float* offset, size_t count) {
    const size_t whole = count - count % 8;
    pixel_simd::CorrectRunSse2(pixels, gain, offset, nullptr, pixels, whole);
    ApplyScalar(pixels + whole, gain + whole, offset + whole, count - whole);
}
#endif

#if defined(IRCAM_HAVE_AVX2)
// count a multiple of 16; returns with the upper halves cleared (pixel_simd.h).
IRCAM_TARGET_AVX2 void ApplyAvx2Groups(uint16_t* pixels, const float* gain, const float* offset, size_t count) {
    pixel_simd::CorrectRunAvx2(pixels, gain, offset, nullptr, pixels, count);
    _mm256_zeroupper();
}

// The wide part, then the remainder on the SSE2 path once the AVX2 code
// has returned.
void ApplyAvx2(uint16_t* pixels, const float* gain, const float* offset, size_t count) {
    const size_t whole = count - count % 16;
    ApplyAvx2Groups(pixels, gain, offset, whole);
    ApplySse2(pixels + whole, gain + whole, offset + whole, count - whole);
}
#endif

#if defined(IRCAM_HAVE_AVX512)
// count a multiple of 32; returns with the upper parts cleared.
IRCAM_TARGET_AVX512 void ApplyAvx512Groups(uint16_t* pixels, const float* gain, const float* offset, size_t count) {
    pixel_simd::CorrectRunAvx512(pixels, gain, offset, nullptr, pixels, count);
    _mm256_zeroupper();
}

// The wide part, then the remainder (fewer than 32 pixels) on the AVX2 path.
void ApplyAvx512(uint16_t* pixels, const float* gain, const float* offset, size_t count) {
    const size_t whole = count - count % 32;
    ApplyAvx512Groups(pixels, gain, offset, whole);
    ApplyAvx2(pixels + whole, gain + whole, offset + whole, count - whole);
}
#endif

// AVX-512 is not chosen where the processor has it: the delivery step, the
// frame path's work, measured about 1.2 times as fast as on AVX2, short of
// the 1.3 it had to gain to be taken (docs/benchmarks.md). It stays
// available beside the others, tested and measured with them.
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
        case Path::Avx512:
#if defined(IRCAM_HAVE_AVX512)
            return pixel_simd::CpuHasAvx512();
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
        case Path::Avx512: return "avx512";
    }
    return "?";
}

void Apply(Path path, uint16_t* pixels, const float* gain, const float* offset, size_t count) {
    switch (path) {
#if defined(IRCAM_HAVE_AVX512)
        case Path::Avx512: ApplyAvx512(pixels, gain, offset, count); return;
#endif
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
