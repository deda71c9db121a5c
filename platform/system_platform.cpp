// system_platform.cpp - the system's platform table over the backend
// functions. Portable: it holds nothing that depends on the operating system.
#include "platform/backend.h"

namespace ircam::platform {

namespace {

// Each override hands its arguments unchanged to a backend function and adds no locking, checks or
// error handling.
class SystemTable final : public Platform {
public:
    // The backend:: qualifier matters in these methods: the bare name would find the member itself
    // and recurse without end.
    bool NetworkStartup() override { return backend::NetworkStartup(); }
    uint32_t ParseIpv4(const char* text) override { return backend::ParseIpv4(text); }
    // Passes null for portTaken, so the caller is not told whether a failure came from a port in
    // use.
    std::unique_ptr<UdpSocket> OpenUdp(uint16_t port, int receiveBufferBytes) override {
        return backend::OpenUdp(port, receiveBufferBytes, nullptr);
    }
    // Shares backend::OpenUdp with the method above; with a null portTaken both make the same
    // call.
    std::unique_ptr<UdpSocket> BindUdp(uint16_t port, int receiveBufferBytes, bool* portTaken) override {
        return backend::OpenUdp(port, receiveBufferBytes, portTaken);
    }
    std::unique_ptr<Event> NewEvent() override { return backend::NewEvent(); }
    // argument is passed on as a raw pointer and never freed here, so it must stay valid while
    // entry uses it.
    std::unique_ptr<Thread> StartThread(void (*entry)(void*), void* argument,
                                        ThreadPriority priority) override {
        return backend::StartThread(entry, argument, priority);
    }
    void Sleep(int milliseconds) override { backend::Sleep(milliseconds); }
    uint64_t NowNs() override { return backend::NowNs(); }
    std::unique_ptr<File> OpenFile(const std::string& path, FileMode mode) override {
        return backend::OpenFile(path, mode);
    }
    bool FileExists(const std::string& path) override { return backend::FileExists(path); }
    bool FindFiles(const std::string& directory, const std::string& pattern,
                   const std::function<void(const char* name)>& found) override {
        return backend::FindFiles(directory, pattern, found);
    }
    std::string CurrentDirectory() override { return backend::CurrentDirectory(); }
    std::string ModulePath() override { return backend::ModulePath(); }
    void PinLibrary() override { backend::PinLibrary(); }
    char PathSeparator() override { return backend::PathSeparator(); }
    void ShowMessageBox(const char* text, const char* caption, unsigned style) override {
        backend::ShowMessageBox(text, caption, style);
    }
    int Beep(int frequencyHz, int durationMs) override { return backend::Beep(frequencyHz, durationMs); }
};

}  // namespace

// The table is built on the first call, so static constructors elsewhere may call this whatever
// order they run in. Later calls return the same object, which the caller must not delete.
Platform& SystemPlatform() {
    static SystemTable table;  // no state: safe to use during load and unload
    return table;
}

}  // namespace ircam::platform
