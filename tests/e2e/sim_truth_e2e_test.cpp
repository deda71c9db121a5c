// The simulator's scene read back through the library with the simulator's
// calibration files and no lens-cap calibration: every pixel of its black
// bodies (wall, table, hand, coffee) within 0.3 C of the scene's
// temperature there, and every pixel of the metal cup (emissivity 0.3,
// reflecting 24 C), converted with the cup's parameters, within 0.5 C of
// the cup's temperature; corners and centre alike, the vignette included.
// The lens-cap calibration then removes the simulator's small drift: a
// uniform scene is flatter after it, and the readings stay true.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "sim.h"
#include "sim_harness.h"

namespace ircam::e2e {
namespace {

constexpr double kCup = 80.0, kEmissivity = 0.3, kReflected = 24.0;
constexpr double kBlackBodyTolerance = 0.3, kCupTolerance = 0.5;
// Frames averaged per pixel: the measurement is of the scene's truth, so
// the sensor's temporal noise (2 gray levels, 0.09 C on the cup) is
// averaged down; its biases are not.
constexpr int kAveraged = 32;

// The frames a camera delivers, copied while a count is wanted.
struct FrameSink {
    std::mutex mutex;
    std::vector<std::vector<uint16_t>> frames;
    size_t wanted = 0;

    static void IRCAM_CALL Take(IrcamCamera*, const IrcamFrame* frame, void* context) {
        auto* sink = static_cast<FrameSink*>(context);
        std::lock_guard<std::mutex> lock(sink->mutex);
        if (sink->frames.size() >= sink->wanted || frame->width != IRCAM_ROTATED_WIDTH ||
            frame->height != IRCAM_ROTATED_HEIGHT)
            return;
        sink->frames.emplace_back(frame->pixels, frame->pixels + IRCAM_ROTATED_PIXELS);
    }
    void Want(size_t count) {
        std::lock_guard<std::mutex> lock(mutex);
        frames.clear();
        wanted = count;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
};

void IRCAM_CALL AnswerMessage(IrcamCamera*, const char*, const char*, unsigned, void*) {}

// A reading against the truth: the worst pixel of one kind of area.
struct Worst {
    const char* area;
    double tolerance;
    long pixels = 0;
    double error = 0.0;  // signed, the largest in magnitude
    int x = 0, y = 0;
    double read = 0.0, truth = 0.0;
    void Add(double r, double t, int px, int py) {
        ++pixels;
        if (std::fabs(r - t) > std::fabs(error) || !std::isfinite(r)) {
            error = std::isfinite(r) ? r - t : INFINITY;
            x = px;
            y = py;
            read = r;
            truth = t;
        }
    }
    std::string Text() const {
        std::ostringstream s;
        s << area << ": " << pixels << " pixels, worst " << read << " C against " << truth << " C at x=" << x
          << ", y=" << y;
        return s.str();
    }
};

class SimTruth : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CameraPortFree()) << kPortTaken;
        ASSERT_TRUE(WriteSimFolder(dir_));
        lib_ = &SharedLibrary();
        ASSERT_TRUE(lib_->HasHandleApi());
        lib_->IrcamSetMessageHandler(AnswerMessage, nullptr);  // the lens cap's prompt, answered at once
        scene_.cup = kCup;
        scene_.cupEmissivity = kEmissivity;
        scene_.reflected = kReflected;
        truth_ = sim::SceneTemperatures(scene_);
        roomGray_ = static_cast<uint16_t>(std::lround(sim::DefaultPolynomial().GrayOf(24.0)));
    }
    void TearDown() override {
        if (camera_) {
            EXPECT_EQ(lib_->IrcamClose(camera_), IRCAM_OK);
        }
        lib_->IrcamSetMessageHandler(nullptr, nullptr);
        if (sim_) {
            sim_->Signal(SIGTERM);
            EXPECT_EQ(sim_->Wait(5000), 0) << sim_->Err();
        }
    }

