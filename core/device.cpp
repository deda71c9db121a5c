// device.cpp - opening and closing the device session.
//
// A session is the socket on port 6351, the frame-ready event, the receiver
// and delivery threads and what they share (acquisition/frame_path.h). The
// host-side handle of the open session lives here under a short lock; the
// threads hold their own references to the shared part.
#include "core/device.h"

#include <memory>
#include <mutex>

#include "acquisition/datagram.h"
#include "acquisition/frame_path.h"
#include "calibration/selection.h"
#include "core/command.h"
#include "core/state.h"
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
std::mutex g_sessionLock;
std::unique_ptr<DeviceSession> g_session;       // the open session, or null
std::shared_ptr<StreamCounters> g_lastCounters;  // of the open or last session

bool SessionOpen() {
    std::lock_guard<std::mutex> lock(g_sessionLock);
    return g_session != nullptr;
}

std::unique_ptr<platform::Thread> Start(void (*entry)(void*), const std::shared_ptr<FramePath>& path,
                                        platform::ThreadPriority priority) {
    auto* reference = new std::shared_ptr<FramePath>(path);
    std::unique_ptr<platform::Thread> thread = platform::Os().StartThread(entry, reference, priority);
    if (thread == nullptr) delete reference;  // the thread never ran and never took it
    return thread;
}

// Ends the receiver of a session whose threads are to stop: the socket is
// shut down, which makes its pending receive return; once the thread has
// ended the socket is released so the port is free again. A receiver that
// does not end in time keeps the socket until it does (its last reference).
void StopReceiver(FramePath& path, platform::Thread* receiver) {
    path.socket->Shutdown();
    if (receiver == nullptr || receiver->Join(kCloseReceiverWaitMs)) {
        path.socket.reset();
    } else {
        platform::Os().PinLibrary();  // it runs our code after the host may unload us
    }
}

}  // namespace

bool SendToCamera(const uint8_t* bytes, size_t count) {
    if (bytes == nullptr) return false;
    std::lock_guard<std::mutex> lock(g_sessionLock);
    if (g_session == nullptr || g_session->path->socket == nullptr) return false;
    return g_session->path->socket->SendTo(bytes, static_cast<int>(count), g_session->path->cameraAddress,
                                           kCameraPort);
}

IrcamStreamStats StreamStatistics() {
    std::shared_ptr<StreamCounters> counters;
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        counters = g_lastCounters;
    }
    return counters != nullptr ? counters->Snapshot() : IrcamStreamStats{};
}

}  // namespace ircam

using namespace ircam;

extern "C" IRCAM_API int32_t IRCAM_CALL OpenDevice(void* context, int32_t /*reserved*/, FrameCallback callback,
                                                   uint16_t* frameBuffer) {
    // One session per process: a second OpenDevice leaves the open one alone.
    if (SessionOpen()) return 1;

    if (TakeListBuildTurn()) BuildSetList();
    platform::Platform& os = platform::Os();
    if (!os.NetworkStartup()) return 0;

    // With the running flag still 0 the selection loads the set at once.
    ChangeTheDatFile(24.0f);

    auto path = std::make_shared<FramePath>();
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
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        g_lastCounters = path->counters;  // the new session's counters replace the last ones
    }

    auto session = std::make_unique<DeviceSession>();
    session->path = path;
    SetRunning(true);
    session->receiver = Start(ReceiverThreadMain, path, platform::ThreadPriority::Highest);
    if (session->receiver != nullptr) {
        session->delivery = Start(DeliveryThreadMain, path, platform::ThreadPriority::Normal);
    }
    if (session->delivery == nullptr) {
        // Undo: nothing of this session may go on running.
        SetRunning(false);
        path->stopped.store(true, std::memory_order_release);
        StopReceiver(*path, session->receiver.get());
        return 0;
    }
    path->counters->sessionOpen.store(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        g_session = std::move(session);
    }

    IssueCommand(kCodeStart, kArgumentStart);
    return 1;
}

extern "C" IRCAM_API int32_t IRCAM_CALL CloseDevice(void) {
    SetRunning(false);
    std::unique_ptr<DeviceSession> session;
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        session = std::move(g_session);
    }
    platform::Platform& os = platform::Os();
    if (session != nullptr) {
        FramePath& path = *session->path;
        path.stopped.store(true, std::memory_order_release);  // for good, whatever opens next
        path.frameReady->Set();
        // From within the callback the delivery thread is this thread: it
        // ends when the callback returns. That thread, and one that does not
        // end in time (blocked in the host's callback or in a message), runs
        // this library's code after CloseDevice returned: the code must still
        // be there then, even if the host unloads the library.
        if (session->delivery->IsCurrent() || !session->delivery->Join(kCloseDeliveryWaitMs)) {
            os.PinLibrary();
        }
    }
    os.Sleep(kClosePauseMs);
    if (session == nullptr) return -1;
    StopReceiver(*session->path, session->receiver.get());
    session->path->counters->sessionOpen.store(0, std::memory_order_relaxed);
    return 0;
}
