// camera_params.h - the process-wide camera parameter block.
#ifndef IRCAM_MEASUREMENT_CAMERA_PARAMS_H
#define IRCAM_MEASUREMENT_CAMERA_PARAMS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/private.h"
#include "ircam.h"

namespace ircam {

// The live block that GetCameraParameter hands to the host; all zero until
// a calibration-set file has been read. The library only reads it through
// SnapshotCameraParams and only writes it through PublishCameraParams.
CameraParams* LiveCameraParams();

// Replaces the block whole. A conversion running at the same time sees the
// old block or the new one, never a mixture. Allocation-free.
void PublishCameraParams(const CameraParams& params);

// One consistent copy of the block. Lock-free in the common case (several
// readers never wait for one another); allocation-free.
CameraParams SnapshotCameraParams();

// The fields the conversions use, from one consistent block: the same
// guarantee as SnapshotCameraParams, at the cost of fewer loads.
struct CalibrationModel {
    double coefficients[5];     // c0..c4
    double referenceTemperature;  // T0
    double temperatureOffset;
    // Changes with every published block (never the same for two blocks
    // published in a row): what is derived from a block may be kept under it.
    uint32_t version;
};
inline CalibrationModel SnapshotCalibrationModel();

// The block as words under a sequence count (see camera_params.cpp), read
// here so that a conversion's snapshot stays in registers: handed over
// through memory, its fields were read back wider than they were written,
// which stalls the load until the stores have left.
namespace params_words {

constexpr size_t kWords = (sizeof(CameraParams) + sizeof(uint64_t) - 1) / sizeof(uint64_t);
extern std::atomic<uint32_t> g_sequence;  // odd while a writer stores the words
extern std::atomic<uint64_t> g_words[kWords];

// Word positions of the fields the conversions read.
constexpr size_t kWordT0 = offsetof(CameraParams, ReferenceTemperature) / 8;  // 10, aligned
constexpr size_t kWordOffsetLow = offsetof(CameraParams, TemperatureOffset) / 8;  // 13: the double spans 13 and 14
constexpr unsigned kOffsetShift = (offsetof(CameraParams, TemperatureOffset) % 8) * 8;  // 32 bits
static_assert(offsetof(CameraParams, Coefficients) == 0, "coefficients in words 0..4");
static_assert(offsetof(CameraParams, ReferenceTemperature) % 8 == 0, "T0 is one whole word");
static_assert(kOffsetShift == 32, "the offset starts in the middle of a word");

inline double DoubleFromBits(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// One attempt: false when a writer was at work.
inline bool TryReadModel(CalibrationModel* model) {
    const uint32_t before = g_sequence.load(std::memory_order_acquire);
    // Acquire loads: the second reading of the count cannot move before them.
    const uint64_t c0 = g_words[0].load(std::memory_order_acquire);
    const uint64_t c1 = g_words[1].load(std::memory_order_acquire);
    const uint64_t c2 = g_words[2].load(std::memory_order_acquire);
    const uint64_t c3 = g_words[3].load(std::memory_order_acquire);
    const uint64_t c4 = g_words[4].load(std::memory_order_acquire);
    const uint64_t t0 = g_words[kWordT0].load(std::memory_order_acquire);
    const uint64_t offsetLow = g_words[kWordOffsetLow].load(std::memory_order_acquire);
    const uint64_t offsetHigh = g_words[kWordOffsetLow + 1].load(std::memory_order_acquire);
    if ((before & 1u) != 0 || g_sequence.load(std::memory_order_relaxed) != before) return false;
    model->coefficients[0] = DoubleFromBits(c0);
    model->coefficients[1] = DoubleFromBits(c1);
    model->coefficients[2] = DoubleFromBits(c2);
    model->coefficients[3] = DoubleFromBits(c3);
    model->coefficients[4] = DoubleFromBits(c4);
    model->referenceTemperature = DoubleFromBits(t0);
    // The offset's bytes are the second half of one word and the first
    // half of the next, in memory order.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    model->temperatureOffset = DoubleFromBits((offsetLow << kOffsetShift) | (offsetHigh >> (64 - kOffsetShift)));
#else
    model->temperatureOffset = DoubleFromBits((offsetLow >> kOffsetShift) | (offsetHigh << (64 - kOffsetShift)));
#endif
    model->version = before;
    return true;
}

// The rare case of a writer met: more attempts, then the writers' lock.
CalibrationModel SnapshotCalibrationModelContended();

}  // namespace params_words

inline CalibrationModel SnapshotCalibrationModel() {
    // One straight attempt in the common case.
    CalibrationModel model;
    if (params_words::TryReadModel(&model)) return model;
    return params_words::SnapshotCalibrationModelContended();
}

}  // namespace ircam

#endif
