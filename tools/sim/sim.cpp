// sim.cpp - scene, synthetic calibration, frames, faults and record file
// of the simulated camera.
#include "sim.h"

#include <time.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ircam::sim {

// ---- Polynomial ------------------------------------------------------------

double Polynomial::Eval(double x) const {
    // Term by term, each power by repeated multiplication, summed from the
    // constant term upward: the way the library evaluates it.
    return (((c[0] + c[1] * x) + c[2] * x * x) + c[3] * x * x * x) + c[4] * x * x * x * x;
}

Polynomial DefaultPolynomial() {
    Polynomial p;
    p.c = {8000.0, 60.0, 0.25, -0.0005, 0.000001};
    p.t0 = 20.0;
    return p;
}

// Coefficients keep their order, constant term first, and p.t0 travels with them, because the
// polynomial is in T - t0 and the coefficients mean nothing without it.
CameraParams MakeCameraParams(const Polynomial& p) {
    CameraParams params;
    std::memset(&params, 0, sizeof params);
    for (int k = 0; k < 5; ++k) params.Coefficients[k] = p.c[static_cast<size_t>(k)];
    params.ReferenceTemperature = p.t0;
    params.TemperatureOffset = 0.0;
    return params;
}

// ---- Calibration -------------------------------------------------------------

Calibration MakeCalibration(double ambient, uint32_t seed) {
    // The fixed pattern belongs to the sensor, so it comes from the seed
    // alone; the ambient temperature only drifts it.
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);

    std::vector<double> colGain(kWidth), colOffset(kWidth), rowGain(kHeight), rowOffset(kHeight);
    for (int c = 0; c < kWidth; ++c) {
        colGain[static_cast<size_t>(c)] = 0.015 * normal(rng);
        colOffset[static_cast<size_t>(c)] = 90.0 * normal(rng);
        // One uniform draw per column picks the strong ones, and a second draw for the sign
        // happens only for those. Gain and offset share the sign, so a strong column is raised in
        // both or lowered in both.
        if (uniform(rng) < 0.06) {  // a few strong columns, as readout channels give
            double sign = uniform(rng) < 0.5 ? -1.0 : 1.0;
            colGain[static_cast<size_t>(c)] += sign * 0.05;
            colOffset[static_cast<size_t>(c)] += sign * 250.0;
        }
    }
    for (int r = 0; r < kHeight; ++r) {
        rowGain[static_cast<size_t>(r)] = 0.004 * normal(rng);
        rowOffset[static_cast<size_t>(r)] = 30.0 * normal(rng);
    }

    Calibration cal;
    cal.ambient = ambient;
    cal.gain.resize(kPixels);
    cal.offset.resize(kPixels);
    const double drift = ambient - 24.0;
    for (int r = 0; r < kHeight; ++r) {
        for (int c = 0; c < kWidth; ++c) {
            size_t i = static_cast<size_t>(r * kWidth + c);
            // The column, row and pixel deviations are added to 1 before the drift scales the sum,
            // so drift changes the stripes in proportion, while in the offset below it is a plain
            // shift for all pixels.
            double g = (1.0 + colGain[static_cast<size_t>(c)] + rowGain[static_cast<size_t>(r)] +
                        0.008 * normal(rng)) *
                       (1.0 - 0.002 * drift);
            double o = -1500.0 + colOffset[static_cast<size_t>(c)] + rowOffset[static_cast<size_t>(r)] +
                       20.0 * normal(rng) + 35.0 * drift;
            cal.gain[i] = static_cast<float>(g);
            cal.offset[i] = static_cast<float>(o);
        }
    }
    return cal;
}

std::vector<float> MakeVignette(double amplitude) {
    const double cx = (kWidth - 1) / 2.0, cy = (kHeight - 1) / 2.0;
    const double rx = (kReferenceCol0 + kReferenceCol1) / 2.0 - cx;
    const double ry = (kReferenceRow0 + kReferenceRow1) / 2.0 - cy;
    // Squared radii are enough because the falloff is quadratic, so no square root is needed per
    // pixel. The division below needs corner2 and ref2 to differ, which holds as long as the
    // reference block is not at corner distance.
    const double ref2 = rx * rx + ry * ry;
    const double corner2 = cx * cx + cy * cy;
    std::vector<float> v(kPixels);
    for (int r = 0; r < kHeight; ++r) {
        for (int c = 0; c < kWidth; ++c) {
            double dx = c - cx, dy = r - cy;
            double d2 = dx * dx + dy * dy;
            v[static_cast<size_t>(r * kWidth + c)] =
                static_cast<float>(-amplitude * (d2 - ref2) / (corner2 - ref2));
        }
    }
    return v;
}

