// sensor.cpp - the simulated sensor: polynomial, calibration tables, vignette, raw frames.
#include "sensor.h"

#include <algorithm>
#include <cstring>

#include "common/polynomial.h"

namespace ircam::sim {

// ---- Polynomial ------------------------------------------------------------

double Polynomial::Eval(double x) const { return tools::EvaluatePolynomial(c.data(), x); }

// The value at t0 is c0 itself, so 20 C gives 8000 gray levels. At 30 C x is 10, which gives 8000
// + 600 + 25 - 0.5 + 0.01 = 8624.51.
Polynomial DefaultPolynomial() {
    Polynomial p;
    p.c = {8000.0, 60.0, 0.25, -0.0005, 0.000001};
    p.t0 = 20.0;
    return p;
}

// The block is cleared as raw bytes first, so members that are not assigned below hold zero
// instead of stack contents.
CameraParams MakeCameraParams(const Polynomial& p) {
    CameraParams params;
    std::memset(&params, 0, sizeof params);
    for (int k = 0; k < 5; ++k) params.Coefficients[k] = p.c[static_cast<size_t>(k)];
    params.ReferenceTemperature = p.t0;
    params.TemperatureOffset = 0.0;
    return params;
}

// ---- Calibration -------------------------------------------------------------

Calibration MakeCalibration(double ambient, uint32_t seed) {
    // The fixed pattern belongs to the sensor, so it comes from the seed
    // alone; the ambient temperature only drifts it.
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);

    // The draws come in a fixed order and none depends on ambient. Adding, removing or reordering
    // a draw changes the pattern that a seed stands for from that point on.
    std::vector<double> colGain(kWidth), colOffset(kWidth), rowGain(kHeight), rowOffset(kHeight);
    for (int c = 0; c < kWidth; ++c) {
        colGain[static_cast<size_t>(c)] = 0.015 * normal(rng);
        colOffset[static_cast<size_t>(c)] = 90.0 * normal(rng);
        if (uniform(rng) < 0.06) {  // a few strong columns, as readout channels give
            double sign = uniform(rng) < 0.5 ? -1.0 : 1.0;
            colGain[static_cast<size_t>(c)] += sign * 0.05;
            colOffset[static_cast<size_t>(c)] += sign * 250.0;
        }
    }
    for (int r = 0; r < kHeight; ++r) {
        rowGain[static_cast<size_t>(r)] = 0.004 * normal(rng);
        rowOffset[static_cast<size_t>(r)] = 30.0 * normal(rng);
    }

    Calibration cal;
    cal.ambient = ambient;
    cal.gain.resize(kPixels);
    cal.offset.resize(kPixels);
    // 24 C is the neutral ambient. At 34 C drift is 10, so each gain is scaled by 0.98 and each
    // offset rises by 350.
    const double drift = ambient - 24.0;
    for (int r = 0; r < kHeight; ++r) {
        for (int c = 0; c < kWidth; ++c) {
            size_t i = static_cast<size_t>(r * kWidth + c);
            double g = (1.0 + colGain[static_cast<size_t>(c)] + rowGain[static_cast<size_t>(r)] +
                        0.008 * normal(rng)) *
                       (1.0 - 0.002 * drift);
            double o = -1500.0 + colOffset[static_cast<size_t>(c)] + rowOffset[static_cast<size_t>(r)] +
                       20.0 * normal(rng) + 35.0 * drift;
            cal.gain[i] = static_cast<float>(g);
            cal.offset[i] = static_cast<float>(o);
        }
    }
    return cal;
}

// The falloff is quadratic in the distance from the frame's centre and shifted to pass through
// zero at the centre of the reference block. With the geometry in sensor.h, ref2 is 41346.5 and
// corner2 is 167360.5, so an amplitude of 150 gives -150 in the corners and about +49 in the
// middle.
std::vector<float> MakeVignette(double amplitude) {
    const double cx = (kWidth - 1) / 2.0, cy = (kHeight - 1) / 2.0;
    const double rx = (kReferenceCol0 + kReferenceCol1) / 2.0 - cx;
    const double ry = (kReferenceRow0 + kReferenceRow1) / 2.0 - cy;
    const double ref2 = rx * rx + ry * ry;
    const double corner2 = cx * cx + cy * cy;
    std::vector<float> v(kPixels);
    for (int r = 0; r < kHeight; ++r) {
        for (int c = 0; c < kWidth; ++c) {
            double dx = c - cx, dy = r - cy;
            double d2 = dx * dx + dy * dy;
            v[static_cast<size_t>(r * kWidth + c)] =
                static_cast<float>(-amplitude * (d2 - ref2) / (corner2 - ref2));
        }
    }
    return v;
}

// ---- Frames ------------------------------------------------------------------
namespace {
constexpr size_t kNoiseTable = static_cast<size_t>(kPixels) * 4;
}

// base_ is all zero until SetScene runs, so call that before the first Make. The vignette is
// computed once here and reused for each scene.
FrameMaker::FrameMaker(const Polynomial& polynomial, const Calibration& calibration,
                       const SensorOptions& sensor, uint32_t seed)
    : polynomial_(polynomial),
      calibration_(calibration),
      vignette_(MakeVignette(sensor.vignette)),
      base_(kPixels, 0.0),
      noise_(sensor.noise),
      rng_(seed) {}

void FrameMaker::SetScene(const std::vector<float>& temperatures) {
    for (size_t i = 0; i < static_cast<size_t>(kPixels); ++i) {
        // Solves gain * raw + offset = gray for raw, the reverse of Correct. With gray 8500,
        // offset -1500 and gain 1.0 the raw value is 10000. A gain of zero would divide by zero.
        double gray = polynomial_.GrayOf(temperatures[i]) + vignette_[i];
        base_[i] = (gray - calibration_.offset[i]) / calibration_.gain[i];
    }
}

void FrameMaker::Make(uint16_t* raw) {
    // Temporal noise: a table of normal deviates made once, read from a
    // random place for every frame, keeps a frame cheap at any frame rate.
    static const std::vector<float> table = [] {
        std::mt19937 rng(12345);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<float> v(kNoiseTable);
        for (auto& x : v) x = normal(rng);
        return v;
    }();
    // Keeping start below three frames' worth of values leaves a full frame of noise after it, so
    // the loop below stays inside the table.
    size_t start = rng_() % (kNoiseTable - static_cast<size_t>(kPixels));
    const float* noise = table.data() + start;
    const float scale = static_cast<float>(noise_);
    for (size_t i = 0; i < static_cast<size_t>(kPixels); ++i) {
        // Rounded to the nearest raw step; clamped into the 16-bit range.
        float v = static_cast<float>(base_[i]) + scale * noise[i] + 0.5f;
        v = std::min(std::max(v, 0.0f), 65535.0f);
        raw[i] = static_cast<uint16_t>(v);
    }
}

}  // namespace ircam::sim
