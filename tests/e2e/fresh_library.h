// fresh_library.h - a fresh copy of the real libircam.so for one test.
#ifndef IRCAM_TESTS_E2E_FRESH_LIBRARY_H
#define IRCAM_TESTS_E2E_FRESH_LIBRARY_H

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ircam.h"
#include "support/temp_dir.h"

namespace ircam::e2e {

// A fresh copy of the library in its own folder (its own static state),
// loaded with that folder as the current directory, so the calibration-set
// files the test put there are listed and loaded. Messages go nowhere.
class FreshLibrary {
public:
    explicit FreshLibrary(const ircam::test::TempDir& folder) : previous_(std::filesystem::current_path()) {
        const std::string copy = folder.File("libircam.so");
        std::filesystem::copy_file(IRCAM_LIBRARY_PATH, copy);
        std::filesystem::current_path(folder.Path());  // the list comes from here
        handle_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle_, nullptr) << dlerror();
        if (handle_ == nullptr) return;
        Bind(OpenDevice, "OpenDevice");
        Bind(CloseDevice, "CloseDevice");
        Bind(PutCameraIPAddress, "PutCameraIPAddress");
        Bind(GetStreamStatistics, "GetStreamStatistics");
        Bind(SetMessageHandler, "SetMessageHandler");
        SetMessageHandler([](const char*, const char*, unsigned) {});
    }
    ~FreshLibrary() {
        if (handle_ != nullptr) dlclose(handle_);
        std::error_code error;
        std::filesystem::current_path(previous_, error);
    }
    FreshLibrary(const FreshLibrary&) = delete;
    FreshLibrary& operator=(const FreshLibrary&) = delete;

    bool Loaded() const { return handle_ != nullptr; }
    IrcamStreamStats Stats() const {
        IrcamStreamStats s{};
        GetStreamStatistics(&s, sizeof s);
        return s;
    }

    decltype(&::OpenDevice) OpenDevice = nullptr;
    decltype(&::CloseDevice) CloseDevice = nullptr;
    decltype(&::PutCameraIPAddress) PutCameraIPAddress = nullptr;
    decltype(&::GetStreamStatistics) GetStreamStatistics = nullptr;
    decltype(&::SetMessageHandler) SetMessageHandler = nullptr;

private:
    template <typename F>
    void Bind(F& function, const char* name) {
        function = reinterpret_cast<F>(dlsym(handle_, name));
        EXPECT_NE(function, nullptr) << name;
    }
    std::filesystem::path previous_;
    void* handle_ = nullptr;
};

}  // namespace ircam::e2e

#endif
