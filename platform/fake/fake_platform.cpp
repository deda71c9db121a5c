// fake_platform.cpp - the in-process platform for tests.
#include "platform/fake/fake_platform.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace ircam::platform {

namespace {
// A 65th InjectDatagram on a full queue waits until a receive takes one, the socket shuts down or
// its timeout passes.
constexpr size_t kQueueCapacity = 64;  // datagrams waiting in one fake socket
}

// The meeting point of one bound socket and the test threads that feed it; mutex guards every
// field. It is held by shared_ptr from ports_, the socket and any InjectDatagram or
// WaitUntilDrained in progress, so a waiter can still use the mutex and condition after the socket
// is gone. Receivers, injectors and drain waiters share the one condition with different
// predicates, which is why every change notifies all.
struct FakePlatform::Port {
    std::mutex mutex;
    std::condition_variable changed;  // a datagram was queued or taken, or shut down
    struct Datagram {
        uint32_t source;
        std::vector<uint8_t> bytes;
        uint32_t drops;  // the system's drop count it carries
    };
    std::deque<Datagram> queue;
    // Not reset once set: binding the port again creates a new Port.
    bool shutdown = false;
    // A flag, not a count: several Wake calls before a receive consumes it end only one receive.
    bool woken = false;  // the next receive that finds nothing queued returns -1
    uint32_t drops = 0;  // stamped on datagrams injected from now on
};

// Shared by the platform and its FakeThreads, so a hook set after a thread was started still
// applies to that thread's joins.
struct FakePlatform::JoinHook {
    std::mutex mutex;
    std::function<void()> hook;
};

// A thread of the inner platform whose joins run the fake's join hook first.
class FakeThread final : public Thread {
public:
    explicit FakeThread(std::shared_ptr<FakePlatform::JoinHook> hook) : hook_(std::move(hook)) {}
    // Must be called before Join or IsCurrent, which use inner_ without checking it.
    void Started(std::unique_ptr<Thread> inner) { inner_ = std::move(inner); }
    bool Join(int timeoutMs) override;
    bool IsCurrent() const override { return inner_->IsCurrent(); }

private:
    std::unique_ptr<Thread> inner_;
    std::shared_ptr<FakePlatform::JoinHook> hook_;
};

// A socket of the fake network: its receives take what tests inject.
class FakeUdpSocket final : public UdpSocket {
public:
    FakeUdpSocket(FakePlatform* owner, uint16_t port, std::shared_ptr<FakePlatform::Port> queue,
                  int granted)
        : owner_(owner), port_(port), queue_(std::move(queue)), granted_(granted) {}
    // Shutdown comes first, so that threads waiting on the Port are released; Unbind then calls
    // into owner_, so the platform must outlive its sockets.
    ~FakeUdpSocket() override {
        Shutdown();
        owner_->Unbind(port_, queue_.get());
    }
    FakeUdpSocket(const FakeUdpSocket&) = delete;
    FakeUdpSocket& operator=(const FakeUdpSocket&) = delete;

    int ReceiveFrom(void* buffer, int capacity, uint32_t* sourceAddress) override {
        const Piece whole{buffer, capacity};
        return ReceiveScatter(&whole, 1, sourceAddress);
    }

