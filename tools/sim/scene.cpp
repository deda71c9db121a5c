// scene.cpp - the scene as a temperature image, and its delivered picture.
#include "scene.h"

#include <algorithm>
#include <cmath>

namespace ircam::sim {

namespace {

struct Vec {
    double x, y;
};

double Length(double x, double y) { return std::sqrt(x * x + y * y); }

// Signed distance from p to a capsule (segment a-b with radius r).
double Capsule(Vec p, Vec a, Vec b, double r, double* along = nullptr) {
    double bx = b.x - a.x, by = b.y - a.y;
    double px = p.x - a.x, py = p.y - a.y;
    double h = std::clamp((px * bx + py * by) / (bx * bx + by * by), 0.0, 1.0);
    if (along) *along = h;
    return Length(px - bx * h, py - by * h) - r;
}

double Ellipse(Vec p, Vec c, double rx, double ry) {
    double k = Length((p.x - c.x) / rx, (p.y - c.y) / ry);
    return (k - 1.0) * std::min(rx, ry);
}

double RoundedBox(Vec p, Vec c, double hx, double hy, double radius) {
    double qx = std::fabs(p.x - c.x) - hx + radius;
    double qy = std::fabs(p.y - c.y) - hy + radius;
    return Length(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - radius;
}

// Share of a pixel covered by a shape of signed distance d (one-pixel edge).
double Coverage(double d) { return std::clamp(0.5 - d, 0.0, 1.0); }

void Paint(double& t, double d, double value) {
    double a = Coverage(d);
    t = t * (1.0 - a) + value * a;
}

// cupBody and cupHandle: the apparent temperatures of the cup's parts.
double HostTemperature(const SceneOptions& o, int x, int y, double cupBody, double cupHandle) {
    Vec p{static_cast<double>(x), static_cast<double>(y)};
    // Wall with a faint warm-to-cool gradient from top to bottom.
    double t = o.room + 0.3 * (0.5 - y / static_cast<double>(kHostHeight));
    // Table top in the lower part of the picture.
    if (y >= 520) t = o.table;
    Paint(t, 519.5 - y, o.table);

    // Cup on the table: body, rim, handle, hot coffee at the top.
    const Vec body{372.0, 450.0};
    double handle = std::fabs(Length(p.x - 428.0, p.y - 445.0) - 27.0) - 7.0;
    Paint(t, std::max(handle, 416.0 - p.x), cupHandle);
    Paint(t, RoundedBox(p, body, 52.0, 70.0, 10.0), cupBody);
    Paint(t, Ellipse(p, Vec{372.0, 382.0}, 50.0, 9.0), o.cup + 2.0);  // the coffee: a black body

    // Hand raised from the bottom edge: forearm, palm, four fingers, thumb.
    Paint(t, Capsule(p, Vec{150.0, 700.0}, Vec{160.0, 360.0}, 48.0), o.hand - 0.5);
    Paint(t, Ellipse(p, Vec{static_cast<double>(kPalm.x), static_cast<double>(kPalm.y)}, 62.0, 72.0),
          o.hand);
    const Vec bases[4] = {{116.0, 250.0}, {145.0, 240.0}, {174.0, 240.0}, {203.0, 252.0}};
    const Vec tips[4] = {{104.0, 160.0}, {140.0, 132.0}, {178.0, 138.0}, {214.0, 170.0}};
    for (int f = 0; f < 4; ++f) {
        double along = 0.0;
        double d = Capsule(p, bases[f], tips[f], 12.5, &along);
        Paint(t, d, o.hand - 0.5 - 1.5 * along);  // finger tips run cooler
    }
    double along = 0.0;
    double d = Capsule(p, Vec{212.0, 320.0}, Vec{268.0, 262.0}, 14.0, &along);
    Paint(t, d, o.hand - 0.5 - 1.0 * along);
    return t;
}

}  // namespace

double ApparentTemperature(double t, double emissivity, double reflected) {
    if (emissivity == 1.0) return t;
    const Polynomial p = DefaultPolynomial();
    const double signal = emissivity * p.GrayOf(t) + (1.0 - emissivity) * p.GrayOf(reflected);
    // The polynomial rises over -40 .. 150 C: bisection there.
    double low = -40.0, high = 150.0;
    for (int i = 0; i < 100; ++i) {
        const double middle = (low + high) / 2.0;
        (p.GrayOf(middle) < signal ? low : high) = middle;
    }
    return (low + high) / 2.0;
}

std::vector<uint16_t> DeliveredPicture(const std::vector<float>& temperatures, double noise, uint32_t seed) {
    const Polynomial p = DefaultPolynomial();
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, noise > 0.0 ? noise : 1.0);
    std::vector<uint16_t> picture(static_cast<size_t>(kPixels));
    for (int y = 0; y < kHostHeight; ++y) {
        for (int x = 0; x < kHostWidth; ++x) {
            double gray = p.GrayOf(temperatures[static_cast<size_t>(RawIndexOfHostPixel(x, y))]);
            if (noise > 0.0) gray += normal(rng);
            gray = std::min(std::max(std::round(gray), 0.0), 65535.0);
            picture[static_cast<size_t>(y * kHostWidth + x)] = static_cast<uint16_t>(gray);
        }
    }
    return picture;
}

std::vector<float> SceneTemperatures(const SceneOptions& options) {
    const double cupBody = ApparentTemperature(options.cup, options.cupEmissivity, options.reflected);
    const double cupHandle = ApparentTemperature(options.cup - 15.0, options.cupEmissivity, options.reflected);
    std::vector<float> t(kPixels);
    for (int y = 0; y < kHostHeight; ++y) {
        for (int x = 0; x < kHostWidth; ++x) {
            t[static_cast<size_t>(RawIndexOfHostPixel(x, y))] =
                static_cast<float>(HostTemperature(options, x, y, cupBody, cupHandle));
        }
    }
    return t;
}

std::vector<float> UniformTemperatures(double temperature) {
    return std::vector<float>(kPixels, static_cast<float>(temperature));
}

}  // namespace ircam::sim
