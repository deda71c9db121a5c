// paths.h - file-name helpers of the tools: the folder of a path, a path
// with its links resolved, and the library a host tool loads by default.
#ifndef IRCAM_TOOLS_COMMON_PATHS_H
#define IRCAM_TOOLS_COMMON_PATHS_H

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace ircam::tools {

// The folder part of path: "." for a bare name, "/" for a file in the root.
inline std::string Directory(const std::string& path) {
    size_t p = path.find_last_of('/');
    if (p == std::string::npos) return ".";
    return p == 0 ? "/" : path.substr(0, p);
}

// The absolute path with links resolved; path itself when it cannot be.
inline std::string RealPath(const std::string& path) {
    char* r = realpath(path.c_str(), nullptr);
    if (!r) return path;
    std::string s = r;
    std::free(r);
    return s;
}

// libircam.so beside the running program when there is one; else the one
// in the library folder of the prefix the program was installed into (bin/
// and lib/ of one prefix); else built (the build's own library); else the
// bare name for the loader to find.
inline std::string DefaultLibrary(const char* argv0, const char* built) {
    std::string self = RealPath("/proc/self/exe");
    if (self == "/proc/self/exe") self = argv0;
    const std::string folder = Directory(self);
    std::string beside = folder + "/libircam.so";
    if (access(beside.c_str(), R_OK) == 0) return beside;
#ifdef IRCAM_LIBDIR_FROM_BINDIR
    std::string installed = folder + "/" IRCAM_LIBDIR_FROM_BINDIR "/libircam.so";
    if (access(installed.c_str(), R_OK) == 0) return installed;
#endif
    return built ? built : "libircam.so";
}

}  // namespace ircam::tools

#endif  // IRCAM_TOOLS_COMMON_PATHS_H
