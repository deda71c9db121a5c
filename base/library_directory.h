// library_directory.h - the folder the calibration-set files are opened in.
#ifndef IRCAM_BASE_LIBRARY_DIRECTORY_H
#define IRCAM_BASE_LIBRARY_DIRECTORY_H

#include <cstddef>

#include "base/private.h"

namespace ircam {

constexpr size_t kLibraryDirectorySize = 1000;  // the text with its terminator

// A directory text of at most 999 characters, empty until set. Constant-
// initialised, so a process-wide one is valid before any load-time
// constructor runs. Read by everyone; written only through Set, at load
// (the library's own folder) and by a selection that finds it empty.
class LibraryDirectory {
public:
    constexpr LibraryDirectory() noexcept : text_{} {}
    LibraryDirectory(const LibraryDirectory&) = delete;
    LibraryDirectory& operator=(const LibraryDirectory&) = delete;

    const char* Text() const { return text_; }
    bool Empty() const { return text_[0] == '\0'; }

    // Replaces the text with the length characters of text; a text that
    // does not fit is not taken (false) rather than cut into another name.
    bool Set(const char* text, size_t length);

private:
    char text_[kLibraryDirectorySize];
};

}  // namespace ircam

#endif
