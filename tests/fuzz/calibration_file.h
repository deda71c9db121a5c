// calibration_file.h - builds calibration-set files of any size and record
// count around a valid file, for the targets that read and rewrite them.
#ifndef IRCAM_TESTS_FUZZ_CALIBRATION_FILE_H
#define IRCAM_TESTS_FUZZ_CALIBRATION_FILE_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "calibration/calib_data.h"
#include "calset.h"
#include "memory_files.h"

namespace ircam::fuzz {

// The largest file the reader looks into: all records, every field, the tail.
constexpr long long kLargestFile = calset::kRecordsAt + 8LL * 76800 + 161;

// The bytes of a file whose record count field holds recordField: a valid
// file (tables with a pixel pattern, tag in the small fields) with that
// many records (clamped), then the parameter block, the three doubles, the
// format marker and the float; cut or zero-padded to size bytes, and ending
// in the camera number and the end marker 1979 unless size < 13.
// The tables and the records are shared with every other file built here,
// not copied.
void BuildCalibrationFile(int32_t recordField, long long size, uint32_t tag, LayeredBytes* out);

// Puts overlay at offset (cut at both ends of the file).
void Overlay(LayeredBytes* file, long long offset, const std::vector<uint8_t>& overlay);

// The target's calibration store and the files it reads, in memory (the
// library reaches them through the test platform, as it reaches files on
// disk through the system's): one of each for the whole run.
CCalibData& Store();
MemoryFiles& Files();

// The same bits: NaN equal to NaN, 0 not to -0.
template <typename T>
bool SameBits(T a, T b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace ircam::fuzz

#endif
