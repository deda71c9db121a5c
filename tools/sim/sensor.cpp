// sensor.cpp - the simulated sensor: polynomial, calibration tables, vignette, drift, raw frames.
#include "sensor.h"

#include <algorithm>
#include <cmath>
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
    cal.seed = seed;
    cal.gain.resize(kPixels);
    cal.offset.resize(kPixels);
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

std::vector<float> VignetteFactors(double amplitude) {
    const double reference = DefaultPolynomial().GrayOf(24.0);
    std::vector<float> v = MakeVignette(amplitude);
    for (float& x : v) x = static_cast<float>(1.0 + x / reference);
    return v;
}

std::vector<float> MakeDrift(double amplitude, uint32_t seed) {
    std::vector<float> drift(kPixels, 0.0f);
    if (amplitude == 0.0) return drift;
    // A stream of its own, so that the fixed pattern of MakeCalibration
    // stays what the same seed always gave.
    std::mt19937 rng(seed ^ 0x5eed0d71u);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> stripes(kWidth);
    for (double& s : stripes) s = 0.35 * normal(rng);
    const double cb = (kReferenceCol0 + kReferenceCol1) / 2.0;
    const double rb = (kReferenceRow0 + kReferenceRow1) / 2.0;
    std::vector<double> shape(kPixels);
    for (int r = 0; r < kHeight; ++r)
        for (int c = 0; c < kWidth; ++c)
            shape[static_cast<size_t>(r * kWidth + c)] =
                (c - cb) / kWidth - 0.5 * (r - rb) / kHeight + stripes[static_cast<size_t>(c)];
    // Zero on average over the reference block: the lens-cap calibration
    // brings every pixel to the block's level, which then is the truth.
    double block = 0.0;
    for (int r = kReferenceRow0; r <= kReferenceRow1; ++r)
        for (int c = kReferenceCol0; c <= kReferenceCol1; ++c) block += shape[static_cast<size_t>(r * kWidth + c)];
    block /= (kReferenceRow1 - kReferenceRow0 + 1) * (kReferenceCol1 - kReferenceCol0 + 1);
    double peak = 0.0;
    for (double& x : shape) {
        x -= block;
        peak = std::max(peak, std::fabs(x));
    }
    for (size_t i = 0; i < shape.size(); ++i) drift[i] = static_cast<float>(amplitude * shape[i] / peak);
    return drift;
}

Calibration FactoryCalibration(double ambient, uint32_t seed, double vignette) {
    // raw = (V gray + drift - offset) / gain, so (gain / V) raw + offset / V
    // = gray + drift / V: the factory's tables take the vignette out at
    // every scene temperature; the drift, which came later, stays.
    Calibration cal = MakeCalibration(ambient, seed);
    const std::vector<float> v = VignetteFactors(vignette);
    for (size_t i = 0; i < v.size(); ++i) {
        cal.gain[i] = static_cast<float>(static_cast<double>(cal.gain[i]) / v[i]);
        cal.offset[i] = static_cast<float>(static_cast<double>(cal.offset[i]) / v[i]);
    }
    return cal;
}

// ---- Frames ------------------------------------------------------------------
namespace {
constexpr size_t kNoiseTable = static_cast<size_t>(kPixels) * 4;
}

FrameMaker::FrameMaker(const Polynomial& polynomial, const Calibration& calibration,
                       const SensorOptions& sensor, uint32_t seed)
    : polynomial_(polynomial),
      calibration_(calibration),
      vignette_(VignetteFactors(sensor.vignette)),
      drift_(MakeDrift(sensor.drift, calibration.seed)),
      base_(kPixels, 0.0),
      noise_(sensor.noise),
      rng_(seed) {}

double FrameMaker::Base(size_t i, float temperature) const {
    double gray = polynomial_.GrayOf(temperature) * vignette_[i] + drift_[i];
    return (gray - calibration_.offset[i]) / calibration_.gain[i];
}

void FrameMaker::SetScene(const std::vector<float>& temperatures) {
    for (size_t i = 0; i < static_cast<size_t>(kPixels); ++i) base_[i] = Base(i, temperatures[i]);
}

void FrameMaker::SetPixels(const std::vector<float>& temperatures, const std::vector<int>& pixels) {
    for (int p : pixels) {
        const size_t i = static_cast<size_t>(p);
        base_[i] = Base(i, temperatures[i]);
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
