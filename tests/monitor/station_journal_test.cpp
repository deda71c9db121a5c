// The station's log in the system journal, as journald receives it.
//
// libsystemd sends each entry as a datagram to /run/systemd/journal/socket,
// a path it does not let a program change. The test binds a datagram socket
// in a folder of its own and runs the station in a mount namespace of its
// own (unshare -rm) where a tmpfs on /run has that folder mounted at
// /run/systemd/journal: the station's real journal writer reaches the
// test's socket, nothing else of the machine changes. Where the station is
// built without libsystemd, log.journal: true is refused at --check.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "log.h"
#include "monitor/broker.h"
#include "support/camera_port.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using ircam::test::ChildProcess;
using ircam::test::TempDir;

std::string File(const TempDir& dir, bool journal, const std::string& rule = "hot=max(all)>50") {
    return "station:\n  name: logged\nbroker:\n  host: 127.0.0.1\n" +
           std::string("log: {journal: ") + (journal ? "true" : "false") + "}\n" +
           "clips: {folder: " + dir.File("clips") + ", before_seconds: 0.2, after_seconds: 0.2}\n" +
           "cameras:\n  - name: sim\n    address: 127.0.0.2\n    calibration: " + dir.File("cal") + "\n" +
           "    regions: [\"all=rect:0,0,511,639\"]\n    alarms: [\"" + rule + "\"]\n";
}

// The lines' priorities and fields, as the journal gets them.
TEST(MonitorLog, LinesTakenApartIntoPriorityAndFields) {
    struct Case {
        std::string line;
        int priority;
        std::vector<std::string> fields;  // after MESSAGE, PRIORITY, SYSLOG_IDENTIFIER, IRCAM_STATION
    };
    const std::vector<Case> cases = {
        {"camera kiln (192.168.1.20): opened", 6, {"IRCAM_CAMERA=kiln"}},
        {std::string(ircam::monitor::kLogWarning) + "camera kiln: online -> offline", 4, {"IRCAM_CAMERA=kiln"}},
        {std::string(ircam::monitor::kLogWarning) + "alarm kiln/hot-1: normal -> alarm (value 81)", 4,
         {"IRCAM_CAMERA=kiln", "IRCAM_RULE=hot-1"}},
        {std::string(ircam::monitor::kLogError) + "reload refused: f.yaml is bad", 3, {}},
        {"cameras[0].alarms[0]: no region", 6, {}},  // not a line about a camera
        {"camera : x", 6, {}},
        {"<9>out of range stays text", 6, {}},
    };
    for (const Case& c : cases) {
        const ircam::monitor::LogEntry e = ircam::monitor::ParseLogLine(c.line, "line-3");
        EXPECT_EQ(e.priority, c.priority) << c.line;
        const std::string text = c.line.size() >= 3 && c.line[0] == '<' && c.line[1] <= '7' ? c.line.substr(3) : c.line;
        std::vector<std::string> want = {"MESSAGE=" + text, "PRIORITY=" + std::to_string(c.priority),
                                         "SYSLOG_IDENTIFIER=ircam-monitor", "IRCAM_STATION=line-3"};
        want.insert(want.end(), c.fields.begin(), c.fields.end());
        EXPECT_EQ(e.fields, want) << c.line;
        EXPECT_EQ(e.text, text);
    }
}

#ifdef IRCAM_MONITOR_JOURNAL

// A datagram socket at path; its entries split into their fields.
class JournalSocket {
public:
    explicit JournalSocket(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ok_ = fd_ >= 0 && path.size() < sizeof a.sun_path &&
              bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~JournalSocket() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }
    // Reads what came; each entry is its KEY=VALUE fields.
    const std::vector<std::vector<std::string>>& Entries() {
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            std::vector<std::string> fields;
            size_t start = 0;
            for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
                if (buffer[i] != '\n') continue;
                fields.emplace_back(buffer.data() + start, i - start);
                start = i + 1;
            }
            entries_.push_back(fields);
        }
        return entries_;
    }
    // The first entry whose MESSAGE starts with text, or null.
    const std::vector<std::string>* Find(const std::string& text) {
        for (const auto& e : Entries()) {
            for (const std::string& f : e) {
                if (f.rfind("MESSAGE=" + text, 0) == 0) return &e;
            }
        }
        return nullptr;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::vector<std::vector<std::string>> entries_;
};

bool Has(const std::vector<std::string>& entry, const std::string& field) {
    for (const std::string& f : entry) {
        if (f == field) return true;
    }
    return false;
}

