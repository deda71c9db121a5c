// network.cpp - UDP sockets over BSD sockets.
#include "platform/system_platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace ircam::platform {

namespace {

// A receive waits in the system's blocking receive, one call per datagram.
// Wake reaches it without ending the socket by sending the socket an empty
// datagram from itself over the loopback: nothing else comes from the
// socket's own port there, and a camera's datagram is never empty. The
// woken flag makes the wake a wake once and also where that datagram
// cannot arrive (the loopback down, or the receive buffer full): the
// receive wakes by itself every kIdleWakeMs, and ends when it finds the
// flag set. A stream that keeps the receiver busy pays nothing for it.
class PosixUdpSocket final : public UdpSocket {
public:
    static constexpr int kIdleWakeMs = 250;

    explicit PosixUdpSocket(int fd) : fd_(fd) {}
    ~PosixUdpSocket() override { ::close(fd_); }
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
            // MSG_TRUNC makes the result the datagram's real length, so an
            // oversized datagram is recognised and refused like on Windows.
            ssize_t n = ::recvmsg(fd_, &message, MSG_TRUNC);
            if (n < 0 && errno == EINTR) continue;
            // The receive's own wake-up, with nothing received.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (TakeWake()) return -1;
                continue;
            }
            // After shutdown() a blocked receive returns 0 bytes; that is no datagram.
            if (shutdown_.load(std::memory_order_acquire)) return -1;
            if (n < 0) return -1;
            if (n == 0 && IsOwnWake(from)) {
                if (TakeWake()) return -1;
                continue;  // a wake already taken by the receive's own wake-up
            }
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
        // wakes a thread blocked in its receive, which is all that is needed
        // here (and a receive that has not begun sees the flag).
        ::shutdown(fd_, SHUT_RDWR);
    }

    void Wake() override {
        // The flag first: the receive that takes the datagram then finds it.
        woken_.store(true, std::memory_order_seq_cst);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(localPort_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const char none = 0;
        ssize_t sent;
        do {
            sent = ::sendto(fd_, &none, 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        } while (sent < 0 && errno == EINTR);
        // A wake datagram that could not be sent leaves the receive's own
        // wake-up to find the flag.
    }

    // Called once bound: the port the wake datagram goes to, and the
    // receive's own wake-up. False when the system refuses either.
    bool PrepareWake() {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
        localPort_ = ntohs(local.sin_port);
        timeval interval{};
        interval.tv_sec = kIdleWakeMs / 1000;
        interval.tv_usec = (kIdleWakeMs % 1000) * 1000;
        return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &interval, sizeof interval) == 0;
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
    // True once for each run of wakes, and at once after a shutdown.
    bool TakeWake() {
        return woken_.exchange(false, std::memory_order_seq_cst) || shutdown_.load(std::memory_order_acquire);
    }
    bool IsOwnWake(const sockaddr_in& from) const {
        return from.sin_family == AF_INET && ntohl(from.sin_addr.s_addr) == INADDR_LOOPBACK &&
               ntohs(from.sin_port) == localPort_;
    }

    int fd_;
    uint16_t localPort_ = 0;
    std::atomic<bool> woken_{false};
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
    // The object owns the descriptor from here on: every way out closes it,
    // an allocation that fails included.
    std::unique_ptr<PosixUdpSocket> socket;
    try {
        socket = std::make_unique<PosixUdpSocket>(fd);
    } catch (...) {
        ::close(fd);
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
    if (!socket->PrepareWake()) return nullptr;
    return socket;
}

}  // namespace ircam::platform
