// sequenced_words.h - a few words under a sequence count: the one seqlock of
// the library, for values that readers must see whole (a camera's parameter
// block) and for values worked out from them and kept while they last (the
// converter's figures of the last block and room temperature).
//
// A writer makes the count odd, stores the tag and the words, and makes it
// even again; a reader copies them and keeps the copy only when the count
// was the same even value before and after (and, for a tagged read, the tag
// is the one it asks for). Readers never wait. Two kinds of writer:
//  - Store: writers that the caller serialises (under its own lock); every
//    store lands;
//  - Write: any thread, unserialised; a writer that finds another at work
//    leaves the words to it (fit for a cache, where a lost write costs only
//    a recomputation).
// Constant-initialised, allocation-free.
#ifndef IRCAM_MEASUREMENT_SEQUENCED_WORDS_H
#define IRCAM_MEASUREMENT_SEQUENCED_WORDS_H

#include <atomic>
#include <cstdint>

#include "base/private.h"

namespace ircam {

template <int N>
class SequencedWords {
public:
    static constexpr int kWords = N;

    constexpr SequencedWords() noexcept : sequence_(0), tag_(0), words_{} {}
    SequencedWords(const SequencedWords&) = delete;
    SequencedWords& operator=(const SequencedWords&) = delete;

    // ---- readers: BeginRead, any Word, then Validate with what BeginRead gave.
    uint32_t BeginRead() const { return sequence_.load(std::memory_order_acquire); }
    // Acquire loads: the second reading of the count in Validate cannot move before them.
    uint64_t Word(int i) const { return words_[i].load(std::memory_order_acquire); }
    bool Validate(uint32_t before) const {
        return (before & 1u) == 0 && sequence_.load(std::memory_order_relaxed) == before;
    }

    // One attempt at all words: false when a writer was at work.
    bool TryReadAll(uint64_t* words, uint32_t* version = nullptr) const {
        const uint32_t before = BeginRead();
        for (int i = 0; i < N; ++i) words[i] = Word(i);
        if (!Validate(before)) return false;
        if (version != nullptr) *version = before;
        return true;
    }

    // The tag of the words stored last (read between BeginRead and Validate).
    uint64_t Tag() const { return tag_.load(std::memory_order_acquire); }

    // The words stored under tag (not zero), or false.
    bool Read(uint64_t tag, uint64_t* words) const {
        const uint32_t before = BeginRead();
        const uint64_t stored = tag_.load(std::memory_order_acquire);
        for (int i = 0; i < N; ++i) words[i] = Word(i);
        return Validate(before) && stored == tag;
    }

    // The count as it stands; even and unchanged while the caller holds
    // the lock that serialises Store.
    uint32_t Version() const { return sequence_.load(std::memory_order_relaxed); }

    // ---- writers
    // For writers serialised by the caller.
    void Store(const uint64_t* words) {
        const uint32_t sequence = sequence_.load(std::memory_order_relaxed);
        sequence_.store(sequence + 1, std::memory_order_relaxed);
        // Release stores: the odd count above cannot move after any of them,
        // so a reader that sees one new word also sees the count change.
        for (int i = 0; i < N; ++i) words_[i].store(words[i], std::memory_order_release);
        sequence_.store(sequence + 2, std::memory_order_release);
    }

    // For unserialised writers: stores tag and words unless another writer is at work.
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