    // The simulator with its defaults (vignette, drift, noise) and the metal cup.
    void StartSim() {
        sim_ = StartSimWritingRaw(dir_, {"--rate", "50", "--duration", "120", "--cup", "80", "--cup-emissivity",
                                         "0.3", "--reflected", "24"});
        const std::string folder = dir_.Path();
        IrcamCameraOptions options{};
        options.size = sizeof options;
        options.address = "127.0.0.2";
        options.calibrationFolder = folder.c_str();
        options.callback = FrameSink::Take;
        options.context = &sink_;
        ASSERT_EQ(lib_->IrcamOpen(&options, &camera_), IRCAM_OK);
    }

    // The next count frames delivered (bounded wait).
    std::vector<std::vector<uint16_t>> Frames(size_t count) {
        sink_.Want(count);
        EXPECT_TRUE(Eventually([&] { return sink_.Count() >= count; }, 30000))
            << sink_.Count() << " of " << count << " frames came";
        std::lock_guard<std::mutex> lock(sink_.mutex);
        sink_.wanted = 0;
        return std::move(sink_.frames);
    }
    // Waits (bounded) for a frame whose cup centre shows what uniform asks:
    // the lens cap's uniform scene at room temperature, or the cup.
    bool WaitForScene(bool uniform) {
        for (int k = 0; k < 200; ++k) {
            std::vector<std::vector<uint16_t>> f = Frames(1);
            if (f.empty()) return false;
            const uint16_t gray = f[0][static_cast<size_t>(sim::kCup.y) * IRCAM_ROTATED_WIDTH + sim::kCup.x];
            if (uniform ? gray < roomGray_ + 200 : gray > roomGray_ + 800) return true;
        }
        return false;
    }

    // The per-pixel mean of the temperatures of frames, as a black body
    // (object false) or with the cup's parameters.
    std::vector<double> MeanTemperatures(const std::vector<std::vector<uint16_t>>& frames, bool object) {
        const IrcamObjectParameters black{1.0f, 24.0f, 24.0f, 1.0f};
        const IrcamObjectParameters cup{static_cast<float>(kEmissivity), static_cast<float>(kReflected), 24.0f, 1.0f};
        const IrcamObjectParameters& p = object ? cup : black;
        EXPECT_EQ(lib_->IrcamSetObjectParameters(camera_, &p, sizeof p), IRCAM_OK);
        std::vector<double> sum(IRCAM_ROTATED_PIXELS, 0.0);
        std::vector<float> t(IRCAM_ROTATED_PIXELS);
        for (const auto& frame : frames) {
            EXPECT_EQ(lib_->IrcamGetTemperatureMap(camera_, frame.data(), t.data(), IRCAM_ROTATED_PIXELS, roomGray_),
                      IRCAM_ROTATED_PIXELS);
            for (size_t i = 0; i < t.size(); ++i) sum[i] += t[i];
        }
        for (double& s : sum) s /= static_cast<double>(frames.size());
        EXPECT_EQ(lib_->IrcamSetObjectParameters(camera_, &black, sizeof black), IRCAM_OK);
        return sum;
    }

