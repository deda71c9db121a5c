// fake_platform.h - an in-process platform for tests.
//
// FakePlatform is a ForwardingPlatform over an inner platform (the system's
// backend unless a test gives another): files, paths, threads, events and
// the clock go to the inner platform, and the fake changes the rest:
//  - network: BindUdp (and so OpenUdp) gives a socket that lives in this
//    process only. A test injects datagrams from any source address into
//    the socket bound to a port (InjectDatagram) and reads back every
//    datagram the library sent (Sent). A port can be marked as taken
//    (SetPortTaken).
//  - message boxes: recorded; an optional hook runs on the showing thread.
//  - threads: the inner platform's; optional hooks run on the starting
//    thread after each start and on the joining thread before each join.
//  - tone: recorded; its result is configurable.
//  - sleep: recorded; by default it returns at once (SetSleepScale makes it
//    really sleep a fraction of the time).
//  - faults: any operation of FaultOp can be made to fail after N calls,
//    once, a number of times or from then on (InjectFault); the fake counts
//    every call and every failure it injected (Calls, FaultHits). Files the
//    inner platform opens are wrapped so that their reads, writes, seeks,
//    sizes and closes can fail the same way.
//
// Nothing in it waits without a bound: a blocked receive ends with Shutdown,
// an injection into a full socket waits at most its time-out.
//
// Usage: construct, platform::Install(&fake), ..., platform::Install(nullptr)
// (tests/support/fake_fixture.h does this for a test fixture).
#ifndef IRCAM_PLATFORM_FAKE_FAKE_PLATFORM_H
#define IRCAM_PLATFORM_FAKE_FAKE_PLATFORM_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/private.h"
#include "platform/forwarding_platform.h"
#include "platform/platform.h"

namespace ircam::platform {

// The operations the fake can make fail, and what a failing call does.
enum class FaultOp {
    NetworkStartup,  // returns false
    OpenUdp,         // returns null; the port stays free
    SendTo,          // returns false; nothing is recorded as sent
    StartThread,     // returns null; the thread is not started
    OpenFile,        // returns null (every mode)
    Read,            // File::Read returns -1, or moves a few bytes (Fault::transfer)
    Write,           // File::Write returns -1, or moves a few bytes (Fault::transfer)
    Seek,            // File::Seek returns false; the position does not move
    Size,            // File::Size returns -1
    Close,           // File::Close closes the file and returns false
    FindFiles,       // the listing fails: finds nothing and returns false
};
constexpr size_t kFaultOpCount = static_cast<size_t>(FaultOp::FindFiles) + 1;

// When an operation fails: the first `after` calls made after the fault is
// injected succeed, the next `failures` calls fail (kPersistent: every call
// from then on), later calls succeed again.
struct Fault {
    static constexpr int kPersistent = -1;

    FaultOp op;
    int after = 0;
    int failures = 1;
    // Read and Write only: -1 makes a failing call return -1 and move
    // nothing; n >= 0 makes it a short transfer that moves at most n bytes
    // and returns how many it moved (as a full disk does).
    long long transfer = -1;
};

class FakeUdpSocket;
class FakeFile;
class FakeThread;

class FakePlatform final : public ForwardingPlatform {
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

    // Over the system's backend, or over inner (which must outlive the fake).
    FakePlatform();
    explicit FakePlatform(Platform& inner);
    ~FakePlatform() override;

    // ---- faults
    // Arms fault for its operation, replacing the one armed before; its
    // calls and failures are counted from here.
    void InjectFault(const Fault& fault);
    // Disarms the fault of op (its failure count stays readable).
    void ClearFault(FaultOp op);
    void ClearFaults();
    // Failures injected into op since its fault was last armed.
    int FaultHits(FaultOp op);
    // Calls of op since the fake was constructed, failed ones included.
    int Calls(FaultOp op) const { return calls_[Index(op)].load(); }

    // Shorthands for common faults.
    void SetNetworkStartupResult(bool ok);  // false: every startup fails
    void SetSendsFail(bool fail);           // true: every send fails
    // Thread starts number n, n+1, ... (counted from 0 from this call) fail;
    // -1 lets every start succeed.
    void FailThreadStartsFrom(int n);

    // ---- switches
    void SetPortTaken(uint16_t port, bool taken);  // OpenUdp(port) then fails
    void SetGrantedReceiveBuffer(int bytes) { grantedBuffer_ = bytes; }  // 0: as requested
    void SetBeepResult(int result) { beepResult_ = result; }
    // Sleep really sleeps milliseconds * scale (0: not at all, the default).
    void SetSleepScale(double scale) { sleepScale_ = scale; }
    // Runs on the thread that shows a message box, after it is recorded;
    // the box is "dismissed" when the hook returns.
    void SetMessageHook(std::function<void(const MessageRecord&)> hook);
    // Runs on the joining thread at the start of every Join of a thread
    // started through the fake, before the wait (null: nothing). Lets a test
    // act at the moment a thread is waited for, whatever the scheduling.
    void SetJoinHook(std::function<void()> hook);
    // Runs on the starting thread after every thread start through the fake
    // that succeeded, with the new thread's entry function, before the start
    // returns (null: nothing). Lets a test act at the moment a thread has
    // just started, while its starter has not gone on: it may inject the
    // first datagrams there and wait until they have been delivered, when
    // the start is the delivery thread's of an open that has not returned.
    void SetStartHook(std::function<void(void (*entry)(void*))> hook);
    // ModulePath() returns path instead of the inner one (empty: the inner one).
    void SetModulePath(std::string path);

