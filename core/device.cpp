// device.cpp - opening and closing the device session.
//
// A session is the socket on port 6351, the frame-ready event, the receiver
// and delivery threads and what they share (acquisition/frame_path.h). The
// host-side handle of the open session lives here under a short lock; the
// threads hold their own references to the shared part.
#include "core/device.h"

#include <memory>

#include "acquisition/datagram.h"
#include "acquisition/frame_path.h"
#include "core/ambient.h"
#include "core/command.h"
#include "core/state.h"
#include "platform/lock.h"
#include "platform/platform.h"

namespace ircam {

namespace {

struct DeviceSession {
    std::shared_ptr<FramePath> path;
    std::unique_ptr<platform::Thread> receiver;
    std::unique_ptr<platform::Thread> delivery;
};

// Guards the two pointers below; held only to read or swap them and for
// one send, never while waiting for a thread.
platform::Lock g_sessionLock;
std::unique_ptr<DeviceSession> g_session;       // the open session, or null
std::shared_ptr<StreamCounters> g_lastCounters;  // of the open or last session

bool SessionOpen() {
    platform::LockGuard lock(g_sessionLock);
    return g_session != nullptr;
}

std::unique_ptr<platform::Thread> Start(void (*entry)(void*), const std::shared_ptr<FramePath>& path,
                                        platform::ThreadPriority priority) {
    auto reference = std::make_unique<std::shared_ptr<FramePath>>(path);
    std::unique_ptr<platform::Thread> thread = platform::Os().StartThread(entry, reference.get(), priority);
    // A started thread took the reference over; one that never ran did not.
    if (thread != nullptr) reference.release();
    return thread;
}

// Ends the receiver of a session whose threads are to stop: the socket is
// shut down, which makes its pending receive return; once the thread has
// ended the socket is released so the port is free again. A receiver that
// does not end in time keeps the socket until it does (its last reference).
void StopReceiver(FramePath& path, platform::Thread* receiver) {
    path.socket->Shutdown();
    if (receiver == nullptr || receiver->Join(kCloseReceiverWaitMs)) path.socket.reset();
}

}  // namespace

bool SendToCamera(const uint8_t* bytes, size_t count) {
    if (bytes == nullptr) return false;
    platform::LockGuard lock(g_sessionLock);
    if (g_session == nullptr || g_session->path->socket == nullptr) return false;
    return g_session->path->socket->SendTo(bytes, static_cast<int>(count), g_session->path->cameraAddress,
                                           kCameraPort);
}

IrcamStreamStats StreamStatistics() {
    std::shared_ptr<StreamCounters> counters;
    {
        platform::LockGuard lock(g_sessionLock);
        counters = g_lastCounters;
    }
    return counters != nullptr ? counters->Snapshot() : IrcamStreamStats{};
}

int32_t OpenSession(const LibraryObjects& objects, void* context, FrameCallback callback, uint16_t* frameBuffer) {
    // One session per process: a second OpenDevice leaves the open one alone.
    if (SessionOpen()) return 1;

    BuildSetListOnce(objects.setList);
    platform::Platform& os = platform::Os();
    if (!os.NetworkStartup()) return 0;

    // With the running flag still 0 the selection loads the set at once.
    ChangeAmbient(objects, 24.0f);

    // Until the threads start, everything of the session is owned here and
    // released by the way out, an exception included.
    auto path = std::make_shared<FramePath>(objects.calib, objects.lens, RunningFlag());
    path->callback = callback;
    path->hostBuffer = frameBuffer;
    path->context = context;
    path->cameraAddress = os.ParseIpv4(CameraAddressText());
    path->frameReady = os.NewEvent();
    path->socket = os.OpenUdp(kCameraPort, kRequestedReceiveBufferBytes);
    // Without a bound socket (port taken) no frame could ever arrive: that
    // is a failed start, not a running session.
    if (path->frameReady == nullptr || path->socket == nullptr) return 0;
    path->counters->receiveBufferBytes.store(path->socket->ReceiveBufferSize(), std::memory_order_relaxed);
    auto session = std::make_unique<DeviceSession>();
    session->path = path;
    {
        platform::LockGuard lock(g_sessionLock);
        g_lastCounters = path->counters;  // the new session's counters replace the last ones
    }

    SetRunning(true);
    // Undoes a start that did not complete: nothing of this session may go on running.
    auto undo = [&] {
        SetRunning(false);
        path->stopped.store(true, std::memory_order_release);
        StopReceiver(*path, session->receiver.get());
    };
    try {
        session->receiver = Start(ReceiverThreadMain, path, platform::ThreadPriority::Highest);
        if (session->receiver != nullptr) {
            session->delivery = Start(DeliveryThreadMain, path, platform::ThreadPriority::Normal);
        }
    } catch (...) {
        undo();
        throw;
    }
    if (session->delivery == nullptr) {
        undo();
        return 0;
    }
    path->counters->sessionOpen.store(1, std::memory_order_relaxed);
    {
        platform::LockGuard lock(g_sessionLock);
        g_session = std::move(session);
    }

    // The session runs from here on; a start command that could not even be
    // formed is a failed send, as one the network refused.
    try {
        IssueCommand(kCodeStart, kArgumentStart);
    } catch (...) {
    }
    return 1;
}

int32_t CloseSession() {
    SetRunning(false);
    std::unique_ptr<DeviceSession> session;
    {
        platform::LockGuard lock(g_sessionLock);
        session = std::move(g_session);
    }
    platform::Platform& os = platform::Os();
    if (session != nullptr) {
        FramePath& path = *session->path;
        path.stopped.store(true, std::memory_order_release);  // for good, whatever opens next
        path.frameReady->Set();
        // From within the callback the delivery thread is this thread: it
        // ends when the callback returns.
        if (!session->delivery->IsCurrent()) session->delivery->Join(kCloseDeliveryWaitMs);
    }
    os.Sleep(kClosePauseMs);
    if (session == nullptr) return -1;
    StopReceiver(*session->path, session->receiver.get());
    session->path->counters->sessionOpen.store(0, std::memory_order_relaxed);
    return 0;
}

}  // namespace ircam
