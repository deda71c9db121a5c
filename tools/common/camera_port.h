// camera_port.h - whether the camera port of this machine is free: the
// library binds UDP port 6351 on every address, so one host at a time.
#ifndef IRCAM_TOOLS_COMMON_CAMERA_PORT_H
#define IRCAM_TOOLS_COMMON_CAMERA_PORT_H

namespace ircam::tools {

enum class CameraPortState {
    Free,     // it can be bound on every address right now
    Taken,    // another program (or test) holds it
    Unknown,  // the probe itself failed (no socket, or another bind error)
};

// Probes UDP port 6351 by binding it on every address and letting it go.
CameraPortState ProbeCameraPort();

}  // namespace ircam::tools

#endif  // IRCAM_TOOLS_COMMON_CAMERA_PORT_H
