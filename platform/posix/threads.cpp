// threads.cpp - threads, events, sleep and clock over pthreads.
#include "platform/system_platform.h"
#include "platform/lock.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ircam::platform {

namespace {

class PosixEvent final : public Event {
public:
    void Set() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            set_ = true;
        }
        cv_.notify_one();
    }

    bool Wait(int timeoutMs) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (timeoutMs < 0) {
            cv_.wait(lock, [this] { return set_; });
        } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return set_; })) {
            return false;
        }
        set_ = false;  // automatic reset
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

// Shared between the thread and its handle: whichever is left last frees it.
struct ThreadControl {
    ThreadControl(void (*entryFunction)(void*), void* entryArgument, ThreadPriority threadPriority)
        : entry(entryFunction), argument(entryArgument), priority(threadPriority) {}

    void (*entry)(void*);
    void* argument;
    ThreadPriority priority;
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
    int references = 2;

    void Release() {
        bool last;
        {
            std::lock_guard<std::mutex> lock(mutex);
            last = --references == 0;
        }
        if (last) delete this;
    }
};

thread_local const ThreadControl* t_current = nullptr;  // the control block of this thread

void* ThreadMain(void* raw) {
    auto* control = static_cast<ThreadControl*>(raw);
    t_current = control;
    if (control->priority == ThreadPriority::Highest) {
        // Without the privilege to raise it (CAP_SYS_NICE) the thread keeps
        // the normal priority; nothing else depends on it.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -10);
    }
    control->entry(control->argument);
    {
        std::lock_guard<std::mutex> lock(control->mutex);
        control->finished = true;
    }
    control->ended.notify_all();
    control->Release();
    return nullptr;
}

class PosixThread final : public Thread {
public:
    explicit PosixThread(ThreadControl* control) : control_(control) {}
    ~PosixThread() override {
        // A thread left running ends by itself; the system frees it then.
        if (started_ && !joined_) pthread_detach(id_);
        control_->Release();
    }
    PosixThread(const PosixThread&) = delete;
    PosixThread& operator=(const PosixThread&) = delete;

    void Started(pthread_t id) {
        id_ = id;
        started_ = true;
    }

    bool Join(int timeoutMs) override {
        {
            std::unique_lock<std::mutex> lock(control_->mutex);
            auto finished = [this] { return control_->finished; };
            if (timeoutMs < 0) {
                control_->ended.wait(lock, finished);
            } else if (!control_->ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), finished)) {
                return false;
            }
        }
        // The entry has returned, but the thread still runs the last
        // instructions of ThreadMain, which are the library's code: wait
        // until it has left them, so that a host may unload the library as
        // soon as the join said the thread ended. That takes a moment only.
        if (!joined_) {
            pthread_join(id_, nullptr);
            joined_ = true;
        }
        return true;
    }

    bool IsCurrent() const override { return t_current == control_; }

private:
    ThreadControl* control_;
    pthread_t id_{};
    bool started_ = false;
    bool joined_ = false;  // Join is called by the thread that owns the handle
};

}  // namespace

std::unique_ptr<Event> System::NewEvent() { return std::make_unique<PosixEvent>(); }

std::unique_ptr<Thread> System::StartThread(void (*entry)(void*), void* argument, ThreadPriority priority) {
    // The handle exists before the thread does: once the thread runs, the
    // start can no longer fail (an allocation failing after it would leave
    // the caller believing the thread never took its argument).
    std::unique_ptr<ThreadControl> owned(new ThreadControl(entry, argument, priority));
    auto thread = std::make_unique<PosixThread>(owned.get());
    ThreadControl* control = owned.release();  // released by the handle and by the thread
    pthread_t id;
    if (pthread_create(&id, nullptr, ThreadMain, control) != 0) {
        control->references = 1;  // the handle's alone: destroying it frees the control
        return nullptr;
    }
    thread->Started(id);
    return thread;
}

void System::Sleep(int milliseconds) {
    if (milliseconds <= 0) return;
    timespec request{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&request, &request) != 0) {
    }
}

uint64_t System::NowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// The lock's zeroed storage is a statically initialised pthread mutex.
static_assert(sizeof(pthread_mutex_t) <= Lock::kStorageBytes, "Lock storage too small");
static_assert(alignof(pthread_mutex_t) <= 8, "Lock storage under-aligned");

void Lock::Acquire() noexcept { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(storage_)); }

void Lock::Release() noexcept { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage_)); }

}  // namespace ircam::platform
