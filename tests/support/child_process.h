// child_process.h - a program the tests run as a child process, with bounded
// waits: standard input from /dev/null, standard output and error into files
// or the test's own. Destroying it kills a child that still runs.
#ifndef IRCAM_TESTS_SUPPORT_CHILD_PROCESS_H
#define IRCAM_TESTS_SUPPORT_CHILD_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ircam::test {

class ChildProcess {
public:
    // Starts argv[0] with argv; outPath and errPath, where not empty, take
    // its standard output and error; workDir, where not empty, is its
    // working folder. Throws std::runtime_error when it cannot be started.
    explicit ChildProcess(std::vector<std::string> argv, const std::string& outPath = "",
                          const std::string& errPath = "", const std::string& workDir = "") {
        if (argv.empty()) throw std::runtime_error("no program to start");
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (!outPath.empty()) posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!errPath.empty()) posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
        const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
        }
    }
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Whether the child has ended, without waiting (its status kept for Wait).
    bool Exited() {
        if (done_ || pid_ <= 0) return true;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            done_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        return done_;
    }
    // Waits at most timeoutMs; returns the exit status, or -1 after killing
    // a child that did not end in time (or that a signal ended). Once the
    // child has ended, returns the same status again.
    int Wait(int timeoutMs) {
        if (done_) return status_;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                done_ = true;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                return status_;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                Stop();
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Sends sig to a child that has not been waited for.
    void Signal(int sig) {
        if (!done_) kill(pid_, sig);
    }
    // Kills a child that still runs and reaps it (its status is then -1).
    void Stop() {
        if (done_ || pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        done_ = true;
        status_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = -1;
};

}  // namespace ircam::test

#endif  // IRCAM_TESTS_SUPPORT_CHILD_PROCESS_H
