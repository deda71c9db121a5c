// network.cpp - UDP sockets over Windows Sockets 2.2.
//
// A receive waits on three things at once: the socket's read event, its
// stop event and its wake event (set by Wake, taken by the receive it
// ends). Shutdown sets the stop event, which wakes a pending
// receive on every Windows version (shutdown() does not everywhere), and
// closes the socket as soon as no thread is inside a socket call: at once
// when none is, otherwise when the last one leaves. A thread therefore never
// passes a closed (and possibly reused) handle to the system.
#include "platform/win32/win32.h"

#include <mswsock.h>

#include <atomic>

#include "platform/system_platform.h"

namespace ircam::platform {

namespace {

// Starts Winsock 2.2 once for the sockets that the backend opens itself;
// like the library's own start it is never cleaned up.
bool StartWinsock() {
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    return LOBYTE(data.wVersion) == 2 && HIBYTE(data.wVersion) == 2;
}

bool EnsureWinsock() {
    static const bool started = StartWinsock();
    return started;
}

class Win32UdpSocket final : public UdpSocket {
public:
    Win32UdpSocket(SOCKET socket, WSAEVENT readable, HANDLE stop, HANDLE wake)
        : socket_(socket), readable_(readable), stop_(stop), wake_(wake) {}

    ~Win32UdpSocket() override {
        Shutdown();
        ::WSACloseEvent(readable_);
        ::CloseHandle(stop_);
        ::CloseHandle(wake_);
    }
    Win32UdpSocket(const Win32UdpSocket&) = delete;
    Win32UdpSocket& operator=(const Win32UdpSocket&) = delete;

    int ReceiveFrom(void* buffer, int capacity, uint32_t* sourceAddress) override {
        return ReceiveWith(sourceAddress, [&](sockaddr_in* from, int* fromLength) {
            return ::recvfrom(socket_, static_cast<char*>(buffer), capacity, 0, reinterpret_cast<sockaddr*>(from),
                              fromLength);
        });
    }

    int ReceiveScatter(const Piece* pieces, int count, uint32_t* sourceAddress) override {
        if (count < 0 || count > kMaxPieces) return -1;
        WSABUF buffers[kMaxPieces];
        for (int i = 0; i < count; ++i) {
            buffers[i].len = static_cast<ULONG>(pieces[i].capacity);
            buffers[i].buf = static_cast<CHAR*>(pieces[i].data);
        }
        return ReceiveWith(sourceAddress, [&](sockaddr_in* from, int* fromLength) {
            DWORD received = 0;
            DWORD flags = 0;
            // Without an overlapped structure the call completes at once or
            // fails with WSAEWOULDBLOCK; a datagram larger than the buffers
            // fails with WSAEMSGSIZE, as recvfrom does.
            if (::WSARecvFrom(socket_, buffers, static_cast<DWORD>(count), &received, &flags,
                              reinterpret_cast<sockaddr*>(from), fromLength, nullptr, nullptr) != 0) {
                return SOCKET_ERROR;
            }
            return static_cast<int>(received);
        });
    }

    bool SendTo(const void* data, int length, uint32_t address, uint16_t port) override {
        if (!Enter()) return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(address);
        int n = ::sendto(socket_, static_cast<const char*>(data), length, 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to);
        Leave();
        return n == length;
    }

    void Shutdown() override {
        uint32_t before = state_.fetch_or(kStopped, std::memory_order_acq_rel);
        if ((before & kStopped) != 0) return;
        ::SetEvent(stop_);
        if ((before & kUsers) == 0) Close();
    }

    void Wake() override { ::SetEvent(wake_); }