    int ReceiveScatter(const Piece* pieces, int count, uint32_t* sourceAddress) override {
        if (count < 0 || count > kMaxPieces) return -1;
        std::unique_lock<std::mutex> lock(queue_->mutex);
        queue_->changed.wait(lock, [this] { return queue_->shutdown || queue_->woken || !queue_->queue.empty(); });
        // Shutdown wins over queued datagrams: those still waiting are not delivered.
        if (queue_->shutdown) return -1;
        // With shutdown ruled out, an empty queue here means Wake. Queued datagrams go first and
        // leave the flag set: after a Wake with two queued, two receives return data and the third
        // returns -1.
        if (queue_->queue.empty()) {
            queue_->woken = false;
            return -1;
        }
        // Moved out under the lock, so that the copying below does not hold up injectors.
        FakePlatform::Port::Datagram datagram = std::move(queue_->queue.front());
        queue_->queue.pop_front();
        lock.unlock();
        // Taking one may make room for an injector or leave the queue empty for WaitUntilDrained.
        queue_->changed.notify_all();
        if (sourceAddress != nullptr) *sourceAddress = datagram.source;
        drops_ = datagram.drops;
        size_t capacity = 0;
        for (int i = 0; i < count; ++i) capacity += static_cast<size_t>(pieces[i].capacity);
        // The datagram is already off the queue, so one that is too large is lost whole, with no
        // part copied; its source and drop count have been taken over all the same.
        if (datagram.bytes.size() > capacity) return -1;  // does not fit
        // The pieces in order, each filled before the next.
        size_t at = 0;
        // With pieces of 16 and 1024 bytes, a datagram of 100 puts 16 in the first and 84 in the
        // second. An empty datagram copies nothing and returns 0.
        for (int i = 0; i < count && at < datagram.bytes.size(); ++i) {
            const size_t part = std::min(static_cast<size_t>(pieces[i].capacity), datagram.bytes.size() - at);
            std::memcpy(pieces[i].data, datagram.bytes.data() + at, part);
            at += part;
        }
        return static_cast<int>(datagram.bytes.size());
    }

    bool SendTo(const void* data, int length, uint32_t address, uint16_t port) override {
        return owner_->RecordSend(data, length, address, port);
    }

    void Shutdown() override {
        {
            // Set under the mutex: otherwise a receiver that had just found its predicate false
            // could start waiting after the notification and miss it.
            std::lock_guard<std::mutex> lock(queue_->mutex);
            queue_->shutdown = true;
        }
        queue_->changed.notify_all();
    }

    // With no receive waiting, the flag stays for a later one that finds the queue empty.
    void Wake() override {
        {
            std::lock_guard<std::mutex> lock(queue_->mutex);
            queue_->woken = true;
        }
        queue_->changed.notify_all();
    }

    int ReceiveBufferSize() const override { return granted_; }
    // The count stamped on the datagram received last, not the port's present setting.
    uint32_t SystemDrops() const override { return drops_; }

private:
    FakePlatform* owner_;
    uint16_t port_;
    std::shared_ptr<FakePlatform::Port> queue_;
    int granted_;
    uint32_t drops_ = 0;  // receiving thread only
};

// A file of the inner platform whose operations can be made to fail.
class FakeFile final : public File {
public:
    FakeFile(std::unique_ptr<File> inner, FakePlatform& owner) : inner_(std::move(inner)), owner_(owner) {}

    // A tripped fault with a negative transfer fails without touching the inner file; otherwise
    // transfer caps the size. With transfer 10, a read of 4096 asks the inner file for 10 bytes.
    long long Read(void* buffer, size_t size) override {
        long long transfer = -1;
        if (owner_.Trip(FaultOp::Read, &transfer)) {
            if (transfer < 0) return -1;
            return inner_->Read(buffer, std::min(size, static_cast<size_t>(transfer)));
        }
        return inner_->Read(buffer, size);
    }
    // A short write really puts its first bytes into the inner file, so a test can find the
    // partial contents there.
    long long Write(const void* data, size_t size) override {
        long long transfer = -1;
        if (owner_.Trip(FaultOp::Write, &transfer)) {
            if (transfer < 0) return -1;
            return inner_->Write(data, std::min(size, static_cast<size_t>(transfer)));
        }
        return inner_->Write(data, size);
    }
    // A tripped fault skips the inner seek, so the file position stays where it was.
    bool Seek(long long offset) override { return !owner_.Trip(FaultOp::Seek) && inner_->Seek(offset); }
    long long Size() override { return owner_.Trip(FaultOp::Size) ? -1 : inner_->Size(); }
    bool Close() override {
        // A failing close still releases the file, as the system's does.
        const bool fail = owner_.Trip(FaultOp::Close);
        const bool closed = inner_->Close();
        return closed && !fail;
    }

private:
    std::unique_ptr<File> inner_;
    // The platform must outlive the files it opened, as each operation asks it for faults.
    FakePlatform& owner_;
};

