// calset.cpp - the calibration-set and environment file writer.
#include "calset.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace ircam::calset {

namespace {

// Appends value in little-endian byte order, whatever the host's order.
template <typename T>
void Put(std::vector<uint8_t>& out, T value) {
    // Bits has only these two widths; for another size the memcpy below would copy the wrong
    // number of bytes.
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "32- or 64-bit fields only");
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    Bits bits;
    std::memcpy(&bits, &value, sizeof bits);
    // Shifting the value, not copying its memory, fixes the byte order: 20041 is 0x4E49 and comes
    // out as 49 4E 00 00.
    for (size_t i = 0; i < sizeof bits; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// The loop runs over kPixels and not table.size(), so the fields after the tables keep their fixed
// offsets whatever the vector holds.
void PutTable(std::vector<uint8_t>& out, const std::vector<float>& table) {
    for (int32_t i = 0; i < kPixels; ++i) {
        Put<float>(out, static_cast<size_t>(i) < table.size() ? table[static_cast<size_t>(i)] : 0.0f);
    }
}

// Only ever shortens: a negative size, or one at or beyond the current length, leaves the bytes as
// they are.
void Cut(std::vector<uint8_t>& bytes, long long size) {
    if (size >= 0 && static_cast<unsigned long long>(size) < bytes.size()) {
        bytes.resize(static_cast<size_t>(size));
    }
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a write error that shows up only then still reaches the
    // stream state returned below.
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

CalibrationSet UniformSet(float gain, float offset) {
    CalibrationSet set;
    set.offset.assign(kPixels, offset);
    set.gain.assign(kPixels, gain);
    return set;
}

void SetCameraNumber(CalibrationSet& set, const std::string& text) {
    // Clearing first keeps the end of an earlier, longer number from surviving behind a shorter
    // one.
    set.cameraNumber.fill('\0');
    std::copy_n(text.begin(), std::min(text.size(), set.cameraNumber.size()), set.cameraNumber.begin());
}

// With recordsWritten at -1, a count field of -5 gives 0 records and 100,000 gives 76,800. An
// explicit recordsWritten of 3 gives 3 whatever the count field says.
long long RecordsWritten(const CalibrationSet& set) {
    if (set.recordsWritten >= 0) return set.recordsWritten;
    return std::clamp<long long>(set.recordCountField, 0, 76800);
}

long long ParamsOffset(const CalibrationSet& set) { return kRecordsAt + 8 * RecordsWritten(set); }

// The fixed part after the records is 148 bytes, so a set without records has a body of 2,621,480
// + 148 = 2,621,628 bytes.
long long FullBodyBytes(const CalibrationSet& set) { return ParamsOffset(set) + 116 + 24 + 4 + 4; }

std::vector<uint8_t> Serialize(const CalibrationSet& set) {
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(FullBodyBytes(set) + kTailBytes));
    for (int32_t value : set.header) Put<int32_t>(out, value);
    PutTable(out, set.offset);
    PutTable(out, set.gain);
    Put<int32_t>(out, set.postTableValue);
    Put<double>(out, set.d);
    Put<double>(out, set.e);
    Put<int32_t>(out, set.recordCountField);
    const long long records = RecordsWritten(set);
    for (long long k = 0; k < records; ++k) {
        Put<int32_t>(out, static_cast<int32_t>(k));
        Put<int32_t>(out, static_cast<int32_t>(-k));
    }
    uint8_t params[sizeof(CameraParams)];
    // The block is copied as it lies in memory, without Put, so its layout and byte order are the
    // host's. Its size must stay equal to the 116 used in FullBodyBytes.
    std::memcpy(params, &set.params, sizeof params);
    out.insert(out.end(), params, params + sizeof params);
    for (double value : set.doubles) Put<double>(out, value);
    Put<int32_t>(out, set.formatMarker);
    Put<float>(out, set.finalFloat);
    // Must run before the tail is appended: bodyBytes = 16 keeps just the header, and the tail
    // then makes a file of 29 bytes.
    Cut(out, set.bodyBytes);
    out.insert(out.end(), set.cameraNumber.begin(), set.cameraNumber.end());
    Put<int32_t>(out, set.endMarker);
    // Runs last, so it can cut into the tail: with bodyBytes = 16 and totalBytes = 20, four
    // characters of the camera number remain.
    Cut(out, set.totalBytes);
    return out;
}

bool WriteCalibrationSet(const std::string& path, const CalibrationSet& set) {
    return WriteBytes(path, Serialize(set));
}

// Uncut, the result is 4 + 4 + 3 x 4 = 20 bytes.
std::vector<uint8_t> Serialize(const EnvFile& env) {
    std::vector<uint8_t> out;
    Put<int32_t>(out, env.magic);
    Put<int32_t>(out, env.unused);
    for (float value : env.values) Put<float>(out, value);
    Cut(out, env.totalBytes);
    return out;
}

bool WriteEnvFile(const std::string& path, const EnvFile& env) { return WriteBytes(path, Serialize(env)); }

bool WriteEnvFile(const std::string& path, float value0, float value1, float value2) {
    EnvFile env;
    env.values = {value0, value1, value2};
    return WriteEnvFile(path, env);
}

}  // namespace ircam::calset
