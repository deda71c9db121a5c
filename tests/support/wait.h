// wait.h - bounded waiting for things that happen on other threads.
//
// WaitUntil(pred, ms) polls pred until it holds or ms pass; never waits
// longer. CallbackLog records FrameCallback calls made with a CallbackLog*
// as context (pass &log and CallbackLog::Callback to OpenDevice):
// WaitForCalls(n, ms) waits until at least n calls were made.
#ifndef IRCAM_TESTS_SUPPORT_WAIT_H
#define IRCAM_TESTS_SUPPORT_WAIT_H

#include <condition_variable>
#include <functional>
#include <mutex>

#include "ircam.h"

namespace ircam::test {

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs);

class CallbackLog {
public:
    static void IRCAM_CALL Callback(void* context);

    int Calls() const;
    bool WaitForCalls(int count, int timeoutMs);
    // Runs on the delivery thread inside every callback (set before OpenDevice).
    std::function<void()> onCall;

private:
    mutable std::mutex mutex_;
    std::condition_variable called_;
    int calls_ = 0;
};

}  // namespace ircam::test

#endif
