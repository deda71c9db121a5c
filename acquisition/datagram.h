// datagram.h - the wire format of the camera's frame datagrams.
#ifndef IRCAM_ACQUISITION_DATAGRAM_H
#define IRCAM_ACQUISITION_DATAGRAM_H

#include <cstddef>
#include <cstdint>

#include "base/frame.h"
#include "base/private.h"

namespace ircam {

// A frame travels as 16 datagrams; datagram k carries rows 32k .. 32k + 31.
constexpr int kSegmentsPerFrame = 16;
constexpr int kRowsPerSegment = kFrameHeight / kSegmentsPerFrame;                  // 32
constexpr size_t kSegmentBytes = kRowsPerSegment * kFrameWidth * sizeof(uint16_t);  // 40,960

// Header layout (little-endian): kind at 2, code at 3, segment index at 8..9,
// tag at 10, payload from 14.
constexpr size_t kKindOffset = 2;
constexpr size_t kCodeOffset = 3;
constexpr size_t kSegmentOffset = 8;
constexpr size_t kTagOffset = 10;
constexpr size_t kPayloadOffset = 14;
constexpr uint8_t kFrameKind = 0x81;
constexpr uint8_t kFrameCode = 0x02;
constexpr uint8_t kFrameTag = 0x02;

constexpr size_t kFrameDatagramBytes = kPayloadOffset + kSegmentBytes;  // 40,974
// One datagram is received into a buffer of this size; a longer one is refused.
constexpr int kReceiveBufferBytes = 43008;

constexpr uint16_t kCameraPort = 6351;

}  // namespace ircam

#endif
