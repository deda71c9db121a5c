// wait.cpp - bounded waits.
#include "support/wait.h"

#include <chrono>
#include <thread>

namespace ircam::test {

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void IRCAM_CALL CallbackLog::Callback(void* context) {
    auto* log = static_cast<CallbackLog*>(context);
    if (log->onCall) log->onCall();
    // Notified under the lock: once a waiter has seen the count, this call
    // no longer touches the log, so the log may go right after.
    std::lock_guard<std::mutex> lock(log->mutex_);
    ++log->calls_;
    log->called_.notify_all();
}

int CallbackLog::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

bool CallbackLog::WaitForCalls(int count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return called_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return calls_ >= count; });
}

}  // namespace ircam::test
