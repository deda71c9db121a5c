// render.h - pictures of captured frames: a colour bar labelled in degrees
// Celsius, a tiny bitmap font and PNG output (libpng), in the thermal
// palettes the tools share (tools/common/palette.h).
#ifndef IRCAM_TOOLS_CAPTURE_RENDER_H
#define IRCAM_TOOLS_CAPTURE_RENDER_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/isotherm.h"
#include "common/palette.h"

namespace ircam::capture {

using tools::Palette;
using tools::PaletteColour;
using tools::ParsePalette;
using tools::Rgb;

// An RGB picture, 8 bits per channel.
class Canvas {
public:
    Canvas(int width, int height, Rgb background);
    int width() const { return width_; }
    int height() const { return height_; }
    void Set(int x, int y, Rgb c);
    Rgb Get(int x, int y) const;
    void FillRect(int x, int y, int w, int h, Rgb c);
    // Draws text with the built-in 5 x 7 font, each dot scale x scale
    // pixels; '\xb0' is the degree sign. Returns the width drawn.
    int Text(int x, int y, const std::string& text, int scale, Rgb c);
    static int TextWidth(const std::string& text, int scale);
    const std::vector<uint8_t>& pixels() const { return pixels_; }
    // The bytes of pixel (x, y), inside the canvas; rows are 3 * width apart.
    uint8_t* PixelAt(int x, int y) { return &pixels_[(static_cast<size_t>(y) * width_ + x) * 3]; }

private:
    int width_, height_;
    std::vector<uint8_t> pixels_;
};

// Draws values (width x height, row-major) mapped from lo..hi through the
// palette at (x0, y0).
void DrawImage(Canvas& canvas, int x0, int y0, const float* values, int width, int height, double lo,
               double hi, Palette palette);

// The colour bar's ticks between lo and hi: whole steps of 1, 2, 5, 10 ...
// degrees, at most about nine, each with its label ("20\xb0" "C").
struct ColourBarTick {
    double celsius;
    std::string label;
};
std::vector<ColourBarTick> ColourBarTicks(double lo, double hi);
// Pixels between the bar's right edge and its labels.
constexpr int kColourBarLabelGap = 6;

// Colours the pixels of the image of temperatures (width x height) drawn at
// (x0, y0) that lie in an isotherm's band (tools/common/isotherm.h).
void DrawIsotherms(Canvas& canvas, int x0, int y0, const float* temperatures, int width, int height,
                   const std::vector<tools::Isotherm>& isotherms);

// Draws a vertical colour bar of height h at (x0, y0), hi at the top, each
// tick a line across it, with its label in degrees Celsius to its right; the rows of the bar whose
// temperature lies in an isotherm's band in its colour.
void DrawColourBar(Canvas& canvas, int x0, int y0, int w, int h, double lo, double hi, Palette palette,
                   const std::vector<tools::Isotherm>& isotherms = {});

// Round lo down and hi up to whole degrees (at least one degree apart).
void NiceRange(double* lo, double* hi);

// Writes an 8-bit RGB PNG. Returns false with a reason.
bool WritePngRgb(const std::string& path, const Canvas& canvas, std::string* error);
// Writes a 16-bit grayscale PNG of width x height values.
bool WritePngGray16(const std::string& path, const uint16_t* values, int width, int height,
                    std::string* error);

// Outlines a region in the image drawn at (x0, y0): the pixels of mask
// (width x height, nonzero for the region's) next to a pixel outside it or
// at the image's edge take colour.
void DrawRegionOutline(Canvas& canvas, int x0, int y0, const uint8_t* mask, int width, int height, Rgb colour);
// Where ThermalPicture draws the image's pixel (0, 0).
constexpr int kThermalImageX = 10, kThermalImageY = 10;

// The thermal picture: temperatures (width x height) with a colour bar and
// a small cross at the centre, the isotherms coloured over both.
Canvas ThermalPicture(const float* temperatures, int width, int height, double lo, double hi, Palette palette,
                      const std::vector<tools::Isotherm>& isotherms = {});
// "RAW | CORRECTED": the raw gray values stretched between their 0.5 and
// 99.5 percentiles beside the corrected temperatures with the colour bar
// (the isotherms over the corrected half and the bar).
Canvas SideBySidePicture(const float* raw, const float* temperatures, int width, int height, double lo, double hi,
                         Palette palette, const std::vector<tools::Isotherm>& isotherms = {});

}  // namespace ircam::capture

#endif  // IRCAM_TOOLS_CAPTURE_RENDER_H
