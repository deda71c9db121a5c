// dtls_module.cpp - a library with one thread_local, loaded with dlopen by
// dtls_probe: each thread's copy lives in a dynamic-TLS block that glibc
// allocates on the thread's first use.
#include <cstdint>

namespace {
thread_local void* t_held = nullptr;  // the one variable of this library's TLS block
}

// Keeps p in this thread's copy; returns the copy's address (the start of
// the thread's TLS block of this library).
extern "C" __attribute__((visibility("default"))) void* HoldInThreadLocal(void* p) {
    t_held = p;
    return &t_held;
}
