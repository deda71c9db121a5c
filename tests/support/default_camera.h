// default_camera.h - the default camera's state under the short names the
// tests use: what the flat exports work on.
#ifndef IRCAM_TESTS_SUPPORT_DEFAULT_CAMERA_H
#define IRCAM_TESTS_SUPPORT_DEFAULT_CAMERA_H

#include <atomic>
#include <cstdint>

#include "core/camera.h"
#include "core/library.h"
#include "ircam.h"

namespace ircam {

// Forwarders without state of their own: the parameter and room temperature helpers go through the
// scale held by CalibStore(), the others to DefaultCamera(). A test therefore reads and changes
// the same objects as other users of those two accessors.
inline ParameterBlock& DefaultParams() { return CalibStore().Scale().Params(); }
inline void PublishCameraParams(const CameraParams& params) { DefaultParams().Publish(params); }
inline CameraParams SnapshotCameraParams() { return DefaultParams().Snapshot(); }
// Gives a pointer, where SnapshotCameraParams returns a CameraParams by value that stays as it was
// when taken.
inline CameraParams* LiveCameraParams() { return DefaultParams().Live(); }
inline float RoomTemperature() { return CalibStore().Scale().RoomTemperature(); }

// Hands out the atomic by const reference, so a caller can keep watching it; changes go through
// SetRunning.
inline const std::atomic<bool>& RunningFlag() { return DefaultCamera().RunningFlag(); }
inline bool IsRunning() { return DefaultCamera().IsRunning(); }
inline void SetRunning(bool running) { DefaultCamera().SetRunning(running); }
inline bool TakeListBuildTurn() { return DefaultCamera().TakeListBuildTurn(); }
inline void ReturnListBuildTurn() { DefaultCamera().ReturnListBuildTurn(); }
inline char* CameraAddressText() { return DefaultCamera().AddressText(); }
inline float DeferredTemp() { return DefaultCamera().DeferredTemp(); }
inline uint16_t NextCommandSequence() { return DefaultCamera().NextCommandSequence(); }

}  // namespace ircam

#endif
