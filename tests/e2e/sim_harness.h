// sim_harness.h - what the simulator's end-to-end tests share: the real
// libircam.so loaded with dlopen, the built tools run as child processes
// with bounded waits (support/child_process.h), temporary folders and the camera port check.
#ifndef IRCAM_TESTS_E2E_SIM_HARNESS_H
#define IRCAM_TESTS_E2E_SIM_HARNESS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ircam.h"
#include "support/camera_port.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tools/common/ircam_api.h"

namespace ircam::e2e {

using Library = tools::IrcamLibrary;

// The real shared library, loaded once for the whole test program. It stays
// loaded until the process ends: a test that failed with a session open
// must not have the library's code unmapped under its threads.
inline Library& SharedLibrary() {
    static Library* lib = [] {
        auto* l = new Library;
        std::string error;
        if (!l->Load(IRCAM_LIBRARY_PATH, &error)) throw std::runtime_error(error);
        return l;
    }();
    return *lib;
}

using test::CameraPortFree;
constexpr const char* kPortTaken =
    "UDP port 6351 is taken by another process (another end-to-end test or a host on this machine); "
    "these tests need it: run them one at a time (ctest runs the e2e label under one resource lock)";

inline std::string ToolPath(const std::string& tool) {
    return std::string(IRCAM_TOOLS_DIR) + "/" + (tool == "ircam-sim" ? "sim/" : "capture/") + tool;
}

using test::TempDir;

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A child process with its standard output and error in files.
class Process : public test::ChildProcess {
public:
    Process(const std::string& program, const std::vector<std::string>& args, const std::string& outPath,
            const std::string& errPath, const std::string& workDir = "")
        : ChildProcess(WithProgram(program, args), outPath, errPath, workDir), out_(outPath), err_(errPath) {}
    std::string Out() const { return ReadText(out_); }
    std::string Err() const { return ReadText(err_); }

private:
    static std::vector<std::string> WithProgram(const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    std::string out_, err_;
};

// Runs a tool to its end (bounded); returns the exit status (-1: killed).
inline int RunTool(const TempDir& dir, const std::string& tool, const std::vector<std::string>& args,
                   std::string* out, std::string* err, int timeoutMs = 20000,
                   const std::string& workDir = "") {
    static int serial = 0;
    std::string base = dir.File(tool + "-" + std::to_string(++serial));
    Process p(ToolPath(tool), args, base + ".out", base + ".err", workDir);
    int rc = p.Wait(timeoutMs);
    if (out) *out = p.Out();
    if (err) *err = p.Err();
    return rc;
}

// Polls until condition holds or timeoutMs pass.
inline bool Eventually(const std::function<bool()>& condition, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A folder for the simulator and the capture tool: a copy of the library
// with the simulated camera's calibration files beside it (ircam-sim
// --write-calibration).
inline ::testing::AssertionResult WriteSimFolder(const TempDir& dir) {
    std::error_code copied;
    std::filesystem::copy_file(IRCAM_LIBRARY_PATH, dir.File("libircam.so"), copied);
    if (copied) return ::testing::AssertionFailure() << "cannot copy the library: " << copied.message();
    std::string out, err;
    if (RunTool(dir, "ircam-sim", {"--write-calibration", dir.Path()}, &out, &err) != 0)
        return ::testing::AssertionFailure() << "ircam-sim --write-calibration failed: " << err;
    return ::testing::AssertionSuccess();
}

// Starts the simulator with args, writing its first raw frame to raw.bin
// in dir, and waits (bounded) until that frame is there whole: by then it
// streams.
inline std::unique_ptr<Process> StartSimWritingRaw(const TempDir& dir, std::vector<std::string> args) {
    const std::string raw = dir.File("raw.bin");
    args.push_back("--write-raw");
    args.push_back(raw);
    auto sim = std::make_unique<Process>(ToolPath("ircam-sim"), args, dir.File("sim.out"), dir.File("sim.err"));
    EXPECT_TRUE(Eventually(
        [&] { return std::filesystem::exists(raw) && std::filesystem::file_size(raw) == 655360; }, 5000))
        << sim->Err();
    return sim;
}

// A frame of temperatures as the capture tool writes it (--float): 512 x
// 640 little-endian floats.
inline std::vector<float> ReadFrameFloats(const std::string& path) {
    const std::string bytes = ReadText(path);
    std::vector<float> t(IRCAM_ROTATED_PIXELS);
    EXPECT_EQ(bytes.size(), t.size() * sizeof(float)) << path;
    std::memcpy(t.data(), bytes.data(), std::min(bytes.size(), t.size() * sizeof(float)));
    return t;
}

}  // namespace ircam::e2e

#endif  // IRCAM_TESTS_E2E_SIM_HARNESS_H
