// network.h - the simulator's side of the network: IPv4 addresses as text
// and UDP sockets bound to one local address.
#ifndef IRCAM_TOOLS_SIM_NETWORK_H
#define IRCAM_TOOLS_SIM_NETWORK_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace ircam::sim {

// Parses a dotted IPv4 address into host byte order; false for other text.
bool ParseAddress(const std::string& text, uint32_t* out);
// The dotted text of an address in host byte order.
std::string AddressText(uint32_t address);

// A UDP socket bound to one local address.
class Socket {
public:
    Socket() = default;
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Binds address:port (port 0: any free one); false with a reason.
    bool Bind(uint32_t address, uint16_t port, std::string* error);
    // Sends one datagram, retrying while the local send queue is full for a
    // moment; false when it could not be sent.
    bool SendTo(const uint8_t* data, size_t length, uint32_t address, uint16_t port);
    // Receives one datagram within timeoutMs; returns its length, 0 on
    // time-out, -1 on error.
    int Receive(uint8_t* buffer, size_t capacity, int timeoutMs, uint32_t* from, uint16_t* fromPort);
    uint32_t address() const { return address_; }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint32_t address_ = 0;
    uint16_t port_ = 0;
};

}  // namespace ircam::sim

#endif  // IRCAM_TOOLS_SIM_NETWORK_H
