// message_route.cpp - message boxes through the host's handlers or the platform.
#include "platform/message_route.h"

#include <atomic>

#include "platform/lock.h"
#include "platform/platform.h"

namespace ircam::platform {

namespace {
std::atomic<MessageCallback> g_handler{nullptr};
// The camera handler and its context change together: read under the lock,
// called outside it (a handler may take as long as the user does).
Lock g_cameraHandlerLock;
IrcamMessageCallback g_cameraHandler = nullptr;
void* g_cameraContext = nullptr;
}  // namespace

void ShowMessage(IrcamCamera* subject, const char* text, const char* caption, unsigned style) {
    IrcamMessageCallback cameraHandler;
    void* context;
    {
        LockGuard lock(g_cameraHandlerLock);
        cameraHandler = g_cameraHandler;
        context = g_cameraContext;
    }
    if (cameraHandler != nullptr) {
        cameraHandler(subject, text, caption, style, context);
        return;
    }
    MessageCallback handler = g_handler.load(std::memory_order_acquire);
    if (handler != nullptr) {
        handler(text, caption, style);
    } else {
        Os().ShowMessageBox(text, caption, style);
    }
}

void InstallMessageHandler(MessageCallback handler) { g_handler.store(handler, std::memory_order_release); }

void InstallCameraMessageHandler(IrcamMessageCallback handler, void* context) {
    LockGuard lock(g_cameraHandlerLock);
    g_cameraHandler = handler;
    g_cameraContext = context;
}

}  // namespace ircam::platform
