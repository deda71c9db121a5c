// loopback_camera.h - a camera on a loopback address of its own for the
// end-to-end tests: a UDP socket bound there that sends whole test frames
// to the library's port 6351 on 127.0.0.1.
#ifndef IRCAM_TESTS_E2E_LOOPBACK_CAMERA_H
#define IRCAM_TESTS_E2E_LOOPBACK_CAMERA_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "support/frames.h"

namespace ircam::e2e {

// A UDP socket bound to address:port (host byte order; port 0: any), or -1.
inline int BoundUdpSocket(uint32_t address, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class LoopbackCamera {
public:
    explicit LoopbackCamera(uint32_t address) : fd_(BoundUdpSocket(address, 0)) {}
    ~LoopbackCamera() {
        if (fd_ >= 0) close(fd_);
    }
    LoopbackCamera(const LoopbackCamera&) = delete;
    LoopbackCamera& operator=(const LoopbackCamera&) = delete;

    bool Bound() const { return fd_ >= 0; }
    // The 16 datagrams of test frame seed, in order.
    bool SendFrame(uint32_t seed) {
        const std::vector<uint16_t> frame = test::TestFrame(seed);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(6351);
        to.sin_addr.s_addr = htonl(0x7F000001u);
        for (int s = 0; s < 16; ++s) {
            const std::vector<uint8_t> d = test::FrameDatagram(frame, s);
            if (sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
                static_cast<ssize_t>(d.size())) {
                return false;
            }
        }
        return true;
    }

private:
    int fd_;
};

}  // namespace ircam::e2e

#endif
