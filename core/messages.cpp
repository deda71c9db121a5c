// messages.cpp - message boxes through the host's handler or the platform.
#include "core/messages.h"

#include <atomic>

#include "ircam.h"
#include "platform/platform.h"

namespace ircam {

namespace {
std::atomic<MessageCallback> g_handler{nullptr};
}

void ShowMessage(const char* text, const char* caption, unsigned style) {
    // One load into a local keeps the test and the call on the same pointer, even if
    // SetMessageHandler stores null in between.
    MessageCallback handler = g_handler.load(std::memory_order_acquire);
    if (handler != nullptr) {
        handler(text, caption, style);
    } else {
        platform::Os().ShowMessageBox(text, caption, style);
    }
}

}  // namespace ircam

// Null brings back the platform's box. A ShowMessage that has already loaded the old handler may
// still call it afterwards.
extern "C" IRCAM_API void IRCAM_CALL SetMessageHandler(MessageCallback handler) {
    ircam::g_handler.store(handler, std::memory_order_release);
}
