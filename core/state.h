// state.h - process-wide session state of the core.
//
// Everything here is constant-initialised, so it is valid before any
// load-time constructor runs and in whatever order they run.
#ifndef IRCAM_CORE_STATE_H
#define IRCAM_CORE_STATE_H

#include <atomic>
#include <cstddef>

#include "base/private.h"

namespace ircam {

constexpr size_t kCameraAddressSize = 100;  // camera address text, with its terminator

// The running flag: 1 from a successful OpenDevice until CloseDevice. The
// frame path reads it through the reference OpenDevice hands it.
const std::atomic<bool>& RunningFlag();
bool IsRunning();
void SetRunning(bool running);

// The list-built flag: true exactly once per process, for the caller that
// is to build the calibration-set list; a caller whose build failed gives
// the turn back, so that a later one builds it.
bool TakeListBuildTurn();
void ReturnListBuildTurn();

// The camera address text (kCameraAddressSize bytes), read by OpenDevice.
char* CameraAddressText();

// The temperature that ChangeTheDatFile recorded last while the device ran.
float DeferredTemp();
void SetDeferredTemp(float ambient);

}  // namespace ircam

#endif