    int ReceiveBufferSize() const override {
        auto* self = const_cast<Win32UdpSocket*>(this);
        if (!self->Enter()) return 0;
        int size = 0;
        int length = sizeof size;
        if (::getsockopt(socket_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), &length) != 0) size = 0;
        self->Leave();
        return size;
    }

private:
    // The receive loop around one receive call, receive(&from, &fromLength),
    // which returns the datagram's length or SOCKET_ERROR.
    template <typename Receive>
    int ReceiveWith(uint32_t* sourceAddress, Receive&& receive) {
        if (!Enter()) return -1;
        int result = -1;
        HANDLE waits[3] = {readable_, stop_, wake_};
        for (;;) {
            if (Stopping()) break;
            sockaddr_in from{};
            int fromLength = sizeof from;
            int n = receive(&from, &fromLength);
            if (n >= 0) {
                if (Stopping()) break;
                if (sourceAddress != nullptr) *sourceAddress = ntohl(from.sin_addr.s_addr);
                result = n;
                break;
            }
            int error = ::WSAGetLastError();
            // An ICMP "port unreachable" for an earlier send is reported
            // here on some versions; it is no datagram and no reason to stop.
            if (error == WSAECONNRESET) continue;
            // WSAEMSGSIZE: the datagram did not fit and has been discarded.
            if (error != WSAEWOULDBLOCK) break;
            DWORD woke = ::WaitForMultipleObjects(3, waits, FALSE, INFINITE);
            if (woke != WAIT_OBJECT_0) break;  // stop or wake event, or the wait failed
            ::WSAResetEvent(readable_);        // the next receive re-arms it if data remain
        }
        Leave();
        return result;
    }

    static constexpr uint32_t kStopped = 0x80000000u;
    static constexpr uint32_t kUsers = 0x7FFFFFFFu;

    // Counts this thread in as a user of the handle; false once stopped.
    bool Enter() {
        uint32_t state = state_.load(std::memory_order_acquire);
        do {
            if ((state & kStopped) != 0) return false;
        } while (!state_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel));
        return true;
    }

    // The last user to leave a stopped socket closes it.
    void Leave() {
        uint32_t before = state_.fetch_sub(1, std::memory_order_acq_rel);
        if (before == (kStopped | 1u)) Close();
    }

    bool Stopping() const { return (state_.load(std::memory_order_acquire) & kStopped) != 0; }

    // Runs exactly once: from Shutdown with no user inside, or from the last Leave.
    void Close() { ::closesocket(socket_); }

    const SOCKET socket_;
    const WSAEVENT readable_;  // set by the system when a datagram is waiting
    const HANDLE stop_;        // manual reset: set once by Shutdown
    const HANDLE wake_;        // automatic reset: set by Wake
    std::atomic<uint32_t> state_{0};  // kStopped | number of threads inside a socket call
};

}  // namespace

bool System::NetworkStartup() { return StartWinsock(); }

uint32_t System::ParseIpv4(const char* text) {
    if (text == nullptr) return kAddressNone;
    unsigned long address = ::inet_addr(text);
    if (address == INADDR_NONE) return kAddressNone;
    return ntohl(address);
}

std::unique_ptr<UdpSocket> System::BindUdp(uint16_t port, int receiveBufferBytes, bool* portTaken) {
    if (portTaken != nullptr) *portTaken = false;
    if (!EnsureWinsock()) return nullptr;
    SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return nullptr;
    // Two programs must not both receive the camera's frames.
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    if (receiveBufferBytes > 0) {
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBufferBytes),
                     sizeof receiveBufferBytes);
    }
    // Keep receiving after a send to an unreachable port; without this an
    // ICMP answer turns the next receive into an error.
    BOOL reportReset = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(s, SIO_UDP_CONNRESET, &reportReset, sizeof reportReset, nullptr, 0, &returned, nullptr, nullptr);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int error = ::WSAGetLastError();
        if (portTaken != nullptr) *portTaken = error == WSAEADDRINUSE || error == WSAEACCES;
        ::closesocket(s);
        return nullptr;
    }
    WSAEVENT readable = ::WSACreateEvent();
    HANDLE stop = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE wake = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // Also makes the socket non-blocking: a receive with nothing waiting
    // reports WSAEWOULDBLOCK and then waits on the events.
    if (readable == WSA_INVALID_EVENT || stop == nullptr || wake == nullptr ||
        ::WSAEventSelect(s, readable, FD_READ) != 0) {
        if (readable != WSA_INVALID_EVENT) ::WSACloseEvent(readable);
        if (stop != nullptr) ::CloseHandle(stop);
        if (wake != nullptr) ::CloseHandle(wake);
        ::closesocket(s);
        return nullptr;
    }
    return std::make_unique<Win32UdpSocket>(s, readable, stop, wake);
}

}  // namespace ircam::platform
