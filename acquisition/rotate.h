// rotate.h - the quarter turn clockwise from RawFrame to RotatedFrame.
#ifndef IRCAM_ACQUISITION_ROTATE_H
#define IRCAM_ACQUISITION_ROTATE_H

#include <cstdint>

#include "base/private.h"

namespace ircam {

// Writes the 640 x 512 frame src, turned a quarter turn clockwise, into the
// 512 x 640 frame dst: element 640 r + c of src becomes element
// (511 - r) + 512 c of dst. The two must not overlap.
void RotateQuarterClockwise(const uint16_t* src, uint16_t* dst);

// The same, element by element in the plain order; kept as the reference
// for tests and the benchmark.
void RotateQuarterClockwiseReference(const uint16_t* src, uint16_t* dst);

}  // namespace ircam

#endif
