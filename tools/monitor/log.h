// log.h - the station's log: one line per state change of a camera, the
// broker link or an alarm, on standard error and, when asked, in the
// system journal.
//
// A line may begin with a priority marker (kLogError, kLogWarning,
// kLogNotice: syslog's levels written as systemd's "<N>" prefixes); a line
// without one is of priority info. The marker is not printed: standard
// error gets "ircam-monitor: LINE", the journal an entry with MESSAGE=LINE,
// PRIORITY=N, SYSLOG_IDENTIFIER=ircam-monitor, IRCAM_STATION=the station's
// name and, for a line about a camera ("camera NAME..." or "alarm
// CAMERA/RULE: ..."), IRCAM_CAMERA and IRCAM_RULE, so journalctl can pick
// a camera's lines (journalctl IRCAM_CAMERA=kiln) or the alarms
// (journalctl -p warning).
#ifndef IRCAM_TOOLS_MONITOR_LOG_H
#define IRCAM_TOOLS_MONITOR_LOG_H

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ircam::monitor {

inline constexpr const char kLogError[] = "<3>";
inline constexpr const char kLogWarning[] = "<4>";
inline constexpr const char kLogNotice[] = "<5>";

// A line taken apart: its priority (syslog's 0 to 7), its text without the
// marker, and its journal fields (KEY=VALUE, MESSAGE first).
struct LogEntry {
    int priority = 6;
    std::string text;
    std::vector<std::string> fields;
};
LogEntry ParseLogLine(const std::string& line, const std::string& station);

class Log {
public:
    // journal: also to the system journal (only where the station was built
    // with libsystemd; JournalAvailable says whether).
    explicit Log(bool journal = false) : journal_(journal) {}
    void SetJournal(bool journal);
    // The station's name for the journal's IRCAM_STATION.
    void SetStation(const std::string& station);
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
    std::string station_;
};

}  // namespace ircam::monitor

#endif  // IRCAM_TOOLS_MONITOR_LOG_H
