// The tools' table of the library's exports: every export resolves from the
// real library, and a path that is not the library fails with a reason that
// names the path and what is missing, leaving nothing loaded.
#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"
#include "tools/common/ircam_api.h"

namespace {

using ircam::tools::IrcamLibrary;

TEST(IrcamApi, EveryExportResolvesFromTheLibrary) {
    IrcamLibrary lib;
    std::string error;
    ASSERT_TRUE(lib.Load(IRCAM_LIBRARY_PATH, &error)) << error;
    EXPECT_TRUE(lib.Loaded());
#define IRCAM_TEST_RESOLVED(name) EXPECT_NE(lib.name, nullptr) << #name;
    IRCAM_TOOLS_EXPORTS(IRCAM_TEST_RESOLVED)
#undef IRCAM_TEST_RESOLVED
    EXPECT_EQ(lib.Stats().sessionOpen, 0);
    EXPECT_FALSE(lib.Load(IRCAM_LIBRARY_PATH, &error)) << "a second load into the same table";
}

TEST(IrcamApi, LoadFailuresSayWhyAndLeaveNothingLoaded) {
    ircam::test::TempDir dir;
    const std::string absent = dir.File("libabsent.so");
    struct Case {
        std::string path;
        std::string reason;  // the start of the error
        std::string names;   // exports the error must name
    };
    const Case cases[] = {
        {absent, "cannot load " + absent + ": ", ""},
        // A real shared library, but not this one: every export is missing.
        {"libm.so.6", "libm.so.6 lacks OpenDevice, CloseDevice, AutoFocus", "GetStreamStatistics"},
    };
    for (const Case& c : cases) {
        IrcamLibrary lib;
        std::string error;
        EXPECT_FALSE(lib.Load(c.path, &error)) << c.path;
        EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
        EXPECT_NE(error.find(c.names), std::string::npos) << error;
        EXPECT_FALSE(lib.Loaded());
        EXPECT_EQ(lib.OpenDevice, nullptr) << "the table stays empty";
        EXPECT_EQ(lib.Stats().datagramsReceived, 0u);
    }
}

}  // namespace
