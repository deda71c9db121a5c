// tools_agree_e2e_test.cpp - ircam-capture and ircam-view agree: the
// options both have are the same options (name, unit, range, help), each
// says which object parameters it applied, as degrees and fractions, times
// are written as a person writes them (2.5 s), and cameras are numbered
// from 1 in the order of their --camera options. No camera streams: the
// tools open their cameras and find no frame.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim_harness.h"

namespace ircam::e2e {
namespace {

// A tool's run: its exit status and output.
struct ToolRun {
    int status = -1;
    std::string out, err;
};

class ToolsAgree : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CameraPortFree()) << kPortTaken;
        ASSERT_TRUE(WriteSimFolder(dir_));
    }

    // tool is "ircam-capture" or "ircam-view"; the library is the folder's copy.
    ToolRun Start(const std::string& tool, std::vector<std::string> args) {
        args.insert(args.begin(), {"--library", dir_.File("libircam.so")});
        if (tool == "ircam-view") args.insert(args.end(), {"--port", "0"});
        const std::string program = std::string(IRCAM_TOOLS_DIR) + (tool == "ircam-view" ? "/view/" : "/capture/") + tool;
        static int serial = 0;
        const std::string base = dir_.File(tool + "-" + std::to_string(++serial));
        Process p(program, args, base + ".out", base + ".err", dir_.Path());
        ToolRun run;
        run.status = p.Wait(30000);
        run.out = p.Out();
        run.err = p.Err();
        EXPECT_TRUE(Eventually(CameraPortFree, 20000)) << kPortTaken;
        return run;
    }

    TempDir dir_;
};

// The lines of the help text that describe option name (its first line
// and the description lines under it).
std::string HelpOf(const std::string& help, const std::string& name) {
    const size_t at = help.find("\n  " + name + " ");
    if (at == std::string::npos) return "(no " + name + ")";
    const size_t end = help.find("\n  -", at + 1);
    std::string lines = help.substr(at, end == std::string::npos ? std::string::npos : end - at);
    lines.erase(lines.find_last_not_of(" \n") + 1);
    return lines;
}