#ifdef IRCAM_SIM_TOOL
TEST(MonitorJournal, LinesReachTheJournalWithPriorityAndFields) {
    if (!ircam::test::CameraPortFree()) GTEST_SKIP() << "UDP port 6351 is taken";
    std::string unshare;
    for (const char* p : {"/usr/bin/unshare", "/bin/unshare"})
        if (access(p, X_OK) == 0) unshare = p;
    if (unshare.empty()) GTEST_SKIP() << "unshare (util-linux) is not installed";
    TempDir dir;
    ChildProcess probe({unshare, "-rm", "/bin/sh", "-c", "mount -t tmpfs none /run"}, dir.File("p.out"), dir.File("p.err"));
    if (probe.Wait(20000) != 0) {
        GTEST_SKIP() << "no mount namespace here: " << ircam::test::ReadTextFile(dir.File("p.err"));
    }
    std::filesystem::create_directories(dir.File("journal"));
    std::filesystem::create_directories(dir.File("cal"));
    JournalSocket journal(dir.File("journal/socket"));
    ASSERT_TRUE(journal.ok()) << std::strerror(errno);
    ChildProcess writer({IRCAM_SIM_TOOL, "--write-calibration", dir.File("cal")}, dir.File("w.out"), dir.File("w.err"));
    ASSERT_EQ(writer.Wait(60000), 0) << ircam::test::ReadTextFile(dir.File("w.err"));
    const std::string file = dir.File("station.yaml");
    ASSERT_TRUE(ircam::test::WriteTextFile(file, File(dir, true)));
    ChildProcess sim({IRCAM_SIM_TOOL, "--duration", "0", "--rate", "25"}, dir.File("sim.out"), dir.File("sim.err"));
    const std::string run = "mount -t tmpfs none /run && mkdir -p /run/systemd/journal && mount --bind " +
                            dir.File("journal") + " /run/systemd/journal && exec \"$0\" \"$@\"";
    ChildProcess monitor({unshare, "-rm", "/bin/sh", "-c", run, IRCAM_MONITOR_TOOL, "--print", "--library",
                          IRCAM_BUILD_LIBRARY, file},
                         dir.File("m.out"), dir.File("m.err"));
    auto err = [&] { return ircam::test::ReadTextFile(dir.File("m.err")); };

    // An alarm: a warning, with its camera and rule.
    ASSERT_TRUE(ircam::test::Eventually([&] { return journal.Find("alarm sim/hot: normal -> alarm") != nullptr; },
                                        30000))
        << err();
    const auto* alarm = journal.Find("alarm sim/hot: normal -> alarm");
    EXPECT_TRUE(Has(*alarm, "PRIORITY=4"));
    EXPECT_TRUE(Has(*alarm, "IRCAM_CAMERA=sim"));
    EXPECT_TRUE(Has(*alarm, "IRCAM_RULE=hot"));
    EXPECT_TRUE(Has(*alarm, "IRCAM_STATION=logged"));
    EXPECT_TRUE(Has(*alarm, "SYSLOG_IDENTIFIER=ircam-monitor"));
    // The camera's open: information, with its camera; the same line on
    // standard error without the priority's marker.
    const auto* opened = journal.Find("camera sim (127.0.0.2): opened");
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(Has(*opened, "PRIORITY=6"));
    EXPECT_TRUE(Has(*opened, "IRCAM_CAMERA=sim"));
    EXPECT_NE(err().find("ircam-monitor: alarm sim/hot: normal -> alarm"), std::string::npos) << err();
    EXPECT_EQ(err().find("<4>"), std::string::npos) << err();

    // A bad file at SIGHUP: its problem and the refusal are errors.
    ASSERT_TRUE(ircam::test::WriteTextFile(file, File(dir, true, "hot=max(nowhere)>50")));
    monitor.Signal(SIGHUP);
    ASSERT_TRUE(ircam::test::Eventually([&] { return journal.Find("reload refused") != nullptr; }, 30000)) << err();
    EXPECT_TRUE(Has(*journal.Find("reload refused"), "PRIORITY=3"));
    ASSERT_NE(journal.Find(file + ":"), nullptr);
    EXPECT_TRUE(Has(*journal.Find(file + ":"), "PRIORITY=3"));

    // journal: false at a reload: the lines from then on stay on standard error.
    ASSERT_TRUE(ircam::test::WriteTextFile(file, File(dir, false)));
    monitor.Signal(SIGHUP);
    ASSERT_TRUE(ircam::test::Eventually([&] { return err().find("reloaded ") != std::string::npos; }, 30000)) << err();
    monitor.Signal(SIGTERM);
    EXPECT_EQ(monitor.Wait(30000), 0) << err();
    EXPECT_NE(err().find("stopped"), std::string::npos);
    EXPECT_EQ(journal.Find("reloaded "), nullptr);
    EXPECT_EQ(journal.Find("stopped"), nullptr);
}
#endif

#else

// Without libsystemd the setting is refused with the reason, at --check and
// at start.
TEST(MonitorJournal, RefusedWhereBuiltWithoutIt) {
    TempDir dir;
    const std::string file = dir.File("station.yaml");
    ASSERT_TRUE(ircam::test::WriteTextFile(file, File(dir, true)));
    ChildProcess check({IRCAM_MONITOR_TOOL, "--check", file}, dir.File("c.out"), dir.File("c.err"));
    EXPECT_EQ(check.Wait(20000), 1);
    EXPECT_NE(ircam::test::ReadTextFile(dir.File("c.err"))
                  .find(file + ":5: log.journal: this ircam-monitor was built without the system journal"),
              std::string::npos)
        << ircam::test::ReadTextFile(dir.File("c.err"));
    ChildProcess run({IRCAM_MONITOR_TOOL, "--print", "--library", IRCAM_BUILD_LIBRARY, file}, dir.File("r.out"),
                     dir.File("r.err"));
    EXPECT_EQ(run.Wait(20000), 1);
    const std::string err = ircam::test::ReadTextFile(dir.File("r.err"));
    EXPECT_NE(err.find(":5: log.journal: this ircam-monitor was built without"), std::string::npos) << err;
    EXPECT_NE(err.find("refusing to start"), std::string::npos) << err;
}

#endif

}  // namespace
