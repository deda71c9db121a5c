// frame.h - geometry of the camera's frames.
#ifndef IRCAM_BASE_FRAME_H
#define IRCAM_BASE_FRAME_H

#include <cstddef>
#include <cstdint>

#include "base/private.h"

namespace ircam {

// RawFrame: as the camera sends it, row-major, pixel index = row * 640 + column.
constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 512;
constexpr int kFramePixels = kFrameWidth * kFrameHeight;  // 327,680
constexpr size_t kFrameBytes = kFramePixels * sizeof(uint16_t);  // 655,360

// RotatedFrame: the raw frame turned a quarter turn clockwise, as the host gets it.
constexpr int kRotatedWidth = kFrameHeight;   // 512
constexpr int kRotatedHeight = kFrameWidth;   // 640

}  // namespace ircam

#endif
