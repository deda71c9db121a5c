// forwarding_platform.h - a platform that passes every call to another one.
//
// The base of platforms that change a few calls and leave the rest to an
// inner platform (the test fake over the system's backend): a derived class
// overrides only what it changes and calls Inner() or the base member for
// the rest. Written once here so that a new member of Platform is forwarded
// in one place.
#ifndef IRCAM_PLATFORM_FORWARDING_PLATFORM_H
#define IRCAM_PLATFORM_FORWARDING_PLATFORM_H

#include "base/private.h"
#include "platform/platform.h"

namespace ircam::platform {

class ForwardingPlatform : public Platform {
public:
    // inner must outlive this platform. The second form makes a platform of
    // this family (the fake, say) the inner one: without it that argument
    // would pick the deleted copy constructor.
    explicit ForwardingPlatform(Platform& inner) : inner_(inner) {}
    explicit ForwardingPlatform(ForwardingPlatform& inner) : inner_(inner) {}
    ForwardingPlatform(const ForwardingPlatform&) = delete;
    ForwardingPlatform& operator=(const ForwardingPlatform&) = delete;

    Platform& Inner() const { return inner_; }

    bool NetworkStartup() override { return inner_.NetworkStartup(); }
    uint32_t ParseIpv4(const char* text) override { return inner_.ParseIpv4(text); }
    std::unique_ptr<UdpSocket> OpenUdp(uint16_t port, int receiveBufferBytes) override {
        return inner_.OpenUdp(port, receiveBufferBytes);
    }
    std::unique_ptr<Event> NewEvent() override { return inner_.NewEvent(); }
    std::unique_ptr<Thread> StartThread(void (*entry)(void*), void* argument,
                                        ThreadPriority priority) override {
        return inner_.StartThread(entry, argument, priority);
    }
    void Sleep(int milliseconds) override { inner_.Sleep(milliseconds); }
    uint64_t NowNs() override { return inner_.NowNs(); }
    std::unique_ptr<File> OpenFile(const std::string& path, FileMode mode) override {
        return inner_.OpenFile(path, mode);
    }
    bool FileExists(const std::string& path) override { return inner_.FileExists(path); }
    bool FindFiles(const std::string& directory, const std::string& pattern,
                   const std::function<void(const char* name)>& found) override {
        return inner_.FindFiles(directory, pattern, found);
    }
    std::string CurrentDirectory() override { return inner_.CurrentDirectory(); }
    std::string ModulePath() override { return inner_.ModulePath(); }
    void PinLibrary() override { inner_.PinLibrary(); }
    char PathSeparator() override { return inner_.PathSeparator(); }
    void ShowMessageBox(const char* text, const char* caption, unsigned style) override {
        inner_.ShowMessageBox(text, caption, style);
    }
    int Beep(int frequencyHz, int durationMs) override { return inner_.Beep(frequencyHz, durationMs); }

private:
    Platform& inner_;
};

}  // namespace ircam::platform

#endif  // IRCAM_PLATFORM_FORWARDING_PLATFORM_H
