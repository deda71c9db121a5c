// calset.h - writes calibration-set files (kivset*.kiv) and the environment
// value file adjtmp.dat, with every field settable, including malformed
// files (wrong markers, odd record counts, files cut at any size).
//
// Layout of a calibration-set file (little-endian; n = records written,
// P = 2,621,480 + 8 x n):
//
//   0          16         header, four int32
//   16         1,310,720  offset table, 327,680 floats, index = row x 640 + column
//   1,310,736  1,310,720  gain table, 327,680 floats
//   2,621,456  4          int32 after the tables
//   2,621,460  8          D, double
//   2,621,468  8          E, double
//   2,621,476  4          record count field, int32
//   2,621,480  8 x n      records (two int32 each)
//   P          116        CameraParams block
//   P + 116    24         three doubles
//   P + 140    4          format marker, 20041 in the current format
//   P + 144    4          a float
//   then       9          camera number, no terminator
//   then       4          end marker, 1979
//
// The last 13 bytes (camera number and end marker) are the tail. A file can
// be shortened in two ways: bodyBytes cuts everything before the tail (the
// tail then follows the cut, as in older files that stop early), and
// totalBytes cuts the finished file itself (tail included, for damaged
// files).
//
// Typical use:
//
//   ircam::calset::CalibrationSet set = ircam::calset::UniformSet(1.0f, 0.0f);
//   set.d = 0.5;
//   ircam::calset::SetCameraNumber(set, "CAM000001");
//   ircam::calset::WriteCalibrationSet(folder + "/kivset240.kiv", set);
//   ircam::calset::WriteEnvFile(folder + "/adjtmp.dat", 21.5f, 22.0f, 22.5f);
#ifndef IRCAM_TOOLS_CALSET_CALSET_H
#define IRCAM_TOOLS_CALSET_CALSET_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ircam.h"

namespace ircam::calset {

constexpr int32_t kPixels = 640 * 512;            // values per table
constexpr long long kTableBytes = 4LL * kPixels;  // 1,310,720
constexpr long long kOffsetTableAt = 16;
constexpr long long kGainTableAt = kOffsetTableAt + kTableBytes;  // 1,310,736
constexpr long long kPostTableAt = kGainTableAt + kTableBytes;    // 2,621,456
constexpr long long kDAt = kPostTableAt + 4;                      // 2,621,460
constexpr long long kEAt = kDAt + 8;                              // 2,621,468
constexpr long long kRecordCountAt = kEAt + 8;                    // 2,621,476
constexpr long long kRecordsAt = kRecordCountAt + 4;              // 2,621,480
constexpr long long kTailBytes = 13;
constexpr int32_t kFormatMarker = 20041;
constexpr int32_t kEndMarker = 1979;
constexpr int32_t kEnvMagic = 21076;

// One calibration-set file, field by field, in file order.
struct CalibrationSet {
    std::array<int32_t, 4> header{};
    // The two tables. Each is written with exactly kPixels values: a shorter
    // vector is padded with zeros, a longer one is cut.
    std::vector<float> offset;
    std::vector<float> gain;
    int32_t postTableValue = 0;
    double d = 0.0;
    double e = 0.0;
    int32_t recordCountField = 0;  // the value stored in the count field
    // Records actually written: -1 writes max(0, min(recordCountField,
    // 76,800)) of them, as the reader steps over; any other value writes
    // that many. Record k holds the two integers k and -k.
    long long recordsWritten = -1;
    CameraParams params{};
    std::array<double, 3> doubles{};
    int32_t formatMarker = kFormatMarker;
    float finalFloat = 0.0f;
    std::array<char, 9> cameraNumber{};  // not zero-terminated in the file
    int32_t endMarker = kEndMarker;
    long long bodyBytes = -1;   // >= 0: the bytes before the tail are cut to this many
    long long totalBytes = -1;  // >= 0: the finished file is cut to this many bytes
};

// A set with gain g and offset o for every pixel, the current format, no
// records and a zero camera number.
CalibrationSet UniformSet(float gain, float offset);

// Copies up to 9 characters of text into set.cameraNumber (the rest zero).
void SetCameraNumber(CalibrationSet& set, const std::string& text);

// The number of records the file will hold (see recordsWritten).
long long RecordsWritten(const CalibrationSet& set);
// P: where the CameraParams block starts.
long long ParamsOffset(const CalibrationSet& set);
// The size of the complete body (everything before the tail), before any cut.
long long FullBodyBytes(const CalibrationSet& set);

// The file's bytes, cuts applied.
std::vector<uint8_t> Serialize(const CalibrationSet& set);

// Writes (creates or replaces) the file. False when it cannot be written.
bool WriteCalibrationSet(const std::string& path, const CalibrationSet& set);

// The environment value file adjtmp.dat.
struct EnvFile {
    int32_t magic = kEnvMagic;
    int32_t unused = 0;
    std::array<float, 3> values{};
    long long totalBytes = -1;  // >= 0: the file is cut to this many bytes
};

std::vector<uint8_t> Serialize(const EnvFile& env);
bool WriteEnvFile(const std::string& path, const EnvFile& env);
// The usual file: the magic, a zero, the three values.
bool WriteEnvFile(const std::string& path, float value0, float value1, float value2);

}  // namespace ircam::calset

#endif  // IRCAM_TOOLS_CALSET_CALSET_H
