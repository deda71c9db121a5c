// library.cpp - load-time construction and attach work.
//
// The static objects live in one object of this file, so C++ guarantees
// their order: members are constructed in declaration order and destroyed
// in reverse. The attach work runs in its constructor body, after them, as
// the process-attach notification would on Windows.
#include "core/library.h"

#include <cstring>
#include <string>

#include "core/state.h"
#include "platform/platform.h"

namespace ircam {

namespace {

constexpr char kDefaultCameraAddress[] = "192.168.1.166";

// Constant-initialised: valid before any load-time constructor runs.
LibraryDirectory g_directory;

// The directory part of a full file name, without the trailing separator.
std::string DirectoryOf(const std::string& path, char separator) {
    size_t cut = path.find_last_of(separator);
    if (cut == std::string::npos) return std::string();
    if (cut == 0) return path.substr(0, 1);  // a file in the root keeps the root
    return path.substr(0, cut);
}

void Attach() {
    platform::Platform& os = platform::Os();
    const std::string directory = DirectoryOf(os.ModulePath(), os.PathSeparator());
    // A directory that does not fit is left empty: the selection then fills
    // it with the current directory rather than with a cut, different name.
    g_directory.Set(directory.c_str(), directory.size());
    std::memcpy(CameraAddressText(), kDefaultCameraAddress, sizeof kDefaultCameraAddress);
}

struct Library {
    CCalibData calib;    // first: the store (builds the solver, reads adjtmp.dat)
    CLensCalib lens;     // second
    CFileLink setList;   // third
    Library() { Attach(); }
};

Library g_library;

}  // namespace

LibraryObjects Objects() { return LibraryObjects{g_library.calib, g_library.lens, g_library.setList, g_directory}; }
CCalibData& CalibStore() { return g_library.calib; }
CLensCalib& LensCalib() { return g_library.lens; }
CFileLink& SetList() { return g_library.setList; }
LibraryDirectory& ProcessLibraryDirectory() { return g_directory; }

}  // namespace ircam
