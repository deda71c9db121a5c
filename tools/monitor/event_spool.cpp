// event_spool.cpp - the append-only event file (see event_spool.h).
#include "monitor/event_spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <filesystem>

namespace ircam::monitor {
namespace {

// Past this size, a spool with nothing pending is cut back to its N line.
constexpr uint64_t kCutBackBytes = 64 * 1024;

// Reads errno, so it must run before any cleanup call that could change it; the error paths in
// Rewrite close and unlink only afterwards.
std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// write may take only part of the text, so the loop goes on from where it stopped, and a call
// interrupted by a signal is repeated. On false, a part may already be in the file.
bool WriteAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool ParseSeq(const std::string& text, uint64_t* seq) {
    // The largest uint64_t, 18446744073709551615, has 20 digits, so longer text cannot fit.
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying. With v = 1844674407370955161 a final 5 gives exactly
        // UINT64_MAX and passes, while a final 6 lowers the limit to ...160 and is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *seq = v;
    return true;
}

}  // namespace

EventSpool::~EventSpool() { Close(); }

// Can be called repeatedly: the descriptors are set to -1 once closed.
void EventSpool::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
    lockFd_ = -1;
}

// Takes the lock, replays the file into pending_ and nextSeq_, then writes it afresh. The lock
// must come first, or two stations could rewrite the same spool.
bool EventSpool::Open(const std::string& folder, std::string* error) {
    Close();
    pending_.clear();
    nextSeq_ = 1;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        *error = "cannot make the state folder " + folder + ": " + ec.message();
        return false;
    }
    // The lock has a file of its own because Rewrite replaces events.spool by rename; a lock on
    // that would stay with the old file.
    const std::string lockPath = folder + "/events.lock";
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
        *error = Errno("cannot open " + lockPath);
        return false;
    }
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        *error = "the state folder " + folder + " is in use by another station";
        Close();
        return false;
    }
    path_ = folder + "/events.spool";
    // A spool that does not exist yet reads as empty, leaving nothing pending and numbering from
    // 1.
    std::ifstream in(path_, std::ios::binary);
    std::string line;
    // Only complete lines count: the last one may have been cut by a crash.
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < all.size()) {
        const size_t end = all.find('\n', start);
        if (end == std::string::npos) break;
        line.assign(all, start, end - start);
        start = end + 1;
        if (line.size() < 3 || line[1] != ' ') continue;
        const size_t space = line.find(' ', 2);
        uint64_t seq = 0;
        // The number runs from offset 2 to the next space or the line's end: "E 7 x" gives "7". A
        // line that does not parse is skipped and the replay goes on.
        if (!ParseSeq(line.substr(2, space == std::string::npos ? std::string::npos : space - 2), &seq)) continue;
        switch (line[0]) {
        // N carries the next number across a cut-back, so numbers of events no longer in the file
        // are not given out again. Replaying "N 5", "E 5 x", "E 6 y", "A 5" leaves 6 pending and 7
        // next.
        case 'N':
            if (seq > nextSeq_) nextSeq_ = seq;
            break;
        case 'E':
            if (space == std::string::npos) break;
            pending_[seq] = line.substr(space + 1);
            if (seq >= nextSeq_) nextSeq_ = seq + 1;
            break;
        case 'A':
            pending_.erase(seq);
            if (seq >= nextSeq_) nextSeq_ = seq + 1;
            break;
        default:
            break;
        }
    }
    // Drops acknowledged events and a cut last line, which the next append would otherwise run
    // into, and opens fd_ for appending.
    if (!Rewrite(error)) {
        Close();
        return false;
    }
    return true;
}

bool EventSpool::Rewrite(std::string* error) {
    std::ostringstream text;
    text << "N " << nextSeq_ << '\n';
    for (const auto& [seq, payload] : pending_) text << "E " << seq << ' ' << payload << '\n';
    const std::string body = text.str();
    const std::string temp = path_ + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = Errno("cannot write " + temp);
        return false;
    }
    // The new content must be on disk before the rename, or a crash could leave the spool's name
    // on an incomplete file. Until the rename, the old spool is untouched.
    if (!WriteAll(fd, body) || ::fsync(fd) != 0) {
        *error = Errno("cannot write " + temp);
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    ::close(fd);
    if (::rename(temp.c_str(), path_.c_str()) != 0) {
        *error = Errno("cannot replace " + path_);
        ::unlink(temp.c_str());
        return false;
    }
    // The old descriptor still refers to the replaced file, and lines written there would be lost.
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ < 0) {
        *error = Errno("cannot open " + path_);
        return false;
    }
    bytes_ = body.size();
    return true;
}

// Returns true only after the line is synced to disk. bytes_ grows on success alone, so it marks
// the end of the last whole line, which is where a failed write is cut back to.
bool EventSpool::WriteLine(const std::string& line, std::string* error) {
    if (fd_ < 0) {
        *error = "the event spool is not open";
        return false;
    }
    if (!WriteAll(fd_, line) || ::fdatasync(fd_) != 0) {
        *error = Errno("cannot write " + path_);
        // A part of the line must not run into the next one.
        if (::ftruncate(fd_, static_cast<off_t>(bytes_)) != 0) {
            ::close(fd_);
            // If even the cut fails, the spool counts as closed and later writes are refused until
            // a Rewrite or Open succeeds.
            fd_ = -1;
        }
        return false;
    }
    bytes_ += line.size();
    return true;
}

std::vector<SpooledEvent> EventSpool::Pending() const {
    std::vector<SpooledEvent> out;
    out.reserve(pending_.size());
    for (const auto& [seq, payload] : pending_) out.push_back({seq, payload});
    return out;
}

bool EventSpool::Append(uint64_t seq, const std::string& payload, std::string* error) {
    // Moves on before the payload is checked, so a refused event still uses up its number.
    if (seq >= nextSeq_) nextSeq_ = seq + 1;
    // A line break ends a record, so a payload holding one would be read back as two lines.
    if (payload.find('\n') != std::string::npos) {
        *error = "an event payload holds a line break";
        return false;
    }
    // Stays pending in memory even if the write below fails; the caller learns of that from the
    // false result.
    pending_[seq] = payload;
    return WriteLine("E " + std::to_string(seq) + ' ' + payload + '\n', error);
}

bool EventSpool::Acknowledge(uint64_t seq, std::string* error) {
    // A number that is unknown or already acknowledged is no error and writes nothing.
    if (pending_.erase(seq) == 0) return true;
    // With nothing pending and more than 65536 bytes, the rewrite leaves just the N line, which
    // also makes an A line needless. If a crash loses an A line, its event is pending again after
    // the next Open.
    if (pending_.empty() && bytes_ > kCutBackBytes) return Rewrite(error);
    return WriteLine("A " + std::to_string(seq) + '\n', error);
}

}  // namespace ircam::monitor
