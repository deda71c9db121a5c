// palette.cpp - colour stops of the thermal palettes and their interpolation.
#include "palette.h"

#include <cmath>
#include <cstddef>

namespace ircam::tools {

bool ParsePalette(const std::string& name, Palette* out) {
    if (name == "iron") *out = Palette::Iron;
    else if (name == "inferno") *out = Palette::Inferno;
    else if (name == "gray" || name == "grey") *out = Palette::Gray;
    else return false;
    return true;
}

const char* PaletteName(Palette p) {
    switch (p) {
        case Palette::Iron: return "iron";
        case Palette::Inferno: return "inferno";
        case Palette::Gray: break;
    }
    return "gray";
}

namespace {

struct Stop {
    double t;
    Rgb c;
};

// The "iron" (ironbow) palette of thermal cameras: black, violet, red,
// orange, yellow, white.
const Stop kIron[] = {{0.00, {0, 0, 12}},     {0.15, {45, 0, 115}},  {0.35, {150, 0, 150}},
                      {0.55, {228, 60, 38}},  {0.75, {250, 150, 0}}, {0.90, {255, 222, 45}},
                      {1.00, {255, 255, 235}}};
// Samples of matplotlib's "inferno".
const Stop kInferno[] = {{0.000, {0, 0, 4}},      {0.125, {31, 12, 72}},   {0.250, {85, 15, 109}},
                         {0.375, {136, 34, 106}}, {0.500, {186, 54, 85}},  {0.625, {227, 89, 51}},
                         {0.750, {249, 140, 10}}, {0.875, {249, 201, 50}}, {1.000, {252, 255, 164}}};

template <size_t N>
Rgb Interpolate(const Stop (&stops)[N], double t) {
    for (size_t k = 1; k < N; ++k) {
        if (t <= stops[k].t) {
            double f = (t - stops[k - 1].t) / (stops[k].t - stops[k - 1].t);
            Rgb c;
            for (int j = 0; j < 3; ++j)
                c[static_cast<size_t>(j)] = static_cast<uint8_t>(std::lround(
                    stops[k - 1].c[static_cast<size_t>(j)] * (1 - f) + stops[k].c[static_cast<size_t>(j)] * f));
            return c;
        }
    }
    return stops[N - 1].c;
}

constexpr int kPaletteSteps = 250;

}  // namespace

Rgb PaletteColour(Palette p, double t) {
    if (!(t >= 0.0)) t = 0.0;  // also NaN
    if (t > 1.0) t = 1.0;
    // 250 steps: finer than the eye tells apart along one palette, and few
    // enough for a picture to fit an indexed PNG with its text colours.
    t = std::round(t * (kPaletteSteps - 1)) / (kPaletteSteps - 1);
    switch (p) {
        case Palette::Iron: return Interpolate(kIron, t);
        case Palette::Inferno: return Interpolate(kInferno, t);
        case Palette::Gray: break;
    }
    auto v = static_cast<uint8_t>(std::lround(t * 255.0));
    return {v, v, v};
}

PaletteTable MakePaletteTable(Palette p) {
    PaletteTable table{};
    for (size_t i = 0; i < table.size(); ++i) table[i] = PaletteColour(p, static_cast<double>(i) / 255.0);
    return table;
}

}  // namespace ircam::tools
