// messages.cpp - message boxes through the host's handler or the platform.
#include "base/messages.h"

#include <atomic>

#include "platform/platform.h"

namespace ircam {

namespace {
std::atomic<MessageCallback> g_handler{nullptr};
}

void ShowMessage(const char* text, const char* caption, unsigned style) {
    MessageCallback handler = g_handler.load(std::memory_order_acquire);
    if (handler != nullptr) {
        handler(text, caption, style);
    } else {
        platform::Os().ShowMessageBox(text, caption, style);
    }
}

void InstallMessageHandler(MessageCallback handler) { g_handler.store(handler, std::memory_order_release); }

}  // namespace ircam
