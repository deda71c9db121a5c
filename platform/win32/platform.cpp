// platform.cpp - facts of the Windows system that the table reports, and
// the library's entry point.
#include "platform/win32/win32.h"

#include "platform/system_platform.h"

namespace ircam::platform {

char System::PathSeparator() { return '\\'; }

}  // namespace ircam::platform

// The C runtime constructs the library's static objects before it calls
// DllMain; their last constructor does the attach work (library directory,
// default camera address), so there is nothing left for the notification.
// Nothing here may wait on a thread or load a library.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD /*reason*/, LPVOID /*reserved*/) { return TRUE; }
