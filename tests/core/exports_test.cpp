// The shared library exports exactly the public functions, nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "support/export_names.h"

namespace {

TEST(Exports, SharedLibraryExportsExactlyThePublicFunctions) {
    const std::set<std::string>& expected = ircam::test::kExportedNames;
    // popen runs this through the shell, so the quotes keep a path with spaces in one piece.
    std::string command = std::string("nm -D --defined-only '") + IRCAM_LIBRARY_PATH + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        char address[64], type[8], name[400];
        // Each width is one less than its array, leaving room for the terminator. Lines without
        // all three fields are passed over.
        if (sscanf(line, "%63s %7s %399s", address, type, name) != 3) continue;
        std::string symbol = name;
        if (symbol.find('@') != std::string::npos) continue;  // version nodes
        exported.insert(symbol);
    }
    int status = pclose(pipe);
    // Skips only if nm failed and listed nothing; an empty list from a successful run still
    // reaches the comparison.
    if (exported.empty() && status != 0) GTEST_SKIP() << "nm is not available";
    EXPECT_EQ(exported, expected);
}

}  // namespace
