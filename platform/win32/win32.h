// win32.h - the Windows headers as the Win32 backend includes them: Winsock 2
// before windows.h, without the min/max macros and the rarely used parts.
// Only platform/win32/ includes this file.
#ifndef IRCAM_PLATFORM_WIN32_WIN32_H
#define IRCAM_PLATFORM_WIN32_WIN32_H

#include "base/private.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#endif  // IRCAM_PLATFORM_WIN32_WIN32_H