    // ---- network
    // Puts one datagram from sourceAddress into the queue of the socket
    // bound to port. Waits at most timeoutMs while the queue is full. False
    // when no socket is bound to port, it was shut down, or the wait timed out.
    bool InjectDatagram(uint16_t port, uint32_t sourceAddress, const void* data, size_t length,
                        int timeoutMs = 20000);
    // The system's drop count (datagrams a full receive buffer dropped) that
    // the datagrams injected into port from now on carry, as if the system
    // had dropped datagrams before them. False when nothing is bound.
    bool SetSystemDrops(uint16_t port, uint32_t count);
    // Waits at most timeoutMs until the socket on port has taken every
    // queued datagram; false on time-out or when nothing is bound.
    bool WaitUntilDrained(uint16_t port, int timeoutMs = 20000);
    bool IsBound(uint16_t port);
    std::vector<SentDatagram> Sent();
    void ClearSent();
    int OpenUdpCalls() const { return Calls(FaultOp::OpenUdp); }
    int LastRequestedReceiveBuffer() const { return lastRequestedBuffer_.load(); }

    // ---- recordings
    std::vector<MessageRecord> Messages();
    std::vector<BeepRecord> Beeps();
    std::vector<int> Sleeps();
    int ThreadStarts() const { return Calls(FaultOp::StartThread); }
    int PinLibraryCalls() const { return pinCalls_.load(); }

    // ---- Platform (the members not listed go to the inner platform)
    bool NetworkStartup() override;
    std::unique_ptr<UdpSocket> BindUdp(uint16_t port, int receiveBufferBytes, bool* portTaken) override;
    std::unique_ptr<Thread> StartThread(void (*entry)(void*), void* argument,
                                        ThreadPriority priority) override;
    void Sleep(int milliseconds) override;
    std::unique_ptr<File> OpenFile(const std::string& path, FileMode mode) override;
    bool FindFiles(const std::string& directory, const std::string& pattern,
                   const std::function<void(const char* name)>& found) override;
    std::string ModulePath() override;
    void PinLibrary() override;  // counted, then passed on
    void ShowMessageBox(const char* text, const char* caption, unsigned style) override;
    int Beep(int frequencyHz, int durationMs) override;

private:
    friend class FakeUdpSocket;
    friend class FakeFile;
    friend class FakeThread;
    struct JoinHook;
    struct Port;  // the queue of one bound port
    struct Armed {
        bool active = false;
        Fault fault{FaultOp::NetworkStartup};
        long long seen = 0;  // calls since armed
        int hits = 0;        // failures since armed
    };

    static size_t Index(FaultOp op) { return static_cast<size_t>(op); }
    // Counts a call of op; true when this call must fail. *transfer gets the
    // fault's short-transfer size when it fails.
    bool Trip(FaultOp op, long long* transfer = nullptr);
    std::shared_ptr<Port> FindPort(uint16_t port);
    void Unbind(uint16_t port, const Port* which);
    bool RecordSend(const void* data, int length, uint32_t address, uint16_t port);

    std::array<std::atomic<int>, kFaultOpCount> calls_{};
    std::atomic<int> grantedBuffer_{0};
    std::atomic<int> beepResult_{1};
    std::atomic<double> sleepScale_{0.0};
    std::atomic<int> lastRequestedBuffer_{0};
    std::atomic<int> pinCalls_{0};

    std::mutex faultMutex_;  // guards armed_
    std::array<Armed, kFaultOpCount> armed_{};

    std::mutex mutex_;  // guards everything below
    std::map<uint16_t, std::shared_ptr<Port>> ports_;
    std::map<uint16_t, bool> taken_;
    std::vector<SentDatagram> sent_;
    std::vector<MessageRecord> messages_;
    std::vector<BeepRecord> beeps_;
    std::vector<int> sleeps_;
    std::function<void(const MessageRecord&)> messageHook_;
    std::function<void(void (*)(void*))> startHook_;
    std::string modulePath_;
    // Shared with the threads started, which may outlive the fake.
    std::shared_ptr<JoinHook> joinHook_;
};

}  // namespace ircam::platform

#endif  // IRCAM_PLATFORM_FAKE_FAKE_PLATFORM_H
