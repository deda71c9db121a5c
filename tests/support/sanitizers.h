// sanitizers.h - whether the test program runs under a sanitizer, for the
// tests whose counts or checks depend on it.
#ifndef IRCAM_TESTS_SUPPORT_SANITIZERS_H
#define IRCAM_TESTS_SUPPORT_SANITIZERS_H

#if defined(__SANITIZE_ADDRESS__)
#define IRCAM_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define IRCAM_TEST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(IRCAM_TEST_ASAN)
#define IRCAM_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(IRCAM_TEST_TSAN)
#define IRCAM_TEST_TSAN 1
#endif
#endif

namespace ircam::test {

#if defined(IRCAM_TEST_ASAN) || defined(IRCAM_TEST_TSAN)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif

// How many times a long run of repeated cycles goes round: under a
// sanitizer each cycle costs ten to fifty times as much, and a defect of a
// cycle (a thread, a descriptor or a block left behind, a race) shows in
// its first few dozen as well as in the thousandth, so there a run takes
// `sanitized` cycles in place of `plain`.
constexpr int Cycles(int plain, int sanitized) { return kUnderSanitizer ? sanitized : plain; }

}  // namespace ircam::test

#endif
