// users_file.cpp - the users file, files of secrets, and comparing them.
#include "users_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace ircam::tools {
namespace {

// Reads files that hold secrets, splits the text of a users file into names and passwords, and
// compares a given name and password with that list. ReadUsersFile chains the first steps:
// ReadPrivateFile opens and checks the file and gives its text, ParseUsers turns the text into
// users, and Wipe overwrites the text afterwards. CheckUser then walks such a list with
// SameSecret. The functions share no state; the reading and parsing ones give false with a message
// in *error when they fail.
constexpr size_t kMaxFileBytes = 1 << 20;

bool NameCharacter(unsigned char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\\'; }

}  // namespace

// The writes go through a volatile pointer, since a compiler may drop plain stores to memory that
// is not read again. clear() comes last because it sets the size that bounds the loop to 0.
void Wipe(std::string* secret) {
    volatile char* p = secret->data();
    for (size_t i = 0; i < secret->size(); ++i) p[i] = 0;
    secret->clear();
}

bool ReadPrivateFile(const std::string& path, const char* what, std::string* text, std::string* error) {
    const std::string named = std::string(what) + " " + path;
    // O_NONBLOCK keeps open from waiting for a writer when path is a FIFO, which the regular-file
    // check below then refuses. O_CLOEXEC keeps the descriptor out of programs started by exec.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *error = "cannot open " + named + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        *error = "cannot read " + named + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *error = named + " is not a regular file";
        ok = false;
    } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        // 07777 strips the file type bits: an st_mode of 0100640 shows as 0640, refused here for
        // the group's read bit.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *error = named + " may be read or changed by other users (mode " + mode +
                 "); make it its owner's alone (chmod 600 " + path + ")";
        ok = false;
    } else if (static_cast<unsigned long long>(st.st_size) > kMaxFileBytes) {
        *error = named + " is larger than 1 MiB";
        ok = false;
    }
    text->clear();
    char buffer[4096];
    while (ok) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read " + named + ": " + std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else if (text->size() + static_cast<size_t>(n) > kMaxFileBytes) {
            *error = named + " is larger than 1 MiB";  // grew since fstat
            ok = false;
        } else {
            text->append(buffer, static_cast<size_t>(n));
        }
    }
    std::memset(buffer, 0, sizeof buffer);
    close(fd);
    // A read that fails midway has already put part of the secret into *text.
    if (!ok) Wipe(text);
    return ok;
}

bool ParseUsers(const std::string& text, std::vector<User>* parsed, std::string* error) {
    parsed->clear();
    std::vector<User> found;
    std::map<std::string, int> firstLine;
    size_t start = 0;
    // number counts skipped lines too, so messages match what an editor shows. Without a final
    // newline end becomes text.size(), start passes it and the loop ends.
    for (int number = 1; start < text.size(); ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::string at = "line " + std::to_string(number) + ": ";
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            *error = at + "not NAME:PASSWORD (no colon)";
            return false;
        }
        // Only the first colon splits: "ann:a:b" is user ann with password "a:b".
        User user{line.substr(0, colon), line.substr(colon + 1)};
        Wipe(&line);
        if (user.name.empty()) {
            *error = at + "the user name before the colon is empty";
            return false;
        }
        for (unsigned char c : user.name) {
            if (!NameCharacter(c)) {
                *error = at + "the user name holds a space, a quote, a backslash or a character outside ASCII";
                return false;
            }
        }
        if (user.password.empty()) {
            *error = at + "the password of user " + user.name + " is empty";
            return false;
        }
        // As unsigned char, bytes from 0x80 up pass, so a password may hold UTF-8; a signed char
        // would make them negative and refuse them as control characters.
        for (unsigned char c : user.password) {
            if (c < 0x20 || c == 0x7f) {
                *error = at + "the password of user " + user.name + " holds a control character";
                return false;
            }
        }
        // emplace leaves an existing entry alone, so it->second is still the line of the first
        // appearance.
        const auto [it, fresh] = firstLine.emplace(user.name, number);
        if (!fresh) {
            *error = at + "user " + user.name + " again (first on line " + std::to_string(it->second) + ")";
            return false;
        }
        found.push_back(std::move(user));
    }
    if (found.empty()) {
        *error = "no user (one NAME:PASSWORD a line)";
        return false;
    }
    // *parsed is filled only here, so every refusal above leaves it empty.
    parsed->swap(found);
    return true;
}

bool ReadUsersFile(const std::string& path, std::vector<User>* users, std::string* error) {
    users->clear();
    std::string text;
    if (!ReadPrivateFile(path, "users file", &text, error)) return false;
    std::string why;
    const bool ok = ParseUsers(text, users, &why);
    if (!ok) *error = "users file " + path + ", " + why;
    Wipe(&text);  // the passwords live on in the server's table only
    return ok;
}

bool SameSecret(const std::string& a, const std::string& b) {
    // Every byte of the longer one is looked at, whatever the bytes are.
    const size_t n = a.size() > b.size() ? a.size() : b.size();
    // Missing bytes of the shorter text count as 0 below, so "ab" and "ab" plus a zero byte would
    // agree without this starting 1. volatile keeps the compiler from leaving the loop early.
    volatile unsigned char differ = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        differ = static_cast<unsigned char>(differ | (x ^ y));
    }
    return differ == 0;
}

bool CheckUser(const std::vector<User>& users, const std::string& name, const std::string& password) {
    bool found = false;
    for (const User& u : users) {
        // Both compared for every user: the time tells neither which user
        // matched nor whether the name did.
        const bool sameName = SameSecret(u.name, name);
        const bool samePassword = SameSecret(u.password, password);
        // & and | evaluate both sides, unlike && and ||, and the loop has no early return. An
        // empty list gives false.
        found = found | (sameName & samePassword);
    }
    return found;
}

}  // namespace ircam::tools
