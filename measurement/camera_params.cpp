// camera_params.cpp - the camera parameter block and its exclusion.
//
// Beside the live block that the host reads through GetCameraParameter, the
// block is kept as words under a sequence counter: a writer makes the
// counter odd, stores the words and makes it even again; a reader copies
// the words and keeps the copy only when the counter was the same even
// value before and after. Conversions thus never wait for each other and
// never see half of a replacement. A reader that keeps meeting a writer
// (one preempted in the middle of its stores) falls back to the writers'
// lock after a bounded number of attempts.
#include "measurement/camera_params.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/lock.h"

namespace ircam {

namespace {

constexpr size_t kWords = (sizeof(CameraParams) + sizeof(uint64_t) - 1) / sizeof(uint64_t);
constexpr int kReadAttempts = 64;

CameraParams g_params;                    // the live block, zero-initialised static storage
platform::Lock g_writeLock;                   // serialises writers; also the readers' fallback
std::atomic<uint32_t> g_sequence{0};      // odd while a writer stores the words
std::atomic<uint64_t> g_words[kWords];    // the block as words, zero-initialised

}  // namespace

CameraParams* LiveCameraParams() { return &g_params; }

void PublishCameraParams(const CameraParams& params) {
    uint64_t words[kWords] = {};
    std::memcpy(words, &params, sizeof params);
    platform::LockGuard lock(g_writeLock);
    std::memcpy(&g_params, &params, sizeof g_params);
    const uint32_t sequence = g_sequence.load(std::memory_order_relaxed);
    g_sequence.store(sequence + 1, std::memory_order_relaxed);
    // Release stores: the odd count above cannot move after any of them, so
    // a reader that sees one new word also sees the count change.
    for (size_t i = 0; i < kWords; ++i) g_words[i].store(words[i], std::memory_order_release);
    g_sequence.store(sequence + 2, std::memory_order_release);
}

namespace {

// Copies the words of one version of the block; false when writers kept
// interfering.
bool ReadWords(uint64_t* words) {
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        const uint32_t before = g_sequence.load(std::memory_order_acquire);
        if ((before & 1u) != 0) continue;
        // Acquire loads: the second reading of the count cannot move before them.
        for (size_t i = 0; i < kWords; ++i) words[i] = g_words[i].load(std::memory_order_acquire);
        if (g_sequence.load(std::memory_order_relaxed) == before) return true;
    }
    return false;
}

double DoubleFromBits(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Word positions of the fields the conversions read.
constexpr size_t kWordT0 = offsetof(CameraParams, ReferenceTemperature) / 8;  // 10, aligned
constexpr size_t kWordOffsetLow = offsetof(CameraParams, TemperatureOffset) / 8;  // 13: the double spans 13 and 14
constexpr unsigned kOffsetShift = (offsetof(CameraParams, TemperatureOffset) % 8) * 8;  // 32 bits
static_assert(offsetof(CameraParams, Coefficients) == 0, "coefficients in words 0..4");
static_assert(offsetof(CameraParams, ReferenceTemperature) % 8 == 0, "T0 is one whole word");
static_assert(kOffsetShift == 32, "the offset starts in the middle of a word");

}  // namespace

namespace {

// The fields of the model from the words, in memory order.
CalibrationModel ModelFromWords(uint64_t c0, uint64_t c1, uint64_t c2, uint64_t c3, uint64_t c4, uint64_t t0,
                                uint64_t offsetLow, uint64_t offsetHigh, uint32_t version) {
    CalibrationModel model;
    model.coefficients[0] = DoubleFromBits(c0);
    model.coefficients[1] = DoubleFromBits(c1);
    model.coefficients[2] = DoubleFromBits(c2);
    model.coefficients[3] = DoubleFromBits(c3);
    model.coefficients[4] = DoubleFromBits(c4);
    model.referenceTemperature = DoubleFromBits(t0);
    // The offset's bytes are the second half of one word and the first
    // half of the next, in memory order.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    model.temperatureOffset = DoubleFromBits((offsetLow << kOffsetShift) | (offsetHigh >> (64 - kOffsetShift)));
#else
    model.temperatureOffset = DoubleFromBits((offsetLow >> kOffsetShift) | (offsetHigh << (64 - kOffsetShift)));
#endif
    model.version = version;
    return model;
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
    *model = ModelFromWords(c0, c1, c2, c3, c4, t0, offsetLow, offsetHigh, before);
    return true;
}

// The rare case of a writer met: more attempts, then the writers' lock.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((noinline))
#endif
CalibrationModel SnapshotCalibrationModelContended() {
    CalibrationModel model;
    for (int attempt = 1; attempt < kReadAttempts; ++attempt) {
        if (TryReadModel(&model)) return model;
    }
    platform::LockGuard lock(g_writeLock);
    std::memcpy(model.coefficients, g_params.Coefficients, sizeof model.coefficients);
    std::memcpy(&model.referenceTemperature, &g_params.ReferenceTemperature, sizeof(double));
    std::memcpy(&model.temperatureOffset, &g_params.TemperatureOffset, sizeof(double));
    model.version = g_sequence.load(std::memory_order_relaxed);  // even and still under the lock
    return model;
}

}  // namespace

CalibrationModel SnapshotCalibrationModel() {
    // One straight attempt in the common case, the eight words loaded into
    // locals that stay in registers: the conversions call this once per value.
    CalibrationModel model;
    if (TryReadModel(&model)) return model;
    return SnapshotCalibrationModelContended();
}

CameraParams SnapshotCameraParams() {
    CameraParams copy;
    uint64_t words[kWords];
    if (ReadWords(words)) {
        std::memcpy(&copy, words, sizeof copy);
        return copy;
    }
    platform::LockGuard lock(g_writeLock);
    std::memcpy(&copy, &g_params, sizeof copy);
    return copy;
}

}  // namespace ircam
