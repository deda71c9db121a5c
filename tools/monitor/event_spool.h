// event_spool.h - the station's alarm events on disk until the broker has
// acknowledged them, and the next sequence number.
//
// One append-only file, STATE_FOLDER/events.spool, of text lines:
//   N <seq>            the next sequence number (first line after a rewrite)
//   E <seq> <payload>  an event (its JSON, one line)
//   A <seq>            the event was delivered (or dropped): not replayed
// A line cut short by a crash is ignored. Opening reads the file, keeps the
// events without an A line in order, and rewrites it with only those. The
// file is locked while open, so two stations cannot share a state folder.
#ifndef IRCAM_TOOLS_MONITOR_EVENT_SPOOL_H
#define IRCAM_TOOLS_MONITOR_EVENT_SPOOL_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ircam::monitor {

struct SpooledEvent {
    uint64_t seq = 0;
    std::string payload;
};

class EventSpool {
public:
    EventSpool() = default;
    ~EventSpool();
    EventSpool(const EventSpool&) = delete;
    EventSpool& operator=(const EventSpool&) = delete;

    // Creates the folder where missing, reads and rewrites the spool.
    // False with *error on failure (the spool then stays closed).
    bool Open(const std::string& folder, std::string* error);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

    // The events not yet acknowledged, oldest first.
    std::vector<SpooledEvent> Pending() const;
    // The sequence number the next event gets (1 for a new spool).
    uint64_t NextSeq() const { return nextSeq_; }

    // Writes event seq (NextSeq(), which then moves on) and syncs it to
    // disk. It stays pending in memory even when the write fails (*error).
    bool Append(uint64_t seq, const std::string& payload, std::string* error);
    // Marks an event delivered; once none remain the file is cut back.
    bool Acknowledge(uint64_t seq, std::string* error);

    const std::string& Path() const { return path_; }

private:
    bool WriteLine(const std::string& line, std::string* error);
    bool Rewrite(std::string* error);

    int fd_ = -1;
    int lockFd_ = -1;
    std::string path_;
    uint64_t nextSeq_ = 1;
    std::map<uint64_t, std::string> pending_;
    uint64_t bytes_ = 0;
};

}  // namespace ircam::monitor

#endif
