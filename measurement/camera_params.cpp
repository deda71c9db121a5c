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
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i < kWords; ++i) g_words[i].store(words[i], std::memory_order_relaxed);
    g_sequence.store(sequence + 2, std::memory_order_release);
}

CameraParams SnapshotCameraParams() {
    CameraParams copy;
    uint64_t words[kWords];
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        const uint32_t before = g_sequence.load(std::memory_order_acquire);
        if ((before & 1u) != 0) continue;
        for (size_t i = 0; i < kWords; ++i) words[i] = g_words[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (g_sequence.load(std::memory_order_relaxed) == before) {
            std::memcpy(&copy, words, sizeof copy);
            return copy;
        }
    }
    std::lock_guard<std::mutex> lock(g_writeLock);
    std::memcpy(&copy, &g_params, sizeof copy);
    return copy;
}

}  // namespace ircam
