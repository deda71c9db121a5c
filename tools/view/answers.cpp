// answers.cpp - replies, JSON pieces and frame answers.
#include "answers.h"

#include <cmath>
#include <cstdio>
#include <random>

#include "common/palette.h"
#include "frame_store.h"

namespace ircam::view {

std::string JsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and fall
    // into the control character branch.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

std::string Quoted(const std::string& text) { return "\"" + JsonEscape(text) + "\""; }

std::string Number(double v, int decimals) {
    // JSON has no literal for NaN or infinity. FindSpots leaves NAN for a frame without a finite
    // pixel, so its X-Min and X-Max headers read null.
    if (!std::isfinite(v)) return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

Reply Json(int status, const std::string& body) {
    Reply r;
    r.status = status;
    r.body = body;
    return r;
}

Reply Error(int status, const std::string& reason) { return Json(status, "{\"error\":" + Quoted(reason) + "}"); }

Reply NoFrame() {
    Reply r;
    r.status = 204;
    r.headers = {{"Cache-Control", "no-store"}};
    return r;
}

std::string NewRun() {
    std::random_device entropy;
    // Two draws fill the upper and lower halves, and the clock is mixed in so that the result does
    // not rest on random_device alone.
    const uint64_t r = (static_cast<uint64_t>(entropy()) << 32) ^ entropy() ^
                       static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // Sixteen digits and the terminator; the format pads small values with leading zeros.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(r));
    return text;
}

long long MillisecondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// One pass over the kPixels values that celsius must hold. The indices stay -1 until a finite
// value is met, and the strict comparisons keep the first of equal pixels in row order.
void FindSpots(TemperatureMap* out) {
    int minAt = -1, maxAt = -1;
    for (int i = 0; i < kPixels; ++i) {
        const float t = out->celsius[static_cast<size_t>(i)];
        if (!std::isfinite(t)) continue;
        if (minAt < 0 || t < out->celsius[static_cast<size_t>(minAt)]) minAt = i;
        if (maxAt < 0 || t > out->celsius[static_cast<size_t>(maxAt)]) maxAt = i;
    }
    // With no finite pixel the index falls back to 0, which is still a valid position for the
    // headers, while min and max become NAN.
    out->minAt = minAt < 0 ? 0 : minAt;
    out->maxAt = maxAt < 0 ? 0 : maxAt;
    out->min = minAt < 0 ? NAN : out->celsius[static_cast<size_t>(minAt)];
    out->max = maxAt < 0 ? NAN : out->celsius[static_cast<size_t>(maxAt)];
    // Row 320, column 256, so index 320 * 512 + 256 = 164096. The value is taken as it is, even
    // when not finite.
    out->centre = out->celsius[static_cast<size_t>(kHeight / 2) * kWidth + kWidth / 2];
}

// The step must be one ValidStep accepts: zero would divide by zero, and those steps divide both
// sides evenly, so step 8 gives 64 x 80. The body is raw floats in the host's byte order.
Reply FrameAnswer(const TemperatureMap& map, int step, std::vector<std::pair<std::string, std::string>> extra) {
    const int width = kWidth / step, height = kHeight / step;
    Reply r;
    r.type = "application/octet-stream";
    if (step == 1) {
        r.body.assign(reinterpret_cast<const char*>(map.celsius.data()), map.celsius.size() * sizeof(float));
    } else {
        // Every step-th pixel of every step-th row, from the first.
        std::vector<float> thinned;
        thinned.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                thinned.push_back(map.celsius[static_cast<size_t>(y * step) * kWidth + static_cast<size_t>(x * step)]);
        r.body.assign(reinterpret_cast<const char*>(thinned.data()), thinned.size() * sizeof(float));
    }
    // Index to "column,row" in the full frame, whatever the step: 164096 gives "256,320". A client
    // that asked for a thinned frame has to divide by the step itself.
    auto at = [](int i) { return std::to_string(i % kWidth) + "," + std::to_string(i / kWidth); };
    r.headers = {{"X-Frame-Id", std::to_string(map.id)},
                 {"X-Width", std::to_string(width)},
                 {"X-Height", std::to_string(height)},
                 {"X-Min", Number(map.min)},
                 {"X-Max", Number(map.max)},
                 {"X-Centre", Number(map.centre)},
                 {"X-Min-At", at(map.minAt)},
                 {"X-Max-At", at(map.maxAt)},
                 {"Cache-Control", "no-store"}};
    for (auto& h : extra) r.headers.push_back(std::move(h));
    return r;
}

Reply PaletteColours(const std::string& name) {
    tools::Palette p;
    // The requested name goes into the reply through Error, which escapes it, so odd characters in
    // it cannot break the JSON.
    if (!tools::ParsePalette(name, &p)) return Error(404, "no palette \"" + name + "\"");
    std::string j = "{\"name\":" + Quoted(tools::PaletteName(p)) + ",\"colours\":[";
    const tools::PaletteTable table = tools::MakePaletteTable(p);
    for (size_t i = 0; i < table.size(); ++i)
        j += std::string(i ? "," : "") + "[" + std::to_string(table[i][0]) + "," + std::to_string(table[i][1]) +
             "," + std::to_string(table[i][2]) + "]";
    return Json(200, j + "]}");
}

Reply PaletteNames() {
    std::string j = "[";
    // A length above 1 means a name already follows the opening bracket, so a comma is due.
    for (tools::Palette p : tools::kPalettes) j += std::string(j.size() > 1 ? "," : "") + Quoted(tools::PaletteName(p));
    return Json(200, j + "]");
}

}  // namespace ircam::view
