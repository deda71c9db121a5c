// ui.cpp - message boxes and the tone over the Windows API.
#include "platform/win32/win32.h"

#include "platform/system_platform.h"

namespace ircam::platform {

// Modal, without owner window; the texts are ANSI text in code page 936 and
// shown as such on a system whose ANSI code page is 936.
void System::ShowMessageBox(const char* text, const char* caption, unsigned style) {
    ::MessageBoxA(nullptr, text, caption, style);
}

// Returns when the tone has ended; non-zero on success.
int System::Beep(int frequencyHz, int durationMs) {
    return ::Beep(static_cast<DWORD>(frequencyHz), static_cast<DWORD>(durationMs)) ? 1 : 0;
}

}  // namespace ircam::platform
