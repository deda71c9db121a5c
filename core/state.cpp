// state.cpp - process-wide session state.
#include "core/state.h"

namespace ircam {

namespace {
std::atomic<bool> g_running{false};
std::atomic<int> g_listBuilt{0};
char g_cameraAddress[kCameraAddressSize];
std::atomic<float> g_deferredTemp{0.0f};
}  // namespace

const std::atomic<bool>& RunningFlag() { return g_running; }
bool IsRunning() { return g_running.load(std::memory_order_acquire); }
void SetRunning(bool running) { g_running.store(running, std::memory_order_release); }

// The exchange hands back the old value, so of several simultaneous callers just one sees 0 and
// gets true; the rest see 1 until ReturnListBuildTurn stores 0.
bool TakeListBuildTurn() { return g_listBuilt.exchange(1, std::memory_order_acq_rel) == 0; }
void ReturnListBuildTurn() { g_listBuilt.store(0, std::memory_order_release); }

char* CameraAddressText() { return g_cameraAddress; }

// Relaxed order makes the read whole but orders no other memory, so a new value says nothing about
// other data.
float DeferredTemp() { return g_deferredTemp.load(std::memory_order_relaxed); }
void SetDeferredTemp(float ambient) { g_deferredTemp.store(ambient, std::memory_order_relaxed); }

}  // namespace ircam