FakePlatform::FakePlatform() : FakePlatform(SystemPlatform()) {}
FakePlatform::FakePlatform(Platform& inner)
    : ForwardingPlatform(inner), joinHook_(std::make_shared<JoinHook>()) {}
FakePlatform::~FakePlatform() = default;

// Decides whether this call of op fails. Calls are numbered from 0 since the fault was armed: the
// first `after` calls pass, the next `failures` fail, and later ones pass again. With after 2 and
// failures 3, calls 0 and 1 pass, 2 to 4 fail, and 5 passes because 5 - 2 >= 3.
bool FakePlatform::Trip(FaultOp op, long long* transfer) {
    // Counted whether or not a fault is armed.
    ++calls_[Index(op)];
    std::lock_guard<std::mutex> lock(faultMutex_);
    Armed& armed = armed_[Index(op)];
    if (!armed.active) return false;
    const long long call = armed.seen++;
    if (call < armed.fault.after) return false;
    if (armed.fault.failures != Fault::kPersistent && call - armed.fault.after >= armed.fault.failures) {
        return false;
    }
    ++armed.hits;
    // Written only on a hit; Read and Write preset their variable to -1 and look at it only then.
    if (transfer != nullptr) *transfer = armed.fault.transfer;
    return true;
}

// Each operation has one slot: a new fault replaces the one before, and its `after` counts from
// this moment.
void FakePlatform::InjectFault(const Fault& fault) {
    std::lock_guard<std::mutex> lock(faultMutex_);
    Armed& armed = armed_[Index(fault.op)];
    armed.active = true;
    armed.fault = fault;
    armed.seen = 0;
    armed.hits = 0;
}

// Leaves hits alone, so FaultHits can still be read after clearing, until the next InjectFault for
// op.
void FakePlatform::ClearFault(FaultOp op) {
    std::lock_guard<std::mutex> lock(faultMutex_);
    armed_[Index(op)].active = false;
}

void FakePlatform::ClearFaults() {
    std::lock_guard<std::mutex> lock(faultMutex_);
    for (Armed& armed : armed_) armed.active = false;
}

int FakePlatform::FaultHits(FaultOp op) {
    std::lock_guard<std::mutex> lock(faultMutex_);
    return armed_[Index(op)].hits;
}

// Uses the same slot as InjectFault, so true also removes a NetworkStartup fault armed directly.
void FakePlatform::SetNetworkStartupResult(bool ok) {
    if (ok) {
        ClearFault(FaultOp::NetworkStartup);
    } else {
        InjectFault({FaultOp::NetworkStartup, 0, Fault::kPersistent});
    }
}

void FakePlatform::SetSendsFail(bool fail) {
    if (fail) {
        InjectFault({FaultOp::SendTo, 0, Fault::kPersistent});
    } else {
        ClearFault(FaultOp::SendTo);
    }
}

// n counts the starts from this call on: with 2, two more succeed and all later ones fail until
// the fault is cleared or replaced. A negative n lets starts succeed again.
void FakePlatform::FailThreadStartsFrom(int n) {
    if (n < 0) {
        ClearFault(FaultOp::StartThread);
    } else {
        InjectFault({FaultOp::StartThread, n, Fault::kPersistent});
    }
}

// Checked by BindUdp only, so a socket already bound to the port keeps working.
void FakePlatform::SetPortTaken(uint16_t port, bool taken) {
    std::lock_guard<std::mutex> lock(mutex_);
    taken_[port] = taken;
}

void FakePlatform::SetMessageHook(std::function<void(const MessageRecord&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    messageHook_ = std::move(hook);
}

void FakePlatform::SetModulePath(std::string path) {
    std::lock_guard<std::mutex> lock(mutex_);
    modulePath_ = std::move(path);
}

// Hands out shared ownership and releases mutex_ before the caller locks the Port's own mutex; the
// two are not held together, so they need no lock order.
std::shared_ptr<FakePlatform::Port> FakePlatform::FindPort(uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ports_.find(port);
    return it == ports_.end() ? nullptr : it->second;
}

void FakePlatform::Unbind(uint16_t port, const Port* which) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ports_.find(port);
    // The pointer comparison keeps a socket from erasing an entry that belongs to another Port on
    // the same number.
    if (it != ports_.end() && it->second.get() == which) ports_.erase(it);
}

