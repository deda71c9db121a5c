// session_host.h - the host side of one device session in the lifecycle
// tests: counts its callbacks and those that came after CloseDevice
// returned, can close the device from inside its callback, and can block
// in its callback until released (bounded).
#ifndef IRCAM_TESTS_SUPPORT_SESSION_HOST_H
#define IRCAM_TESTS_SUPPORT_SESSION_HOST_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ircam.h"

namespace ircam::test {

struct SessionHost {
    using Close = int32_t(IRCAM_CALL*)(void);

    explicit SessionHost(Close close) : closeDevice(close) {}

    Close closeDevice;                        // the CloseDevice of the library in use
    std::atomic<int> calls{0};
    std::atomic<bool> closed{false};          // set by the test once CloseDevice returned
    std::atomic<int> lateCalls{0};            // callbacks that began after that
    std::atomic<bool> closeFromCallback{false};
    std::atomic<int> closeResult{1};
    bool block = false;                       // set before the session opens
    std::atomic<bool> blocked{false};

    static void IRCAM_CALL Callback(void* context) {
        auto* h = static_cast<SessionHost*>(context);
        if (h->closed.load()) h->lateCalls++;
        h->calls++;
        if (h->closeFromCallback.exchange(false)) h->closeResult = h->closeDevice();
        if (!h->block) return;
        std::unique_lock<std::mutex> lock(h->mutex_);
        h->blocked = true;
        h->released_.wait_for(lock, std::chrono::seconds(20), [h] { return h->release_; });
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
};

}  // namespace ircam::test

#endif
