// platform.cpp - the POSIX backend's Platform table.
#include "platform/posix/posix_platform.h"

namespace ircam::platform {

namespace {

class PosixPlatform final : public Platform {
public:
    bool NetworkStartup() override { return posix::NetworkStartup(); }
    uint32_t ParseIpv4(const char* text) override { return posix::ParseIpv4(text); }
    std::unique_ptr<UdpSocket> OpenUdp(uint16_t port, int receiveBufferBytes) override {
        return posix::OpenUdp(port, receiveBufferBytes);
    }
    std::unique_ptr<Event> NewEvent() override { return posix::NewEvent(); }
    std::unique_ptr<Thread> StartThread(void (*entry)(void*), void* argument,
                                        ThreadPriority priority) override {
        return posix::StartThread(entry, argument, priority);
    }
    void Sleep(int milliseconds) override { posix::Sleep(milliseconds); }
    uint64_t NowNs() override { return posix::NowNs(); }
    std::unique_ptr<File> OpenFile(const std::string& path, FileMode mode) override {
        return posix::OpenFile(path, mode);
    }
    bool FileExists(const std::string& path) override { return posix::FileExists(path); }
    void FindFiles(const std::string& directory, const std::string& pattern,
                   const std::function<void(const char* name)>& found) override {
        posix::FindFiles(directory, pattern, found);
    }
    std::string CurrentDirectory() override { return posix::CurrentDirectory(); }
    std::string ModulePath() override { return posix::ModulePath(); }
    char PathSeparator() override { return '/'; }
    void ShowMessageBox(const char* text, const char* caption, unsigned style) override {
        posix::ShowMessageBox(text, caption, style);
    }
    int Beep(int frequencyHz, int durationMs) override { return posix::Beep(frequencyHz, durationMs); }
};

}  // namespace

Platform& SystemPlatform() {
    static PosixPlatform platform;  // trivially destructible state, safe at unload
    return platform;
}

}  // namespace ircam::platform
