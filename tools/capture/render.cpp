// render.cpp - font, colour bar and PNG output of the capture tool.
#include "render.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

namespace ircam::capture {

namespace {

// 5 x 7 glyphs, one byte per row, bit 4 is the left column.
struct Glyph {
    char ch;
    uint8_t rows[7];
};
// The characters listed here are all that can be drawn: digits, a few signs and some capitals, no
// lower case. A new label or title may need new glyphs, or its letters come out as gaps.
const Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}}, {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'|', {0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'\xb0', {0x0C, 0x12, 0x12, 0x0C, 0x00, 0x00, 0x00}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}}, {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}}, {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}}, {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}}, {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04}},
};

const Glyph* FindGlyph(char ch) {
    for (const auto& g : kFont)
        if (g.ch == ch) return &g;
    return nullptr;  // drawn as a space
}

const Rgb kBackground{28, 28, 32};
const Rgb kText{235, 235, 235};

}  // namespace

// The cast comes first so that the whole product is computed in size_t and not in int.
Canvas::Canvas(int width, int height, Rgb background)
    : width_(width), height_(height), pixels_(static_cast<size_t>(width) * height * 3) {
    FillRect(0, 0, width, height, background);
}

// Pixels outside the canvas are dropped, so shapes and text may run over an edge. PixelAt has no
// such test.
void Canvas::Set(int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    std::memcpy(&pixels_[(static_cast<size_t>(y) * width_ + x) * 3], c.data(), 3);
}

// Outside the canvas the result is black, which a caller can't tell from a black pixel.
Rgb Canvas::Get(int x, int y) const {
    Rgb c{};
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return c;
    std::memcpy(c.data(), &pixels_[(static_cast<size_t>(y) * width_ + x) * 3], 3);
    return c;
}

void Canvas::FillRect(int x, int y, int w, int h, Rgb c) {
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i) Set(i, j, c);
}

// A character takes 6 dots, 5 of glyph and 1 of gap, and the last gap is not counted: 4 characters
// at scale 2 are 4 * 12 - 2 = 46 pixels. Bytes are counted, so the degree sign must be the single
// byte \xb0, not its two-byte UTF-8 form.
int Canvas::TextWidth(const std::string& text, int scale) {
    return text.empty() ? 0 : static_cast<int>(text.size()) * 6 * scale - scale;
}

int Canvas::Text(int x, int y, const std::string& text, int scale, Rgb c) {
    int cx = x;
    for (char ch : text) {
        if (const Glyph* g = FindGlyph(ch)) {
            // 0x10 >> col goes from bit 4 to bit 0, that is from the left column to the right one.
            for (int r = 0; r < 7; ++r)
                for (int col = 0; col < 5; ++col)
                    if (g->rows[r] & (0x10 >> col)) FillRect(cx + col * scale, y + r * scale, scale, scale, c);
        }
        // Characters without a glyph advance too, which keeps the drawing in step with TextWidth.
        cx += 6 * scale;
    }
    return TextWidth(text, scale);
}

void DrawImage(Canvas& canvas, int x0, int y0, const float* values, int width, int height, double lo,
               double hi, Palette palette) {
    // A flat or reversed range gets a span of 1, so there is no division by zero. With lo 20 and
    // hi 30 a value of 25 maps to 0.5; values outside the range give positions below 0 or above 1,
    // which PaletteColour receives as they are.
    const double span = hi > lo ? hi - lo : 1.0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            canvas.Set(x0 + x, y0 + y,
                       PaletteColour(palette, (values[static_cast<size_t>(y) * width + x] - lo) / span));
}

// For example 20.3 to 24.1 becomes 20 to 25.
void NiceRange(double* lo, double* hi) {
    *lo = std::floor(*lo);
    *hi = std::ceil(*hi);
    // Both ends can round to the same whole degree: 21.0 to 21.0 becomes 21 to 22.
    if (*hi - *lo < 1.0) *hi = *lo + 1.0;
}