bool FakePlatform::RecordSend(const void* data, int length, uint32_t address, uint16_t port) {
    // Trip runs first, so a negative length still counts as a call for an armed fault. Failed
    // sends are not recorded.
    if (Trip(FaultOp::SendTo) || length < 0) return false;
    SentDatagram sent{address, port, {}};
    const auto* bytes = static_cast<const uint8_t*>(data);
    sent.bytes.assign(bytes, bytes + length);
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(std::move(sent));
    return true;
}

// The inner platform's network is not started: the sockets here are queues in memory.
bool FakePlatform::NetworkStartup() { return !Trip(FaultOp::NetworkStartup); }

// The two failures differ for the caller: an injected fault leaves *portTaken false, a port in use
// sets it to true.
std::unique_ptr<UdpSocket> FakePlatform::BindUdp(uint16_t port, int receiveBufferBytes, bool* portTaken) {
    if (portTaken != nullptr) *portTaken = false;
    // Stored before any failure, so the size asked for can be checked even when the open fails.
    lastRequestedBuffer_ = receiveBufferBytes;
    if (Trip(FaultOp::OpenUdp)) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto taken = taken_.find(port);
    // SetPortTaken(port, false) leaves an entry holding false, so finding one is not enough.
    if ((taken != taken_.end() && taken->second) || ports_.count(port) != 0) {
        if (portTaken != nullptr) *portTaken = true;
        return nullptr;
    }
    auto queue = std::make_shared<Port>();
    ports_[port] = queue;
    // A configured size of 0 means the request is granted in full.
    int granted = grantedBuffer_ != 0 ? grantedBuffer_.load() : receiveBufferBytes;
    try {
        return std::make_unique<FakeUdpSocket>(this, port, std::move(queue), granted);
    } catch (...) {
        // Erased directly, because Unbind would lock mutex_, which is already held here.
        ports_.erase(port);  // no socket came of it: the port is free again
        throw;
    }
}

// True means queued, not received; WaitUntilDrained tells when it has been taken. False means that
// the port is not bound, the queue stayed full for timeoutMs, or the socket shut down.
bool FakePlatform::InjectDatagram(uint16_t port, uint32_t sourceAddress, const void* data, size_t length,
                                  int timeoutMs) {
    std::shared_ptr<Port> queue = FindPort(port);
    if (queue == nullptr) return false;
    Port::Datagram datagram{sourceAddress, {}, 0};
    const auto* bytes = static_cast<const uint8_t*>(data);
    datagram.bytes.assign(bytes, bytes + length);
    std::unique_lock<std::mutex> lock(queue->mutex);
    // Stamped before the wait for room, so a SetSystemDrops call during that wait does not change
    // this datagram.
    datagram.drops = queue->drops;
    if (!queue->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return queue->shutdown || queue->queue.size() < kQueueCapacity;
        })) {
        return false;
    }
    // Shutdown also ends the wait, and nobody would receive the datagram then.
    if (queue->shutdown) return false;
    queue->queue.push_back(std::move(datagram));
    lock.unlock();
    queue->changed.notify_all();
    return true;
}

// The socket reports the new count only once it receives a datagram injected after this call.
bool FakePlatform::SetSystemDrops(uint16_t port, uint32_t count) {
    std::shared_ptr<Port> queue = FindPort(port);
    if (queue == nullptr) return false;
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->drops = count;
    return true;
}

// Drained means taken off the queue; the receiver may still be working on the last datagram.
// Shutdown also gives true, even with datagrams left.
bool FakePlatform::WaitUntilDrained(uint16_t port, int timeoutMs) {
    std::shared_ptr<Port> queue = FindPort(port);
    if (queue == nullptr) return false;
    std::unique_lock<std::mutex> lock(queue->mutex);
    return queue->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return queue->shutdown || queue->queue.empty(); });
}

