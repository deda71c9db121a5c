// port.cpp - the shared socket, its receiver thread and the routing by source address.
#include "acquisition/port.h"

#include <cstring>
#include <utility>

#include "acquisition/datagram.h"

namespace ircam {

PortSession::PortSession(std::unique_ptr<platform::UdpSocket> socket, std::unique_ptr<platform::Event> letGo,
                         std::atomic<uint64_t>& unrouted)
    : socket_(std::move(socket)),
      letGo_(std::move(letGo)),
      unrouted_(unrouted),
      header_(new uint8_t[kReceiveBufferBytes]()),
      scratch_(new uint8_t[kSegmentBytes]()) {}

bool PortSession::Add(FramePath* path) {
    for (Slot& slot : slots_) {
        if (slot.path.load(std::memory_order_relaxed) != nullptr) continue;
        // The address first: a receiver that finds the stream finds it under its address.
        slot.address.store(path->cameraAddress, std::memory_order_relaxed);
        slot.path.store(path, std::memory_order_release);
        return true;
    }
    return false;
}

void PortSession::Remove(FramePath* path) {
    for (Slot& slot : slots_) {
        if (slot.path.load(std::memory_order_relaxed) == path) slot.path.store(nullptr, std::memory_order_seq_cst);
    }
    if (unroutedTaker_.load(std::memory_order_relaxed) == path) {
        unroutedTaker_.store(nullptr, std::memory_order_seq_cst);
    }
    // A receiver that found the stream before it left its slot has marked
    // it, as the one it is about to use (a few instructions from holding it
    // or letting go) or as the one it holds, and sees the slot empty when it
    // checks next; one that marks it from now on sees the slot empty at
    // once. The hazard is read before the held stream: a receiver that
    // moves a stream from the one to the other marks it held first. The
    // receiver holding it is woken, since it may be waiting in a receive
    // into the stream, and lets go before its next receive.
    //
    // The receiver signals each letting go of the stream named here, so
    // the wait costs no processor time however long the receiver is off
    // the processor (a wait in rounds of sleep spins where the platform's
    // sleep returns at once). Either this side sees the mark gone or the
    // receiver, clearing it, sees the name and signals; a signal left from
    // an earlier leave only makes the loop look again. The bound on each
    // wait only guards against a signal that never comes.
    leaving_.store(path, std::memory_order_seq_cst);
    bool woken = false;
    for (;;) {
        if (hazard_.load(std::memory_order_seq_cst) != path) {
            if (held_.load(std::memory_order_seq_cst) != path) break;
            if (!woken) socket_->Wake();
            woken = true;
        }
        if (!letGo_->Wait(kLetGoWaitMs)) woken = false;  // wakes it again
    }
    leaving_.store(nullptr, std::memory_order_relaxed);
}

void PortSession::LetGo(FramePath* path) {
    if (path != nullptr && leaving_.load(std::memory_order_seq_cst) == path) letGo_->Set();
}

void PortSession::Unprotect() {
    FramePath* const path = hazard_.load(std::memory_order_relaxed);
    hazard_.store(nullptr, std::memory_order_seq_cst);
    LetGo(path);
}

bool PortSession::Routes(uint32_t address) const {
    // The slots' own addresses: the slots alone are read, never a stream.
    for (const Slot& slot : slots_) {
        if (slot.path.load(std::memory_order_acquire) != nullptr &&
            slot.address.load(std::memory_order_relaxed) == address) {
            return true;
        }
    }
    return false;
}

bool PortSession::Empty() const {
    for (const Slot& slot : slots_) {
        if (slot.path.load(std::memory_order_relaxed) != nullptr) return false;
    }
    return true;
}

void PortSession::SetUnroutedTaker(FramePath* path) { unroutedTaker_.store(path, std::memory_order_release); }

void PortSession::Stop() {
    stopped_.store(true, std::memory_order_release);
    socket_->Shutdown();
}

bool PortSession::Protect(FramePath* path, const std::atomic<FramePath*>& slot) {
    hazard_.store(path, std::memory_order_seq_cst);
    if (slot.load(std::memory_order_seq_cst) == path) return true;
    Unprotect();
    return false;
}

FramePath* PortSession::Route(uint32_t source, FramePath* held, const std::atomic<FramePath*>** found) {
    for (Slot& slot : slots_) {
        if (slot.address.load(std::memory_order_relaxed) != source) continue;
        FramePath* path = slot.path.load(std::memory_order_acquire);
        if (path == nullptr) continue;
        if (path == held) {
            if (path->cameraAddress == source) return path;
            continue;
        }
        if (!Protect(path, slot.path)) continue;  // it left its slot meanwhile
        // (The slot may have been taken over by a camera of another address
        // between the two readings.)
        if (path->cameraAddress == source) {
            *found = &slot.path;
            return path;  // still marked
        }
        Unprotect();
    }
    return nullptr;
}

void PortSession::TakeUnrouted(int length, uint32_t source, uint32_t systemDrops, FramePath* held) {
    unrouted_.fetch_add(1, std::memory_order_relaxed);
    FramePath* taker = unroutedTaker_.load(std::memory_order_acquire);
    if (taker == nullptr) return;
    if (taker == held || Protect(taker, unroutedTaker_)) {
        // Not from its address: counted as received and foreign, nothing else.
        taker->Take(header_.get(), length, source, systemDrops);
        if (taker != held) Unprotect();
    }
}

bool PortSession::ReceiveOne() {
    // Scattered: the header into the header buffer, the payload straight
    // into the place of the held stream's next segment (or the scratch
    // buffer), and whatever a longer datagram holds beyond that into the
    // rest of the header buffer, so that the longest datagram taken is
    // still kReceiveBufferBytes.
    FramePath* held = held_.load(std::memory_order_relaxed);
    // A held stream whose camera has left is let go before the receive:
    // its camera's close waits for that, and may then destroy it.
    if (held != nullptr && heldSlot_->load(std::memory_order_seq_cst) != held) {
        held_.store(nullptr, std::memory_order_seq_cst);
        LetGo(held);
        held = nullptr;
    }
    uint8_t* payload = held != nullptr ? held->ReceiveSlot() : scratch_.get();
    uint8_t* header = header_.get();
    const platform::UdpSocket::Piece pieces[3] = {
        {header, static_cast<int>(kPayloadOffset)},
        {payload, static_cast<int>(kSegmentBytes)},
        {header + kPayloadOffset, kReceiveBufferBytes - static_cast<int>(kFrameDatagramBytes)},
    };
    uint32_t source = 0;
    const int length = socket_->ReceiveScatter(pieces, 3, &source);
    if (length < 0) return !stopped_.load(std::memory_order_acquire);  // nothing arrived
    const uint32_t drops = socket_->SystemDrops();

    const std::atomic<FramePath*>* found = nullptr;
    FramePath* path = Route(source, held, &found);
    if (path == nullptr) {
        TakeUnrouted(length, source, drops, held);
    } else {
        uint8_t* place = path->ReceiveSlot();
        if (place != payload) std::memcpy(place, payload, kSegmentBytes);
        path->Take(header, length, source, drops);
        if (path != held) {
            // Held from now on, marked as such before the mark of its use
            // goes; the one held before is done with (its payload place was
            // copied from above).
            held_.store(path, std::memory_order_seq_cst);
            heldSlot_ = found;
            Unprotect();
            LetGo(held);
        }
    }
    return !stopped_.load(std::memory_order_acquire);
}

namespace {

// The receiver thread: argument is a std::shared_ptr<PortSession>* allocated with new.
void ReceiverThreadMain(void* argument) {
    auto* holder = static_cast<std::shared_ptr<PortSession>*>(argument);
    std::shared_ptr<PortSession> session = std::move(*holder);
    delete holder;
    while (session->ReceiveOne()) {
    }
}

}  // namespace

Port::JoinResult Port::Join(FramePath* path, bool takesUnrouted) {
    platform::LockGuard lock(lock_);
    if (session_ != nullptr && session_->Routes(path->cameraAddress)) return JoinResult::AddressInUse;
    if (session_ == nullptr) {
        platform::Platform& os = platform::Os();
        bool portTaken = false;
        std::unique_ptr<platform::UdpSocket> socket =
            os.BindUdp(kCameraPort, kRequestedReceiveBufferBytes, &portTaken);
        if (socket == nullptr) return portTaken ? JoinResult::PortTaken : JoinResult::Network;
        std::unique_ptr<platform::Event> letGo = os.NewEvent();
        if (letGo == nullptr) return JoinResult::Resources;
        auto session = std::make_shared<PortSession>(std::move(socket), std::move(letGo), unrouted_);
        auto reference = std::make_unique<std::shared_ptr<PortSession>>(session);
        std::unique_ptr<platform::Thread> thread =
            os.StartThread(ReceiverThreadMain, reference.get(), platform::ThreadPriority::Highest);
        if (thread == nullptr) return JoinResult::Resources;  // the socket closes with the session
        reference.release();  // the thread took it over
        session_ = std::move(session);
        receiver_ = std::move(thread);
        members_ = 0;
    }
    if (!session_->Add(path)) {
        CloseWhenUnused();
        return JoinResult::Resources;
    }
    if (takesUnrouted) session_->SetUnroutedTaker(path);
    ++members_;
    return JoinResult::Joined;
}

void Port::Leave(FramePath* path) {
    platform::LockGuard lock(lock_);
    if (session_ == nullptr) return;
    session_->Remove(path);
    --members_;
    CloseWhenUnused();
}

void Port::CloseWhenUnused() {
    if (session_ == nullptr || members_ > 0) return;
    std::shared_ptr<PortSession> closing = std::move(session_);
    std::unique_ptr<platform::Thread> receiver = std::move(receiver_);
    members_ = 0;
    closing->Stop();
    // The socket is released once the receiver has ended, so the port is
    // free when the last camera's close returns. A receiver that does not
    // end in time keeps the session (its last reference) and runs our code
    // after the host may unload us.
    if (!receiver->Join(kReceiverWaitMs)) platform::Os().PinLibrary();
}

bool Port::SendTo(const uint8_t* bytes, size_t count, uint32_t address) {
    if (bytes == nullptr) return false;
    platform::LockGuard lock(lock_);
    if (session_ == nullptr) return false;
    return session_->Socket().SendTo(bytes, static_cast<int>(count), address, kCameraPort);
}

int Port::ReceiveBufferBytes() {
    platform::LockGuard lock(lock_);
    return session_ != nullptr ? session_->Socket().ReceiveBufferSize() : 0;
}

}  // namespace ircam
