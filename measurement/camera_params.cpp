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
#include <mutex>

namespace ircam {

namespace {

constexpr size_t kWords = (sizeof(CameraParams) + sizeof(uint64_t) - 1) / sizeof(uint64_t);
constexpr int kReadAttempts = 64;

CameraParams g_params;                    // the live block, zero-initialised static storage
std::mutex g_writeLock;                   // serialises writers; also the readers' fallback
std::atomic<uint32_t> g_sequence{0};      // odd while a writer stores the words
std::atomic<uint64_t> g_words[kWords];    // the block as words, zero-initialised

}  // namespace

CameraParams* LiveCameraParams() { return &g_params; }

void PublishCameraParams(const CameraParams& params) {
    uint64_t words[kWords] = {};
    std::memcpy(words, &params, sizeof params);
    std::lock_guard<std::mutex> lock(g_writeLock);
    std::memcpy(&g_params, &params, sizeof g_params);
    const uint32_t sequence = g_sequence.load(std::memory_order_relaxed);
    g_sequence.store(sequence + 1, std::memory_order_relaxed);
    // Release stores: the odd count above cannot move after any of them, so
    // a reader that sees one new word also sees the count change.
    for (size_t i = 0; i < kWords; ++i) g_words[i].store(words[i], std::memory_order_release);
    g_sequence.store(sequence + 2, std::memory_order_release);
}

namespace {

// Copies the words for which wanted(i) holds into words, from one version
// of the block; false when writers kept interfering.
template <typename Wanted>
bool ReadWords(uint64_t* words, Wanted wanted) {
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        const uint32_t before = g_sequence.load(std::memory_order_acquire);
        if ((before & 1u) != 0) continue;
        // Acquire loads: the second reading of the count cannot move before them.
        for (size_t i = 0; i < kWords; ++i) {
            if (wanted(i)) words[i] = g_words[i].load(std::memory_order_acquire);
        }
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

CalibrationModel SnapshotCalibrationModel() {
    uint64_t words[kWords] = {};
    auto wanted = [](size_t i) { return i < 5 || i == kWordT0 || i == kWordOffsetLow || i == kWordOffsetLow + 1; };
    CalibrationModel model;
    if (!ReadWords(words, wanted)) {
        std::lock_guard<std::mutex> lock(g_writeLock);
        std::memcpy(model.coefficients, g_params.Coefficients, sizeof model.coefficients);
        std::memcpy(&model.referenceTemperature, &g_params.ReferenceTemperature, sizeof(double));
        std::memcpy(&model.temperatureOffset, &g_params.TemperatureOffset, sizeof(double));
        return model;
    }
    // Whole words go straight into doubles: no byte copies to reload.
    for (size_t i = 0; i < 5; ++i) model.coefficients[i] = DoubleFromBits(words[i]);
    model.referenceTemperature = DoubleFromBits(words[kWordT0]);
    // The offset's bytes are the second half of one word and the first half
    // of the next, in memory order.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const uint64_t offsetBits =
        (words[kWordOffsetLow] << kOffsetShift) | (words[kWordOffsetLow + 1] >> (64 - kOffsetShift));
#else
    const uint64_t offsetBits =
        (words[kWordOffsetLow] >> kOffsetShift) | (words[kWordOffsetLow + 1] << (64 - kOffsetShift));
#endif
    model.temperatureOffset = DoubleFromBits(offsetBits);
    return model;
}

CameraParams SnapshotCameraParams() {
    CameraParams copy;
    uint64_t words[kWords];
    if (ReadWords(words, [](size_t) { return true; })) {
        std::memcpy(&copy, words, sizeof copy);
        return copy;
    }
    std::lock_guard<std::mutex> lock(g_writeLock);
    std::memcpy(&copy, &g_params, sizeof copy);
    return copy;
}

}  // namespace ircam