// ---- Scene -------------------------------------------------------------------
namespace {

struct Vec {
    double x, y;
};

double Length(double x, double y) { return std::sqrt(x * x + y * y); }

// Signed distance from p to a capsule (segment a-b with radius r).
double Capsule(Vec p, Vec a, Vec b, double r, double* along = nullptr) {
    double bx = b.x - a.x, by = b.y - a.y;
    double px = p.x - a.x, py = p.y - a.y;
    // h is the position of the nearest point on the segment, 0 at a and 1 at b. The clamp produces
    // the round ends. The points a and b must differ, or this divides zero by zero.
    double h = std::clamp((px * bx + py * by) / (bx * bx + by * by), 0.0, 1.0);
    if (along) *along = h;
    return Length(px - bx * h, py - by * h) - r;
}

double Ellipse(Vec p, Vec c, double rx, double ry) {
    double k = Length((p.x - c.x) / rx, (p.y - c.y) / ry);
    return (k - 1.0) * std::min(rx, ry);
}

// hx and hy are half sizes that include the rounding. The first term measures points outside, the
// second is negative for points inside. For half sizes 52 and 70 with radius 10, the centre gives
// -42 - 10 = -52, the distance to the nearer side.
double RoundedBox(Vec p, Vec c, double hx, double hy, double radius) {
    double qx = std::fabs(p.x - c.x) - hx + radius;
    double qy = std::fabs(p.y - c.y) - hy + radius;
    return Length(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - radius;
}

// Share of a pixel covered by a shape of signed distance d (one-pixel edge).
double Coverage(double d) { return std::clamp(0.5 - d, 0.0, 1.0); }

// Blends value over what is already in t, so later calls lie on top of earlier ones. A distance of
// 0 mixes half and half, -0.5 or less replaces t, and 0.5 or more leaves it alone.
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
    // Row 519 has distance 0.5 and gets no table, row 520 has -0.5 and is all table, so this edge
    // falls exactly between two rows.
    Paint(t, 519.5 - y, o.table);

    // Cup on the table: body, rim, handle, hot coffee at the top.
    const Vec body{372.0, 450.0};
    // A ring of mean radius 27 and half thickness 7, which covers radii 20 to 34 around its
    // centre.
    double handle = std::fabs(Length(p.x - 428.0, p.y - 445.0) - 27.0) - 7.0;
    // The max of two distances intersects the shapes, keeping only the part of the ring right of x
    // = 416. The body reaches to 372 + 52 = 424 and is painted next, so it hides the cut ends.
    Paint(t, std::max(handle, 416.0 - p.x), cupHandle);
    Paint(t, RoundedBox(p, body, 52.0, 70.0, 10.0), cupBody);
    Paint(t, Ellipse(p, Vec{372.0, 382.0}, 50.0, 9.0), o.cup + 2.0);  // the coffee: a black body

    // Hand raised from the bottom edge: forearm, palm, four fingers, thumb.
    Paint(t, Capsule(p, Vec{150.0, 700.0}, Vec{160.0, 360.0}, 48.0), o.hand - 0.5);
    // The palm comes after the forearm and before the fingers, so it covers the wrist and the
    // fingers overlap it without a gap.
    Paint(t, Ellipse(p, Vec{static_cast<double>(kPalm.x), static_cast<double>(kPalm.y)}, 62.0, 72.0),
          o.hand);
    const Vec bases[4] = {{116.0, 250.0}, {145.0, 240.0}, {174.0, 240.0}, {203.0, 252.0}};
    const Vec tips[4] = {{104.0, 160.0}, {140.0, 132.0}, {178.0, 138.0}, {214.0, 170.0}};
    for (int f = 0; f < 4; ++f) {
        double along = 0.0;
        double d = Capsule(p, bases[f], tips[f], 12.5, &along);
        // For a hand of 34 C a finger goes from 33.5 at its base to 32.0 at the tip. Since along
        // is clamped, the round ends keep the temperature of the nearer end point.
        Paint(t, d, o.hand - 0.5 - 1.5 * along);  // finger tips run cooler
    }
    double along = 0.0;
    double d = Capsule(p, Vec{212.0, 320.0}, Vec{268.0, 262.0}, 14.0, &along);
    Paint(t, d, o.hand - 0.5 - 1.0 * along);
    return t;
}

}  // namespace

