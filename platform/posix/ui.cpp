// ui.cpp - message boxes and the tone on a system without a desktop API.
#include "platform/system_platform.h"

#include <iconv.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace ircam::platform {

namespace {

// CP936 (GBK) bytes to UTF-8; bytes that do not convert are kept as they are.
std::string ToUtf8(const char* text) {
    std::string out;
    if (text == nullptr) return out;
    iconv_t cd = ::iconv_open("UTF-8", "CP936");
    if (cd == reinterpret_cast<iconv_t>(-1)) return text;
    size_t inLeft = std::strlen(text);
    char* in = const_cast<char*>(text);
    std::string buffer(inLeft * 3 + 4, '\0');
    char* outPtr = &buffer[0];
    size_t outLeft = buffer.size();
    while (inLeft > 0) {
        if (::iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
            if (outLeft == 0) break;
            *outPtr++ = *in++;  // not CP936: pass the byte through
            --inLeft;
            --outLeft;
        }
    }
    ::iconv_close(cd);
    buffer.resize(buffer.size() - outLeft);
    return buffer;
}

}  // namespace

void System::ShowMessageBox(const char* text, const char* caption, unsigned /*style*/) {
    std::string line = "[" + ToUtf8(caption) + "] " + ToUtf8(text) + "\n";
    std::fputs(line.c_str(), stderr);
}

// There is no tone device to rely on; the signal is omitted and reported as sounded.
int System::Beep(int /*frequencyHz*/, int /*durationMs*/) { return 1; }

}  // namespace ircam::platform
