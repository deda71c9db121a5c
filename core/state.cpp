// state.cpp - process-wide session state.
#include "core/state.h"

#include <atomic>

namespace ircam {

namespace {
std::atomic<int> g_running{0};
std::atomic<int> g_listBuilt{0};
char g_libraryDirectory[kLibraryDirectorySize];
char g_cameraAddress[kCameraAddressSize];
}  // namespace

bool IsRunning() { return g_running.load(std::memory_order_acquire) != 0; }
void SetRunning(bool running) { g_running.store(running ? 1 : 0, std::memory_order_release); }

char* LibraryDirectory() { return g_libraryDirectory; }
char* CameraAddressText() { return g_cameraAddress; }

bool TakeListBuildTurn() { return g_listBuilt.exchange(1, std::memory_order_acq_rel) == 0; }

}  // namespace ircam
