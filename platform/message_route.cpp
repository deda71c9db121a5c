// message_route.cpp - message boxes through the subject's callback, the
// host's handlers or the platform.
#include "platform/message_route.h"

#include <atomic>
#include <memory>

#include "platform/lock.h"
#include "platform/platform.h"

namespace ircam::platform {

namespace {

constexpr int kDrainPollMs = 10;  // when no event could be made to wait on

// A subject's own callback. The entry stays taken while a call of it runs,
// even once cleared, so that the call's end finds its own entry.
struct Subject {
    IrcamCamera* subject = nullptr;  // null: the entry is free
    IrcamMessageCallback callback = nullptr;
    void* context = nullptr;
    int calls = 0;             // calls of callback running now
    bool cleared = false;      // no call begins any more
    int waitFor = -1;          // >= 0 while a clear waits for calls to fall to this
    Event* drained = nullptr;  // set when calls falls to waitFor
};

std::atomic<MessageCallback> g_handler{nullptr};
// The camera handler and its context change together, and so do the
// subjects' entries: read under the lock, called outside it (a handler may
// take as long as the user does).
Lock g_routeLock;
IrcamMessageCallback g_cameraHandler = nullptr;
void* g_cameraContext = nullptr;
Subject g_subjects[kMessageSubjects];

// The subject callbacks running on this thread, innermost first: a clear
// from within one of them cannot wait for it.
struct RunningCall {
    IrcamCamera* subject;
    RunningCall* outer;
};
thread_local RunningCall* t_running = nullptr;

// The entry of subject (cleared or not), or null; the lock is held.
Subject* EntryOf(IrcamCamera* subject) {
    for (Subject& s : g_subjects) {
        if (s.subject == subject) return &s;
    }
    return nullptr;
}

// A call of entry's callback that ShowMessage began, ended by the destructor.
class CallOf {
public:
    explicit CallOf(Subject* entry) : entry_(entry), running_{entry->subject, t_running} { t_running = &running_; }
    ~CallOf() {
        t_running = running_.outer;
        LockGuard lock(g_routeLock);
        --entry_->calls;
        if (entry_->waitFor >= 0) {
            if (entry_->drained != nullptr && entry_->calls == entry_->waitFor) entry_->drained->Set();
        } else if (entry_->cleared && entry_->calls == 0) {
            *entry_ = Subject{};  // the last call of a subject cleared from within it
        }
    }
    CallOf(const CallOf&) = delete;
    CallOf& operator=(const CallOf&) = delete;

private:
    Subject* entry_;
    RunningCall running_;
};

}  // namespace

void ShowMessage(IrcamCamera* subject, const char* text, const char* caption, unsigned style) {
    Subject* entry = nullptr;
    IrcamMessageCallback callback;
    void* context;
    {
        LockGuard lock(g_routeLock);
        if (subject != nullptr) entry = EntryOf(subject);
        if (entry != nullptr && !entry->cleared) {
            ++entry->calls;
            callback = entry->callback;
            context = entry->context;
        } else {
            entry = nullptr;
            callback = g_cameraHandler;
            context = g_cameraContext;
        }
    }
    if (entry != nullptr) {
        CallOf call(entry);
        callback(subject, text, caption, style, context);
        return;
    }
    if (callback != nullptr) {
        callback(subject, text, caption, style, context);
        return;
    }
    MessageCallback handler = g_handler.load(std::memory_order_acquire);
    if (handler != nullptr) {
        handler(text, caption, style);
    } else {
        Os().ShowMessageBox(text, caption, style);
    }
}

void InstallMessageHandler(MessageCallback handler) { g_handler.store(handler, std::memory_order_release); }

void InstallCameraMessageHandler(IrcamMessageCallback handler, void* context) {
    LockGuard lock(g_routeLock);
    g_cameraHandler = handler;
    g_cameraContext = context;
}

bool SetSubjectMessageCallback(IrcamCamera* subject, IrcamMessageCallback callback, void* context) {
    if (subject == nullptr || callback == nullptr) return false;
    LockGuard lock(g_routeLock);
    Subject* entry = EntryOf(nullptr);
    if (entry == nullptr) return false;
    entry->subject = subject;
    entry->callback = callback;
    entry->context = context;
    return true;
}

bool ClearSubjectMessageCallback(IrcamCamera* subject, int waitMs) noexcept {
    if (subject == nullptr) return true;
    int own = 0;
    for (const RunningCall* c = t_running; c != nullptr; c = c->outer) {
        if (c->subject == subject) ++own;
    }
    std::unique_ptr<Event> drained;
    try {
        drained = Os().NewEvent();
    } catch (...) {
        // Without an event the wait below polls.
    }
    g_routeLock.Acquire();
    Subject* entry = EntryOf(subject);
    if (entry == nullptr) {
        g_routeLock.Release();
        return true;
    }
    entry->cleared = true;
    if (entry->calls > own) {
        // The calls of other threads return first, for a while (a host frees
        // the callback's context once the camera is closed), but not for
        // ever: such a call may wait for a lock the closing thread holds.
        entry->waitFor = own;
        entry->drained = drained.get();
        int polls = waitMs / kDrainPollMs;
        bool waited = true;
        while (entry->calls > own && waited) {
            g_routeLock.Release();
            if (drained != nullptr) {
                waited = drained->Wait(waitMs);  // set once the calls fell to own
            } else {
                Os().Sleep(kDrainPollMs);
                waited = polls-- > 0;
            }
            g_routeLock.Acquire();
        }
        entry->waitFor = -1;
        entry->drained = nullptr;
    }
    const bool returned = entry->calls <= own;
    // Else the last call still running frees the entry when it returns.
    if (entry->calls == 0) *entry = Subject{};
    g_routeLock.Release();
    return returned;
}

}  // namespace ircam::platform
