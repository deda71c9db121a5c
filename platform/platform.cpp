// platform.cpp - selection of the platform in use (portable part).
#include "platform/platform.h"

#include <atomic>

#include "platform/system_platform.h"

namespace ircam::platform {

namespace {
std::atomic<Platform*> g_installed{nullptr};  // constant-initialised: safe during load
}

Platform& Os() {
    Platform* installed = g_installed.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : SystemPlatform();
}

void Install(Platform* platform) { g_installed.store(platform, std::memory_order_release); }

Platform& SystemPlatform() {
    static System system;  // no state: safe to use during load and unload
    return system;
}

}  // namespace ircam::platform