std::vector<ColourBarTick> ColourBarTicks(double lo, double hi) {
    std::vector<ColourBarTick> ticks;
    const double span = hi - lo;
    // DrawColourBar divides by hi - lo for each tick, so a range without extent must give no
    // ticks.
    if (!std::isfinite(lo) || !std::isfinite(hi) || !(span > 0.0)) return ticks;
    // Whole steps of 1, 2, 5, 10 ... degrees, at most about nine.
    double step = 1.0;
    // The factors 2, 2.5, 2 repeat, giving 1, 2, 5, 10, 20, 50 and so on. For 20 to 45 the span is
    // 25: steps of 1 and 2 would give 25 and 12.5 intervals, so the step becomes 5. The bound on k
    // ends the loop for any span.
    for (int k = 0; span / step > 9.0 && k < 1000; ++k) step *= (k % 3 == 1) ? 2.5 : 2.0;
    // Starts at the first multiple of step not below lo: 18 with step 5 gives ceil(3.6) * 5 = 20.
    // The 1e-9 keeps a last tick that rounding puts just above hi.
    for (double v = std::ceil(lo / step) * step; v <= hi + 1e-9; v += step) {
        // The degree sign and the C are separate literals because C is a hex digit and would be
        // read as part of the \xb0 escape.
        char label[32];
        // + 0.0: the ceiling of a small negative number is -0, printed "-0".
        std::snprintf(label, sizeof label, "%.0f\xb0" "C", v + 0.0);
        ticks.push_back({v, label});
    }
    return ticks;
}

void DrawIsotherms(Canvas& canvas, int x0, int y0, const float* temperatures, int width, int height,
                   const std::vector<tools::Isotherm>& isotherms) {
    // ApplyIsotherms writes through a bare pointer, without the clipping of Canvas::Set, so an
    // image that does not fit entirely is left uncoloured.
    if (isotherms.empty() || x0 < 0 || y0 < 0 || x0 + width > canvas.width() || y0 + height > canvas.height()) return;
    tools::ApplyIsotherms(isotherms, temperatures, width, height, canvas.PixelAt(x0, y0),
                          static_cast<size_t>(canvas.width()) * 3);
}

void DrawRegionOutline(Canvas& canvas, int x0, int y0, const uint8_t* mask, int width, int height, Rgb colour) {
    // Positions beyond the image count as outside the region, which closes the outline of a region
    // that touches the edge.
    auto in = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < width && y < height && mask[static_cast<size_t>(y) * width + x] != 0;
    };
    // The outline lies within the region, and only the four direct neighbours count, not the
    // diagonal ones. Of a region of 3 x 3 pixels the outer 8 are coloured and the middle one is
    // not.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (in(x, y) && (!in(x - 1, y) || !in(x + 1, y) || !in(x, y - 1) || !in(x, y + 1)))
                canvas.Set(x0 + x, y0 + y, colour);
}

void DrawColourBar(Canvas& canvas, int x0, int y0, int w, int h, double lo, double hi, Palette palette,
                   const std::vector<tools::Isotherm>& isotherms) {
    for (int j = 0; j < h; ++j) {
        // Row 0 is at 1, the hi end, and row h - 1 at 0, the lo end, so h must be at least 2.
        const double position = 1.0 - static_cast<double>(j) / (h - 1);
        Rgb c = PaletteColour(palette, position);
        const float t = static_cast<float>(lo + position * (hi - lo));  // the row's temperature
        // Searched from the back, so where bands overlap the later isotherm in the list gives the
        // colour.
        for (auto it = isotherms.rbegin(); it != isotherms.rend(); ++it)
            if (tools::InIsotherm(*it, t)) {
                c = it->colour;
                break;
            }
        canvas.FillRect(x0, y0 + j, w, 1, c);
    }
    // A tick is a line across the bar (light, edged in dark so that it
    // shows on light colours too), never a dash beside the label: one there
    // reads as a minus sign ("-20" for 20).
    const int scale = 2;
    for (const ColourBarTick& t : ColourBarTicks(lo, hi)) {
        // The inverse of the row positions above: for 20 to 30 and h = 512, a tick at 25 is 0.5 *
        // 511 = 255.5, rounded to row 256.
        int y = y0 + static_cast<int>(std::lround((hi - t.celsius) / (hi - lo) * (h - 1)));
        // The tick covers rows y - 1 to y + 2, and these limits keep all four on the bar.
        y = std::clamp(y, y0 + 1, y0 + h - 3);
        canvas.FillRect(x0, y - 1, w, 4, kBackground);
        canvas.FillRect(x0, y, w, 2, kText);
        // A label is 7 * 2 = 14 pixels high, and starting 6 above y centres it on the two light
        // rows. The clamp keeps it level with the bar and needs h of at least 14, as its upper
        // limit may not fall below y0.
        canvas.Text(x0 + w + kColourBarLabelGap, std::clamp(y - 6, y0, y0 + h - 14), t.label, scale, kText);
    }
}

