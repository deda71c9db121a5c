// Tests of the list of calibration-set names.
#include <gtest/gtest.h>

#include <string>

#include "calibration/file_link.h"

namespace ircam::test {
namespace {

TEST(FileLink, AddCountsAndClearEmpties) {
    CFileLink list;
    EXPECT_EQ(0, list.Count());
    EXPECT_FALSE(list.Contains("a"));
    EXPECT_EQ(1, list.Add("/d/kivset240.kiv"));
    EXPECT_EQ(2, list.Add("/d/kivset300.kiv"));
    EXPECT_EQ(3, list.Add("/d/kivset300.kiv"));  // duplicates are kept
    list.Clear();
    EXPECT_EQ(0, list.Count());
    EXPECT_FALSE(list.Contains("/d/kivset240.kiv"));
    EXPECT_EQ(1, list.Add("/e/x"));  // usable again after Clear
    EXPECT_TRUE(list.Contains("/e/x"));
}

TEST(FileLink, ContainsIsACaseSensitivePrefixMatch) {
    CFileLink list;
    list.Add("/d/kivset240.kiv");
    list.Add("/d/KIVSET300.KIV");
    list.Add("/d/kivset2400.kiv");
    struct Probe {
        const char* text;
        bool found;
    };
    const Probe probes[] = {
        {"/d/kivset240.kiv", true},      // whole name
        {"/d/kivset24", true},           // prefix of two names
        {"/d/kivset2400.kiv", true},
        {"/d/kivset240.kiv.bak", false}, // longer than every name it starts like
        {"/d/kivset300.kiv", false},     // differs in case only
        {"/d/KIVSET300.KIV", true},
        {"/D/kivset240.kiv", false},
        {"", true},                      // the empty text begins every name
        {"/d/kivset241.kiv", false},
    };
    for (const Probe& p : probes) EXPECT_EQ(p.found, list.Contains(p.text)) << p.text;
    EXPECT_FALSE(list.Contains(nullptr));
}

TEST(FileLink, NamesThatDoNotFitAreRefused) {
    CFileLink list;
    const std::string fits(259, 'a');
    const std::string tooLong(260, 'a');
    EXPECT_EQ(1, list.Add(fits.c_str()));
    EXPECT_EQ(-1, list.Add(tooLong.c_str()));
    EXPECT_EQ(-1, list.Add(nullptr));
    EXPECT_EQ(1, list.Count());
    EXPECT_TRUE(list.Contains(fits.c_str()));
    EXPECT_FALSE(list.Contains(tooLong.c_str()));
}

}  // namespace
}  // namespace ircam::test
