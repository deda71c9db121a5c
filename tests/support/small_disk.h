// small_disk.h - a check run on a real full disk without root: a child
// process mounts a tmpfs of a few MiB in a user and mount namespace of its
// own and runs the check there.
#ifndef IRCAM_TESTS_SUPPORT_SMALL_DISK_H
#define IRCAM_TESTS_SUPPORT_SMALL_DISK_H

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace ircam::test {

// The child's exit status where the system allows no such namespace.
constexpr int kNoSmallDisk = 77;

// Forks; the child mounts a tmpfs of sizeMiB at mountPoint (an empty
// folder) and ends with std::exit(check()), through the exit handlers (HDF5
// closes its files there). The child's wait status, or -1 when no child
// could be started.
template <typename Check>
int OnSmallDisk(const std::string& mountPoint, int sizeMiB, Check check) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(kNoSmallDisk);
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
        const std::string size = "size=" + std::to_string(sizeMiB) + "m";
        if (mount("none", mountPoint.c_str(), "tmpfs", 0, size.c_str()) != 0) _exit(kNoSmallDisk);
        std::exit(check());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return status;
}

}  // namespace ircam::test

#endif
