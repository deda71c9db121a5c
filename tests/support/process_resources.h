// process_resources.h - what this process holds, read from /proc: open
// descriptors, threads and resident memory, for tests that repeat a
// lifecycle and must not grow. Windows has no /proc (under Wine it would
// show Wine's own process): there every count reads 0, and the checks of
// them hold trivially.
#ifndef IRCAM_TESTS_SUPPORT_PROCESS_RESOURCES_H
#define IRCAM_TESTS_SUPPORT_PROCESS_RESOURCES_H

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/sanitizers.h"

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
#ifdef _WIN32
        return r;
#endif
        r.descriptors = Entries("/proc/self/fd");
        r.threads = Entries("/proc/self/task");
        long pages = 0, resident = 0;
        std::ifstream("/proc/self/statm") >> pages >> resident;
        r.residentKiB = resident * 4;
        return r;
    }

    // The thread count once it has not changed for 200 ms (at most 5 s):
    // threads that were joined leave the list shortly after, and a
    // sanitizer starts a thread of its own when the first thread starts.
    static long SettledThreads() {
        long last = Now().threads;
        int stable = 0;
        for (int i = 0; i < 500 && stable < 20; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const long now = Now().threads;
            stable = now == last ? stable + 1 : 0;
            last = now;
        }
        return last;
    }

    std::string Text() const {
        return std::to_string(descriptors) + " descriptors, " + std::to_string(threads) + " threads, " +
               std::to_string(residentKiB) + " KiB resident";
    }
};

// Sanitizers keep freed memory in quarantine and shadow memory of their
// own: resident memory says nothing about leaks there (their leak check does).
constexpr bool kResidentMemoryMeaningful = !kUnderSanitizer;

}  // namespace ircam::test

#endif
