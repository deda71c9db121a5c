// message_bridge.h - the library's message boxes, answered in the web page.
//
// The library shows a message by calling its message handler and waits
// until the handler returns, which stands for the user pressing OK. Show
// runs on that thread: it publishes the message and blocks until the page
// answers it, the time-out passes (so a closed page cannot hold the
// library's thread for ever), or Shutdown.
#ifndef IRCAM_TOOLS_VIEW_MESSAGE_BRIDGE_H
#define IRCAM_TOOLS_VIEW_MESSAGE_BRIDGE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace ircam::view {

struct Message {
    uint64_t id = 0;       // from 1 on, in the order shown
    std::string text;      // UTF-8
    std::string caption;   // UTF-8
    std::string english;   // the meaning of a text the viewer knows; empty otherwise
    unsigned style = 0;    // the MessageBoxA uType value
};

class MessageBridge {
public:
    enum class Outcome { Answered, TimedOut, ShutDown };

    explicit MessageBridge(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    // Publishes the message (text and caption in code page 936) and waits
    // for its answer. Several threads may show messages at once; each waits
    // for its own.
    Outcome Show(const char* text, const char* caption, unsigned style);
    // The messages waiting for an answer, oldest first.
    std::vector<Message> Pending() const;
    // Answers message id; false when no such message waits.
    bool Answer(uint64_t id);
    // Releases every waiting message and lets later ones return at once.
    void Shutdown();

    // How the last message ended, for the page: "" before any.
    std::string LastOutcome() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::chrono::milliseconds timeout_;
    std::deque<Message> pending_;
    uint64_t lastId_ = 0;
    std::string lastOutcome_;
    bool shutDown_ = false;
};

}  // namespace ircam::view

#endif  // IRCAM_TOOLS_VIEW_MESSAGE_BRIDGE_H
