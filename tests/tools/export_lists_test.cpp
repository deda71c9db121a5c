// The lists of the library's functions kept outside the library, checked
// against the public header: Python's ctypes tables (each name declared,
// with as many parameters as the header gives it, and a result where the
// header has one) and the element tests' scripted camera (each function it
// stands in for is declared). The map and the tools' table have tests of
// their own.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReadSource(const std::string& path) {
    std::ifstream in(std::string(IRCAM_SOURCE_DIR) + "/" + path);
    EXPECT_TRUE(in) << path;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Items of a comma-separated list, commas inside brackets not counted; an
// empty list (or C's "void") has none.
std::vector<std::string> SplitTopLevel(const std::string& list) {
    std::vector<std::string> items;
    std::string item;
    int depth = 0;
    for (char c : list) {
        if (c == '(' || c == '[') ++depth;
        if (c == ')' || c == ']') --depth;
        if (c == ',' && depth == 0) {
            items.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    items.push_back(item);
    std::vector<std::string> kept;
    for (std::string& s : items) {
        const size_t b = s.find_first_not_of(" \t\r\n");
        if (b == std::string::npos) continue;
        s = s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
        if (s != "void") kept.push_back(s);
    }
    return kept;
}

struct Declared {
    bool returnsVoid;
    size_t parameters;
};

std::map<std::string, Declared> HeaderFunctions() {
    const std::string header = ReadSource("include/ircam.h");
    std::map<std::string, Declared> functions;
    const std::regex declaration(R"(IRCAM_API\s+([^;(]*?)\s*IRCAM_CALL\s+(\w+)\s*\(([^;]*?)\)\s*;)");
    for (auto it = std::sregex_iterator(header.begin(), header.end(), declaration); it != std::sregex_iterator();
         ++it) {
        functions[(*it)[2]] = {(*it)[1] == "void", SplitTopLevel((*it)[3]).size()};
    }
    return functions;
}

// The text from open (at text[from]) to its matching close.
std::string Bracketed(const std::string& text, size_t from, char open, char close) {
    int depth = 0;
    for (size_t k = from; k < text.size(); ++k) {
        if (text[k] == open) ++depth;
        if (text[k] == close && --depth == 0) return text.substr(from + 1, k - from - 1);
    }
    return {};
}

TEST(ExportLists, PythonBindsEachFunctionAsTheHeaderDeclaresIt) {
    const std::map<std::string, Declared> header = HeaderFunctions();
    ASSERT_GT(header.size(), 20u) << "the header's declarations were not found";
    const std::string native = ReadSource("python/ircam/_native.py");
    // Table entries `"Name": (RESULT, [ARGUMENTS])` and lookups
    // `_bind("Name", RESULT, [ARGUMENTS])`.
    const std::regex binding(R"re("(Ircam\w+)"\s*(?::\s*\(|,))re");
    std::set<std::string> bound;
    for (auto it = std::sregex_iterator(native.begin(), native.end(), binding); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        const size_t after = static_cast<size_t>(it->position() + it->length());
        const size_t open = native.find('[', after);
        ASSERT_NE(open, std::string::npos) << name;
        const std::string result = native.substr(after, open - after);
        const std::vector<std::string> arguments = SplitTopLevel(Bracketed(native, open, '[', ']'));
        const auto declared = header.find(name);
        ASSERT_NE(declared, header.end()) << "Python binds " << name << ", which the header does not declare";
        EXPECT_EQ(arguments.size(), declared->second.parameters) << name << "'s arguments";
        EXPECT_EQ(result.find("None") != std::string::npos, declared->second.returnsVoid) << name << "'s result";
        bound.insert(name);
    }
    EXPECT_GT(bound.size(), 30u) << "Python's tables were not found";
    // What Python leaves out, on purpose: the flat functions (the package
    // speaks the handle API) and the lens-cap type, which its Camera does
    // not offer.
    const std::set<std::string> leftOut = {"IrcamSetLensCapType", "IrcamGetLensCapType"};
    for (const auto& [name, declared] : header) {
        if (name.rfind("Ircam", 0) != 0) continue;
        EXPECT_TRUE(bound.count(name) != 0 || leftOut.count(name) != 0) << "Python does not bind " << name;
        EXPECT_FALSE(bound.count(name) != 0 && leftOut.count(name) != 0) << name << " is bound after all";
    }
}

TEST(ExportLists, TheScriptedCameraStandsInOnlyForDeclaredFunctions) {
    const std::map<std::string, Declared> header = HeaderFunctions();
    const std::string scripted = ReadSource("tests/gst/scripted_camera.cpp");
    const std::regex definition(R"(IRCAM_CALL\s+(\w+)\s*\()");
    size_t count = 0;
    for (auto it = std::sregex_iterator(scripted.begin(), scripted.end(), definition); it != std::sregex_iterator();
         ++it, ++count) {
        EXPECT_NE(header.find((*it)[1]), header.end()) << "the scripted camera defines " << (*it)[1]
                                                       << ", which the header does not declare";
    }
    EXPECT_GT(count, 10u) << "the scripted camera's functions were not found";
}

}  // namespace
