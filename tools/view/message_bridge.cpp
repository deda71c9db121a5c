// message_bridge.cpp - publishing a message and waiting for its answer.
#include "message_bridge.h"

#include <algorithm>

#include "common/messages.h"

namespace ircam::view {

// Passes messages from the threads that raise them to the page and carries the answers back.
// Publish fills in everything but the id, without the lock; Show and Notify then number the
// message under it from one shared counter. Show sleeps on the condition variable until Answer
// removes its entry from the pending list, Shutdown sets the flag or the time runs out.
Message MessageBridge::Publish(const char* text, const char* caption, unsigned style, int camera) const {
    Message m;
    m.camera = camera;
    m.text = tools::ToUtf8(text);
    m.caption = tools::ToUtf8(caption);
    m.english = tools::English(english_, text);
    m.style = style;
    m.at = std::chrono::steady_clock::now();
    return m;
}

MessageBridge::Outcome MessageBridge::Show(const char* text, const char* caption, unsigned style,
                                           std::atomic<uint64_t>* published, int camera) {
    Message m = Publish(text, caption, style, camera);
    std::unique_lock<std::mutex> lock(mutex_);
    // After Shutdown nothing is queued and no id is used up.
    if (shutDown_) return Outcome::ShutDown;
    m.id = ++lastId_;
    const uint64_t id = m.id;
    pending_.push_back(std::move(m));
    if (published) *published = id;
    auto waiting = [&] {
        return std::any_of(pending_.begin(), pending_.end(), [&](const Message& p) { return p.id == id; });
    };
    // The wait gives up the lock, so Answer can get in; as all waiters share one condition
    // variable, each checks for its own id.
    answered_.wait_for(lock, timeout_, [&] { return shutDown_ || !waiting(); });
    // A missing entry is tested first, so an answer that arrives together with the time-out or the
    // shutdown still counts as Answered.
    Outcome outcome = !waiting() ? Outcome::Answered : shutDown_ ? Outcome::ShutDown : Outcome::TimedOut;
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(), [&](const Message& p) { return p.id == id; }),
                   pending_.end());
    if (published) *published = 0;
    const char* how = outcome == Outcome::Answered ? "answered" : outcome == Outcome::TimedOut ? "timed out" : "closed";
    lastOutcome_ = "message " + std::to_string(id) + " " + how;
    return outcome;
}

void MessageBridge::Notify(const char* text, const char* caption, unsigned style, int camera) {
    Message m = Publish(text, caption, style, camera);
    std::lock_guard<std::mutex> lock(mutex_);
    m.id = ++lastId_;
    notices_.push_back(std::move(m));
    // The ninth notice pushes out the oldest.
    if (notices_.size() > kNotices) notices_.pop_front();
}

std::vector<Message> MessageBridge::Notices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {notices_.begin(), notices_.end()};
}

std::vector<Message> MessageBridge::Pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {pending_.begin(), pending_.end()};
}

bool MessageBridge::Answer(uint64_t id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Message& p) { return p.id == id; });
        if (it == pending_.end()) return false;
        pending_.erase(it);
    }
    // All are woken, since a single wake-up could reach a thread waiting for another message.
    answered_.notify_all();
    return true;
}

void MessageBridge::Shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shutDown_ = true;
    }
    answered_.notify_all();
}

std::string MessageBridge::LastOutcome() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastOutcome_;
}

}  // namespace ircam::view
