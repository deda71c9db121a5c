// file_format.h - offsets and markers of the calibration-set file and of
// adjtmp.dat (little-endian; n records, P = kRecordsAt + 8 x n, S = size):
//
//   0          header, four int32
//   16         offset table, one float per RawFrame pixel
//   1,310,736  gain table
//   2,621,456  int32 kept for the write-back
//   2,621,460  D, double
//   2,621,468  E, double
//   2,621,476  record count n, int32, clamped into 0..76,800
//   2,621,480  n records of 8 bytes, not used
//   P          CameraParams block (116 bytes)
//   P + 116    three doubles, not used
//   P + 140    format marker
//   P + 144    a float, not used
//   S - 13     camera number, 9 characters
//   S - 4      end marker
//
// Everything from P on may be missing in older files.
#ifndef IRCAM_CALIBRATION_FILE_FORMAT_H
#define IRCAM_CALIBRATION_FILE_FORMAT_H

#include <cstdint>

#include "base/frame.h"
#include "base/private.h"

namespace ircam::calfile {

constexpr int kHeaderWords = 4;
constexpr long long kTableBytes = static_cast<long long>(kFramePixels) * 4;
constexpr long long kOffsetTableAt = kHeaderWords * 4;                // 16
constexpr long long kPostTableAt = kOffsetTableAt + 2 * kTableBytes;  // 2,621,456
constexpr long long kDAt = kPostTableAt + 4;                          // 2,621,460
constexpr long long kRecordsAt = kDAt + 8 + 8 + 4;                    // 2,621,480
constexpr long long kRecordBytes = 8;
constexpr int32_t kMaxRecords = 76800;  // the record count is clamped into 0..kMaxRecords

// From P, the end of the records: where each optional field begins.
constexpr long long kParamsBytes = 116;
constexpr long long kUnusedDoublesAfterP = kParamsBytes;                    // 116, 124, 132
constexpr long long kFormatMarkerAfterP = kUnusedDoublesAfterP + 3 * 8;      // 140
constexpr long long kLastFloatAfterP = kFormatMarkerAfterP + 4;              // 144

constexpr long long kEndMarkerBytes = 4;
constexpr long long kTailBytes = 13;
constexpr size_t kCameraNumberBytes = 9;
constexpr int32_t kEndMarker = 1979;
constexpr int32_t kFormatMarker = 20041;
constexpr int32_t kEnvMagic = 21076;

}  // namespace ircam::calfile

#endif
