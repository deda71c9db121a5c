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

using params_words::kWords;
using params_words::g_sequence;
using params_words::g_words;
constexpr int kReadAttempts = 64;

CameraParams g_params;                    // the live block, zero-initialised static storage
platform::Lock g_writeLock;                   // serialises writers; also the readers' fallback

}  // namespace

namespace params_words {
std::atomic<uint32_t> g_sequence{0};      // odd while a writer stores the words
std::atomic<uint64_t> g_words[kWords];    // the block as words, zero-initialised
}  // namespace params_words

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

}  // namespace

namespace params_words {

// The rare case of a writer met: more attempts, then the writers' lock.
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

}  // namespace params_words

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