// Mixes gray values, not temperatures, because the polynomial is not linear. A body at 60 C with
// emissivity 0.5 reflecting 24 C mixes 10770.56 and 8243.97 to about 9507.3, which is the gray
// value of about 43.0 C and not of the average, 42 C.
double ApparentTemperature(double t, double emissivity, double reflected) {
    if (emissivity == 1.0) return t;
    const Polynomial p = DefaultPolynomial();
    const double signal = emissivity * p.GrayOf(t) + (1.0 - emissivity) * p.GrayOf(reflected);
    // The polynomial rises over -40 .. 150 C: bisection there.
    double low = -40.0, high = 150.0;
    // Each pass halves the bracket, and 100 passes shrink 190 degrees beyond the resolution of a
    // double. A signal outside the bracket's range ends up at the nearer bound, -40 or 150.
    for (int i = 0; i < 100; ++i) {
        const double middle = (low + high) / 2.0;
        (p.GrayOf(middle) < signal ? low : high) = middle;
    }
    return (low + high) / 2.0;
}

std::vector<uint16_t> DeliveredPicture(const std::vector<float>& temperatures, double noise, uint32_t seed) {
    const Polynomial p = DefaultPolynomial();
    std::mt19937 rng(seed);
    // The distribution requires a positive standard deviation, so 1.0 fills in when noise is zero
    // or negative. No value is drawn in that case, because the loop tests noise again.
    std::normal_distribution<double> normal(0.0, noise > 0.0 ? noise : 1.0);
    std::vector<uint16_t> picture(static_cast<size_t>(kPixels));
    for (int y = 0; y < kHostHeight; ++y) {
        for (int x = 0; x < kHostWidth; ++x) {
            // Reads in raw frame order and writes below in host row order, so the quarter turn
            // happens here. The noise is drawn in host order, which ties a seed's noise to
            // positions in the host's picture.
            double gray = p.GrayOf(temperatures[static_cast<size_t>(RawIndexOfHostPixel(x, y))]);
            if (noise > 0.0) gray += normal(rng);
            // The clamp has to come before the cast, since converting a floating-point value
            // outside the range of uint16_t is undefined behaviour.
            gray = std::min(std::max(std::round(gray), 0.0), 65535.0);
            picture[static_cast<size_t>(y * kHostWidth + x)] = static_cast<uint16_t>(gray);
        }
    }
    return picture;
}

