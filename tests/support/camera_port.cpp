// camera_port.cpp - the camera port check with a real socket of the system's backend.
#include "support/camera_port.h"

#include "platform/platform.h"

namespace ircam::test {

bool CameraPortFree() { return platform::SystemPlatform().OpenUdp(6351, 0) != nullptr; }

}  // namespace ircam::test
