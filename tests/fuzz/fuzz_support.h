// fuzz_support.h - what the fuzz targets share: a reader over the fuzz
// input, a temporary folder for the files a target writes, and a check
// that ends the run on a broken invariant.
#ifndef IRCAM_TESTS_FUZZ_FUZZ_SUPPORT_H
#define IRCAM_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define IRCAM_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IRCAM_FUZZ_ASAN 1
#endif
#endif
#ifdef IRCAM_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#define IRCAM_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define IRCAM_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define IRCAM_POISON(address, size) ((void)(address), (void)(size))
#define IRCAM_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace ircam::fuzz {

// A broken invariant: says which and aborts, which the fuzzer reports as a
// finding with the input that caused it.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

// Takes values from the front of the input; past its end every value is zero.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    size_t Left() const { return at_ < size_ ? size_ - at_ : 0; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
    uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }
    // Up to n bytes (fewer at the end of the input).
    std::vector<uint8_t> Bytes(size_t n) {
        n = n < Left() ? n : Left();
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }
    std::vector<uint8_t> Rest() { return Bytes(Left()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A folder of its own under the system's temporary directory, made once per
// process and removed at exit.
const std::string& ScratchFolder();

}  // namespace ircam::fuzz

#endif
