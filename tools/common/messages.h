// messages.h - the library's message texts that the tools answer, their
// conversion from code page 936 to UTF-8 for a terminal or a web page, and
// their English, which the library gives (IrcamMessageEnglish).
#ifndef IRCAM_TOOLS_COMMON_MESSAGES_H
#define IRCAM_TOOLS_COMMON_MESSAGES_H

#include <iconv.h>

#include <string>

#include "ircam.h"

namespace ircam::tools {

// "请盖上摄像头镜头盖后, 按确定" (cover the lens, then press OK)
constexpr char kCoverPrompt[] =
    "\xc7\xeb\xb8\xc7\xc9\xcf\xc9\xe3\xcf\xf1\xcd\xb7\xbe\xb5\xcd\xb7\xb8\xc7\xba\xf3\x2c\x20\xb0\xb4\xc8\xb7"
    "\xb6\xa8";
// "校验完成" (calibration finished)
constexpr char kCalibrationDone[] = "\xd0\xa3\xd1\xe9\xcd\xea\xb3\xc9";

// The text converted from code page 936 to UTF-8; the bytes unchanged when
// they are not valid code page 936 or the system has no such converter.
inline std::string ToUtf8(const char* cp936) {
    std::string in = cp936 ? cp936 : "";
    iconv_t cd = iconv_open("UTF-8", "CP936");
    if (cd == reinterpret_cast<iconv_t>(-1)) return in;
    std::string out(in.size() * 4 + 4, '\0');
    char* src = in.data();
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return in;
    out.resize(out.size() - dstLeft);
    return out;
}

// The library's lookup of a text's English; null for a library without it.
using EnglishLookup = decltype(&::IrcamMessageEnglish);

// The English of one of the library's texts; empty for any other text and
// where the library cannot say.
inline std::string English(EnglishLookup lookup, const char* text) {
    const char* english = lookup != nullptr && text != nullptr ? lookup(text) : nullptr;
    return english != nullptr ? english : "";
}

// A message for a terminal, in UTF-8: "[caption] text", then its English
// where the library has it: "[提示] 校验完成 (Notice: Calibration finished.)".
inline std::string MessageLine(EnglishLookup lookup, const char* text, const char* caption) {
    std::string line = "[" + ToUtf8(caption) + "] " + ToUtf8(text);
    const std::string english = English(lookup, text);
    if (english.empty()) return line;
    const std::string heading = English(lookup, caption);
    return line + " (" + (heading.empty() ? "" : heading + ": ") + english + ")";
}

}  // namespace ircam::tools

#endif  // IRCAM_TOOLS_COMMON_MESSAGES_H
