// isotherm.h - isotherms: the pixels whose temperature lies in a band,
// coloured over the palette picture so they stand out.
//
// Text: above:LOW, below:HIGH or within:LOW:HIGH (degrees Celsius),
// optionally followed by @RRGGBB (hexadecimal; green 00FF00 by default):
//   above:60   below:10@0000FF   within:30:40@FF00FF
// above holds t > LOW, below t < HIGH, within LOW <= t <= HIGH (LOW below
// HIGH); a pixel without a temperature (NaN) is in no band. Parsing is
// strict: anything else is an error naming the item.
//
// Only the standard library: the stream's GStreamer pipeline builds it too.
#ifndef IRCAM_TOOLS_COMMON_ISOTHERM_H
#define IRCAM_TOOLS_COMMON_ISOTHERM_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ircam::tools {

struct Isotherm {
    enum class Band { Above, Below, Within };
    Band band = Band::Above;
    float low = 0, high = 0;  // above: low; below: high; within: both
    std::array<uint8_t, 3> colour{0, 255, 0};
};

bool ParseIsotherm(const std::string& text, Isotherm* out, std::string* error);
// The text ParseIsotherm reads back to the same isotherm, colour included.
std::string FormatIsotherm(const Isotherm& isotherm);

bool InIsotherm(const Isotherm& isotherm, float temperature);

// Colours each pixel of rgb (width x height, 3 bytes a pixel, rows
// rowStride bytes apart) whose temperature (width x height, row-major) is
// in the band of an isotherm; later isotherms over earlier ones.
void ApplyIsotherms(const std::vector<Isotherm>& isotherms, const float* temperatures, int width, int height,
                    uint8_t* rgb, size_t rowStride);

// For gray frames: which isotherm (1-based, 0 for none) colours each gray
// value, from the temperatures of all 65536 gray values under one
// conversion; then the frame's pixels look their colour up without a
// conversion of their own. The same pixels as ApplyIsotherms of the
// frame's temperatures under that conversion.
class IsothermTable {
public:
    // temperatureOfGray: 65536 temperatures, entry g for gray value g.
    void Build(const std::vector<Isotherm>& isotherms, const float* temperatureOfGray);
    bool empty() const { return isotherms_.empty(); }
    // Colours the pixels of rgb (as ApplyIsotherms) from their gray values.
    void Apply(const uint16_t* grays, int width, int height, uint8_t* rgb, size_t rowStride) const;

private:
    std::vector<Isotherm> isotherms_;
    std::vector<uint8_t> which_;  // 65536 entries once built
};

}  // namespace ircam::tools

#endif  // IRCAM_TOOLS_COMMON_ISOTHERM_H
