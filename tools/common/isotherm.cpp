// isotherm.cpp - isotherm bands, their text and their colouring (isotherm.h).
#include "isotherm.h"

#include <cstdio>
#include <cstring>

#include "region_text.h"

namespace ircam::tools {

namespace {

// Gives -1 for anything but a hexadecimal digit; both letter cases count.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Keeps empty parts and returns at least one: "above:" gives "above" and "", and an empty string
// gives a single "". The caller can therefore read parts[0] unchecked.
std::vector<std::string> SplitColons(const std::string& s) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(':', start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

}  // namespace

// Works on a local isotherm and writes *out only at the end, so a failed parse leaves the caller's
// value alone and sets error, which quotes the whole text.
bool ParseIsotherm(const std::string& text, Isotherm* out, std::string* error) {
    auto fail = [&](const std::string& what) {
        *error = "isotherm \"" + text + "\": " + what;
        return false;
    };
    Isotherm iso;
    std::string band = text;
    // The first '@' divides band from colour: "below:10@0000FF" gives "below:10" and "0000FF".
    // Without one, iso keeps its default green.
    const size_t at = text.find('@');
    if (at != std::string::npos) {
        const std::string hex = text.substr(at + 1);
        band = text.substr(0, at);
        if (hex.size() != 6) return fail("the colour \"" + hex + "\" is not RRGGBB (six hexadecimal digits)");
        for (int i = 0; i < 3; ++i) {
            int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
            if (hi < 0 || lo < 0) return fail("the colour \"" + hex + "\" is not RRGGBB (six hexadecimal digits)");
            // Two digits make one byte: "FF" is 15 * 16 + 15 = 255.
            iso.colour[i] = static_cast<uint8_t>(hi * 16 + lo);
        }
    }
    const std::vector<std::string> parts = SplitColons(band);
    const std::string& kind = parts[0];
    // Counts the kind itself too, so within:30:40 has 3 parts.
    size_t wanted = 0;
    if (kind == "above") {
        iso.band = Isotherm::Band::Above, wanted = 2;
    } else if (kind == "below") {
        iso.band = Isotherm::Band::Below, wanted = 2;
    } else if (kind == "within") {
        iso.band = Isotherm::Band::Within, wanted = 3;
    } else {
        return fail("unknown band \"" + kind + "\" (above:LOW, below:HIGH or within:LOW:HIGH)");
    }
    if (parts.size() != wanted)
        return fail(kind + (wanted == 2 ? " takes one temperature" : " takes two temperatures, LOW:HIGH"));
    // The count check above leaves at most two temperatures, so values[i - 1] stays within the
    // array.
    float values[2] = {0, 0};
    for (size_t i = 1; i < parts.size(); ++i)
        if (!ParseFloat(parts[i], &values[i - 1])) return fail("the temperature \"" + parts[i] + "\" is not a number");
    switch (iso.band) {
        case Isotherm::Band::Above: iso.low = values[0]; break;
        case Isotherm::Band::Below: iso.high = values[0]; break;
        case Isotherm::Band::Within:
            iso.low = values[0], iso.high = values[1];
            // Equal bounds are refused as well, and the negated comparison would also catch a NaN.
            if (!(iso.low < iso.high)) return fail("LOW " + parts[1] + " is not below HIGH " + parts[2]);
            break;
    }
    *out = iso;
    return true;
}

// The colour is written even when it is the default: above:60 comes back as above:60@00FF00, with
// FormatFloat deciding how the number looks.
std::string FormatIsotherm(const Isotherm& iso) {
    std::string s;
    switch (iso.band) {
        case Isotherm::Band::Above: s = "above:" + FormatFloat(iso.low); break;
        case Isotherm::Band::Below: s = "below:" + FormatFloat(iso.high); break;
        case Isotherm::Band::Within: s = "within:" + FormatFloat(iso.low) + ":" + FormatFloat(iso.high); break;
    }
    // Six digits and the terminator take 7 of the 8 bytes.
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X%02X%02X", iso.colour[0], iso.colour[1], iso.colour[2]);
    return s + "@" + hex;
}

// A NaN fails every one of these comparisons, which is what keeps pixels without a temperature out
// of all bands.
bool InIsotherm(const Isotherm& iso, float t) {
    switch (iso.band) {
        case Isotherm::Band::Above: return t > iso.low;
        case Isotherm::Band::Below: return t < iso.high;
        case Isotherm::Band::Within: return t >= iso.low && t <= iso.high;
    }
    return false;
}

// Tries the isotherms from last to first and stops at the first match, so a later one wins and
// each pixel is written at most once. Temperatures are packed width to a row, while rgb rows
// advance by rowStride, which may include padding that stays untouched.
void ApplyIsotherms(const std::vector<Isotherm>& isotherms, const float* temperatures, int width, int height,
                    uint8_t* rgb, size_t rowStride) {
    if (isotherms.empty()) return;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = rgb + static_cast<size_t>(y) * rowStride;
        const float* t = temperatures + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x)
            for (auto it = isotherms.rbegin(); it != isotherms.rend(); ++it)
                if (InIsotherm(*it, t[x])) {
                    std::memcpy(row + 3 * static_cast<size_t>(x), it->colour.data(), 3);
                    break;
                }
    }
}

void IsothermTable::Build(const std::vector<Isotherm>& isotherms, const float* temperatureOfGray) {
    isotherms_ = isotherms;
    // Entries hold index + 1, so index 254 is stored as 255, and a 256th isotherm would wrap to 0,
    // meaning none. Those after the first 255 are dropped.
    if (isotherms_.size() > 255) isotherms_.resize(255);  // one byte names the isotherm
    // One entry for each uint16_t value, so Apply can index by any gray without a bounds check.
    // Assigning also wipes the entries of an earlier Build.
    which_.assign(65536, 0);
    // The bands are tested here once per gray value, last isotherm first as in ApplyIsotherms. The
    // table holds for one conversion only: when the temperatures of the grays change, Build has to
    // run again.
    for (size_t g = 0; g < which_.size(); ++g)
        for (size_t k = isotherms_.size(); k-- > 0;)
            if (InIsotherm(isotherms_[k], temperatureOfGray[g])) {
                which_[g] = static_cast<uint8_t>(k + 1);
                break;
            }
}

void IsothermTable::Apply(const uint16_t* grays, int width, int height, uint8_t* rgb, size_t rowStride) const {
    // Without isotherms, or before Build, the picture is left as it is.
    if (isotherms_.empty() || which_.size() != 65536) return;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = rgb + static_cast<size_t>(y) * rowStride;
        const uint16_t* g = grays + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x)
            if (const uint8_t k = which_[g[x]])
                std::memcpy(row + 3 * static_cast<size_t>(x), isotherms_[k - 1].colour.data(), 3);
    }
}

}  // namespace ircam::tools
