// log.h - the station's log: one line per state change of a camera, the
// broker link or an alarm, on standard error and, when asked, in the
// system journal.
#ifndef IRCAM_TOOLS_MONITOR_LOG_H
#define IRCAM_TOOLS_MONITOR_LOG_H

#include <functional>
#include <mutex>
#include <string>

namespace ircam::monitor {

class Log {
public:
    // journal: also to the system journal (only where the station was built
    // with libsystemd; JournalAvailable says whether).
    explicit Log(bool journal = false) : journal_(journal) {}
    void SetJournal(bool journal) { journal_ = journal; }
    static bool JournalAvailable();
    // One line: "ircam-monitor: LINE" on standard error (whole lines, never
    // interleaved) and the journal.
    void Line(const std::string& line);
    // A function that writes a line here, for the parts that take a logger.
    std::function<void(const std::string&)> Writer() {
        return [this](const std::string& l) { Line(l); };
    }

private:
    std::mutex mutex_;
    bool journal_;
};

}  // namespace ircam::monitor

#endif  // IRCAM_TOOLS_MONITOR_LOG_H
