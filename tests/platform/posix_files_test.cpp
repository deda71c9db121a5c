// The POSIX directory listing: it says whether the directory could be
// listed at all, so that a failure is not taken for an empty folder.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace ircam::platform {
namespace {

TEST(PosixFiles, ListingReportsWhetherTheDirectoryCouldBeListed) {
    test::TempDir folder;
    std::vector<std::string> names;
    auto collect = [&](const char* name) { names.emplace_back(name); };
    EXPECT_TRUE(SystemPlatform().FindFiles(folder.Path(), "kivset*.kiv", collect)) << "an empty folder is listed";
    EXPECT_TRUE(names.empty());
    std::ofstream(folder.File("KIVSET240.KIV")).put('x');
    EXPECT_TRUE(SystemPlatform().FindFiles(folder.Path(), "kivset*.kiv", collect));
    EXPECT_EQ(names, std::vector<std::string>{"KIVSET240.KIV"});

    names.clear();
    EXPECT_FALSE(SystemPlatform().FindFiles(folder.File("absent"), "kivset*.kiv", collect));
    EXPECT_FALSE(SystemPlatform().FindFiles(folder.File("KIVSET240.KIV"), "*", collect)) << "a file is no directory";

    // With no descriptor left the directory cannot be opened.
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &none));
    const bool listed = SystemPlatform().FindFiles(folder.Path(), "kivset*.kiv", collect);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_FALSE(listed);
    EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace ircam::platform
