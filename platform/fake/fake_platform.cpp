// fake_platform.cpp - the in-process platform for tests.
#include "platform/fake/fake_platform.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace ircam::platform {

namespace {
constexpr size_t kQueueCapacity = 64;  // datagrams waiting in one fake socket
}

struct FakePlatform::Port {
    std::mutex mutex;
    std::condition_variable changed;  // a datagram was queued or taken, or shut down
    struct Datagram {
        uint32_t source;
        std::vector<uint8_t> bytes;
    };
    std::deque<Datagram> queue;
    bool shutdown = false;
};

// A socket of the fake network: its receives take what tests inject.
class FakeUdpSocket final : public UdpSocket {
public:
    FakeUdpSocket(FakePlatform* owner, uint16_t port, std::shared_ptr<FakePlatform::Port> queue,
                  int granted)
        : owner_(owner), port_(port), queue_(std::move(queue)), granted_(granted) {}
    ~FakeUdpSocket() override {
        Shutdown();
        owner_->Unbind(port_, queue_.get());
    }
    FakeUdpSocket(const FakeUdpSocket&) = delete;
    FakeUdpSocket& operator=(const FakeUdpSocket&) = delete;

    int ReceiveFrom(void* buffer, int capacity, uint32_t* sourceAddress) override {
        std::unique_lock<std::mutex> lock(queue_->mutex);
        queue_->changed.wait(lock, [this] { return queue_->shutdown || !queue_->queue.empty(); });
        if (queue_->shutdown) return -1;
        FakePlatform::Port::Datagram datagram = std::move(queue_->queue.front());
        queue_->queue.pop_front();
        lock.unlock();
        queue_->changed.notify_all();
        if (sourceAddress != nullptr) *sourceAddress = datagram.source;
        if (datagram.bytes.size() > static_cast<size_t>(capacity)) return -1;  // does not fit
        if (!datagram.bytes.empty()) std::memcpy(buffer, datagram.bytes.data(), datagram.bytes.size());
        return static_cast<int>(datagram.bytes.size());
    }

    bool SendTo(const void* data, int length, uint32_t address, uint16_t port) override {
        return owner_->RecordSend(data, length, address, port);
    }

    void Shutdown() override {
        {
            std::lock_guard<std::mutex> lock(queue_->mutex);
            queue_->shutdown = true;
        }
        queue_->changed.notify_all();
    }

    int ReceiveBufferSize() const override { return granted_; }

private:
    FakePlatform* owner_;
    uint16_t port_;
    std::shared_ptr<FakePlatform::Port> queue_;
    int granted_;
};

FakePlatform::FakePlatform() = default;
FakePlatform::~FakePlatform() = default;

void FakePlatform::SetPortTaken(uint16_t port, bool taken) {
    std::lock_guard<std::mutex> lock(mutex_);
    taken_[port] = taken;
}

void FakePlatform::FailThreadStartsFrom(int n) {
    threadStarts_ = 0;
    failThreadsFrom_ = n;
}

void FakePlatform::SetMessageHook(std::function<void(const MessageRecord&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    messageHook_ = std::move(hook);
}

void FakePlatform::SetModulePath(std::string path) {
    std::lock_guard<std::mutex> lock(mutex_);
    modulePath_ = std::move(path);
}

std::shared_ptr<FakePlatform::Port> FakePlatform::FindPort(uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ports_.find(port);
    return it == ports_.end() ? nullptr : it->second;
}

void FakePlatform::Unbind(uint16_t port, const Port* which) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ports_.find(port);
    if (it != ports_.end() && it->second.get() == which) ports_.erase(it);
}

bool FakePlatform::RecordSend(const void* data, int length, uint32_t address, uint16_t port) {
    if (sendsFail_ || length < 0) return false;
    SentDatagram sent{address, port, {}};
    const auto* bytes = static_cast<const uint8_t*>(data);
    sent.bytes.assign(bytes, bytes + length);
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(std::move(sent));
    return true;
}

std::unique_ptr<UdpSocket> FakePlatform::OpenUdp(uint16_t port, int receiveBufferBytes) {
    ++openUdpCalls_;
    lastRequestedBuffer_ = receiveBufferBytes;
    std::lock_guard<std::mutex> lock(mutex_);
    auto taken = taken_.find(port);
    if ((taken != taken_.end() && taken->second) || ports_.count(port) != 0) return nullptr;
    auto queue = std::make_shared<Port>();
    ports_[port] = queue;
    int granted = grantedBuffer_ != 0 ? grantedBuffer_.load() : receiveBufferBytes;
    try {
        return std::make_unique<FakeUdpSocket>(this, port, std::move(queue), granted);
    } catch (...) {
        ports_.erase(port);  // no socket came of it: the port is free again
        throw;
    }
}

bool FakePlatform::InjectDatagram(uint16_t port, uint32_t sourceAddress, const void* data, size_t length,
                                  int timeoutMs) {
    std::shared_ptr<Port> queue = FindPort(port);
    if (queue == nullptr) return false;
    Port::Datagram datagram{sourceAddress, {}};
    const auto* bytes = static_cast<const uint8_t*>(data);
    datagram.bytes.assign(bytes, bytes + length);
    std::unique_lock<std::mutex> lock(queue->mutex);
    if (!queue->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return queue->shutdown || queue->queue.size() < kQueueCapacity;
        })) {
        return false;
    }
    if (queue->shutdown) return false;
    queue->queue.push_back(std::move(datagram));
    lock.unlock();
    queue->changed.notify_all();
    return true;
}

bool FakePlatform::WaitUntilDrained(uint16_t port, int timeoutMs) {
    std::shared_ptr<Port> queue = FindPort(port);
    if (queue == nullptr) return false;
    std::unique_lock<std::mutex> lock(queue->mutex);
    return queue->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return queue->shutdown || queue->queue.empty(); });
}

bool FakePlatform::IsBound(uint16_t port) { return FindPort(port) != nullptr; }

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
    int number = threadStarts_++;
    int failFrom = failThreadsFrom_;
    if (failFrom >= 0 && number >= failFrom) return nullptr;
    return SystemPlatform().StartThread(entry, argument, priority);
}

void FakePlatform::Sleep(int milliseconds) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sleeps_.push_back(milliseconds);
    }
    double scale = sleepScale_;
    if (scale > 0.0 && milliseconds > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(milliseconds * scale * 1000)));
    }
}

std::string FakePlatform::ModulePath() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!modulePath_.empty()) return modulePath_;
    }
    return SystemPlatform().ModulePath();
}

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

int FakePlatform::Beep(int frequencyHz, int durationMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    beeps_.push_back({frequencyHz, durationMs});
    return beepResult_;
}

}  // namespace ircam::platform
