// port.h - the UDP port 6351 that every camera of the process shares.
//
// One socket bound to the port and one receiver thread serve all open
// cameras: the receiver routes each datagram by its source address to the
// stream (FramePath) of the camera with that address, which reassembles,
// hands over and delivers on its own. The socket is opened when the first
// camera joins and closed when the last one leaves; a camera that leaves
// never disturbs another's stream.
//
// The receiver takes no lock and allocates nothing per datagram. The
// cameras' streams sit in fixed slots read with atomics; the receiver
// holds the stream of the last datagram and receives the next payload
// straight into that stream's next segment place (frames come in bursts of
// 16 datagrams from one camera); a datagram that turns out to come from
// another camera is copied from there into its own stream (the place held
// nothing of a frame yet). Datagrams from no open camera's address are
// counted, and go to the stream that takes them (the default camera's: its
// counters show them as foreign, as they always did).
//
// The receiver never owns a stream: it marks the streams it uses, and a
// camera that leaves wakes it (it may be waiting in a receive into the
// stream) and waits until it has let go. A stream, and the camera it keeps
// alive, is thus destroyed on its camera's side when that camera closes,
// never later on the receiver thread.
#ifndef IRCAM_ACQUISITION_PORT_H
#define IRCAM_ACQUISITION_PORT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "acquisition/frame_path.h"
#include "base/private.h"
#include "platform/lock.h"
#include "platform/platform.h"

namespace ircam {

// The receiver's side of an open port: the socket, the slots and what the
// receiver thread keeps between datagrams. Shared by the port and its
// receiver thread, so a receiver that outlives the close keeps its own
// socket and never reads a later one's.
class PortSession {
public:
    static constexpr int kSlots = 64;  // cameras open at once

    // A leave waits on letGo for the receiver to let go of its stream.
    // unrouted counts the datagrams from no open camera's address.
    PortSession(std::unique_ptr<platform::UdpSocket> socket, std::unique_ptr<platform::Event> letGo,
                std::atomic<uint64_t>& unrouted);
    PortSession(const PortSession&) = delete;
    PortSession& operator=(const PortSession&) = delete;

    platform::UdpSocket& Socket() { return *socket_; }

    // ---- host side, serialised by the port's lock
    // Routes path->cameraAddress to path from now on; false when every slot is taken.
    bool Add(FramePath* path);
    // Routes its address nowhere any more; once it returns the receiver
    // uses path no more (the caller may then destroy it). Waits for the
    // receiver thread to let go of it, so that thread must be running.
    void Remove(FramePath* path);
    bool Routes(uint32_t address) const;
    bool Empty() const;
    // The stream that takes the datagrams from no open camera's address (or null).
    void SetUnroutedTaker(FramePath* path);

    // ---- receiver side
    // Receives one datagram and routes it. False once the socket was shut down.
    bool ReceiveOne();
    // Ends the receiver: ReceiveOne returns false from now on.
    void Stop();

private:
    struct Slot {
        std::atomic<uint32_t> address{0};
        std::atomic<FramePath*> path{nullptr};
    };
    // The stream of source, or null. One that is not held comes marked in
    // hazard_, with the slot it was found in in *found.
    FramePath* Route(uint32_t source, FramePath* held, const std::atomic<FramePath*>** found);
    // Marks path as in use by the receiver, provided that slot still holds it.
    bool Protect(FramePath* path, const std::atomic<FramePath*>& slot);
    // Clears the mark, and signals a leave waiting for the stream it named.
    void Unprotect();
    // Signals a leave waiting for path, which the receiver has let go of.
    void LetGo(FramePath* path);
    void TakeUnrouted(int length, uint32_t source, uint32_t systemDrops, FramePath* held);

    const std::unique_ptr<platform::UdpSocket> socket_;
    // Set by the receiver when it lets go of the stream a leave waits for.
    const std::unique_ptr<platform::Event> letGo_;
    static constexpr int kLetGoWaitMs = 100;
    std::atomic<uint64_t>& unrouted_;
    std::atomic<bool> stopped_{false};
    Slot slots_[kSlots];
    std::atomic<FramePath*> unroutedTaker_{nullptr};
    // The streams the receiver uses, each marked while it does, written by
    // the receiver and read by Remove: the one it is about to use for one
    // datagram, and the one it holds (of the last routed datagram).
    std::atomic<FramePath*> hazard_{nullptr};
    std::atomic<FramePath*> held_{nullptr};
    // The stream a leave waits for the receiver to let go of (read by the
    // receiver each time it lets go of one).
    std::atomic<FramePath*> leaving_{nullptr};

    // The receiver's alone.
    std::unique_ptr<uint8_t[]> header_;   // a datagram's header, and what a longer one holds beyond a frame datagram
    std::unique_ptr<uint8_t[]> scratch_;  // a payload while no stream is held
    const std::atomic<FramePath*>* heldSlot_ = nullptr;  // the slot the held stream was found in
};

// The port itself: opened by the first camera that joins.
class Port {
public:
    enum class JoinResult { Joined, AddressInUse, PortTaken, Network, Resources };

    // Receive buffer requested for the socket: room for many frames (one
    // frame is 16 datagrams of 40,974 bytes), so that a burst is not lost
    // while the receiver is off the processor. The system may grant less.
    static constexpr int kRequestedReceiveBufferBytes = 8 * 1024 * 1024;
    // Waits at most this long for the receiver thread after shutting the socket.
    static constexpr int kReceiverWaitMs = 1000;

    constexpr Port() noexcept = default;
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // Routes path's address to path, opening the socket and starting the
    // receiver when no camera has joined yet. takesUnrouted: path also takes
    // the datagrams of no open camera's address. An exception (an
    // allocation that failed) leaves the port as it was.
    JoinResult Join(FramePath* path, bool takesUnrouted);
    // Stops routing to path; the last camera to leave closes the socket once
    // the receiver has ended (a receiver that does not end in time keeps it).
    void Leave(FramePath* path);
    // Sends one datagram from the port's socket; false when the port is
    // closed or the system did not take it.
    bool SendTo(const uint8_t* bytes, size_t count, uint32_t address);
    // The receive buffer the system granted the open socket (0 when closed).
    int ReceiveBufferBytes();
    uint64_t UnroutedDatagrams() const { return unrouted_.load(std::memory_order_relaxed); }

private:
    // Closes the socket when no camera is left; the lock is held.
    void CloseWhenUnused();

    platform::Lock lock_;
    std::shared_ptr<PortSession> session_;  // while a camera has joined
    std::unique_ptr<platform::Thread> receiver_;
    int members_ = 0;
    std::atomic<uint64_t> unrouted_{0};
};

}  // namespace ircam

#endif
