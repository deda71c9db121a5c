// camera_port.h - whether the camera port of this machine is free.
#ifndef IRCAM_TESTS_SUPPORT_CAMERA_PORT_H
#define IRCAM_TESTS_SUPPORT_CAMERA_PORT_H

namespace ircam::test {

// True when UDP port 6351 can be bound on every address right now, that
// is no other program (or test) holds it.
bool CameraPortFree();

}  // namespace ircam::test

#endif
