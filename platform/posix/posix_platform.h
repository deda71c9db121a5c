// posix_platform.h - the POSIX backend's pieces, shared by its files only.
#ifndef IRCAM_PLATFORM_POSIX_POSIX_PLATFORM_H
#define IRCAM_PLATFORM_POSIX_POSIX_PLATFORM_H

#include "platform/platform.h"

namespace ircam::platform::posix {

// network.cpp
bool NetworkStartup();
uint32_t ParseIpv4(const char* text);
// This signature has no output for a port already in use; the table's BindUdp reports that through
// portTaken.
std::unique_ptr<UdpSocket> OpenUdp(uint16_t port, int receiveBufferBytes);

// threads.cpp
std::unique_ptr<Event> NewEvent();
// entry is a plain function pointer, so whatever belongs to this one start has to travel through
// argument.
std::unique_ptr<Thread> StartThread(void (*entry)(void*), void* argument, ThreadPriority priority);
void Sleep(int milliseconds);
uint64_t NowNs();

// files.cpp
std::unique_ptr<File> OpenFile(const std::string& path, FileMode mode);
bool FileExists(const std::string& path);
// Nothing is returned, so no result tells a failed search from one without matches; names arrive
// only through found.
void FindFiles(const std::string& directory, const std::string& pattern,
               const std::function<void(const char* name)>& found);
std::string CurrentDirectory();
std::string ModulePath();

// ui.cpp
void ShowMessageBox(const char* text, const char* caption, unsigned style);
int Beep(int frequencyHz, int durationMs);

}  // namespace ircam::platform::posix

#endif
