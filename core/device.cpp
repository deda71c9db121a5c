// device.cpp - opening and closing a camera's stream.
//
// A stream is the camera's frame path (acquisition/frame_path.h), joined to
// the shared port, and its delivery thread. The host-side handle of the
// open stream lives in the camera under a short lock; the delivery thread
// holds its own reference to the frame path.
#include <memory>

#include "acquisition/datagram.h"
#include "core/camera.h"
#include "core/command.h"
#include "platform/platform.h"

namespace ircam {

namespace {

std::unique_ptr<platform::Thread> StartDelivery(const std::shared_ptr<FramePath>& path) {
    auto reference = std::make_unique<std::shared_ptr<FramePath>>(path);
    std::unique_ptr<platform::Thread> thread =
        platform::Os().StartThread(DeliveryThreadMain, reference.get(), platform::ThreadPriority::Normal);
    // A started thread took the reference over; one that never ran did not.
    if (thread != nullptr) reference.release();
    return thread;
}

int32_t ResultOf(Port::JoinResult joined) {
    switch (joined) {
        case Port::JoinResult::Joined: return IRCAM_OK;
        case Port::JoinResult::AddressInUse: return IRCAM_E_ADDRESS_IN_USE;
        case Port::JoinResult::PortTaken: return IRCAM_E_PORT_TAKEN;
        case Port::JoinResult::Network: return IRCAM_E_NETWORK;
        case Port::JoinResult::Resources: break;
    }
    return IRCAM_E_RESOURCES;
}

}  // namespace

bool Camera::IsOpen() {
    platform::LockGuard lock(sessionLock_);
    return session_ != nullptr;
}

int32_t Camera::SendCommand(const uint8_t* bytes, size_t count) {
    if (bytes == nullptr) return 0;
    platform::LockGuard lock(sessionLock_);
    if (session_ == nullptr) return 0;
    return port_.SendTo(bytes, count, session_->path->cameraAddress) ? 1 : 0;
}

IrcamStreamStats Camera::StreamStatistics() {
    std::shared_ptr<StreamCounters> counters;
    {
        platform::LockGuard lock(sessionLock_);
        counters = lastCounters_;
    }
    return counters != nullptr ? counters->Snapshot() : IrcamStreamStats{};
}

int32_t Camera::OpenDefault(void* context, FrameCallback callback, uint16_t* frameBuffer) {
    // One stream per camera: a second OpenDevice leaves the open one alone.
    if (IsOpen()) return 1;

    BuildSetListOnce();
    platform::Platform& os = platform::Os();
    if (!os.NetworkStartup()) return 0;

    // With the running flag still 0 the selection loads the set at once.
    ChangeAmbient(24.0f);

    auto path = std::make_shared<FramePath>(calib, lens, running_);
    AttachRegions(*path);
    path->callback = callback;
    path->hostBuffer = frameBuffer;
    path->context = context;
    return Start(std::move(path), os.ParseIpv4(address_)) == IRCAM_OK ? 1 : 0;
}

int32_t Camera::OpenHandle(const std::shared_ptr<Camera>& owner, uint32_t address,
                           const HandleCallbacks& callbacks) {
    if (IsOpen()) return IRCAM_OK;
    BuildSetListOnce();
    if (!platform::Os().NetworkStartup()) return IRCAM_E_NETWORK;
    SelectAmbient(24.0f);
    if (frame_ == nullptr) frame_.reset(new uint16_t[kFramePixels]());
    auto path = std::make_shared<FramePath>(calib, lens, running_, owner);
    AttachRegions(*path);
    path->hostBuffer = frame_.get();
    path->frameCallback = callbacks.frame;
    path->camera = Handle();
    path->frameContext = callbacks.frameContext;
    path->alarmCallback = callbacks.alarm;
    path->alarmContext = callbacks.alarmContext;
    path->streamTimeoutMs = callbacks.streamTimeoutMs;
    return Start(std::move(path), address);
}

void Camera::AttachRegions(FramePath& path) {
    // The new stream's delivery works in storage of its own.
    regions.Renew();
    path.objects = &objects;
    path.regions = std::make_unique<RegionMeter>(regions);
    path.measurementLock = &regionsAndRulesLock;
}

int32_t Camera::Start(std::shared_ptr<FramePath> path, uint32_t address) {
    // Until the stream runs, everything of it is owned here and released
    // by the way out, an exception included.
    path->cameraAddress = address;
    path->alarms = &alarms;
    path->frameReady = platform::Os().NewEvent();
    if (path->frameReady == nullptr) return IRCAM_E_RESOURCES;
    path->reassembler.Start(address);
    auto session = std::make_unique<Session>();
    session->path = path;

    SetRunning(true);
    // The default camera also takes the datagrams of no open camera's
    // address: its counters show them as foreign, as they always did.
    int32_t joined = IRCAM_E_RESOURCES;
    try {
        joined = ResultOf(port_.Join(path.get(), IsDefault()));
    } catch (...) {
        SetRunning(false);
        throw;
    }
    if (joined != IRCAM_OK) {
        // Without the port no frame could ever arrive: a failed start.
        SetRunning(false);
        return joined;
    }
    // Undoes a start that did not complete: nothing of this stream may go on running.
    auto undo = [&] {
        SetRunning(false);
        path->stopped.store(true, std::memory_order_release);
        port_.Leave(path.get());
    };
    try {
        path->counters->receiveBufferBytes.store(port_.ReceiveBufferBytes(), std::memory_order_relaxed);
        {
            platform::LockGuard lock(sessionLock_);
            lastCounters_ = path->counters;  // the new stream's counters replace the last ones
        }
        session->delivery = StartDelivery(path);
    } catch (...) {
        undo();
        throw;
    }
    if (session->delivery == nullptr) {
        undo();
        return IRCAM_E_RESOURCES;
    }
    path->counters->sessionOpen.store(1, std::memory_order_relaxed);
    {
        platform::LockGuard lock(sessionLock_);
        session_ = std::move(session);
    }

    // The stream runs from here on; a start command that could not even be
    // formed is a failed send, as one the network refused.
    try {
        IssueCommand(kCodeStart, kArgumentStart);
    } catch (...) {
    }
    return IRCAM_OK;
}

int32_t Camera::Close(bool pause) {
    SetRunning(false);
    std::unique_ptr<Session> session;
    {
        platform::LockGuard lock(sessionLock_);
        session = std::move(session_);
    }
    platform::Platform& os = platform::Os();
    if (session != nullptr) {
        FramePath& path = *session->path;
        path.stopped.store(true, std::memory_order_release);  // for good, whatever opens next
        path.frameReady->Set();
        // From within the callback the delivery thread is this thread: it
        // ends when the callback returns. That thread, and one that does not
        // end in time (blocked in the host's callback or in a message), runs
        // this library's code after the close returned: the code must still
        // be there then, even if the host unloads the library.
        if (session->delivery->IsCurrent() || !session->delivery->Join(kCloseDeliveryWaitMs)) {
            os.PinLibrary();
        }
    }
    if (pause) os.Sleep(kClosePauseMs);
    if (session == nullptr) return -1;
    port_.Leave(session->path.get());
    session->path->counters->sessionOpen.store(0, std::memory_order_relaxed);
    return 0;
}

}  // namespace ircam
