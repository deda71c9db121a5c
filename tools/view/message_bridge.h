// message_bridge.h - the library's message boxes, answered in the web page.
//
// The library shows a message by calling its message handler and waits
// until the handler returns, which stands for the user pressing OK. Show
// runs on that thread: it publishes the message and blocks until the page
// answers it, the time-out passes (so a closed page cannot hold the
// library's thread for ever), or Shutdown. A message that only informs is
// published with Notify instead, which returns at once: the page shows it
// as a notice that needs no answer.
#ifndef IRCAM_TOOLS_VIEW_MESSAGE_BRIDGE_H
#define IRCAM_TOOLS_VIEW_MESSAGE_BRIDGE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/messages.h"

namespace ircam::view {

struct Message {
    uint64_t id = 0;       // from 1 on, in the order shown
    std::string text;      // UTF-8
    std::string caption;   // UTF-8
    std::string english;   // the library's English of the text; empty where it has none
    unsigned style = 0;    // the MessageBoxA uType value
    int camera = 0;        // the number of the camera it is about (1 for the first), 0 for none
    std::chrono::steady_clock::time_point at;  // when it was published
};

class MessageBridge {
public:
    enum class Outcome { Answered, TimedOut, ShutDown };

    // english: the library's lookup of a text's English (IrcamMessageEnglish;
    // null: none).
    explicit MessageBridge(std::chrono::milliseconds timeout, tools::EnglishLookup english = nullptr)
        : timeout_(timeout), english_(english) {}

    // Publishes the message (text and caption in code page 936) and waits
    // for its answer. Several threads may show messages at once; each waits
    // for its own. When id is given it holds the message's id while the
    // message waits (written under the bridge's lock), 0 before and after.
    // camera: the number of the camera the message is about, 0 for none.
    Outcome Show(const char* text, const char* caption, unsigned style, std::atomic<uint64_t>* id = nullptr,
                 int camera = 0);
    // Publishes a message that needs no answer, as a notice, and returns.
    void Notify(const char* text, const char* caption, unsigned style, int camera = 0);
    // The messages waiting for an answer, oldest first.
    std::vector<Message> Pending() const;
    // The last kNotices notices, oldest first. Their ids count on with the
    // messages'.
    std::vector<Message> Notices() const;
    static constexpr size_t kNotices = 8;
    // Answers message id; false when no such message waits.
    bool Answer(uint64_t id);
    // Releases every waiting message and lets later ones return at once.
    void Shutdown();

    // How the last message ended, for the page: "" before any.
    std::string LastOutcome() const;

private:
    Message Publish(const char* text, const char* caption, unsigned style, int camera) const;

    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::chrono::milliseconds timeout_;
    tools::EnglishLookup english_;
    std::deque<Message> pending_;
    std::deque<Message> notices_;
    uint64_t lastId_ = 0;
    std::string lastOutcome_;
    bool shutDown_ = false;
};

}  // namespace ircam::view

#endif  // IRCAM_TOOLS_VIEW_MESSAGE_BRIDGE_H
