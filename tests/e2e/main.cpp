// main.cpp - the end-to-end tests' main. With IRCAM_OWN_NETWORK set (CTest
// sets it where the machine lets a user make network namespaces), the
// program first runs itself again in a network namespace of its own, with
// only the loopback up: its tests then bind UDP port 6351 and stream over
// 127.0.0.0/8 while other test programs do the same in theirs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kAsked[] = "IRCAM_OWN_NETWORK";
constexpr char kInside[] = "IRCAM_IN_OWN_NETWORK";

// Runs this program again as `unshare -rn sh -c 'ip link set lo up && exec
// PROGRAM ARGS...'`; returns only when that cannot be started.
int RunInOwnNetwork(int argc, char** argv) {
    char* self = realpath("/proc/self/exe", nullptr);
    if (self == nullptr) {
        std::fprintf(stderr, "e2e_tests: cannot find this program: %s\n", std::strerror(errno));
        return 1;
    }
    std::string unshare = "unshare", dashes = "-rn", shell = "sh", option = "-c";
    std::string script = "PATH=\"$PATH:/usr/sbin:/sbin\" ip link set lo up && exec \"$0\" \"$@\"";
    std::vector<char*> args{unshare.data(), dashes.data(), shell.data(), option.data(), script.data(), self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    setenv(kInside, "1", 1);
    execvp("unshare", args.data());
    std::fprintf(stderr, "e2e_tests: %s is set, but unshare could not be run: %s\n", kAsked, std::strerror(errno));
    std::free(self);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* asked = std::getenv(kAsked);
    if (asked != nullptr && *asked != '\0' && std::getenv(kInside) == nullptr) return RunInOwnNetwork(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
