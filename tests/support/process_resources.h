// process_resources.h - what this process holds, read from /proc: open
// descriptors, threads and resident memory, for tests that repeat a
// lifecycle and must not grow.
#ifndef IRCAM_TESTS_SUPPORT_PROCESS_RESOURCES_H
#define IRCAM_TESTS_SUPPORT_PROCESS_RESOURCES_H

#include <filesystem>
#include <fstream>
#include <string>

namespace ircam::test {

struct ProcessResources {
    long descriptors = 0;
    long threads = 0;
    long residentKiB = 0;

    static long Entries(const char* directory) {
        std::error_code error;
        long n = 0;
        for (auto it = std::filesystem::directory_iterator(directory, error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            ++n;
        }
        return n;
    }

    static ProcessResources Now() {
        ProcessResources r;
        r.descriptors = Entries("/proc/self/fd");
        r.threads = Entries("/proc/self/task");
        long pages = 0, resident = 0;
        std::ifstream("/proc/self/statm") >> pages >> resident;
        r.residentKiB = resident * 4;
        return r;
    }

    std::string Text() const {
        return std::to_string(descriptors) + " descriptors, " + std::to_string(threads) + " threads, " +
               std::to_string(residentKiB) + " KiB resident";
    }
};

// Sanitizers keep freed memory in quarantine and shadow memory of their
// own: resident memory says nothing about leaks there (their leak check does).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kResidentMemoryMeaningful = false;
#else
constexpr bool kResidentMemoryMeaningful = true;
#endif
#else
constexpr bool kResidentMemoryMeaningful = true;
#endif

}  // namespace ircam::test

#endif