std::vector<float> SceneTemperatures(const SceneOptions& options) {
    // Both conversions run once here and not per pixel, as each may cost a full bisection. The
    // handle is taken 15 degrees below the body before the conversion, so the reflection acts on
    // its own temperature.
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

// ---- Frames ------------------------------------------------------------------
namespace {
constexpr size_t kNoiseTable = static_cast<size_t>(kPixels) * 4;
}

FrameMaker::FrameMaker(const Polynomial& polynomial, const Calibration& calibration,
                       const SensorOptions& sensor, uint32_t seed)
    : polynomial_(polynomial),
      calibration_(calibration),
      vignette_(MakeVignette(sensor.vignette)),
      base_(kPixels, 0.0),
      noise_(sensor.noise),
      rng_(seed) {}

// Does the costly work once per scene, leaving Make only to add noise. temperatures must hold at
// least kPixels values in raw frame order, as its size is not checked.
void FrameMaker::SetScene(const std::vector<float>& temperatures) {
    for (size_t i = 0; i < static_cast<size_t>(kPixels); ++i) {
        double gray = polynomial_.GrayOf(temperatures[i]) + vignette_[i];
        base_[i] = (gray - calibration_.offset[i]) / calibration_.gain[i];
    }
}

void FrameMaker::Make(uint16_t* raw) {
    // Temporal noise: a table of normal deviates made once, read from a
    // random place for every frame, keeps a frame cheap at any frame rate.
    static const std::vector<float> table = [] {
        // The fixed seed gives the same table in each run. The table is static and shared by all
        // instances, so frames of different makers differ in noise only by where rng_ makes them
        // start reading.
        std::mt19937 rng(12345);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<float> v(kNoiseTable);
        for (auto& x : v) x = normal(rng);
        return v;
    }();
    size_t start = rng_() % (kNoiseTable - static_cast<size_t>(kPixels));
    const float* noise = table.data() + start;
    const float scale = static_cast<float>(noise_);
    for (size_t i = 0; i < static_cast<size_t>(kPixels); ++i) {
        // Rounded to the nearest raw step; clamped into the 16-bit range.
        float v = static_cast<float>(base_[i]) + scale * noise[i] + 0.5f;
        // Adding 0.5 above turns the truncating cast below into rounding: 100.6 becomes 101.1 and
        // is stored as 101. Clamping first keeps the cast within the range of uint16_t.
        v = std::min(std::max(v, 0.0f), 65535.0f);
        raw[i] = static_cast<uint16_t>(v);
    }
}

// out needs room for kHeaderBytes + kSegmentBytes, and raw must hold a whole frame, as the source
// position is computed from segment without a range check. Only the header is cleared, since the
// payload is overwritten completely.
void BuildDatagram(const uint16_t* raw, int segment, uint32_t frameNumber, uint8_t* out) {
    std::memset(out, 0, kHeaderBytes);
    // The frame number goes in twice, low byte first: its low 16 bits here and all 32 bits from
    // byte 4. Frame 70000 (0x00011170) gives 70 11 here and 70 11 01 00 there.
    out[0] = static_cast<uint8_t>(frameNumber & 0xFF);
    out[1] = static_cast<uint8_t>((frameNumber >> 8) & 0xFF);
    out[kFrameKindByte] = kFrameKind;
    out[kFrameCodeByte] = kFrameCode;
    for (int k = 0; k < 4; ++k) out[4 + k] = static_cast<uint8_t>((frameNumber >> (8 * k)) & 0xFF);
    out[kSegmentIndexByte] = static_cast<uint8_t>(segment & 0xFF);
    out[kSegmentIndexByte + 1] = static_cast<uint8_t>((segment >> 8) & 0xFF);
    out[kFrameTagByte] = kFrameTag;
    const uint16_t* src = raw + static_cast<size_t>(segment) * kSegmentValues;
    uint8_t* dst = out + kHeaderBytes;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(dst, src, kSegmentBytes);  // the wire order is the host's
    return;
#endif
    // On other hosts each value is split by hand, low byte first, which yields the same bytes as
    // the copy above.
    for (int k = 0; k < kSegmentValues; ++k) {
        dst[2 * k] = static_cast<uint8_t>(src[k] & 0xFF);
        dst[2 * k + 1] = static_cast<uint8_t>(src[k] >> 8);
    }
}

// ---- Commands ----------------------------------------------------------------
std::array<uint8_t, kCommandBytes> StartCommand(uint16_t sequence) {
    // The sequence goes low byte first, so 0x1234 is sent as 34 12. The kind and code sit at bytes
    // 2 and 3, where IsCommand looks for them.
    return {static_cast<uint8_t>(sequence & 0xFF), static_cast<uint8_t>(sequence >> 8), kCommandKind, kStartCode,
            0x01, 0x00, kStartArgument};
}

namespace {

bool IsCommand(const uint8_t* d, int n, uint8_t code) {
    // The length is compared first, so bytes 2 and 3 are not read from a datagram of another size.
    return n == kCommandBytes && d[2] == kCommandKind && d[3] == code;
}

}  // namespace

bool IsStartCommand(const uint8_t* d, int n) { return IsCommand(d, n, kStartCode); }

// Tests from the specific to the general and returns string literals, which the caller must not
// free. Byte 6 is read only once IsCommand has confirmed the full command length.
const char* CommandName(const uint8_t* d, int n) {
    if (IsStartCommand(d, n)) return "start command";
    if (!IsCommand(d, n, kFocusCode)) return "command";
    switch (d[6]) {
        case 0x00: return "focus command (type 0)";
        case 0x03: return "focus command (type 1)";
        case 0x04: return "focus command (type 2)";
        default: return "focus command (unknown argument)";
    }
}

// ---- Faults ------------------------------------------------------------------
namespace {

// Returns at least one part, even for an empty string, so ParseFault can read parts[0] without a
// check. Empty fields are kept: "drop::3" gives "drop", "" and "3".
std::vector<std::string> SplitColon(const std::string& s) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(':', start);
        parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return parts;
}

bool ParseNumber(const std::string& s, long long lo, long long hi, long long* out) {
    // At most 18 digits fit into a long long, so std::stoll cannot overflow below. Signs and
    // spaces are refused by the digit test, and *out is written only on success.
    if (s.empty() || s.size() > 18) return false;
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    long long v = std::stoll(s);
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

// Works on a local Fault and copies it to *fault only at the end, so a failed parse leaves the
// caller's value untouched and sets *error.
bool ParseFault(const std::string& text, Fault* fault, std::string* error) {
    struct Name {
        const char* text;
        Fault::Kind kind;
        bool segmented;
    };
    static const Name names[] = {
        {"drop", Fault::Kind::Drop, true},         {"repeat", Fault::Kind::Repeat, true},
        {"swap", Fault::Kind::Swap, true},         {"foreign", Fault::Kind::Foreign, false},
        {"notframe", Fault::Kind::NotFrame, false}, {"short", Fault::Kind::Short, false},
        {"badseg", Fault::Kind::BadSegment, false},
    };
    auto parts = SplitColon(text);
    const Name* name = nullptr;
    for (const auto& n : names)
        if (parts[0] == n.text) name = &n;
    if (!name) {
        *error = "unknown fault '" + parts[0] + "' in '" + text +
                 "' (drop, repeat, swap, foreign, notframe, short, badseg)";
        return false;
    }
    if (parts.size() < 2 || parts.size() > 3 || (name->segmented && parts.size() != 3)) {
        *error = name->segmented ? "fault '" + text + "' needs KIND:FRAME:SEGMENT"
                                 : "fault '" + text + "' needs KIND:FRAME[:COUNT]";
        return false;
    }
    // Frame -1 stands for "*", and FaultPlan::Frame treats a negative frame as matching all
    // frames. Without a third field the count stays 1, so "short:5" means one datagram in frame 5.
    Fault f{name->kind, -1, 0, 1};
    if (parts[1] != "*" && !ParseNumber(parts[1], 0, 1LL << 40, &f.frame)) {
        *error = "bad frame index '" + parts[1] + "' in fault '" + text + "' (a number from 0, or *)";
        return false;
    }
    if (parts.size() == 3) {
        long long v = 0;
        // A swap exchanges a segment with the one after it, so its highest segment is one lower
        // than for drop and repeat.
        long long maxSegment = name->kind == Fault::Kind::Swap ? 14 : 15;
        if (name->segmented && !ParseNumber(parts[2], 0, maxSegment, &v)) {
            *error = "bad segment '" + parts[2] + "' in fault '" + text + "' (0 to " +
                     std::to_string(maxSegment) + ")";
            return false;
        }
        if (!name->segmented && !ParseNumber(parts[2], 1, 1000, &v)) {
            *error = "bad count '" + parts[2] + "' in fault '" + text + "' (1 to 1000)";
            return false;
        }
        if (name->segmented)
            f.segment = static_cast<int>(v);
        else
            f.count = static_cast<int>(v);
    }
    *fault = f;
    return true;
}

// The seed is read from options_ because the parameter has already been moved from.
FaultPlan::FaultPlan(FaultOptions options) : options_(std::move(options)), rng_(options_.seed) {}

// Builds the send list in stages: segments with repeats, swaps, injected datagrams, named drops,
// then random drops. The order matters, as drops come last and so remove repeated copies too.
// Random drops advance rng_ across calls, so a reproducible run asks for the same frames in the
// same order.
std::vector<Send> FaultPlan::Frame(long long frame) {
    auto applies = [frame](const Fault& f) { return f.frame < 0 || f.frame == frame; };
    std::vector<Send> sends;
    // Only frame 0 can start late. A startSegment of kSegments or more leaves it without any
    // segments, and a negative one counts as 0.
    int first = frame == 0 ? std::clamp(options_.startSegment, 0, kSegments) : 0;
    for (int s = first; s < kSegments; ++s) {
        sends.push_back({Send::Kind::Segment, s});
        for (const auto& f : options_.faults)
            if (f.kind == Fault::Kind::Repeat && f.segment == s && applies(f))
                sends.push_back({Send::Kind::Segment, s});
    }
    auto find = [&sends](int s) {
        return std::find_if(sends.begin(), sends.end(), [s](const Send& x) {
            return x.kind == Send::Kind::Segment && x.segment == s;
        });
    };
    for (const auto& f : options_.faults) {
        if (f.kind != Fault::Kind::Swap || !applies(f)) continue;
        // find returns the first copy, so with a repeated segment only that copy changes place. If
        // either segment is absent, as in a first frame that starts late, the swap is skipped.
        auto a = find(f.segment), b = find(f.segment + 1);
        if (a != sends.end() && b != sends.end()) std::iter_swap(a, b);
    }
    // Injected datagrams go right after segment 7 (or mid-list when it is absent).
    std::vector<Send> injected;
    for (const auto& f : options_.faults) {
        if (!applies(f)) continue;
        Send::Kind kind;
        switch (f.kind) {
            case Fault::Kind::Foreign: kind = Send::Kind::Foreign; break;
            case Fault::Kind::NotFrame: kind = Send::Kind::NotFrame; break;
            case Fault::Kind::Short: kind = Send::Kind::Short; break;
            case Fault::Kind::BadSegment: kind = Send::Kind::BadSegment; break;
            default: continue;
        }
        for (int k = 0; k < f.count; ++k) injected.push_back({kind, 8});
    }
    if (!injected.empty()) {
        auto at = find(7);
        // An empty list gives begin() + 0, so injected datagrams are still sent when frame 0 has
        // no segments of its own.
        auto pos = at != sends.end() ? at + 1 : sends.begin() + static_cast<long>(sends.size() / 2);
        sends.insert(pos, injected.begin(), injected.end());
    }
    for (const auto& f : options_.faults) {
        if (f.kind != Fault::Kind::Drop || !applies(f)) continue;
        sends.erase(std::remove_if(sends.begin(), sends.end(),
                                   [&f](const Send& x) {
                                       return x.kind == Send::Kind::Segment && x.segment == f.segment;
                                   }),
                    sends.end());
    }
    if (options_.dropRatio > 0.0) {
        sends.erase(std::remove_if(sends.begin(), sends.end(),
                                   [this](const Send& x) {
                                       // The kind is tested first, so injected datagrams are
                                       // neither dropped nor cost a random draw. Repeated copies
                                       // are drawn for separately.
                                       return x.kind == Send::Kind::Segment &&
                                              uniform_(rng_) < options_.dropRatio;
                                   }),
                    sends.end());
    }
    return sends;
}

// ---- Record file ---------------------------------------------------------------
namespace {
constexpr char kMagic[8] = {'I', 'R', 'C', 'A', 'M', 'R', 'E', 'C'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kMaxEntryBytes = 65536;

// Appends the low bytes of v, lowest first, whatever the host's byte order: Put(out, 0x0102, 2)
// appends 02 01. Get reverses it.
void Put(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<uint8_t>((v >> (8 * k)) & 0xFF));
}
uint64_t Get(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    // The cast to 64 bits comes before the shift, because a byte would otherwise be promoted to
    // int and shifts of 32 or more would be undefined.
    for (int k = 0; k < bytes; ++k) v |= static_cast<uint64_t>(p[k]) << (8 * k);
    return v;
}
}  // namespace

RecordWriter::~RecordWriter() { Close(); }

bool RecordWriter::Open(const std::string& path, std::string* error) {
    Close();
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        *error = "cannot create record file " + path + ": " + std::strerror(errno);
        return false;
    }
    ok_ = true;
    // The file header is 16 bytes: the magic, the version and four zero bytes. RecordReader::Open
    // reads the same layout, so both must change together.
    std::vector<uint8_t> header(kMagic, kMagic + 8);
    Put(header, kVersion, 4);
    Put(header, 0, 4);
    ok_ = std::fwrite(header.data(), 1, header.size(), file_) == header.size();
    return ok_;
}

bool RecordWriter::Write(uint64_t timeNs, uint32_t source, uint16_t port, const uint8_t* data,
                         size_t length) {
    if (!file_) return false;
    // An entry head is 20 bytes: time at 0, source at 8, port at 12, two zero bytes at 14 and
    // length at 16. RecordReader::Next relies on these offsets.
    std::vector<uint8_t> head;
    head.reserve(20);
    Put(head, timeNs, 8);
    Put(head, source, 4);
    Put(head, port, 2);
    Put(head, 0, 2);
    Put(head, length, 4);
    bool ok = std::fwrite(head.data(), 1, head.size(), file_) == head.size() &&
              (length == 0 || std::fwrite(data, 1, length, file_) == length);
    // ok_ stays false after one failed write, so Close reports it even if the caller ignored the
    // result here.
    ok_ = ok_ && ok;
    return ok;
}

bool RecordWriter::Close() {
    if (!file_) return ok_;
    // Buffered data may reach the disk only now, so a full disk can show up here first. Clearing
    // file_ makes a second Close, such as the destructor's, return the same result without closing
    // twice.
    bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    ok_ = ok_ && closed;
    return ok_;
}

RecordReader::~RecordReader() {
    if (file_) std::fclose(file_);
}

bool RecordReader::Open(const std::string& path, std::string* error) {
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) {
        *error = "cannot open record file " + path + ": " + std::strerror(errno);
        return false;
    }
    uint8_t header[16];
    if (std::fread(header, 1, sizeof header, file_) != sizeof header ||
        std::memcmp(header, kMagic, 8) != 0) {
        *error = path + " is not a record file (no IRCAMREC header)";
        return false;
    }
    if (Get(header + 8, 4) != kVersion) {
        *error = path + ": record file version " + std::to_string(Get(header + 8, 4)) +
                 " is not supported";
        return false;
    }
    return true;
}