    // Every pixel of the scene's areas against its truth, over kAveraged
    // frames. Black bodies: the pixels whose neighbours hold nearly the same
    // temperature (not an edge, where the scene blends two objects). The
    // cup: the pixels wholly its body or its handle.
    void ExpectTheTruth(const char* when) {
        SCOPED_TRACE(when);
        const std::vector<std::vector<uint16_t>> frames = Frames(kAveraged);
        ASSERT_EQ(frames.size(), static_cast<size_t>(kAveraged));
        const std::vector<double> flat = MeanTemperatures(frames, false);
        const std::vector<double> object = MeanTemperatures(frames, true);
        const float body = static_cast<float>(sim::ApparentTemperature(kCup, kEmissivity, kReflected));
        const float handle = static_cast<float>(sim::ApparentTemperature(kCup - 15.0, kEmissivity, kReflected));
        auto truth = [&](int x, int y) { return truth_[static_cast<size_t>(sim::RawIndexOfHostPixel(x, y))]; };
        Worst black{"black bodies", kBlackBodyTolerance}, wall{"wall", kBlackBodyTolerance},
            cupBody{"cup body", kCupTolerance}, cupHandle{"cup handle", kCupTolerance};
        for (int y = 1; y < IRCAM_ROTATED_HEIGHT - 1; ++y) {
            for (int x = 1; x < IRCAM_ROTATED_WIDTH - 1; ++x) {
                const size_t i = static_cast<size_t>(y) * IRCAM_ROTATED_WIDTH + static_cast<size_t>(x);
                const float t = truth(x, y);
                if (t == body) {
                    cupBody.Add(object[i], kCup, x, y);
                    continue;
                }
                if (t == handle) {
                    cupHandle.Add(object[i], kCup - 15.0, x, y);
                    continue;
                }
                bool inside = true;
                for (int dy = -1; dy <= 1 && inside; ++dy)
                    for (int dx = -1; dx <= 1 && inside; ++dx) inside = std::fabs(truth(x + dx, y + dy) - t) < 0.05f;
                if (!inside) continue;
                black.Add(flat[i], t, x, y);
                if (std::fabs(t - 24.0f) < 0.2f) wall.Add(flat[i], t, x, y);
            }
        }
        // The areas are the scene's, whole: the wall spans the picture to
        // its corners, the cup its body and handle.
        EXPECT_GT(wall.pixels, 150000) << wall.Text();
        EXPECT_GT(black.pixels, wall.pixels + 50000) << black.Text();
        EXPECT_GT(cupBody.pixels, 12000) << cupBody.Text();
        EXPECT_GT(cupHandle.pixels, 300) << cupHandle.Text();
        for (const Worst* w : {&black, &wall, &cupBody, &cupHandle}) {
            EXPECT_LE(std::fabs(w->error), w->tolerance) << w->Text();
            std::printf("%s: %s\n", when, w->Text().c_str());
        }
    }

    // The spread (standard deviation over the picture, gray levels) of the
    // per-pixel mean of frames.
    static double Spread(const std::vector<std::vector<uint16_t>>& frames) {
        std::vector<double> mean(IRCAM_ROTATED_PIXELS, 0.0);
        for (const auto& f : frames)
            for (size_t i = 0; i < mean.size(); ++i) mean[i] += f[i];
        double sum = 0.0, sum2 = 0.0;
        for (double& m : mean) {
            m /= static_cast<double>(frames.size());
            sum += m;
            sum2 += m * m;
        }
        const double n = static_cast<double>(mean.size());
        return std::sqrt(std::max(0.0, sum2 / n - (sum / n) * (sum / n)));
    }

    TempDir dir_;
    Library* lib_ = nullptr;
    std::unique_ptr<Process> sim_;
    IrcamCamera* camera_ = nullptr;
    FrameSink sink_;
    sim::SceneOptions scene_;
    std::vector<float> truth_;
    uint16_t roomGray_ = 0;
};

TEST_F(SimTruth, EveryPixelReadsTheSceneWithoutTheLensCapAndStaysTrueWithIt) {
    ASSERT_NO_FATAL_FAILURE(StartSim());
    ASSERT_TRUE(WaitForScene(false)) << "no frame of the scene came";
    ExpectTheTruth("without the lens cap");

    // The lens cap on: the uniform scene, still with the drift since the
    // factory calibration; the lens-cap calibration takes it out.
    sim_->Signal(SIGUSR1);
    ASSERT_TRUE(WaitForScene(true)) << "the uniform scene did not come";
    const double before = Spread(Frames(16));
    ASSERT_EQ(lib_->IrcamBeginLensCap(camera_), IRCAM_OK);
    ASSERT_TRUE(Eventually([&] { return lib_->IrcamIsLensCapDone(camera_) == 1; }, 30000))
        << "the lens-cap calibration did not finish";
    const double after = Spread(Frames(16));
    std::printf("uniform scene: spread %.2f gray levels before the lens cap, %.2f after\n", before, after);
    EXPECT_GT(before, 1.5);  // the drift
    EXPECT_LT(after, before / 2.0);

    // The lens cap off: the scene again, as true as before.
    sim_->Signal(SIGUSR2);
    ASSERT_TRUE(WaitForScene(false)) << "the scene did not come back";
    ExpectTheTruth("after the lens cap");
}

}  // namespace
}  // namespace ircam::e2e
