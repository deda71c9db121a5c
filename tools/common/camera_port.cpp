// camera_port.cpp - the camera port probe with a real socket.
#include "common/camera_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ircam::tools {

CameraPortState ProbeCameraPort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return CameraPortState::Unknown;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(6351);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    CameraPortState state = CameraPortState::Free;
    // No reuse option is set, so a socket that holds the port on just one address already makes
    // this bind fail.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        state = errno == EADDRINUSE ? CameraPortState::Taken : CameraPortState::Unknown;
    // Releases the port for the library to bind; errno was read before this call could change it.
    close(fd);
    return state;
}

}  // namespace ircam::tools