bool FakePlatform::IsBound(uint16_t port) { return FindPort(port) != nullptr; }

// Returns a copy made under the lock, so the caller can go through it while other threads keep
// sending.
std::vector<FakePlatform::SentDatagram> FakePlatform::Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

void FakePlatform::ClearSent() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
}

std::vector<FakePlatform::MessageRecord> FakePlatform::Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::vector<FakePlatform::BeepRecord> FakePlatform::Beeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return beeps_;
}

std::vector<int> FakePlatform::Sleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
}

std::unique_ptr<Thread> FakePlatform::StartThread(void (*entry)(void*), void* argument,
                                                  ThreadPriority priority) {
    if (Trip(FaultOp::StartThread)) return nullptr;
    // The wrapper first: an allocation that fails must fail before a thread
    // runs, as it would in a real backend.
    auto wrapper = std::make_unique<FakeThread>(joinHook_);
    std::unique_ptr<Thread> thread = ForwardingPlatform::StartThread(entry, argument, priority);
    if (thread == nullptr) return nullptr;
    wrapper->Started(std::move(thread));
    std::function<void(void (*)(void*))> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hook = startHook_;
    }
    // Runs on the starting thread, when the new thread may already be inside entry. It is called
    // on a copy with mutex_ released, so the hook may itself call methods of the fake that lock
    // it.
    if (hook) hook(entry);
    return wrapper;
}

void FakePlatform::SetStartHook(std::function<void(void (*entry)(void*))> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    startHook_ = std::move(hook);
}

bool FakeThread::Join(int timeoutMs) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(hook_->mutex);
        hook = hook_->hook;
    }
    // Runs on the joining thread at every Join call, before the wait; its own time does not count
    // towards timeoutMs.
    if (hook) hook();
    return inner_->Join(timeoutMs);
}

void FakePlatform::SetJoinHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(joinHook_->mutex);
    joinHook_->hook = std::move(hook);
}

std::unique_ptr<File> FakePlatform::OpenFile(const std::string& path, FileMode mode) {
    // Fails before the inner platform is asked, so a write mode neither creates nor changes a
    // file.
    if (Trip(FaultOp::OpenFile)) return nullptr;
    std::unique_ptr<File> file = ForwardingPlatform::OpenFile(path, mode);
    if (file == nullptr) return nullptr;
    return std::make_unique<FakeFile>(std::move(file), *this);
}

bool FakePlatform::FindFiles(const std::string& directory, const std::string& pattern,
                             const std::function<void(const char* name)>& found) {
    if (Trip(FaultOp::FindFiles)) return false;
    return ForwardingPlatform::FindFiles(directory, pattern, found);
}

// Records the requested time, unscaled, even when no real sleep follows.
void FakePlatform::Sleep(int milliseconds) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sleeps_.push_back(milliseconds);
    }
    double scale = sleepScale_;
    if (scale > 0.0 && milliseconds > 0) {
        // Scaled to microseconds: 100 ms at a scale of 0.1 sleeps for 10000 us, or 10 ms. A scale
        // of 0 returns at once.
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(milliseconds * scale * 1000)));
    }
}

std::string FakePlatform::ModulePath() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An empty path means none was set, and the inner platform answers.
        if (!modulePath_.empty()) return modulePath_;
    }
    return ForwardingPlatform::ModulePath();
}

void FakePlatform::PinLibrary() {
    pinCalls_++;
    ForwardingPlatform::PinLibrary();
}

// Nothing is displayed: the call is recorded, with null strings as empty ones, and the hook then
// runs outside the lock so that it can call Messages().
void FakePlatform::ShowMessageBox(const char* text, const char* caption, unsigned style) {
    MessageRecord record{text != nullptr ? text : "", caption != nullptr ? caption : "", style};
    std::function<void(const MessageRecord&)> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(record);
        hook = messageHook_;
    }
    if (hook) hook(record);
}

// Makes no sound; the caller gets the preset beepResult_.
int FakePlatform::Beep(int frequencyHz, int durationMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    beeps_.push_back({frequencyHz, durationMs});
    return beepResult_;
}

}  // namespace ircam::platform
