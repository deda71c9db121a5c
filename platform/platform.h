// platform.h - the one seam between the library and the operating system.
//
// Everything above platform/ reaches sockets, threads, events, files, the
// module path, message boxes, the tone and the clock only through the
// Platform below, whose operations are listed once, with their contracts,
// in platform/operations.def. One backend per operating system defines
// them (platform/posix/, platform/win32/, file for file under the same
// names; platform/system_platform.h); tests install a fake
// (platform/fake/) that wraps the real backend.
#ifndef IRCAM_PLATFORM_PLATFORM_H
#define IRCAM_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/private.h"

namespace ircam::platform {

// IPv4 addresses are kept in host byte order: 127.0.0.2 is 0x7F000002.
constexpr uint32_t kAddressNone = 0xFFFFFFFFu;  // what inet_addr gives for bad text

// A bound UDP socket.
class UdpSocket {
public:
    virtual ~UdpSocket() = default;  // closes the socket and releases its port

    // Blocks until one datagram arrives and copies it into buffer. Returns
    // its length (0 for an empty datagram), or -1 on an error, including a
    // datagram longer than capacity and a socket that was shut down.
    virtual int ReceiveFrom(void* buffer, int capacity, uint32_t* sourceAddress) = 0;

    // One piece of memory a scattered receive fills.
    struct Piece {
        void* data;
        int capacity;
    };
    static constexpr int kMaxPieces = 4;
    // Like ReceiveFrom, with the datagram laid out over count pieces (at
    // most kMaxPieces) in order, each filled before the next one: a header
    // can go to one place and the payload straight to another. Returns the
    // datagram's length, or -1 as ReceiveFrom does, a datagram longer than
    // all pieces together included.
    virtual int ReceiveScatter(const Piece* pieces, int count, uint32_t* sourceAddress) = 0;

    // Sends one datagram; returns true when the system took all of it.
    virtual bool SendTo(const void* data, int length, uint32_t address, uint16_t port) = 0;

    // Makes a pending and every later ReceiveFrom return -1 at once. The
    // port stays bound until the socket is destroyed. Idempotent.
    virtual void Shutdown() = 0;

    // Makes the pending receive, or else the next one, return -1 without
    // waiting for a datagram; the socket goes on receiving after it. Calls
    // before a receive wake it once; a receive that finds a datagram
    // waiting may return it and leave the wake to the one after. For a
    // thread that must let go of the memory it receives into.
    virtual void Wake() = 0;

    // Receive buffer size in bytes as the system granted it.
    virtual int ReceiveBufferSize() const = 0;

    // The datagrams the system has dropped so far because this socket's
    // receive buffer was full, as it stood when the datagram that the last
    // successful ReceiveFrom or ReceiveScatter returned was queued. Call it on
    // the receiving thread, after the receive. Where the system reports no such count
    // (Windows) it stays 0.
    virtual uint32_t SystemDrops() const { return 0; }
};

// An automatic-reset event, initially not set.
class Event {
public:
    virtual ~Event() = default;
    virtual void Set() = 0;
    // Waits until the event is set (and clears it); timeoutMs < 0 waits
    // forever. Returns false on time-out.
    virtual bool Wait(int timeoutMs) = 0;
};

enum class ThreadPriority { Normal, Highest };

// A running thread. Destroying the object does not stop the thread; the
// thread ends by itself and its resources are released then.
class Thread {
public:
    virtual ~Thread() = default;
    // Waits at most timeoutMs (< 0: forever) for the thread to end; true when it has.
    virtual bool Join(int timeoutMs) = 0;
    // True when called on this thread.
    virtual bool IsCurrent() const = 0;
};

enum class FileMode {
    Read,           // existing file, shared with other readers
    WriteExisting,  // existing file only, not truncated, shared with other writers
    CreateTruncate  // created or emptied (tools and tests)
};

// An open file. Destroying it closes it.
class File {
public:
    virtual ~File() = default;
    // Reads up to size bytes at the current position; returns the number read, -1 on error.
    virtual long long Read(void* buffer, size_t size) = 0;
    // Writes size bytes at the current position; returns the number written, -1 on error.
    virtual long long Write(const void* data, size_t size) = 0;
    // Moves to an absolute position; false on error.
    virtual bool Seek(long long offset) = 0;
    // Current size of the file, -1 on error.
    virtual long long Size() = 0;
    // Closes the file; false when closing reported an error. Idempotent.
    virtual bool Close() = 0;
};

// Style bits of a message box, as MessageBoxA's uType.
constexpr unsigned kMessageOk = 0x00u;
constexpr unsigned kMessageIconWarning = 0x30u;

// The platform: every operation of platform/operations.def, whose lines
// carry the contracts.
class Platform {
public:
    virtual ~Platform() = default;

#define IRCAM_PLATFORM_OPERATION(result, name, parameters, arguments) virtual result name parameters = 0;
#include "platform/operations.def"
#undef IRCAM_PLATFORM_OPERATION

    // BindUdp for a caller that does not ask why it failed.
    std::unique_ptr<UdpSocket> OpenUdp(uint16_t port, int receiveBufferBytes) {
        return BindUdp(port, receiveBufferBytes, nullptr);
    }
};

// (Names avoid those that windows.h turns into macros: CreateEvent, MessageBox.)

// The platform in use: the system's backend unless a test installed another.
Platform& Os();
// Installs platform (null restores the system's backend). Tests only; not
// while a device session is open.
void Install(Platform* platform);
// The system's own backend (the one CMake selected).
Platform& SystemPlatform();

}  // namespace ircam::platform

#endif  // IRCAM_PLATFORM_PLATFORM_H
