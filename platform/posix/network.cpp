// network.cpp - UDP sockets over BSD sockets.
#include "platform/system_platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace ircam::platform {

namespace {

class PosixUdpSocket final : public UdpSocket {
public:
    PosixUdpSocket(int fd, int wake) : fd_(fd), wake_(wake) {}
    ~PosixUdpSocket() override {
        ::close(fd_);
        ::close(wake_);
    }
    PosixUdpSocket(const PosixUdpSocket&) = delete;
    PosixUdpSocket& operator=(const PosixUdpSocket&) = delete;

    int ReceiveFrom(void* buffer, int capacity, uint32_t* sourceAddress) override {
        const Piece whole{buffer, capacity};
        return ReceiveScatter(&whole, 1, sourceAddress);
    }

    int ReceiveScatter(const Piece* pieces, int count, uint32_t* sourceAddress) override {
        if (count < 0 || count > kMaxPieces) return -1;
        iovec vectors[kMaxPieces];
        long long capacity = 0;
        for (int i = 0; i < count; ++i) {
            vectors[i].iov_base = pieces[i].data;
            vectors[i].iov_len = static_cast<size_t>(pieces[i].capacity);
            capacity += pieces[i].capacity;
        }
        for (;;) {
            if (shutdown_.load(std::memory_order_acquire)) return -1;
            sockaddr_in from{};
            // Room for the drop count (SO_RXQ_OVFL) the system attaches.
            alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(uint32_t))];
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = vectors;
            message.msg_iovlen = static_cast<size_t>(count);
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            // The wait is for a datagram or a wake; the receive then takes
            // the datagram without waiting. (Trying the receive first and
            // waiting only when nothing was there cost a third call for
            // every datagram of a stream the receiver keeps up with.)
            // MSG_TRUNC makes the result the datagram's real length, so an
            // oversized datagram is recognised and refused like on Windows.
            if (!WaitForDatagram()) return -1;
            ssize_t n = ::recvmsg(fd_, &message, MSG_TRUNC | MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            // After shutdown() the socket reads as readable and a receive
            // returns 0 bytes; that is no datagram.
            if (shutdown_.load(std::memory_order_acquire)) return -1;
            if (n < 0) return -1;
            // The count comes only once the socket has dropped something.
            uint32_t drops = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                    std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
                }
            }
            drops_ = drops;
            if (n > capacity || (message.msg_flags & MSG_TRUNC) != 0) return -1;
            if (sourceAddress != nullptr) *sourceAddress = ntohl(from.sin_addr.s_addr);
            return static_cast<int>(n);
        }
    }

    bool SendTo(const void* data, int length, uint32_t address, uint16_t port) override {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(address);
        ssize_t n = ::sendto(fd_, data, static_cast<size_t>(length), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
        return n == length;
    }

    void Shutdown() override {
        shutdown_.store(true, std::memory_order_release);
        // On an unbound-peer UDP socket shutdown() reports ENOTCONN but still
        // makes the socket readable for a thread waiting in its receive,
        // which is all that is needed here.
        ::shutdown(fd_, SHUT_RDWR);
        Wake();
    }

    void Wake() override {
        // The counter only grows until a receive reads it: several wakes are one.
        const uint64_t one = 1;
        ssize_t written;
        do {
            written = ::write(wake_, &one, sizeof one);
        } while (written < 0 && errno == EINTR);
    }

    int ReceiveBufferSize() const override {
        int size = 0;
        socklen_t length = sizeof size;
        if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) return 0;
        // Linux reports twice the requested size (it counts its bookkeeping);
        // half of it is what datagrams can use.
        return size / 2;
    }

    uint32_t SystemDrops() const override { return drops_; }

private:
    // Waits until the socket has a datagram (true) or a wake came (false,
    // the wake taken), or the wait failed (false).
    bool WaitForDatagram() {
        pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        int ready;
        do {
            ready = ::poll(waits, 2, -1);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) return false;
        if ((waits[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            const ssize_t taken = ::read(wake_, &count, sizeof count);  // resets it; it cannot block
            (void)taken;
            return false;
        }
        return true;
    }

    int fd_;
    int wake_;  // an eventfd: readable once woken
    std::atomic<bool> shutdown_{false};
    uint32_t drops_ = 0;  // written and read by the receiving thread only
};

}  // namespace

bool System::NetworkStartup() { return true; }

uint32_t System::ParseIpv4(const char* text) {
    if (text == nullptr) return kAddressNone;
    in_addr address{};
    if (::inet_aton(text, &address) == 0) return kAddressNone;
    return ntohl(address.s_addr);
}

std::unique_ptr<UdpSocket> System::BindUdp(uint16_t port, int receiveBufferBytes, bool* portTaken) {
    if (portTaken != nullptr) *portTaken = false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        ::close(fd);
        return nullptr;
    }
    // The object owns the descriptors from here on: every way out closes
    // them, an allocation that fails included.
    std::unique_ptr<PosixUdpSocket> socket;
    try {
        socket = std::make_unique<PosixUdpSocket>(fd, wake);
    } catch (...) {
        ::close(fd);
        ::close(wake);
        throw;
    }
    // Every datagram then carries the count of those the full buffer dropped.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    if (receiveBufferBytes > 0) {
        // The system caps the size (net.core.rmem_max); what it granted is
        // read back by ReceiveBufferSize().
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        if (portTaken != nullptr) *portTaken = errno == EADDRINUSE;
        return nullptr;
    }
    return socket;
}

}  // namespace ircam::platform