// False has two meanings: with an empty *error the records have ended, otherwise *error says what
// is wrong. After a failure *entry may be partly filled.
bool RecordReader::Next(RecordEntry* entry, std::string* error) {
    error->clear();
    if (!file_) return false;
    uint8_t head[20];
    size_t got = std::fread(head, 1, sizeof head, file_);
    if (got == 0) return false;
    if (got != sizeof head) {
        *error = "record file ends inside an entry header";
        return false;
    }
    entry->timeNs = Get(head, 8);
    entry->source = static_cast<uint32_t>(Get(head + 8, 4));
    entry->port = static_cast<uint16_t>(Get(head + 12, 2));
    uint64_t length = Get(head + 16, 4);
    // Checked before the resize, so a damaged length field cannot request up to 4 GiB. A length of
    // 65536 still passes.
    if (length > kMaxEntryBytes) {
        *error = "record entry of " + std::to_string(length) + " bytes is longer than a datagram";
        return false;
    }
    entry->data.resize(static_cast<size_t>(length));
    if (length && std::fread(entry->data.data(), 1, entry->data.size(), file_) != entry->data.size()) {
        *error = "record file ends inside a datagram";
        return false;
    }
    return true;
}

std::string CalibrationFileName(double ambient) {
    // Rounds to whole tenths of a degree: 24.0 gives "kivset240.kiv" and 23.56 gives
    // "kivset236.kiv". Ambients that round to the same tenth share a name.
    long tenths = std::lround(ambient * 10.0);
    return "kivset" + std::to_string(tenths) + ".kiv";
}

// Uses the same clock as SleepUntilNs, so a deadline can be formed by adding nanoseconds to this
// value. It does not follow changes to the wall clock.
uint64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void SleepUntilNs(uint64_t ns, const volatile std::sig_atomic_t* stop) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
    ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
    // The deadline is absolute, so resuming after a signal does not lengthen the wait, and a time
    // already past returns at once. The stop flag is looked at only when a signal interrupts the
    // sleep; a null stop means sleeping on regardless.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && (stop == nullptr || !*stop)) {
    }
}

}  // namespace ircam::sim
