// network.cpp - addresses and UDP sockets of the simulator.
#include "network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ircam::sim {

// Converts IPv4 addresses between text and integers and wraps a UDP socket. Addresses and ports
// are in host byte order throughout the interface and are swapped only next to the system calls. A
// Socket has to be bound before it sends or receives; its destructor closes the descriptor, also
// after a failed bind.
bool ParseAddress(const std::string& text, uint32_t* out) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    *out = ntohl(a.s_addr);
    return true;
}

std::string AddressText(uint32_t address) {
    in_addr a{};
    a.s_addr = htonl(address);
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

Socket::~Socket() {
    if (fd_ >= 0) close(fd_);
}

// Call it once per object: it does not close a descriptor from an earlier call.
bool Socket::Bind(uint32_t address, uint16_t port, std::string* error) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) {
        *error = std::string("cannot create a UDP socket: ") + std::strerror(errno);
        return false;
    }
    // Room for many frames both ways: a receiving socket with the system's
    // default buffer loses most datagrams of a frame that arrives at once.
    int size = 8 << 20;
    // The results are not checked because the size is only a wish, which the system may cap; the
    // socket works with less.
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        *error = "cannot bind " + AddressText(address) + ":" + std::to_string(port) + ": " + std::strerror(errno);
        if (errno == EADDRNOTAVAIL) *error += " (the address is not on this machine; 127.0.0.0/8 always is)";
        return false;
    }
    socklen_t len = sizeof sa;
    // With port 0 the system has picked one; this reads it back for port().
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    address_ = address;
    return true;
}

bool Socket::SendTo(const uint8_t* data, size_t length, uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    // Up to 100 tries with 100 microseconds between them, so a full queue holds the caller for
    // some 10 ms at least before it gives up.
    for (int attempt = 0; attempt < 100; ++attempt) {
        ssize_t n = sendto(fd_, data, length, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        if (n == static_cast<ssize_t>(length)) return true;
        if (n < 0 && (errno == ENOBUFS || errno == EAGAIN || errno == EINTR)) {
            usleep(100);  // the local send queue is full for a moment
            continue;
        }
        return false;
    }
    return false;
}

int Socket::Receive(uint8_t* buffer, size_t capacity, int timeoutMs, uint32_t* from, uint16_t* fromPort) {
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
    // An interrupting signal counts as a time-out, so that the caller gets to check its stop flag.
    // An empty datagram also gives 0.
    if (r <= 0) return r < 0 && errno != EINTR ? -1 : 0;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = recvfrom(fd_, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return errno == EINTR ? 0 : -1;
    *from = ntohl(sa.sin_addr.s_addr);
    *fromPort = ntohs(sa.sin_port);
    return static_cast<int>(n);
}

}  // namespace ircam::sim
