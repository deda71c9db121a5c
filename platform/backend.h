// backend.h - the operating system's functions behind the platform table.
//
// Declared once here; each backend defines every one of them under the same
// name in its folder, file for file (platform/posix/*.cpp, platform/win32/*.cpp),
// and CMake compiles exactly one folder. platform/system_platform.cpp puts
// them into the table that Os() returns. Only platform/ includes this file.
#ifndef IRCAM_PLATFORM_BACKEND_H
#define IRCAM_PLATFORM_BACKEND_H

#include "base/private.h"
#include "platform/platform.h"

namespace ircam::platform::backend {

// network.cpp
bool NetworkStartup();
uint32_t ParseIpv4(const char* text);
// *portTaken (when not null) tells, on failure, whether another socket holds the port.
std::unique_ptr<UdpSocket> OpenUdp(uint16_t port, int receiveBufferBytes, bool* portTaken);

// threads.cpp (also the members of Lock, platform/lock.h)
std::unique_ptr<Event> NewEvent();
std::unique_ptr<Thread> StartThread(void (*entry)(void*), void* argument, ThreadPriority priority);
void Sleep(int milliseconds);
uint64_t NowNs();

// files.cpp
std::unique_ptr<File> OpenFile(const std::string& path, FileMode mode);
bool FileExists(const std::string& path);
bool FindFiles(const std::string& directory, const std::string& pattern,
               const std::function<void(const char* name)>& found);
std::string CurrentDirectory();
std::string ModulePath();
void PinLibrary();

// platform.cpp
char PathSeparator();

// ui.cpp
void ShowMessageBox(const char* text, const char* caption, unsigned style);
int Beep(int frequencyHz, int durationMs);

}  // namespace ircam::platform::backend

#endif  // IRCAM_PLATFORM_BACKEND_H
