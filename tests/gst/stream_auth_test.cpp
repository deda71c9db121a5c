// ircam-stream's users file and loopback rule: what the file may hold, who
// may read it, and which addresses are served without authentication. The
// server's answers to clients are tested through the tool itself
// (stream_auth_test.py).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <fstream>
#include <string>
#include <vector>

#include "auth.h"
#include "support/temp_dir.h"

namespace ircam::stream {
namespace {

using Users = std::vector<std::pair<std::string, std::string>>;

// Copies names and passwords in file order, so one comparison with a braced list checks the count,
// the order and both fields.
Users Pairs(const std::vector<User>& users) {
    Users pairs;
    for (const User& u : users) pairs.emplace_back(u.name, u.password);
    return pairs;
}

TEST(StreamUsers, TheFileGivesEachUserThePasswordAsWritten) {
    struct Case {
        // Printed when a check fails, since the loop runs all rows inside one test.
        const char* what;
        std::string text;
        Users users;
    };
    // The first colon ends the name: " pass:word # not a comment " keeps its second colon, its
    // hash and the spaces at both ends. Only the line end, LF or CRLF, is dropped. The UTF-8
    // literals are split before "e" because e is a hex digit and would otherwise be read as part
    // of the \x9f escape.
    const Case cases[] = {
        {"one user", "alice:secret\n", {{"alice", "secret"}}},
        {"no newline at the end", "alice:secret", {{"alice", "secret"}}},
        {"comments and empty lines", "# who may watch\n\nalice:a\n\n# the recorder\nnvr-1:b\n",
         {{"alice", "a"}, {"nvr-1", "b"}}},
        {"CRLF lines", "alice:secret\r\nbob:other\r\n", {{"alice", "secret"}, {"bob", "other"}}},
        {"the password is the rest of the line", "alice: pass:word # not a comment \n",
         {{"alice", " pass:word # not a comment "}}},
        {"a password in UTF-8", "alice:gr\xc3\xbc\xc3\x9f" "e\n", {{"alice", "gr\xc3\xbc\xc3\x9f" "e"}}},
        {"names are case-sensitive", "Alice:a\nalice:b\n", {{"Alice", "a"}, {"alice", "b"}}},
    };
    for (const Case& c : cases) {
        std::vector<User> users;
        std::string error;
        EXPECT_TRUE(ParseUsers(c.text, &users, &error)) << c.what << ": " << error;
        EXPECT_EQ(Pairs(users), c.users) << c.what;
    }
}

// Each fault names its line and what is wrong, and never the password (a
// line without a colon may be a password that lost its name).
TEST(StreamUsers, AFaultNamesTheLineAndNeverThePassword) {
    struct Case {
        std::string text;
        const char* message;  // the whole error
    };
    const Case cases[] = {
        {"# users\nhunter2\n", "line 2: not NAME:PASSWORD (no colon)"},
        {":hunter2\n", "line 1: the user name before the colon is empty"},
        {"al ice:hunter2\n", "line 1: the user name holds a space, a quote, a backslash or a character outside ASCII"},
        {"al\"ice:hunter2\n", "line 1: the user name holds a space, a quote, a backslash or a character outside ASCII"},
        {"al\\ice:hunter2\n", "line 1: the user name holds a space, a quote, a backslash or a character outside ASCII"},
        {"\xc3\xa4lice:hunter2\n",
         "line 1: the user name holds a space, a quote, a backslash or a character outside ASCII"},
        {"alice:\n", "line 1: the password of user alice is empty"},
        {"alice:hun\tter2\n", "line 1: the password of user alice holds a control character"},
        {"alice:hunter2\r\r\n", "line 1: the password of user alice holds a control character"},
        {"alice:hunter2\nbob:x\nalice:hunter2\n", "line 3: user alice again (first on line 1)"},
        {"", "no user (one NAME:PASSWORD a line)"},
        {"# nobody yet\n\n", "no user (one NAME:PASSWORD a line)"},
    };
    for (const Case& c : cases) {
        // Starts with an entry so the check for an empty list means something: a failed parse must
        // clear what the caller passed in, and also drop good lines read before the fault, such as
        // alice and bob ahead of the second alice.
        std::vector<User> users{{"stale", "stale"}};
        std::string error;
        EXPECT_FALSE(ParseUsers(c.text, &users, &error)) << c.message;
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
        EXPECT_TRUE(users.empty()) << c.message;
    }
}

class StreamUsersFile : public ::testing::Test {
protected:
    // The temporary stream is closed at the end of its statement, so the text is on file before
    // the mode changes. chmod sets the exact bits, whatever the umask. The check is an EXPECT
    // because gtest's ASSERT macros need a function returning void.
    std::string Write(const std::string& name, const std::string& text, mode_t mode) {
        const std::string path = dir_.File(name);
        std::ofstream(path, std::ios::binary) << text;
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
    // gtest builds a new fixture for each test, so files are shared between the rows of a table
    // but not between tests.
    test::TempDir dir_;
};

TEST_F(StreamUsersFile, OnlyItsOwnersFileIsRead) {
    struct Case {
        mode_t mode;
        bool read;
    };
    // Any read or write bit for group or others refuses the file, even write alone (0620, 0602),
    // as another user could then add a name. The owner's own bits may vary.
    const Case cases[] = {{0600, true}, {0400, true}, {0700, true}, {0640, false}, {0604, false},
                          {0620, false}, {0602, false}, {0644, false}, {0666, false}};
    for (const Case& c : cases) {
        // Each row reuses the same path and must keep the same text: after the 0400 row an
        // ordinary owner cannot reopen the file for writing, but can still chmod it, and the old
        // content serves the next row.
        const std::string path = Write("users", "alice:hunter2\n", c.mode);
        std::vector<User> users;
        std::string error;
        EXPECT_EQ(ReadUsersFile(path, &users, &error), c.read) << std::oct << c.mode << ": " << error;
        if (c.read) {
            EXPECT_EQ(Pairs(users), (Users{{"alice", "hunter2"}}));
        } else {
            // Four octal digits and the terminating null fit; 0640 must appear in the error as
            // "mode 0640".
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
            EXPECT_NE(error.find(std::string("mode ") + mode), std::string::npos) << error;
            EXPECT_NE(error.find("chmod 600 " + path), std::string::npos) << error;
            EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
        }
    }
}

TEST_F(StreamUsersFile, WhatIsNotAUsersFileIsRefusedByName) {
    const std::string fifo = dir_.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The password alone is 1048577 bytes, one more than 1 MiB, so the file is over the limit
    // however the name and newline are counted.
    const std::string big = Write("big", "alice:" + std::string((1 << 20) + 1, 'x') + "\n", 0600);
    const std::string bad = Write("bad", "alice:a\nhunter2\n", 0600);
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {dir_.Path(), "users file " + dir_.Path() + " is not a regular file"},
        // Opened without waiting for a writer: a pipe never holds up the start.
        {fifo, "users file " + fifo + " is not a regular file"},
        {dir_.File("missing"), "cannot open users file " + dir_.File("missing") + ": No such file or directory"},
        {big, "users file " + big + " is larger than 1 MiB"},
        {bad, "users file " + bad + ", line 2: not NAME:PASSWORD (no colon)"},
    };
    for (const Case& c : cases) {
        std::vector<User> users;
        std::string error;
        EXPECT_FALSE(ReadUsersFile(c.path, &users, &error)) << c.path;
        // Compares the whole text, including the system's wording for a missing file, so it relies
        // on untranslated system messages.
        EXPECT_EQ(error, c.message);
    }
}

TEST(StreamBind, OnlyALiteralLoopbackAddressIsServedWithoutUsers) {
    const struct {
        const char* address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},  {"127.0.0.2", true},      {"127.255.255.254", true},
        {"::1", true},        {"0.0.0.0", false},       {"::", false},
        {"192.168.1.10", false}, {"10.0.0.1", false},   {"128.0.0.1", false},
        // Names are not resolved, and a mapped address is not the loopback's.
        {"localhost", false}, {"::ffff:127.0.0.1", false},
        {"", false},          {"127.0.0.1 ", false},    {"127.0.0.1.5", false},
    };
    // The quotes make an empty address or a trailing space visible in a failure message.
    for (const auto& c : cases) EXPECT_EQ(IsLoopbackAddress(c.address), c.loopback) << '"' << c.address << '"';
}

}  // namespace
}  // namespace ircam::stream
