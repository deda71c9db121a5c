// The tools' table of the library's exports: it lists every function of the
// public header, every export resolves from the real library, unloading
// empties it, and a path that is not the library fails with a reason that
// names the path and what is missing, leaving nothing loaded.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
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
    EXPECT_TRUE(lib.HasHandleApi());
    EXPECT_TRUE(lib.HasMeasurementApi());
    EXPECT_TRUE(lib.HasMeasurementSetApi());
    EXPECT_EQ(lib.Stats().sessionOpen, 0);
    EXPECT_FALSE(lib.Load(IRCAM_LIBRARY_PATH, &error)) << "a second load into the same table";
    // Unloading empties the table; the table loads again after it.
    EXPECT_TRUE(lib.Unload());
    EXPECT_FALSE(lib.Loaded());
    EXPECT_EQ(lib.OpenDevice, nullptr);
    EXPECT_EQ(lib.IrcamOpen, nullptr);
    EXPECT_TRUE(lib.Unload()) << "nothing left to unload";
    ASSERT_TRUE(lib.Load(IRCAM_LIBRARY_PATH, &error)) << error;
    EXPECT_NE(lib.GetCalibrationStatus, nullptr);
}

TEST(IrcamApi, TheTableListsEveryFunctionOfThePublicHeader) {
    std::ifstream in(std::string(IRCAM_SOURCE_DIR) + "/include/ircam.h");
    ASSERT_TRUE(in) << "include/ircam.h";
    std::stringstream text;
    text << in.rdbuf();
    const std::string header = text.str();
    std::set<std::string> declared;
    const std::regex function(R"(IRCAM_CALL\s+(\w+)\s*\()");
    for (auto it = std::sregex_iterator(header.begin(), header.end(), function); it != std::sregex_iterator(); ++it)
        declared.insert((*it)[1]);
    std::set<std::string> listed;
#define IRCAM_TEST_LISTED(name) listed.insert(#name);
    IRCAM_TOOLS_EXPORTS(IRCAM_TEST_LISTED)
#undef IRCAM_TEST_LISTED
    EXPECT_GT(declared.size(), 20u) << "the header's declarations were not found";
    EXPECT_EQ(listed, declared);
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
        EXPECT_FALSE(lib.HasMeasurementSetApi());
        EXPECT_EQ(lib.Stats().datagramsReceived, 0u);
    }
}

}  // namespace
