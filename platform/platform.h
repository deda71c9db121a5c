// platform.h - the one seam between the library and the operating system.
//
// Everything above platform/ reaches sockets, threads, events, files, the
// module path, message boxes, the tone and the clock only through the
// Platform below. One backend per operating system fills it in
// (platform/posix/, later platform/win32/ with the same file names); tests
// install a fake (platform/fake/) that wraps the real backend.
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

class Platform {
public:
    virtual ~Platform() = default;

    // -- network
    // Starts the network stack (Winsock 2.2 on Windows); false when unavailable.
    virtual bool NetworkStartup() = 0;
    // Dotted-decimal text to an address, kAddressNone for anything else.
    virtual uint32_t ParseIpv4(const char* text) = 0;
    // A UDP socket bound to port on all local interfaces, with a receive
    // buffer of about receiveBufferBytes (the system may cap it); null on failure.
    virtual std::unique_ptr<UdpSocket> OpenUdp(uint16_t port, int receiveBufferBytes) = 0;
    // OpenUdp that says why it failed: *portTaken (when not null) is true
    // when another socket holds the port. A platform that cannot tell
    // reports every failure as not taken.
    virtual std::unique_ptr<UdpSocket> BindUdp(uint16_t port, int receiveBufferBytes, bool* portTaken) {
        if (portTaken != nullptr) *portTaken = false;
        return OpenUdp(port, receiveBufferBytes);
    }

    // -- threads, events, time
    virtual std::unique_ptr<Event> NewEvent() = 0;
    // Starts entry(argument) on a new thread; null when it cannot be started.
    virtual std::unique_ptr<Thread> StartThread(void (*entry)(void*), void* argument,
                                                ThreadPriority priority) = 0;
    virtual void Sleep(int milliseconds) = 0;
    // Monotonic clock in nanoseconds.
    virtual uint64_t NowNs() = 0;

    // -- files and paths
    virtual std::unique_ptr<File> OpenFile(const std::string& path, FileMode mode) = 0;
    virtual bool FileExists(const std::string& path) = 0;
    // Calls found(name) for every entry of directory whose name matches
    // pattern ('*' and '?', letters compared regardless of case, as the
    // Windows directory search does), in the order the system lists them.
    // Returns false when the directory could not be listed; a directory
    // without a match (or empty) is a successful listing.
    virtual bool FindFiles(const std::string& directory, const std::string& pattern,
                           const std::function<void(const char* name)>& found) = 0;
    virtual std::string CurrentDirectory() = 0;
    // Full path of the file the library was loaded from.
    virtual std::string ModulePath() = 0;
    virtual char PathSeparator() = 0;
    // Keeps the library's code mapped until the process ends, whatever the
    // host unloads: called when a thread of a closed session is still
    // blocked (in the host's callback or a message), so that it returns into
    // code that is still there. Idempotent.
    virtual void PinLibrary() = 0;

    // -- user interface
    // Shows a modal message box and returns when it is dismissed.
    virtual void ShowMessageBox(const char* text, const char* caption, unsigned style) = 0;
    // Sounds a tone; returns non-zero on success.
    virtual int Beep(int frequencyHz, int durationMs) = 0;
};

// (Names avoid those that windows.h turns into macros: CreateEvent, MessageBox.)

// The platform in use: the system's backend unless a test installed another.
Platform& Os();
// Installs platform (null restores the system's backend). Tests only; not
// while a device session is open.
void Install(Platform* platform);
// The system's own backend (defined by the backend CMake selected).
Platform& SystemPlatform();

}  // namespace ircam::platform

#endif  // IRCAM_PLATFORM_PLATFORM_H