namespace {

struct PngFile {
    std::FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    // Releases whatever was acquired on each way out of WritePng, so the early returns there need
    // no cleanup of their own.
    ~PngFile() {
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
        if (file) std::fclose(file);
    }
};

// Each row pointer must stay valid until the function returns and cover a full row in the given
// colour type and depth. palette is null unless the picture is indexed.
bool WritePng(const std::string& path, int width, int height, int colourType, int depth,
              const std::vector<const uint8_t*>& rows, std::string* error,
              const std::vector<png_color>* palette) {
    PngFile f;
    f.file = std::fopen(path.c_str(), "wb");
    if (!f.file) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    f.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (f.png) f.info = png_create_info_struct(f.png);
    if (!f.png || !f.info) {
        *error = "libpng could not start";
        return false;
    }
    // libpng reports errors by jumping back here, where setjmp then returns nonzero. It must come
    // before the calls below, and f is already filled, so its destructor cleans up after such a
    // jump.
    if (setjmp(png_jmpbuf(f.png))) {
        *error = "libpng failed while writing " + path;
        return false;
    }
    png_init_io(f.png, f.file);
    png_set_IHDR(f.png, f.info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), depth,
                 colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The palette has to be set before png_write_info, which writes the chunks that precede the
    // pixels.
    if (palette) png_set_PLTE(f.png, f.info, palette->data(), static_cast<int>(palette->size()));
    png_set_compression_level(f.png, 9);
    png_write_info(f.png, f.info);
    // PNG stores the high byte first, so libpng swaps the bytes of each value as it writes.
    if (depth == 16) png_set_swap(f.png);  // our 16-bit values are in host (little-endian) order
    for (const uint8_t* row : rows) png_write_row(f.png, row);
    png_write_end(f.png, nullptr);
    // Closed by hand because buffered data may reach the disk only now, and a full disk can show
    // up here. Clearing f.file first keeps the destructor from closing it a second time.
    std::FILE* file = f.file;
    f.file = nullptr;
    if (std::fclose(file) != 0) {
        *error = "cannot finish " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool WritePngRgb(const std::string& path, const Canvas& canvas, std::string* error) {
    // A picture of at most 256 colours goes out as an indexed PNG: a third
    // of the bytes before compression, and far smaller after it.
    std::map<uint32_t, uint8_t> index;
    const std::vector<uint8_t>& px = canvas.pixels();
    // Collects the distinct colours, packed as 0xRRGGBB: (28, 28, 32) becomes 0x1C1C20. Counting
    // stops at the 257th, when an indexed picture is already ruled out.
    for (size_t i = 0; i < px.size() && index.size() <= 256; i += 3)
        index.emplace(static_cast<uint32_t>(px[i] << 16 | px[i + 1] << 8 | px[i + 2]), 0);
    std::vector<const uint8_t*> rows;
    if (index.size() > 256) {
        for (int y = 0; y < canvas.height(); ++y)
            rows.push_back(px.data() + static_cast<size_t>(y) * canvas.width() * 3);
        return WritePng(path, canvas.width(), canvas.height(), PNG_COLOR_TYPE_RGB, 8, rows, error, nullptr);
    }
    std::vector<png_color> palette;
    // The map is complete here and holds at most 256 colours, so each index fits a byte. Writing
    // through k stores the palette position in the map for the lookup below.
    for (auto& [rgb, k] : index) {
        k = static_cast<uint8_t>(palette.size());
        palette.push_back(png_color{static_cast<png_byte>(rgb >> 16), static_cast<png_byte>((rgb >> 8) & 0xFF),
                                    static_cast<png_byte>(rgb & 0xFF)});
    }
    // One byte a pixel, so its rows are width apart and not 3 * width. rows points into it, so it
    // must live until WritePng returns.
    std::vector<uint8_t> indexed(px.size() / 3);
    for (size_t i = 0; i < indexed.size(); ++i)
        indexed[i] = index[static_cast<uint32_t>(px[3 * i] << 16 | px[3 * i + 1] << 8 | px[3 * i + 2])];
    for (int y = 0; y < canvas.height(); ++y) rows.push_back(indexed.data() + static_cast<size_t>(y) * canvas.width());
    return WritePng(path, canvas.width(), canvas.height(), PNG_COLOR_TYPE_PALETTE, 8, rows, error, &palette);
}

// The values are not copied: the rows point into the caller's array.
bool WritePngGray16(const std::string& path, const uint16_t* values, int width, int height,
                    std::string* error) {
    std::vector<const uint8_t*> rows;
    for (int y = 0; y < height; ++y)
        rows.push_back(reinterpret_cast<const uint8_t*>(values + static_cast<size_t>(y) * width));
    return WritePng(path, width, height, PNG_COLOR_TYPE_GRAY, 16, rows, error, nullptr);
}

namespace {
constexpr int kMargin = kThermalImageX;
static_assert(kThermalImageX == kThermalImageY, "one margin all round");
constexpr int kBarWidth = 24;
// Includes the gap before the label, which leaves 78 pixels for text. A label of six characters
// such as -100 with degree sign and C takes 6 * 12 - 2 = 70.
constexpr int kLabelRoom = 84;
}  // namespace

Canvas ThermalPicture(const float* temperatures, int width, int height, double lo, double hi, Palette palette,
                      const std::vector<tools::Isotherm>& isotherms) {
    // For 640 x 512 pixels this is 10 + 640 + 16 + 24 + 84 = 774 wide and 532 high.
    Canvas canvas(kMargin + width + 16 + kBarWidth + kLabelRoom, height + 2 * kMargin, kBackground);
    DrawImage(canvas, kMargin, kMargin, temperatures, width, height, lo, hi, palette);
    DrawIsotherms(canvas, kMargin, kMargin, temperatures, width, height, isotherms);
    // Centre mark: the pixel whose temperature the summary prints.
    int cx = kMargin + width / 2, cy = kMargin + height / 2;
    // Starting at 3 leaves the centre pixel and two on each side uncovered, so the measured spot
    // stays visible. The mark comes after the isotherms, so their bands do not hide it.
    for (int d = 3; d <= 8; ++d) {
        for (Rgb c : {Rgb{255, 255, 255}}) {
            canvas.Set(cx - d, cy, c);
            canvas.Set(cx + d, cy, c);
            canvas.Set(cx, cy - d, c);
            canvas.Set(cx, cy + d, c);
        }
    }
    DrawColourBar(canvas, kMargin + width + 16, kMargin, kBarWidth, height, lo, hi, palette, isotherms);
    return canvas;
}

Canvas SideBySidePicture(const float* raw, const float* temperatures, int width, int height, double lo, double hi,
                         Palette palette, const std::vector<tools::Isotherm>& isotherms) {
    const int title = 30;
    Canvas canvas(kMargin + width + kMargin + width + 16 + kBarWidth + kLabelRoom, title + height + kMargin,
                  kBackground);
    // Sorted in a copy, because DrawImage needs raw in picture order. There must be at least one
    // pixel.
    std::vector<float> sorted(raw, raw + static_cast<size_t>(width) * height);
    std::sort(sorted.begin(), sorted.end());
    // Leaves out half a percent at each end, so a few extreme pixels do not flatten the contrast.
    // With 640 x 512 = 327680 values these are the elements 1638 and 326041; below 200 values they
    // are the minimum and maximum.
    double rlo = sorted[sorted.size() / 200], rhi = sorted[sorted.size() - 1 - sorted.size() / 200];
    DrawImage(canvas, kMargin, title, raw, width, height, rlo, rhi, palette);
    int x2 = kMargin + width + kMargin;
    DrawImage(canvas, x2, title, temperatures, width, height, lo, hi, palette);
    DrawIsotherms(canvas, x2, title, temperatures, width, height, isotherms);
    // Centred over its half: RAW is 3 * 12 - 2 = 34 pixels wide, so at width 640 it starts 303
    // pixels in. From row 8 its 14 rows end above the image, which begins at row 30.
    canvas.Text(kMargin + (width - Canvas::TextWidth("RAW", 2)) / 2, 8, "RAW", 2, kText);
    canvas.Text(x2 + (width - Canvas::TextWidth("CORRECTED", 2)) / 2, 8, "CORRECTED", 2, kText);
    // The bar shows the range of the corrected half; the raw half has its own stretch, to which
    // these labels do not apply.
    DrawColourBar(canvas, x2 + width + 16, title, kBarWidth, height, lo, hi, palette, isotherms);
    return canvas;
}

}  // namespace ircam::capture