// A number with a zero at the end of its decimals.
const std::regex& TrailingZeros() {
    static const std::regex pattern(R"([0-9]\.[0-9]*0([^0-9.]|$))");
    return pattern;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(ToolsAgree, EachCommandLineSaysWhatItAppliedInTheToolsCommonUnits) {
    const std::string folder = dir_.Path();
    struct Case {
        const char* name;
        const char* tool;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> out;  // each a part of the standard output
        std::vector<std::string> err;  // each a part of the standard error
    };
    const Case cases[] = {
        {"the emissivity alone: the whole set it applied",
         "ircam-capture",
         {"--emissivity", "0.3", "--timeout", "0.5"},
         1,
         {"ircam-capture: object parameters emissivity 0.3, reflected 24 C, atmosphere 24 C, transmission 1\n"},
         {"no frame arrived within 0.5 s."}},
        {"every object parameter, a camera with its own folder",
         "ircam-capture",
         {"--camera", "127.0.0.2:" + folder, "--reflected", "22.5", "--atmosphere", "30", "--transmission", "0.9",
          "--timeout", "1"},
         1,
         {"ircam-capture: camera 1 (127.0.0.2): object parameters emissivity 1, reflected 22.5 C, atmosphere 30 C, "
          "transmission 0.9\n"},
         {"no frame arrived within 1 s from camera 1 (127.0.0.2)."}},
        {"two cameras, numbered from 1",
         "ircam-capture",
         {"--camera", "127.0.0.2:" + folder, "--camera", "127.0.0.3:" + folder, "--emissivity", "0.95",
          "--timeout", "0.25"},
         1,
         {"ircam-capture: camera 1 (127.0.0.2): object parameters emissivity 0.95,",
          "ircam-capture: camera 2 (127.0.0.3): object parameters emissivity 0.95, reflected 24 C,"},
         {"no frame arrived within 0.25 s from camera 1 (127.0.0.2)."}},
        {"the viewer's cameras with the same options",
         "ircam-view",
         {"--camera", "127.0.0.2", "--camera", "127.0.0.3", "--emissivity", "0.95", "--atmosphere", "18.25",
          "--duration", "0.2"},
         0,
         {"ircam-view: camera 1 (127.0.0.2): object parameters emissivity 0.95, reflected 24 C, atmosphere 18.25 C, "
          "transmission 1\n",
          "ircam-view: camera 2 (127.0.0.3): object parameters emissivity 0.95,"},
         {}},
        {"the viewer without object parameters leaves the library's", "ircam-view", {"--duration", "0.2"}, 0, {}, {}},
        // Out of range, in either tool alike.
        {"capture: no emissivity of 0", "ircam-capture", {"--emissivity", "0"}, 2, {}, {"--emissivity", "not in range"}},
        {"view: no emissivity of 0", "ircam-view", {"--emissivity", "0"}, 2, {}, {"--emissivity", "not in range"}},
        {"capture: no transmission above 1", "ircam-capture", {"--transmission", "1.5"}, 2, {}, {"--transmission"}},
        {"view: no transmission above 1", "ircam-view", {"--transmission", "1.5"}, 2, {}, {"--transmission"}},
        {"capture: lens-cap timeout below 0.1 s", "ircam-capture", {"--lens-cap-timeout", "0.05"}, 2, {},
         {"--lens-cap-timeout"}},
        {"view: lens-cap timeout below 0.1 s", "ircam-view", {"--lens-cap-timeout", "0.05"}, 2, {},
         {"--lens-cap-timeout"}},
        // The length of a recording is its --duration; the older --seconds still works.
        {"a duration without a recording", "ircam-capture", {"--duration", "2"}, 2, {},
         {"--duration is the length of a recording: give --record FILE.h5"}},
        {"the older name of the duration", "ircam-capture", {"--seconds", "2"}, 2, {},
         {"--duration is the length of a recording"}},
        {"a duration and a frame count", "ircam-capture",
         {"--record", dir_.File("r.h5"), "--duration", "1", "--frames", "3"}, 2, {}, {"excludes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = Start(c.tool, c.args);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        for (const std::string& part : c.out) EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n" << run.out;
        for (const std::string& part : c.err) EXPECT_NE(run.err.find(part), std::string::npos) << part << "\n" << run.err;
        // No number ends in zeros after its point (3.000000 s, 0.300000).
        EXPECT_FALSE(std::regex_search(run.err, TrailingZeros())) << run.err;
        for (const std::string& line : Lines(run.out))
            if (line.find("object parameters") != std::string::npos) {
                EXPECT_FALSE(std::regex_search(line, TrailingZeros())) << line;
            }
        if (std::string(c.name).find("leaves the library's") != std::string::npos) {
            EXPECT_EQ(run.out.find("object parameters"), std::string::npos) << run.out;
        }
    }
}

TEST_F(ToolsAgree, TheOptionsBothToolsHaveAreTheSame) {
    const ToolRun capture = Start("ircam-capture", {"--help"});
    const ToolRun view = Start("ircam-view", {"--help"});
    ASSERT_EQ(capture.status, 0) << capture.err;
    ASSERT_EQ(view.status, 0) << view.err;
    for (const char* name : {"--library", "--room-temp", "--room-gray", "--uncover-command", "--settle-frames",
                             "--lens-cap-timeout", "--emissivity", "--reflected", "--atmosphere", "--transmission"}) {
        EXPECT_EQ(HelpOf(capture.out, name), HelpOf(view.out, name)) << name;
        EXPECT_EQ(HelpOf(capture.out, name).find("(no "), std::string::npos) << name;
    }
    // Both take the cameras the same way, each a --camera, numbered from 1 as given.
    EXPECT_NE(HelpOf(capture.out, "--camera").find("ADDRESS[:FOLDER]"), std::string::npos);
    EXPECT_NE(HelpOf(view.out, "--camera").find("ADDRESS[:FOLDER]"), std::string::npos);
    // The older name of the recording's duration is not offered.
    EXPECT_EQ(capture.out.find("--seconds"), std::string::npos);
}

}  // namespace
}  // namespace ircam::e2e
