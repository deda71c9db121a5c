// The demo's parts in a temporary folder: the simulator writes its
// calibration files beside a copy of the library and streams; the capture
// tool, run in that folder, must show the scene's temperatures (hand about
// 34, cup about 60, wall at room temperature) with the stripes and the
// vignette removed by the gain and offset correction of those files, with
// and without a lens-cap calibration. When nothing arrives it must say what
// to check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "sim.h"
#include "sim_harness.h"

namespace ircam::e2e {
namespace {

namespace fs = std::filesystem;

struct Patch {
    double mean = 0.0, spread = 0.0;  // mean and standard deviation
};

class SimDemo : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CameraPortFree()) << kPortTaken;
        ASSERT_TRUE(WriteSimFolder(dir_));
        for (const char* name : {"kivset200.kiv", "kivset240.kiv", "kivset300.kiv", "kivset.kiv", "adjtmp.dat"})
            ASSERT_TRUE(fs::exists(dir_.File(name))) << name;
    }

    // Streams for at most 30 s at 100 frames a second (stopped when the capture is done).
    std::unique_ptr<Process> StartSim(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"--rate", "100", "--duration", "30"};
        args.insert(args.end(), extra.begin(), extra.end());
        return StartSimWritingRaw(dir_, args);
    }

    int Capture(const std::vector<std::string>& extra, std::string* out, std::string* err,
                const char* timeout = "5") {
        std::vector<std::string> args{"--library", dir_.File("libircam.so"), "--frames", "4", "--timeout", timeout,
                                      "--png", dir_.File("capture.png"), "--float", dir_.File("t.f32"), "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunTool(dir_, "ircam-capture", args, out, err, 60000, dir_.Path());
    }

    std::vector<float> Temperatures(const std::string& name = "t.f32") { return ReadFrameFloats(dir_.File(name)); }

    static Patch At(const std::vector<float>& t, int cx, int cy, int half = 6) {
        double sum = 0, sum2 = 0;
        int n = 0;
        for (int y = cy - half; y <= cy + half; ++y)
            for (int x = cx - half; x <= cx + half; ++x) {
                double v = t[static_cast<size_t>(y) * IRCAM_ROTATED_WIDTH + x];
                sum += v;
                sum2 += v * v;
                ++n;
            }
        Patch p;
        p.mean = sum / n;
        p.spread = std::sqrt(std::max(0.0, sum2 / n - p.mean * p.mean));
        return p;
    }

    TempDir dir_;
};

bool IsPng(const std::string& path) {
    std::string head = ReadText(path).substr(0, 8);
    return head == std::string("\x89PNG\r\n\x1a\n", 8);
}

