// fresh_library.h - a fresh copy of the real libircam.so for one test.
#ifndef IRCAM_TESTS_E2E_FRESH_LIBRARY_H
#define IRCAM_TESTS_E2E_FRESH_LIBRARY_H

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ircam.h"
#include "support/temp_dir.h"
#include "tools/common/ircam_api.h"

namespace ircam::e2e {

// A fresh copy of the library in its own folder (its own static state),
// loaded through the tools' table with that folder as the current
// directory, so the calibration-set files the test put there are listed
// and loaded. Messages go nowhere. The library is unloaded before the
// current directory is given back.
class FreshLibrary : public tools::IrcamLibrary {
public:
    explicit FreshLibrary(const ircam::test::TempDir& folder) : previous_(std::filesystem::current_path()) {
        const std::string copy = folder.File("libircam.so");
        std::filesystem::copy_file(IRCAM_LIBRARY_PATH, copy);
        std::filesystem::current_path(folder.Path());  // the list comes from here
        std::string error;
        EXPECT_TRUE(Load(copy, &error)) << error;
        if (Loaded()) SetMessageHandler([](const char*, const char*, unsigned) {});
    }
    ~FreshLibrary() {
        Unload();
        std::error_code error;
        std::filesystem::current_path(previous_, error);
    }
    FreshLibrary(const FreshLibrary&) = delete;
    FreshLibrary& operator=(const FreshLibrary&) = delete;

private:
    std::filesystem::path previous_;
};

}  // namespace ircam::e2e

#endif
