// The library's folders depend on each other in one direction only, read
// from the include lines of their sources. From the top down:
//
//   core (with core/exports)
//   acquisition
//   calibration
//   correction, measurement   (side by side: neither includes the other)
//   platform
//   base
//
// A folder includes only folders below it (and include/ircam.h), so the
// graph has no cycle and nothing below core/ reaches up into it. The C
// boundary is core/exports/ alone, and every internal header refuses to
// compile outside the library's own targets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Rank of each folder of the library; an include must go to a lower rank
// (or stay in its own folder).
const std::map<std::string, int> kRank = {
    {"core", 6}, {"acquisition", 5}, {"calibration", 4}, {"correction", 3},
    {"measurement", 3}, {"platform", 2}, {"base", 1},
};

struct Source {
    std::string path;    // relative to the source root
    std::string folder;  // its top-level folder
    std::string text;
};

std::vector<Source> LibrarySources() {
    const fs::path root = IRCAM_SOURCE_DIR;
    std::vector<Source> sources;
    for (const auto& [folder, rank] : kRank) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const std::string extension = entry.path().extension().string();
            if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            sources.push_back({fs::relative(entry.path(), root).generic_string(), folder, text.str()});
        }
    }
    return sources;
}

// The top-level folders a source includes with "folder/..." lines.
std::set<std::string> IncludedFolders(const Source& source) {
    static const std::regex kInclude(R"(^\s*#\s*include\s*"([a-z_]+)/)");
    std::set<std::string> folders;
    std::istringstream lines(source.text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, kInclude)) folders.insert(match[1]);
    }
    return folders;
}

TEST(Layers, IncludesPointDownOnly) {
    const std::vector<Source> sources = LibrarySources();
    ASSERT_GT(sources.size(), 40u);
    std::map<std::string, std::set<std::string>> graph;  // folder -> folders it includes
    for (const Source& source : sources) {
        for (const std::string& target : IncludedFolders(source)) {
            if (target == source.folder) continue;
            graph[source.folder].insert(target);
            const auto rank = kRank.find(target);
            if (rank == kRank.end()) {
                ADD_FAILURE() << source.path << " includes " << target << "/, which is no folder of the library";
            } else if (rank->second >= kRank.at(source.folder)) {
                ADD_FAILURE() << source.path << " (" << source.folder << ") includes " << target
                              << "/, which is not below it";
            }
        }
    }
    if (HasFailure()) {
        for (const auto& [from, to] : graph) {
            std::string line = from + " ->";
            for (const std::string& t : to) line += " " + t;
            std::cout << line << "\n";
        }
    }
    // The order is used, not only allowed: each layer leans on the next.
    EXPECT_TRUE(graph["core"].count("acquisition"));
    EXPECT_TRUE(graph["acquisition"].count("calibration"));
    EXPECT_TRUE(graph["calibration"].count("measurement"));
    EXPECT_TRUE(graph["calibration"].count("correction"));
    EXPECT_TRUE(graph["correction"].count("base"));
    EXPECT_TRUE(graph["correction"].count("platform"));
    EXPECT_TRUE(graph["platform"].count("base"));
    EXPECT_TRUE(graph["base"].empty()) << "base/ is the bottom: it includes no other folder";
}

TEST(Layers, ExportsLiveInCoreExportsOnly) {
    static const std::regex kExport(R"(extern\s+"C")");
    static const std::regex kEntryPoint(R"(extern\s+"C"\s+BOOL\s+WINAPI\s+DllMain\b)");
    static const std::regex kAccessor(R"(\b(CalibStore|LensCalib|SetList|DefaultCamera|SharedPort|OpenCameras|ProcessLibraryDirectory)\(\))");
    for (const Source& source : LibrarySources()) {
        const bool boundary = source.path.rfind("core/exports/", 0) == 0;
        // DllMain is the system's load notification, not an export of the library.
        const std::string text = std::regex_replace(source.text, kEntryPoint, "");
        if (!boundary && std::regex_search(text, kExport)) {
            ADD_FAILURE() << source.path << " defines an extern \"C\" function outside core/exports/";
        }
        if (!boundary && source.path != "core/library.cpp" && source.path != "core/library.h" &&
            std::regex_search(source.text, kAccessor)) {
            ADD_FAILURE() << source.path << " reaches for a process-wide object itself";
        }
    }
}

TEST(Layers, InternalHeadersIncludeThePrivateMark) {
    for (const Source& source : LibrarySources()) {
        if (source.path.size() < 2 ||
            source.path.compare(source.path.size() - 2, 2, ".h") != 0 || source.path == "base/private.h") {
            continue;
        }
        EXPECT_NE(std::string::npos, source.text.find("#include \"base/private.h\"")) << source.path;
    }
}

}  // namespace
