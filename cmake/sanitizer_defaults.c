/* sanitizer_defaults.c - the AddressSanitizer options that every program of
 * an address-sanitizer build starts with (cmake/sanitizer_defaults.cmake
 * adds this file to each). ASAN_OPTIONS in the environment comes after
 * these and overrides them flag by flag.
 *
 * intercept_tls_get_addr=0: the runtime of GCC 12 and clang 14 records each
 * dynamic-TLS block (the thread_local variables of a library loaded with
 * dlopen, as the tests load libircam.so and GStreamer loads our plugin)
 * from its __tls_get_addr interceptor, and guesses the block's size from
 * glibc 2.19's layout whenever the block starts 16 bytes into a page: it
 * then reads a size and a start from the 16 bytes before. Since glibc 2.25
 * the block comes from malloc, and in a sanitizer build malloc puts its own
 * chunk header there, so the guess yields a range of some 64 GiB starting
 * near address 0. LeakSanitizer's tracer walks that range at exit and dies
 * (SIGSEGV, "LeakSanitizer has encountered a fatal error") after the
 * program itself has passed. Whether a block lands at that offset depends
 * only on how many allocations of its size came before, so a test can fail
 * on one machine every time and never on another (tests/leak/ places one
 * there on purpose).
 *
 * Nothing is lost by not recording the blocks: glibc allocates them from
 * the dynamic loader, and LeakSanitizer counts every allocation made from
 * the loader as reachable (use_ld_allocations, on by default), so what a
 * thread_local holds is still scanned, and a real leak is still reported
 * (tests/leak/ checks both). The sanitizer runtimes of LLVM 17 and later ask
 * the allocator for the block's bounds instead of guessing. */
__attribute__((visibility("default"), used)) const char* __asan_default_options(void);

const char* __asan_default_options(void) {
    return "intercept_tls_get_addr=0";
}
