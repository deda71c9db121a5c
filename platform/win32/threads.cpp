// threads.cpp - threads, events, sleep and clock over the Windows kernel.
#include "platform/win32/win32.h"

#include "platform/system_platform.h"
#include "platform/lock.h"

namespace ircam::platform {

namespace {

class Win32Event final : public Event {
public:
    explicit Win32Event(HANDLE handle) : handle_(handle) {}
    ~Win32Event() override { ::CloseHandle(handle_); }
    Win32Event(const Win32Event&) = delete;
    Win32Event& operator=(const Win32Event&) = delete;

    void Set() override { ::SetEvent(handle_); }

    bool Wait(int timeoutMs) override {
        DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
        return ::WaitForSingleObject(handle_, timeout) == WAIT_OBJECT_0;
    }

private:
    HANDLE handle_;
};

// What the new thread needs; it frees the block itself.
struct ThreadStart {
    void (*entry)(void*);
    void* argument;
};

DWORD WINAPI ThreadMain(LPVOID raw) {
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    start.entry(start.argument);
    return 0;
}

// The handle keeps the thread object alive after the thread has ended, so
// Join and IsCurrent stay valid for as long as this object lives.
class Win32Thread final : public Thread {
public:
    Win32Thread() = default;
    ~Win32Thread() override {
        if (handle_ != nullptr) ::CloseHandle(handle_);
    }
    Win32Thread(const Win32Thread&) = delete;
    Win32Thread& operator=(const Win32Thread&) = delete;

    void Started(HANDLE handle, DWORD id) {
        handle_ = handle;
        id_ = id;
    }

    bool Join(int timeoutMs) override {
        DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
        return ::WaitForSingleObject(handle_, timeout) == WAIT_OBJECT_0;
    }

    bool IsCurrent() const override { return ::GetCurrentThreadId() == id_; }

private:
    HANDLE handle_ = nullptr;
    DWORD id_ = 0;
};

// Counts per second of the performance counter; fixed at boot.
LONGLONG CounterFrequency() {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f{};
        ::QueryPerformanceFrequency(&f);
        return f.QuadPart > 0 ? f.QuadPart : 1;
    }();
    return frequency;
}

}  // namespace

std::unique_ptr<Event> System::NewEvent() {
    HANDLE handle = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);  // automatic reset, not set, unnamed
    if (handle == nullptr) return nullptr;
    return std::make_unique<Win32Event>(handle);
}

std::unique_ptr<Thread> System::StartThread(void (*entry)(void*), void* argument, ThreadPriority priority) {
    // Everything is allocated before the thread exists: once it runs, the
    // start can no longer fail (an allocation failing after it would leave
    // the caller believing the thread never took its argument).
    auto thread = std::make_unique<Win32Thread>();
    auto start = std::make_unique<ThreadStart>(ThreadStart{entry, argument});
    DWORD id = 0;
    // Created suspended so that the priority holds from the thread's first instruction.
    HANDLE handle = ::CreateThread(nullptr, 0, ThreadMain, start.get(), CREATE_SUSPENDED, &id);
    if (handle == nullptr) return nullptr;
    start.release();  // the thread frees it
    thread->Started(handle, id);
    if (priority == ThreadPriority::Highest) ::SetThreadPriority(handle, THREAD_PRIORITY_HIGHEST);
    ::ResumeThread(handle);
    return thread;
}

void System::Sleep(int milliseconds) {
    if (milliseconds <= 0) return;
    ::Sleep(static_cast<DWORD>(milliseconds));
}

uint64_t System::NowNs() {
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    const LONGLONG frequency = CounterFrequency();
    const auto count = static_cast<uint64_t>(now.QuadPart);
    const auto f = static_cast<uint64_t>(frequency);
    // Whole seconds and the remainder apart, so the product cannot overflow.
    return count / f * 1000000000ull + count % f * 1000000000ull / f;
}

// The lock's zeroed storage is an SRWLOCK in its initial state (SRWLOCK_INIT).
static_assert(sizeof(SRWLOCK) <= Lock::kStorageBytes, "Lock storage too small");
static_assert(alignof(SRWLOCK) <= 8, "Lock storage under-aligned");

void Lock::Acquire() noexcept { ::AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(storage_)); }

void Lock::Release() noexcept { ::ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(storage_)); }

}  // namespace ircam::platform
