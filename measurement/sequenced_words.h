// sequenced_words.h - a few words kept process-wide under a sequence count,
// for values worked out from a parameter block and kept while it lasts.
//
// A writer makes the count odd, stores the tag and the words, and makes it
// even again; a reader copies them and keeps the copy only when the count
// was the same even value before and after and the tag is the one it asks
// for. Readers never wait; a writer that finds another at work leaves the
// words to it. Constant-initialised, allocation-free.
#ifndef IRCAM_MEASUREMENT_SEQUENCED_WORDS_H
#define IRCAM_MEASUREMENT_SEQUENCED_WORDS_H

#include <atomic>
#include <cstdint>

#include "base/private.h"

namespace ircam {

template <int N>
class SequencedWords {
public:
    constexpr SequencedWords() noexcept : sequence_(0), tag_(0), words_{} {}

    // The words stored under tag (not zero), or false.
    bool Read(uint64_t tag, uint64_t* words) const {
        const uint32_t before = sequence_.load(std::memory_order_acquire);
        // Acquire loads: the second reading of the count cannot move before them.
        const uint64_t stored = tag_.load(std::memory_order_acquire);
        for (int i = 0; i < N; ++i) words[i] = words_[i].load(std::memory_order_acquire);
        return (before & 1u) == 0 && sequence_.load(std::memory_order_relaxed) == before && stored == tag;
    }

    void Write(uint64_t tag, const uint64_t* words) {
        uint32_t before = sequence_.load(std::memory_order_relaxed);
        if ((before & 1u) != 0 ||
            !sequence_.compare_exchange_strong(before, before + 1, std::memory_order_acq_rel,
                                               std::memory_order_relaxed)) {
            return;  // another writer is at work
        }
        tag_.store(tag, std::memory_order_release);
        for (int i = 0; i < N; ++i) words_[i].store(words[i], std::memory_order_release);
        sequence_.store(before + 2, std::memory_order_release);
    }

private:
    std::atomic<uint32_t> sequence_;
    std::atomic<uint64_t> tag_;
    std::atomic<uint64_t> words_[N];
};

}  // namespace ircam

#endif
