// fake_platform.h - an in-process platform for tests.
//
// FakePlatform passes files, paths, threads, events and the clock through to
// the system's backend and fakes the rest:
//  - network: OpenUdp gives a socket that lives in this process only. A test
//    injects datagrams from any source address into the socket bound to a
//    port (InjectDatagram) and reads back every datagram the library sent
//    (Sent). Startup failure, a taken port and failing sends are switches.
//  - message boxes: recorded; an optional hook runs on the showing thread.
//  - tone: recorded; its result is configurable.
//  - sleep: recorded; by default it returns at once (SetSleepScale makes it
//    really sleep a fraction of the time).
//  - thread start: can be made to fail from the n-th start on.
//
// Nothing in it waits without a bound: a blocked receive ends with Shutdown,
// an injection into a full socket waits at most its time-out.
//
// Usage: construct, platform::Install(&fake), ..., platform::Install(nullptr)
// (tests/support/fake_fixture.h does this for a test fixture).
#ifndef IRCAM_PLATFORM_FAKE_FAKE_PLATFORM_H
#define IRCAM_PLATFORM_FAKE_FAKE_PLATFORM_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace ircam::platform {

class FakeUdpSocket;

class FakePlatform final : public Platform {
public:
    struct SentDatagram {
        uint32_t address;  // host byte order
        uint16_t port;
        std::vector<uint8_t> bytes;
    };
    struct MessageRecord {
        std::string text;
        std::string caption;
        unsigned style;
    };
    struct BeepRecord {
        int frequencyHz;
        int durationMs;
    };

    FakePlatform();
    ~FakePlatform() override;
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;

    // ---- switches
    void SetNetworkStartupResult(bool ok) { startupOk_ = ok; }
    void SetPortTaken(uint16_t port, bool taken);       // OpenUdp(port) then fails
    void SetSendsFail(bool fail) { sendsFail_ = fail; }
    void SetGrantedReceiveBuffer(int bytes) { grantedBuffer_ = bytes; }  // 0: as requested
    // Thread starts number n, n+1, ... (counted from 0 since construction or
    // the last call) fail; -1 lets every start succeed.
    void FailThreadStartsFrom(int n);
    void SetBeepResult(int result) { beepResult_ = result; }
    // Sleep really sleeps milliseconds * scale (0: not at all, the default).
    void SetSleepScale(double scale) { sleepScale_ = scale; }
    // Runs on the thread that shows a message box, after it is recorded;
    // the box is "dismissed" when the hook returns.
    void SetMessageHook(std::function<void(const MessageRecord&)> hook);
    // ModulePath() returns path instead of the real one (empty: the real one).
    void SetModulePath(std::string path);

    // ---- network
    // Puts one datagram from sourceAddress into the queue of the socket
    // bound to port. Waits at most timeoutMs while the queue is full. False
    // when no socket is bound to port, it was shut down, or the wait timed out.
    bool InjectDatagram(uint16_t port, uint32_t sourceAddress, const void* data, size_t length,
                        int timeoutMs = 2000);
    // Waits at most timeoutMs until the socket on port has taken every
    // queued datagram; false on time-out or when nothing is bound.
    bool WaitUntilDrained(uint16_t port, int timeoutMs = 2000);
    bool IsBound(uint16_t port);
    std::vector<SentDatagram> Sent();
    void ClearSent();
    int OpenUdpCalls() const { return openUdpCalls_.load(); }
    int LastRequestedReceiveBuffer() const { return lastRequestedBuffer_.load(); }

    // ---- recordings
    std::vector<MessageRecord> Messages();
    std::vector<BeepRecord> Beeps();
    std::vector<int> Sleeps();
    int ThreadStarts() const { return threadStarts_.load(); }

    // ---- Platform
    bool NetworkStartup() override { return startupOk_.load(); }
    uint32_t ParseIpv4(const char* text) override { return SystemPlatform().ParseIpv4(text); }
    std::unique_ptr<UdpSocket> OpenUdp(uint16_t port, int receiveBufferBytes) override;
    std::unique_ptr<Event> NewEvent() override { return SystemPlatform().NewEvent(); }
    std::unique_ptr<Thread> StartThread(void (*entry)(void*), void* argument,
                                        ThreadPriority priority) override;
    void Sleep(int milliseconds) override;
    uint64_t NowNs() override { return SystemPlatform().NowNs(); }
    std::unique_ptr<File> OpenFile(const std::string& path, FileMode mode) override {
        return SystemPlatform().OpenFile(path, mode);
    }
    bool FileExists(const std::string& path) override { return SystemPlatform().FileExists(path); }
    void FindFiles(const std::string& directory, const std::string& pattern,
                   const std::function<void(const char* name)>& found) override {
        SystemPlatform().FindFiles(directory, pattern, found);
    }
    std::string CurrentDirectory() override { return SystemPlatform().CurrentDirectory(); }
    std::string ModulePath() override;
    char PathSeparator() override { return SystemPlatform().PathSeparator(); }
    void ShowMessageBox(const char* text, const char* caption, unsigned style) override;
    int Beep(int frequencyHz, int durationMs) override;

private:
    friend class FakeUdpSocket;
    struct Port;  // the queue of one bound port
    std::shared_ptr<Port> FindPort(uint16_t port);
    void Unbind(uint16_t port, const Port* which);
    bool RecordSend(const void* data, int length, uint32_t address, uint16_t port);

    std::atomic<bool> startupOk_{true};
    std::atomic<bool> sendsFail_{false};
    std::atomic<int> grantedBuffer_{0};
    std::atomic<int> beepResult_{1};
    std::atomic<double> sleepScale_{0.0};
    std::atomic<int> failThreadsFrom_{-1};
    std::atomic<int> threadStarts_{0};
    std::atomic<int> openUdpCalls_{0};
    std::atomic<int> lastRequestedBuffer_{0};

    std::mutex mutex_;  // guards everything below
    std::map<uint16_t, std::shared_ptr<Port>> ports_;
    std::map<uint16_t, bool> taken_;
    std::vector<SentDatagram> sent_;
    std::vector<MessageRecord> messages_;
    std::vector<BeepRecord> beeps_;
    std::vector<int> sleeps_;
    std::function<void(const MessageRecord&)> messageHook_;
    std::string modulePath_;
};

}  // namespace ircam::platform

#endif
