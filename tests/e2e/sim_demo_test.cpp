// The demo's parts in a temporary folder: the simulator writes its
// calibration files beside a copy of the library and streams; the capture
// tool, run in that folder, must show the scene's temperatures (hand about
// 34, cup about 60, wall at room temperature) with the stripes removed by
// the gain and offset correction and the vignette removed by the lens-cap
// calibration. When nothing arrives it must say what to check.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>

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
        fs::copy_file(IRCAM_LIBRARY_PATH, dir_.File("libircam.so"));
        std::string out, err;
        ASSERT_EQ(RunTool(dir_, "ircam-sim", {"--write-calibration", dir_.Path()}, &out, &err), 0) << err;
        for (const char* name : {"kivset200.kiv", "kivset240.kiv", "kivset300.kiv", "kivset.kiv", "adjtmp.dat"})
            ASSERT_TRUE(fs::exists(dir_.File(name))) << name;
    }

    // Streams for at most 30 s at 100 frames a second (stopped when the capture is done).
    std::unique_ptr<Process> StartSim() {
        auto sim = std::make_unique<Process>(
            ToolPath("ircam-sim"),
            std::vector<std::string>{"--rate", "100", "--duration", "30", "--write-raw", dir_.File("raw.bin")},
            dir_.File("sim.out"), dir_.File("sim.err"));
        EXPECT_TRUE(Eventually([&] { return fs::exists(dir_.File("raw.bin")) && fs::file_size(dir_.File("raw.bin")) == 655360; },
                               5000))
            << sim->Err();
        return sim;
    }

    int Capture(const std::vector<std::string>& extra, std::string* out, std::string* err,
                const char* timeout = "5") {
        std::vector<std::string> args{"--library", dir_.File("libircam.so"), "--frames", "4", "--timeout", timeout,
                                      "--png", dir_.File("capture.png"), "--float", dir_.File("t.f32"), "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunTool(dir_, "ircam-capture", args, out, err, 60000, dir_.Path());
    }

    std::vector<float> Temperatures() {
        std::string bytes = ReadText(dir_.File("t.f32"));
        std::vector<float> t(IRCAM_ROTATED_PIXELS);
        EXPECT_EQ(bytes.size(), t.size() * sizeof(float));
        std::memcpy(t.data(), bytes.data(), std::min(bytes.size(), t.size() * sizeof(float)));
        return t;
    }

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
    // Uncorrected, the corner is darker by almost a degree; the lens-cap
    // calibration evens it out.
    double before = At(plain, 300, 40).mean - At(plain, 480, 40).mean;
    double after = At(flat, 300, 40).mean - At(flat, 480, 40).mean;
    EXPECT_GT(before, 0.5);
    EXPECT_LT(std::fabs(after), 0.25);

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
    EXPECT_NE(err.find("--write-calibration"), std::string::npos) << err;
}

}  // namespace
}  // namespace ircam::e2e
