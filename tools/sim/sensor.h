// sensor.h - the simulated sensor: its geometry, its calibration
// polynomial and parameter block, the gain and offset tables of its
// response and of its factory calibration, its vignette, drift and noise,
// and the raw frames it makes of a temperature image.
#ifndef IRCAM_TOOLS_SIM_SENSOR_H
#define IRCAM_TOOLS_SIM_SENSOR_H

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "ircam.h"

namespace ircam::sim {

// ---- Sensor geometry -------------------------------------------------------
constexpr int kWidth = 640;   // raw frame columns
constexpr int kHeight = 512;  // raw frame rows
constexpr int kPixels = kWidth * kHeight;

// The host's picture is the raw frame turned a quarter turn clockwise:
// 512 columns x 640 rows. Column x, row y of it is raw column y, raw row
// 511 - x. The scene is laid out in the host's picture so that it appears
// upright there.
constexpr int kHostWidth = kHeight;   // 512
constexpr int kHostHeight = kWidth;   // 640
inline int RawIndexOfHostPixel(int x, int y) { return (kHeight - 1 - x) * kWidth + y; }

// ---- Calibration polynomial ---------------------------------------------
// P(x) = c0 + c1 x + c2 x^2 + c3 x^3 + c4 x^4, x = T - T0.
struct Polynomial {
    std::array<double, 5> c{};
    double t0 = 0.0;
    double Eval(double x) const;
    double GrayOf(double temperature) const { return Eval(temperature - t0); }
};

// The synthetic camera's polynomial: monotonic over -40 .. 150 degrees,
// about 60 gray levels per degree near room temperature.
Polynomial DefaultPolynomial();

// The parameter block written into the calibration-set files.
CameraParams MakeCameraParams(const Polynomial& p);

// The pixels of the lens-cap calibration's reference block: rows 101 to
// 105, columns 183 to 187 of the raw frame.
constexpr int kReferenceRow0 = 101, kReferenceRow1 = 105;
constexpr int kReferenceCol0 = 183, kReferenceCol1 = 187;

// ---- Calibration tables --------------------------------------------------
struct Calibration {
    double ambient = 24.0;       // degrees Celsius
    uint32_t seed = 1;           // the sensor's seed
    std::vector<float> gain;     // kPixels, raw frame order
    std::vector<float> offset;   // kPixels
};

// The sensor's own response at one ambient temperature, as per-pixel gain
// and offset (raw = (gray - offset) / gain before the optics and the drift
// are added): column and row stripes plus per-pixel noise, drifting
// slightly with the ambient temperature. The same seed gives the same
// sensor at every ambient.
Calibration MakeCalibration(double ambient, uint32_t seed);

// The vignette in gray levels as a 24 degree scene shows it: darker
// towards the corners, zero at the reference block's radius. amplitude is
// the drop from there to the corners' radius.
std::vector<float> MakeVignette(double amplitude);
// The vignette as the optics apply it: the share of the scene's signal that
// reaches each pixel, 1 + MakeVignette(amplitude) / P(24 degrees). It scales
// the signal, so a hotter scene loses more gray levels in the corners.
std::vector<float> VignetteFactors(double amplitude);

// What has drifted since the factory calibration: a per-pixel offset in
// gray levels (a slight tilt across the sensor and faint column stripes),
// zero on average over the reference block, at most amplitude anywhere.
// The calibration files do not hold it; the lens-cap calibration removes
// it. Belongs to the sensor: the seed alone gives its pattern.
std::vector<float> MakeDrift(double amplitude, uint32_t seed);

// The tables of the camera's factory calibration at one ambient: the
// sensor's response of MakeCalibration with the vignette of that depth
// folded in (gain and offset divided by the vignette factor), so that
// gain * raw + offset gives back the scene's gray value plus the drift.
// These are the tables the calibration-set files hold.
Calibration FactoryCalibration(double ambient, uint32_t seed, double vignette);

// ---- Frames ----------------------------------------------------------------
struct SensorOptions {
    double vignette = 150.0;  // gray levels, see MakeVignette
    double noise = 2.0;       // temporal noise, standard deviation in gray levels
    double drift = 6.0;       // gray levels at most, see MakeDrift
};

// Makes raw frames of a temperature image: the scene's gray value through
// the vignette, plus the drift, through the inverse of the sensor's
// response (calibration, from MakeCalibration; its seed gives the drift's
// pattern), plus temporal noise. Raw values are clamped into 0 .. 65535.
class FrameMaker {
public:
    FrameMaker(const Polynomial& polynomial, const Calibration& calibration,
               const SensorOptions& sensor, uint32_t seed);

    // Sets the temperature image (raw frame order) of later frames.
    void SetScene(const std::vector<float>& temperatures);
    // Takes only the listed pixels of a new temperature image (the others
    // are as they were), as SetScene would.
    void SetPixels(const std::vector<float>& temperatures, const std::vector<int>& pixels);
    // Writes the next raw frame (kPixels values, raw frame order).
    void Make(uint16_t* raw);
    // The noise-free raw value of pixel i of the current scene.
    double Expected(int i) const { return base_[static_cast<size_t>(i)]; }

private:
    Polynomial polynomial_;
    Calibration calibration_;
    std::vector<float> vignette_;  // VignetteFactors
    std::vector<float> drift_;     // MakeDrift
    double Base(size_t i, float temperature) const;
    std::vector<double> base_;
    double noise_;
    std::mt19937 rng_;
};

// The corrected value the library computes from a raw value.
inline int32_t Correct(float gain, float offset, uint16_t raw) {
    double y = static_cast<double>(gain) * raw + offset;
    return static_cast<int32_t>(y);
}

}  // namespace ircam::sim

#endif  // IRCAM_TOOLS_SIM_SENSOR_H
