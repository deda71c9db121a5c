// camera_port.h - whether the camera port of this machine is free, for the
// tests: the probe the tools use.
#ifndef IRCAM_TESTS_SUPPORT_CAMERA_PORT_H
#define IRCAM_TESTS_SUPPORT_CAMERA_PORT_H

#include "tools/common/camera_port.h"

namespace ircam::test {

using tools::CameraPortFree;

}  // namespace ircam::test

#endif