TEST_F(SimDemo, CaptureShowsTheSceneWithoutStripesAndVignette) {
    auto sim = StartSim();
    std::string out, err;

    // First without the lens-cap calibration: the scene and the correction.
    ASSERT_EQ(Capture({}, &out, &err), 0) << out << err;
    std::vector<float> plain = Temperatures();
    // Then with it, answering the prompt by switching the simulator to its
    // uniform scene and back.
    const std::string pid = std::to_string(sim->pid());
    ASSERT_EQ(Capture({"--lens-cap", "--cover-command", "kill -USR1 " + pid, "--uncover-command",
                       "kill -USR2 " + pid, "--side-by-side", dir_.File("side.png"), "--raw-frame", dir_.File("raw.bin"),
                       "--png16", dir_.File("gray16.png"), "--csv", dir_.File("t.csv")},
                      &out, &err),
              0)
        << out << err;
    std::vector<float> flat = Temperatures();
    sim->Signal(SIGTERM);
    EXPECT_EQ(sim->Wait(5000), 0) << sim->Err();

    for (const char* png : {"capture.png", "side.png", "gray16.png"}) EXPECT_TRUE(IsPng(dir_.File(png))) << png;

    // The objects at their temperatures, flat within each.
    struct Expect {
        sim::Landmark where;
        double temperature;
    };
    for (const Expect& e : {Expect{sim::kPalm, 34.0}, Expect{sim::kCup, 60.0}, Expect{sim::kWall, 24.0}}) {
        Patch p = At(flat, e.where.x, e.where.y);
        EXPECT_NEAR(p.mean, e.temperature, 1.0) << e.where.name;
        // The raw stripes are worth several degrees; corrected, only the
        // sensor noise (a few hundredths) remains.
        EXPECT_LT(p.spread, 0.2) << e.where.name;
    }
    // The vignette: two wall patches at the same height, one near a corner.
    // The optics darken the corner by more than a degree; the calibration
    // files' tables take that out, so the two agree before the lens-cap
    // calibration as after it.
    double before = At(plain, 300, 40).mean - At(plain, 480, 40).mean;
    double after = At(flat, 300, 40).mean - At(flat, 480, 40).mean;
    EXPECT_LT(std::fabs(before), 0.25);
    EXPECT_LT(std::fabs(after), 0.25);
    for (const Expect& e : {Expect{sim::kPalm, 34.0}, Expect{sim::kCup, 60.0}, Expect{sim::kWall, 24.0}})
        EXPECT_NEAR(At(plain, e.where.x, e.where.y).mean, e.temperature, 0.3) << e.where.name << " without the lens cap";

    // The CSV holds the same temperatures, 640 rows of 512.
    {
        std::ifstream csv(dir_.File("t.csv"));
        std::string line;
        int rows = 0;
        while (std::getline(csv, line)) {
            if (rows == sim::kPalm.y) {
                std::stringstream cells(line);
                std::string cell;
                int column = 0;
                while (std::getline(cells, cell, ',') && column < sim::kPalm.x) ++column;
                EXPECT_NEAR(std::stod(cell),
                            flat[static_cast<size_t>(sim::kPalm.y) * IRCAM_ROTATED_WIDTH + sim::kPalm.x], 0.006);
            }
            EXPECT_EQ(std::count(line.begin(), line.end(), ','), IRCAM_ROTATED_WIDTH - 1) << "row " << rows;
            ++rows;
        }
        EXPECT_EQ(rows, IRCAM_ROTATED_HEIGHT);
    }

    // The printed summary matches the picture's data.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(min (-?[0-9.]+) C, max (-?[0-9.]+) C, centre (-?[0-9.]+) C)")))
        << out;
    double tmin = std::stod(m[1]), tmax = std::stod(m[2]), centre = std::stod(m[3]);
    EXPECT_NEAR(tmin, *std::min_element(flat.begin(), flat.end()), 0.05);
    EXPECT_NEAR(tmax, *std::max_element(flat.begin(), flat.end()), 0.05);
    EXPECT_NEAR(centre, flat[static_cast<size_t>(IRCAM_ROTATED_HEIGHT / 2) * IRCAM_ROTATED_WIDTH + IRCAM_ROTATED_WIDTH / 2],
                0.05);
    EXPECT_GT(tmax, 58.0);  // the cup and its rim
    EXPECT_LT(tmax, 65.0);
    EXPECT_GT(tmin, 20.0);  // the table
    EXPECT_LT(tmin, 24.0);
    EXPECT_NE(out.find("24.0 C from kivset240.kiv"), std::string::npos) << out;
    EXPECT_NE(out.find("lens-cap correction: applied"), std::string::npos) << out;
    // The library's messages with the library's English beside them.
    for (const char* line :
         {"library message [提示] 请盖上摄像头镜头盖后, 按确定 (Notice: Cover the lens, then press OK.)",
          "library message [提示] 校验完成 (Notice: Calibration finished.)"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// ircam-sim --cameras 2 plays two cameras (127.0.0.2 and 127.0.0.3, the
// second's cup 8 degrees warmer, a sensor and calibration folder each); the
// capture tool takes both and writes each one's picture and temperatures
// under names of its own, each corrected with its own camera's tables.
TEST_F(SimDemo, CaptureOfTwoCamerasWritesEachItsOwnPicture) {
    std::string out, err;
    ASSERT_EQ(RunTool(dir_, "ircam-sim", {"--cameras", "2", "--write-calibration", dir_.File("cal")}, &out, &err), 0)
        << err;
    auto sim = StartSim({"--cameras", "2"});
    ASSERT_EQ(Capture({"--camera", "127.0.0.2:" + dir_.File("cal/camera1"), "--camera",
                       "127.0.0.3:" + dir_.File("cal/camera2"), "--range", "20:70"},
                      &out, &err),
              0)
        << out << err;
    sim->Signal(SIGTERM);
    EXPECT_EQ(sim->Wait(5000), 0) << sim->Err();

    // Names of their own; the one camera's names are not written.
    EXPECT_FALSE(fs::exists(dir_.File("capture.png")));
    EXPECT_FALSE(fs::exists(dir_.File("t.f32")));
    struct Camera {
        const char* address;
        const char* number;
        double cup;
        const char* name;  // as the tool names it: numbered from 1, with its address
    };
    const Camera cameras[] = {{"127.0.0.2", "SIM000001", 60.0, "camera 1 (127.0.0.2)"},
                              {"127.0.0.3", "SIM000002", 68.0, "camera 2 (127.0.0.3)"}};
    std::vector<size_t> blocks;
    for (const Camera& c : cameras) {
        const std::string address = c.address;
        EXPECT_TRUE(IsPng(dir_.File("capture-" + address + ".png"))) << address;
        std::vector<float> t = Temperatures("t-" + address + ".f32");
        EXPECT_NEAR(At(t, sim::kCup.x, sim::kCup.y).mean, c.cup, 1.0) << address;
        for (const sim::Landmark& where : {sim::kWall, sim::kPalm}) {
            Patch p = At(t, where.x, where.y);
            // Another camera's tables would leave its own sensor's stripes.
            EXPECT_LT(p.spread, 0.2) << address << " " << where.name;
        }
        EXPECT_NEAR(At(t, sim::kWall.x, sim::kWall.y).mean, 24.0, 1.0) << address;
        // Its summary, under its own heading, with its own camera number and picture.
        const size_t at = out.find(std::string(c.name) + ", calibration folder ");
        ASSERT_NE(at, std::string::npos) << out;
        blocks.push_back(at);
        const std::string block = out.substr(at, out.find("picture: ", at) - at);
        EXPECT_NE(block.find("camera number \"" + std::string(c.number) + "\""), std::string::npos) << block;
        EXPECT_NE(block.find("24.0 C from kivset240.kiv"), std::string::npos) << block;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(block, m, std::regex(R"(max (-?[0-9.]+) C)"))) << block;
        EXPECT_NEAR(std::stod(m[1]), *std::max_element(t.begin(), t.end()), 0.05) << block;
        EXPECT_NE(out.find("picture: " + dir_.File("capture-" + address + ".png")), std::string::npos) << out;
    }
    EXPECT_LT(blocks[0], blocks[1]);
}

// Each camera's messages are its own: of two cameras only the second's
// calibration folder does not exist, and the message saying so, given while
// that camera opens, is printed under its address only.
TEST_F(SimDemo, EachCamerasMessagesNameThatCamera) {
    std::string out, err;
    ASSERT_EQ(RunTool(dir_, "ircam-sim", {"--cameras", "2", "--write-calibration", dir_.File("cal")}, &out, &err), 0)
        << err;
    auto sim = StartSim({"--cameras", "2"});
    Capture({"--camera", "127.0.0.2:" + dir_.File("cal/camera1"), "--camera", "127.0.0.3:" + dir_.File("no-such")},
            &out, &err);
    sim->Signal(SIGTERM);
    sim->Wait(5000);
    const std::string said = "library message [\xe6\x8f\x90\xe7\xa4\xba] ";  // [提示]
    const std::string missing = "(Notice: The calibration folder does not exist.)";
    size_t lines = 0;
    for (size_t at = out.find(said); at != std::string::npos; at = out.find(said, at + 1)) {
        const size_t start = out.rfind('\n', at) + 1;
        const std::string line = out.substr(start, out.find('\n', at) - start);
        EXPECT_EQ(line.rfind("ircam-capture: camera 2 (127.0.0.3): ", 0), 0u) << line;
        EXPECT_NE(line.find(missing), std::string::npos) << line;
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << out << err;
}

// A silent camera among two: the other's picture is still written, and the
// silent one is named with what the port saw of it.
TEST_F(SimDemo, OneSilentCameraAmongTwoIsExplained) {
    std::string out, err;
    ASSERT_EQ(RunTool(dir_, "ircam-sim", {"--cameras", "2", "--write-calibration", dir_.File("cal")}, &out, &err), 0)
        << err;
    // 127.0.0.2 only. The timeout is the tool's default: it holds for the
    // live camera's frames too, which a loaded machine may send late.
    auto sim = StartSim();
    EXPECT_EQ(Capture({"--camera", "127.0.0.2:" + dir_.File("cal/camera1"), "--camera",
                       "127.0.0.9:" + dir_.File("cal/camera2")},
                      &out, &err),
              1)
        << out << err;
    EXPECT_TRUE(IsPng(dir_.File("capture-127.0.0.2.png")));
    EXPECT_FALSE(fs::exists(dir_.File("capture-127.0.0.9.png")));
    EXPECT_NE(err.find("no frame arrived within 5 s from camera 2 (127.0.0.9)"), std::string::npos) << err;
    EXPECT_NE(err.find("No datagram from 127.0.0.9 (nor from an address no open camera has)"), std::string::npos)
        << err;
    EXPECT_NE(out.find("camera number \"SIM000001\""), std::string::npos) << out;
}

TEST_F(SimDemo, NothingArrivingIsExplained) {
    struct Case {
        const char* name;
        bool simulate;
        bool takePort;
        const char* camera;
        const char* what;
        const char* hint;
    };
    const Case cases[] = {
        {"no camera", false, false, "127.0.0.2", "no frame arrived within 1 s", "No datagram reached UDP port 6351"},
        {"wrong camera address", true, false, "127.0.0.9", "no frame arrived within 1 s",
         "give the camera's address with --camera"},
        {"port taken", false, true, "127.0.0.2", "could not open the device session", "UDP port 6351 is taken"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Process> sim;
        if (c.simulate) sim = StartSim();
        int holder = -1;
        if (c.takePort) {
            holder = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(6351);
            ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << kPortTaken;
        }
        std::string out, err;
        EXPECT_EQ(Capture({"--camera", c.camera}, &out, &err, "1"), 1) << c.name;
        EXPECT_NE(err.find(c.what), std::string::npos) << c.name << "\n" << err;
        EXPECT_NE(err.find(c.hint), std::string::npos) << c.name << "\n" << err;
        if (holder >= 0) close(holder);
        ASSERT_TRUE(Eventually(CameraPortFree, 20000)) << kPortTaken;
    }
}

TEST_F(SimDemo, SummaryNamesTheCalibrationTheLibraryChose) {
    struct Case {
        std::vector<const char*> remove;  // calibration files taken away before the capture
        const char* line;                 // what the summary must say
    };
    const Case cases[] = {
        {{"kivset240.kiv"}, "calibration: 24.0 C interpolated between kivset200.kiv (20.0 C) and kivset300.kiv (30.0 C);"},
        {{"kivset200.kiv", "kivset240.kiv", "kivset300.kiv"}, "calibration: kivset.kiv, the default set;"},
    };
    // Under AddressSanitizer the leak check's own tracer thread crashes at
    // the tool's exit in this case on some runs (a fault of the checker, not
    // a leak report); the other captures keep the tool's leak check, the
    // later tests' too: the setting is given back when this test ends.
    struct Restore {
        std::string before;
        ~Restore() { setenv("ASAN_OPTIONS", before.c_str(), 1); }
    };
    std::unique_ptr<Restore> restore;
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
        restore = std::make_unique<Restore>(Restore{asan});
        setenv("ASAN_OPTIONS", (std::string(asan) + ":detect_leaks=0").c_str(), 1);
    }
    auto sim = StartSim();
    for (const Case& c : cases) {
        for (const char* name : c.remove) fs::remove(dir_.File(name));
        std::string out, err;
        EXPECT_EQ(Capture({}, &out, &err), 0) << out << err;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_NE(out.find("camera number \"SIM000001\""), std::string::npos) << out;
    }
}

TEST_F(SimDemo, MissingCalibrationIsReported) {
    for (const char* name : {"kivset200.kiv", "kivset240.kiv", "kivset300.kiv", "kivset.kiv"}) fs::remove(dir_.File(name));
    auto sim = StartSim();
    std::string out, err;
    Capture({}, &out, &err);
    EXPECT_NE(err.find("no calibration-set file was loaded"), std::string::npos) << err;
    EXPECT_NE(err.find("Put the camera's kivset*.kiv files"), std::string::npos) << err;  // a real camera's
    EXPECT_NE(err.find("--write-calibration"), std::string::npos) << err;                   // the simulator's
    EXPECT_NE(out.find("warning: without calibration files the temperatures are meaningless"), std::string::npos)
        << out;
}

}  // namespace
}  // namespace ircam::e2e
