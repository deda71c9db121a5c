// state.h - process-wide session state that other subsystems read.
//
// Everything here is constant-initialised, so it is valid before any
// load-time constructor runs and in whatever order they run.
#ifndef IRCAM_CORE_STATE_H
#define IRCAM_CORE_STATE_H

#include <cstddef>

namespace ircam {

constexpr size_t kLibraryDirectorySize = 1000;   // library directory text, with its terminator
constexpr size_t kCameraAddressSize = 100;       // camera address text, with its terminator

// The running flag: 1 from a successful OpenDevice until CloseDevice.
bool IsRunning();
void SetRunning(bool running);

// The library directory: where the per-temperature calibration files are
// opened. Zero-terminated, kLibraryDirectorySize bytes of room. Written at
// load, and by the selection when it finds it empty; read by the selection.
char* LibraryDirectory();

// The list-built flag: true exactly once per process, for the caller that
// is to build the calibration-set list.
bool TakeListBuildTurn();

// The camera address text (kCameraAddressSize bytes), read by OpenDevice.
char* CameraAddressText();

}  // namespace ircam

#endif
