// scene.cpp - the scene as a temperature image, and its delivered picture.
#include "scene.h"

#include <algorithm>
#include <array>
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

// The value of every painted layer, of type T: a temperature (double), or
// for the scene model an affine form of the objects' temperatures.
template <class T>
struct LayerValues {
    T room, table, hand, cupBody, cupHandle, coffee;
};

template <class T>
void Paint(T& t, double d, const T& value) {
    double a = Coverage(d);
    t = t * (1.0 - a) + value * a;
}

// cupBody and cupHandle: the apparent temperatures of the cup's parts.
template <class T>
T HostTemperature(const LayerValues<T>& o, int x, int y) {
    Vec p{static_cast<double>(x), static_cast<double>(y)};
    // Wall with a faint warm-to-cool gradient from top to bottom.
    T t = o.room + 0.3 * (0.5 - y / static_cast<double>(kHostHeight));
    // Table top in the lower part of the picture.
    if (y >= 520) t = o.table;
    Paint(t, 519.5 - y, o.table);

    // Cup on the table: body, rim, handle, hot coffee at the top.
    const Vec body{372.0, 450.0};
    double handle = std::fabs(Length(p.x - 428.0, p.y - 445.0) - 27.0) - 7.0;
    Paint(t, std::max(handle, 416.0 - p.x), o.cupHandle);
    Paint(t, RoundedBox(p, body, 52.0, 70.0, 10.0), o.cupBody);
    Paint(t, Ellipse(p, Vec{372.0, 382.0}, 50.0, 9.0), o.coffee);  // the coffee: a black body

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

// A pixel's temperature as c + the sum of w[k] times the temperature of
// layer value k (LayerValues' order): painting is a blend, so every pixel
// is such a form of the objects' temperatures.
constexpr int kLayerValues = 6;
struct Affine {
    double c = 0.0;
    std::array<double, kLayerValues> w{};
    static Affine Unit(int k) {
        Affine a;
        a.w[static_cast<size_t>(k)] = 1.0;
        return a;
    }
};
Affine operator+(Affine a, double b) {
    a.c += b;
    return a;
}
Affine operator-(Affine a, double b) { return a + -b; }
Affine operator*(Affine a, double b) {
    a.c *= b;
    for (double& w : a.w) w *= b;
    return a;
}
Affine operator+(Affine a, const Affine& b) {
    a.c += b.c;
    for (size_t k = 0; k < a.w.size(); ++k) a.w[k] += b.w[k];
    return a;
}

LayerValues<double> ValuesOf(const SceneOptions& o) {
    return {o.room,
            o.table,
            o.hand,
            ApparentTemperature(o.cup, o.cupEmissivity, o.reflected),
            ApparentTemperature(o.cup - 15.0, o.cupEmissivity, o.reflected),
            CoffeeTemperature(o)};
}

}  // namespace

double CoffeeTemperature(const SceneOptions& options) {
    return std::isnan(options.coffee) ? options.cup + 2.0 : options.coffee;
}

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
    const LayerValues<double> values = ValuesOf(options);
    std::vector<float> t(kPixels);
    for (int y = 0; y < kHostHeight; ++y) {
        for (int x = 0; x < kHostWidth; ++x) {
            t[static_cast<size_t>(RawIndexOfHostPixel(x, y))] =
                static_cast<float>(HostTemperature(values, x, y));
        }
    }
    return t;
}

std::vector<float> UniformTemperatures(double temperature) {
    return std::vector<float>(kPixels, static_cast<float>(temperature));
}

}  // namespace ircam::sim

namespace ircam::sim {

SceneModel::SceneModel() : constant_(kPixels), first_(kPixels + 1, 0) {
    const LayerValues<Affine> unit{Affine::Unit(0), Affine::Unit(1), Affine::Unit(2),
                                   Affine::Unit(3), Affine::Unit(4), Affine::Unit(5)};
    std::vector<Affine> forms(kPixels);
    for (int y = 0; y < kHostHeight; ++y)
        for (int x = 0; x < kHostWidth; ++x)
            forms[static_cast<size_t>(RawIndexOfHostPixel(x, y))] = HostTemperature(unit, x, y);
    for (size_t i = 0; i < forms.size(); ++i) {
        constant_[i] = forms[i].c;
        for (int k = 0; k < kLayerValues; ++k) {
            const double w = forms[i].w[static_cast<size_t>(k)];
            if (w == 0.0) continue;  // a layer that does not reach the pixel is exactly 0
            layer_.push_back(static_cast<uint8_t>(k));
            weight_.push_back(w);
            pixels_[static_cast<size_t>(k)].push_back(static_cast<int>(i));
        }
        first_[i + 1] = static_cast<uint32_t>(layer_.size());
    }
}

void SceneModel::Update(const SceneOptions& options, std::vector<float>* temperatures, std::vector<int>* changed) {
    const LayerValues<double> v = ValuesOf(options);  // the bisections: once per call
    const std::array<double, kLayers> now{v.room, v.table, v.hand, v.cupBody, v.cupHandle, v.coffee};
    changed->clear();
    auto pixel = [&](size_t i) {
        double t = constant_[i];
        for (uint32_t e = first_[i]; e < first_[i + 1]; ++e) t += weight_[e] * now[layer_[e]];
        (*temperatures)[i] = static_cast<float>(t);
    };
    if (!valid_ || temperatures->size() != static_cast<size_t>(kPixels)) {
        temperatures->assign(kPixels, 0.0f);
        for (size_t i = 0; i < static_cast<size_t>(kPixels); ++i) pixel(i);
        changed->resize(kPixels);
        for (int i = 0; i < kPixels; ++i) (*changed)[static_cast<size_t>(i)] = i;
    } else {
        if (marks_.empty()) marks_.assign(kPixels, 0);
        for (size_t k = 0; k < kLayers; ++k) {
            if (now[k] == values_[k]) continue;
            for (int i : pixels_[k]) {
                auto& mark = marks_[static_cast<size_t>(i)];
                if (mark) continue;
                mark = 1;
                changed->push_back(i);
            }
        }
        for (int i : *changed) {
            pixel(static_cast<size_t>(i));
            marks_[static_cast<size_t>(i)] = 0;
        }
    }
    values_ = now;
    valid_ = true;
}

}  // namespace ircam::sim
