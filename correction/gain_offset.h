// gain_offset.h - the per-pixel gain and offset correction.
//
// For every pixel: y = gain x value + offset in double precision (the
// product first, then the sum), n = y truncated toward zero to a signed
// 32-bit integer whatever the rounding mode (not a number or outside the
// 32-bit range: -2,147,483,648), and the pixel becomes the low 16 bits of n.
//
// Several implementations give the same bits: a plain one for any CPU,
// SSE2 and AVX2 ones on x86 and an AVX-512 one on x86-64 (their truncating
// conversions give exactly -2,147,483,648 for the invalid cases). The best
// one the CPU runs is chosen once; AVX-512 is offered beside the others but
// not chosen (gain_offset.cpp).
#ifndef IRCAM_CORRECTION_GAIN_OFFSET_H
#define IRCAM_CORRECTION_GAIN_OFFSET_H

#include <cstddef>
#include <cstdint>

#include "base/private.h"

namespace ircam::gain_offset {

enum class Path { Scalar, Sse2, Avx2, Avx512 };

// The correction of one pixel, the definition the other paths match.
uint16_t CorrectPixel(uint16_t value, float gain, float offset);

// True when this build has the path and the CPU runs it.
bool Available(Path path);
// The path Apply(pixels, ...) uses: the fastest available one short of AVX-512.
Path Best();
const char* Name(Path path);

// Corrects count pixels in place with path (which must be available).
void Apply(Path path, uint16_t* pixels, const float* gain, const float* offset, size_t count);
// The same with the best path.
void Apply(uint16_t* pixels, const float* gain, const float* offset, size_t count);

}  // namespace ircam::gain_offset

#endif
