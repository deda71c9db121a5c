// library_directory.cpp - the library directory text.
#include "base/library_directory.h"

#include <cstring>

namespace ircam {

bool LibraryDirectory::Set(const char* text, size_t length) {
    if (text == nullptr || length >= sizeof text_) return false;
    std::memmove(text_, text, length);
    text_[length] = '\0';
    return true;
}

}  // namespace ircam
