// log.cpp - standard error and the system journal.
#include "log.h"

#include <cctype>
#include <cstdio>

#ifdef IRCAM_MONITOR_JOURNAL
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#endif

namespace ircam::monitor {

// Turns a log line into its text and journal fields and writes it out. Line takes mutex_, lets
// ParseLogLine split the line with the current station name, prints the text to standard error
// and, in a build with the journal, passes the fields to sd_journal_sendv when journal_ is set.
// SetJournal and SetStation change what Line reads under the same mutex, so they may be called
// while other threads log.
bool Log::JournalAvailable() {
#ifdef IRCAM_MONITOR_JOURNAL
    return true;
#else
    return false;
#endif
}

LogEntry ParseLogLine(const std::string& line, const std::string& station) {
    LogEntry e;
    e.text = line;
    // Only '0' to '7' between the brackets counts as a marker: "<4>x" gives priority 4 and text
    // "x", while "<9>x" keeps its whole text and the default priority 6.
    if (line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>') {
        e.priority = line[1] - '0';
        e.text = line.substr(3);
    }
    e.fields.push_back("MESSAGE=" + e.text);
    e.fields.push_back("PRIORITY=" + std::to_string(e.priority));
    e.fields.push_back("SYSLOG_IDENTIFIER=ircam-monitor");
    if (!station.empty()) e.fields.push_back("IRCAM_STATION=" + station);
    // "camera NAME: ...", "camera NAME (ADDRESS): ...", "alarm CAMERA/RULE: ...":
    // names are letters, digits, '-' and '_' (the file's rule).
    auto name = [&](size_t from, size_t* end) {
        size_t i = from;
        while (i < e.text.size() && (std::isalnum(static_cast<unsigned char>(e.text[i])) || e.text[i] == '-' ||
                                     e.text[i] == '_'))
            ++i;
        *end = i;
        return e.text.substr(from, i - from);
    };
    size_t end = 0;
    if (e.text.rfind("camera ", 0) == 0) {
        const std::string camera = name(7, &end);
        if (!camera.empty() && end < e.text.size() && (e.text[end] == ':' || e.text[end] == ' '))
            e.fields.push_back("IRCAM_CAMERA=" + camera);
    } else if (e.text.rfind("alarm ", 0) == 0) {
        // "alarm kiln/hot: on" gives camera kiln and rule hot; without the '/' or the ':' neither
        // field is added.
        const std::string camera = name(6, &end);
        if (!camera.empty() && end < e.text.size() && e.text[end] == '/') {
            const std::string rule = name(end + 1, &end);
            if (!rule.empty() && end < e.text.size() && e.text[end] == ':') {
                e.fields.push_back("IRCAM_CAMERA=" + camera);
                e.fields.push_back("IRCAM_RULE=" + rule);
            }
        }
    }
    return e;
}

void Log::SetJournal(bool journal) {
    std::lock_guard<std::mutex> lock(mutex_);
    journal_ = journal;
}

void Log::SetStation(const std::string& station) {
    std::lock_guard<std::mutex> lock(mutex_);
    station_ = station;
}

void Log::Line(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    const LogEntry e = ParseLogLine(line, station_);
    std::fprintf(stderr, "ircam-monitor: %s\n", e.text.c_str());
    std::fflush(stderr);
#ifdef IRCAM_MONITOR_JOURNAL
    if (journal_) {
        // ParseLogLine makes at most six fields, so eight slots hold them. The entries point into
        // e, which outlives the call.
        struct iovec fields[8];
        int n = 0;
        for (const std::string& f : e.fields) {
            if (n == 8) break;
            fields[n].iov_base = const_cast<char*>(f.data());
            fields[n].iov_len = f.size();
            ++n;
        }
        sd_journal_sendv(fields, n);
    }
#endif
}

}  // namespace ircam::monitor
