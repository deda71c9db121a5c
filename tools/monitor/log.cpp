// log.cpp - standard error and the system journal.
#include "log.h"

#include <cstdio>

#ifdef IRCAM_MONITOR_JOURNAL
#include <syslog.h>
#include <systemd/sd-journal.h>
#endif

namespace ircam::monitor {

bool Log::JournalAvailable() {
#ifdef IRCAM_MONITOR_JOURNAL
    return true;
#else
    return false;
#endif
}

void Log::Line(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(stderr, "ircam-monitor: %s\n", line.c_str());
    std::fflush(stderr);
#ifdef IRCAM_MONITOR_JOURNAL
    if (journal_) sd_journal_print(LOG_INFO, "%s", line.c_str());
#endif
}

}  // namespace ircam::monitor
