// palette.h - the thermal palettes the tools share (iron, inferno, gray):
// a colour for any position along a palette, and the 256-entry table a
// picture or a web page colours its pixels with.
#ifndef IRCAM_TOOLS_COMMON_PALETTE_H
#define IRCAM_TOOLS_COMMON_PALETTE_H

#include <array>
#include <cstdint>
#include <string>

namespace ircam::tools {

enum class Palette { Iron, Inferno, Gray };
// "iron", "inferno", "gray" (also "grey"); false for any other name.
bool ParsePalette(const std::string& name, Palette* out);
// The palette's own name ("iron", "inferno", "gray").
const char* PaletteName(Palette p);
// Every palette, in the order the tools list them.
constexpr std::array<Palette, 3> kPalettes{Palette::Iron, Palette::Inferno, Palette::Gray};

using Rgb = std::array<uint8_t, 3>;
// Colour of a position 0..1 along the palette (clamped; NaN gives 0).
Rgb PaletteColour(Palette p, double t);

// PaletteColour at 256 even steps from 0 to 1.
using PaletteTable = std::array<Rgb, 256>;
PaletteTable MakePaletteTable(Palette p);

}  // namespace ircam::tools

#endif  // IRCAM_TOOLS_COMMON_PALETTE_H
