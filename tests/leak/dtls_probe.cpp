// dtls_probe.cpp - LeakSanitizer's exit-time check with a thread whose
// dynamic-TLS block starts 16 bytes into a page, where the sanitizer
// runtime of GCC 12 and clang 14 would take the allocator's chunk header
// for glibc 2.19's block header (cmake/sanitizer_defaults.c says more).
//
//   dtls_probe MODULE held   the thread's TLS holds the only pointer to a
//                            block: exits 0, with no leak reported
//   dtls_probe MODULE leak   the same, and a block nothing points to: the
//                            leak check reports that block (77 bytes)
//
// Run with quarantine_size_mb=0 and thread_local_quarantine_size_kb=0, so
// that a block freed by a thread is the next one of its size it allocates.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using HoldFunction = void* (*)(void*);

HoldFunction g_hold = nullptr;
void* volatile g_lost = nullptr;  // the leak mode's block, once pointed to

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
int g_result = 0;  // 0: not yet; 1: the block was placed; 2: it was not

constexpr std::size_t kBlockSize = sizeof(void*);  // the module's TLS block
constexpr int kMaxTries = 100000;
void* g_passedOver[kMaxTries];  // the blocks passed over stay allocated

void Report(int result) {
    pthread_mutex_lock(&g_lock);
    g_result = result;
    pthread_cond_signal(&g_changed);
    pthread_mutex_unlock(&g_lock);
}

// Allocates blocks of the TLS block's size until one starts 16 bytes into
// a page, gives that one back and touches the module's thread_local, whose
// block glibc then allocates in its place. Then waits for the process to
// end, so that the leak check finds this thread alive.
void* Placer(void*) {
    void* chosen = nullptr;
    for (int i = 0; i < kMaxTries && chosen == nullptr; ++i) {
        void* p = std::malloc(kBlockSize);
        if (reinterpret_cast<std::uintptr_t>(p) % 4096 == 16) {
            chosen = p;
        } else {
            g_passedOver[i] = p;
        }
    }
    void* tls = nullptr;
    if (chosen != nullptr) {
        std::free(chosen);
        tls = g_hold(std::malloc(100));
    }
    if (tls == nullptr || tls != chosen) {
        std::fprintf(stderr, "dtls_probe: the TLS block is at %p, not at a page offset of 16 (%p): "
                             "the probe no longer places it where the runtime misreads it\n", tls, chosen);
        Report(2);
    } else {
        std::fprintf(stderr, "dtls_probe: the TLS block is at page offset 16 (%p)\n", tls);
        Report(1);
    }
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[2], "held") != 0 && std::strcmp(argv[2], "leak") != 0)) {
        std::fprintf(stderr, "usage: dtls_probe MODULE held|leak\n");
        return 2;
    }
    void* module = dlopen(argv[1], RTLD_NOW);
    if (module == nullptr) {
        std::fprintf(stderr, "dtls_probe: %s\n", dlerror());
        return 2;
    }
    g_hold = reinterpret_cast<HoldFunction>(dlsym(module, "HoldInThreadLocal"));
    if (g_hold == nullptr) {
        std::fprintf(stderr, "dtls_probe: %s\n", dlerror());
        return 2;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, Placer, nullptr) != 0) return 2;
    pthread_mutex_lock(&g_lock);
    while (g_result == 0) pthread_cond_wait(&g_changed, &g_lock);
    const int result = g_result;
    pthread_mutex_unlock(&g_lock);
    if (result != 1) return 3;
    if (std::strcmp(argv[2], "leak") == 0) {
        g_lost = std::malloc(77);
        g_lost = nullptr;
    }
    return 0;  // the leak check runs now, with the placing thread alive
}
