// lock.h - a small mutual-exclusion lock for the code above platform/.
//
// The code above platform/ uses no standard mutex: a 32-bit MinGW build in
// the win32 thread model has none. A Lock is constant-initialised (its
// storage starts as zero bytes, which is the system's static initialiser:
// PTHREAD_MUTEX_INITIALIZER on glibc, SRWLOCK_INIT on Windows), so a
// process-wide lock needs no start-up work and is safe to use during load.
// Its destructor is trivial, so it is safe at unload. Not recursive.
#ifndef IRCAM_PLATFORM_LOCK_H
#define IRCAM_PLATFORM_LOCK_H

#include <cstddef>

#include "base/private.h"

namespace ircam::platform {

class Lock {
public:
    constexpr Lock() noexcept : storage_{} {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Blocks until this thread holds the lock.
    void Acquire() noexcept;
    // Releases a lock this thread holds.
    void Release() noexcept;

    static constexpr std::size_t kStorageBytes = 48;  // fits pthread_mutex_t and SRWLOCK

private:
    alignas(8) unsigned char storage_[kStorageBytes];
};

// Holds a Lock for its scope.
class LockGuard {
public:
    explicit LockGuard(Lock& lock) noexcept : lock_(lock) { lock_.Acquire(); }
    ~LockGuard() { lock_.Release(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Lock& lock_;
};

}  // namespace ircam::platform

#endif  // IRCAM_PLATFORM_LOCK_H
