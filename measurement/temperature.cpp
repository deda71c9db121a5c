// temperature.cpp - gray-to-temperature conversion and its exports.
#include "measurement/temperature.h"

#include <atomic>
#include <cstring>

#include "calibration/calib_data.h"
#include "core/library.h"
#include "measurement/camera_params.h"

namespace ircam {

namespace {

// One 32-bit float, written and read whole; constant-initialised, so it
// holds 24.0 before any load-time constructor runs.
std::atomic<float> g_roomTemperature{24.0f};

constexpr int kGrayLevels = 65536;
constexpr int kSeenWords = kGrayLevels / 64;
// Below this many values a map converts each value directly: clearing the
// seen mask would cost more than it saves.
constexpr int32_t kDirectConversionLimit = 64;

// Per-thread work space of GetTemperatureMap: the temperature of every gray
// level that occurs in the call, and a bit per level telling which occur.
// About 264 KiB per thread that uses the map, reserved once per thread
// instead of on the caller's stack or the heap on every call.
thread_local float t_levelTemperature[kGrayLevels];
thread_local uint64_t t_levelSeen[kSeenWords];

int LowestBit(uint64_t bits) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctzll(bits);
#else
    int n = 0;
    while ((bits & 1u) == 0) {
        bits >>= 1;
        ++n;
    }
    return n;
#endif
}

}  // namespace

float RoomTemperature() { return g_roomTemperature.load(std::memory_order_relaxed); }
void SetRoomTemperature(float roomTemperature) {
    g_roomTemperature.store(roomTemperature, std::memory_order_relaxed);
}

double EvaluateCalibration(const double* c, double x) {
    double sum = c[0] + c[1] * x;
    sum = sum + c[2] * x * x;
    sum = sum + c[3] * x * x * x;
    sum = sum + c[4] * x * x * x * x;
    return sum;
}

GrayConverter::GrayConverter(const CCalvoro& solver, const CameraParams& params, float roomTemperature,
                             uint16_t roomGray)
    : solver_(solver) {
    std::memcpy(coefficients_, params.Coefficients, sizeof coefficients_);
    std::memcpy(&referenceTemperature_, &params.ReferenceTemperature, sizeof referenceTemperature_);
    std::memcpy(&temperatureOffset_, &params.TemperatureOffset, sizeof temperatureOffset_);
    const double x0 = static_cast<double>(roomTemperature) - referenceTemperature_;
    roomBase_ = EvaluateCalibration(coefficients_, x0) - static_cast<double>(roomGray);
}

float GrayConverter::Convert(uint16_t gray) const {
    const double target = roomBase_ + static_cast<double>(gray);
    const double x = solver_.CalculateEquations(coefficients_, target, kMaxIterations,
                                                kStartTemperature - referenceTemperature_, kTolerance);
    // The solver's difference is rounded to float first, as the result is.
    const double difference = static_cast<double>(static_cast<float>(x));
    return static_cast<float>((difference + referenceTemperature_) + temperatureOffset_);
}

uint16_t TemperatureToGrayWith(const CameraParams& params, float temperature, float roomTemperature,
                               uint16_t roomGray) {
    double c[5];
    double t0;
    std::memcpy(c, params.Coefficients, sizeof c);
    std::memcpy(&t0, &params.ReferenceTemperature, sizeof t0);
    const double u = static_cast<double>(temperature) - t0;
    const double v = static_cast<double>(roomTemperature) - t0;
    const double value = EvaluateCalibration(c, u) - (EvaluateCalibration(c, v) - static_cast<double>(roomGray));
    // Truncation toward zero; what has no signed 32-bit truncation (NaN
    // included: every comparison with it is false) becomes -2^31.
    int32_t whole = INT32_MIN;
    if (value > -2147483649.0 && value < 2147483648.0) whole = static_cast<int32_t>(value);
    return static_cast<uint16_t>(static_cast<uint32_t>(whole) & 0xFFFFu);
}

float CCalibData::GrayToTemperature(uint16_t gray, float roomTemperature, uint16_t roomGray) const {
    return GrayConverter(Solver, SnapshotCameraParams(), roomTemperature, roomGray).Convert(gray);
}

uint16_t CCalibData::TemperatureToGray(float temperature, float roomTemperature, uint16_t roomGray) const {
    return TemperatureToGrayWith(SnapshotCameraParams(), temperature, roomTemperature, roomGray);
}

}  // namespace ircam

// GetTemperature leaves byte 98 of the parameter block alone: the host reads
// the live block at any time and nothing in the library reads that byte.
extern "C" IRCAM_API float IRCAM_CALL GetTemperature(uint16_t gray, uint16_t roomGray) {
    return ircam::CalibStore().GrayToTemperature(gray, ircam::RoomTemperature(), roomGray);
}

extern "C" IRCAM_API uint16_t IRCAM_CALL GetGrayValueByTemperature(float temperature, float roomTemperature,
                                                                   uint16_t roomGray) {
    return ircam::CalibStore().TemperatureToGray(temperature, roomTemperature, roomGray);
}

extern "C" IRCAM_API uint16_t IRCAM_CALL SetShiWen(float roomTemperature, uint16_t roomGray) {
    ircam::SetRoomTemperature(roomTemperature);
    return roomGray;
}

// Converts through a table over the gray levels that occur: each level is
// solved once, with the same converter (one parameter snapshot, one reading
// of the room temperature) that a single GetTemperature call would build.
extern "C" IRCAM_API int32_t IRCAM_CALL GetTemperatureMap(const uint16_t* grays, float* temperatures, int32_t count,
                                                          uint16_t roomGray) {
    using namespace ircam;
    if (grays == nullptr || temperatures == nullptr || count < 0) return -1;
    const GrayConverter converter(CalibStore().Solver, SnapshotCameraParams(), RoomTemperature(), roomGray);
    if (count <= kDirectConversionLimit) {
        for (int32_t i = 0; i < count; ++i) temperatures[i] = converter.Convert(grays[i]);
        return count;
    }
    float* const table = t_levelTemperature;
    uint64_t* const seen = t_levelSeen;
    std::memset(seen, 0, sizeof t_levelSeen);
    for (int32_t i = 0; i < count; ++i) {
        const unsigned g = grays[i];
        seen[g >> 6] |= uint64_t{1} << (g & 63u);
    }
    for (int word = 0; word < kSeenWords; ++word) {
        for (uint64_t bits = seen[word]; bits != 0; bits &= bits - 1) {
            const int level = word * 64 + LowestBit(bits);
            table[level] = converter.Convert(static_cast<uint16_t>(level));
        }
    }
    for (int32_t i = 0; i < count; ++i) temperatures[i] = table[grays[i]];
    return count;
}
