// delivery.h - the delivery step as one pass: gain and offset, the lens-cap
// correction when one applies, and the quarter turn into the host's buffer.
//
// Each raw pixel and its table entries are read once and each host pixel is
// written once, straight from the handed-over frame into the host buffer,
// block by block (quarter_turn.h). The values are those of the
// separate steps: the corrected pixel of gain_offset::CorrectPixel, plus the
// lens correction modulo 65,536, at the place the rotation rule gives.
#ifndef IRCAM_CORRECTION_DELIVERY_H
#define IRCAM_CORRECTION_DELIVERY_H

#include <cstdint>

#include "base/private.h"
#include "correction/gain_offset.h"

namespace ircam::delivery {

using gain_offset::Path;

// raw: a RawFrame (not changed); gain, offset: the current set's tables;
// lens: the per-pixel corrections to add, or null for none; host: the
// RotatedFrame to write. path must be available (gain_offset::Available).
void CorrectAndTurn(Path path, const uint16_t* raw, const float* gain, const float* offset, const int32_t* lens,
                    uint16_t* host);
// The same with the path gain_offset::Best() gives.
void CorrectAndTurn(const uint16_t* raw, const float* gain, const float* offset, const int32_t* lens,
                    uint16_t* host);

}  // namespace ircam::delivery

#endif
