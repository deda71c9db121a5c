// The pixels of a region and its statistics, against references written
// plainly from ircam.h's definitions: every pixel centre of the frame tested
// on its own, every sum a plain loop in double.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "measurement/region.h"
#include "measurement/region_setup.h"
#include "measurement/region_statistics.h"
#include "support/regions.h"

namespace ircam {
namespace {

using test::Shape;

// ---- the reference: each pixel by the header's words

std::vector<uint8_t> LineReference(IrcamPoint from, IrcamPoint to, int w, int h) {
    std::vector<uint8_t> mask(static_cast<size_t>(w) * h, 0);
    // Adding a half and flooring rounds half up for negative values too: -0.5 gives 0 and 2.5
    // gives 3. Rounding that goes away from zero would put -0.5 at -1, outside the frame.
    const int64_t x0 = static_cast<int64_t>(std::floor(double(from.x) + 0.5));
    const int64_t y0 = static_cast<int64_t>(std::floor(double(from.y) + 0.5));
    const int64_t x1 = static_cast<int64_t>(std::floor(double(to.x) + 0.5));
    const int64_t y1 = static_cast<int64_t>(std::floor(double(to.y) + 0.5));
    const int64_t dx = x1 - x0, dy = y1 - y0;
    // n is the longer axis distance, so the loop visits n + 1 pixels, both ends included, one per
    // step of that axis.
    const int64_t n = std::max(std::llabs(dx), std::llabs(dy));
    for (int64_t i = 0; i <= n; ++i) {
        int64_t x = x0, y = y0;
        // When both ends round to one pixel, n is 0 and the division below would have a zero
        // divisor; the start pixel alone is then the line.
        if (n > 0) {
            // floor((2 i d + n) / (2 n)), worked out in long double-free integer steps
            auto across = [&](int64_t d) {
                const int64_t num = 2 * i * d + n, den = 2 * n;
                int64_t q = num / den;
                // C++ division truncates toward zero, so a negative quotient with a remainder must
                // go down by one to be a floor. With d = -3, n = 4, i = 1: num = -2, den = 8, the
                // quotient 0 becomes -1, the nearest row to -0.75.
                if (num % den != 0 && num < 0) --q;
                return q;
            };
            // On an exact diagonal both branches would give the same pixels, as i * d / n is then
            // i or -i and needs no rounding.
            if (std::llabs(dx) >= std::llabs(dy)) {
                x = x0 + (dx > 0 ? i : -i);
                y = y0 + across(dy);
            } else {
                y = y0 + (dy > 0 ? i : -i);
                x = x0 + across(dx);
            }
        }
        // Clipping comes last, pixel by pixel. Clipping the ends beforehand would move the start
        // and change how the steps round, so other pixels could be chosen inside the frame.
        if (x >= 0 && x < w && y >= 0 && y < h) mask[static_cast<size_t>(y * w + x)] = 1;
    }
    return mask;
}

// Tests one pixel centre against one shape. Lines, and ellipses with no width or height, must be
// taken out by Reference first: a line would fall to the default and be false everywhere, and a
// flat ellipse would divide by zero.
bool PixelIn(const IrcamRegion& r, int x, int y) {
    const double px = x, py = y;
    const IrcamPoint* p = r.points;
    switch (r.shape) {
        case IRCAM_REGION_POINT:
            return std::floor(double(p[0].x) + 0.5) == px && std::floor(double(p[0].y) + 0.5) == py;
        case IRCAM_REGION_RECTANGLE:
            // The corners may come in either order, hence min and max, and all four edges count as
            // inside. From 1.5 to 3.5 the columns 2 and 3 are in; from 1.2 to 1.8 there is no
            // centre at all.
            return px >= std::min(p[0].x, p[1].x) && px <= std::max(p[0].x, p[1].x) &&
                   py >= std::min(p[0].y, p[1].y) && py <= std::max(p[0].y, p[1].y);
        case IRCAM_REGION_ELLIPSE: {
            const double cx = (double(p[0].x) + double(p[1].x)) / 2.0, cy = (double(p[0].y) + double(p[1].y)) / 2.0;
            const double a = std::fabs(double(p[1].x) - double(p[0].x)) / 2.0;
            const double b = std::fabs(double(p[1].y) - double(p[0].y)) / 2.0;
            const double u = (px - cx) / a, v = (py - cy) / b;
            // The rim belongs to the ellipse. For corners (5, 5) and (15, 15) the centre is 10 and
            // both half axes are 5, so pixel (15, 10) gives exactly 1 and is in.
            return u * u + v * v <= 1.0;
        }
        case IRCAM_REGION_POLYGON: {
            bool odd = false;
            for (int i = 0; i < r.pointCount; ++i) {
                const int j = (i + 1) % r.pointCount;
                const double xi = p[i].x, yi = p[i].y, xj = p[j].x, yj = p[j].y;
                // Counts crossings to the right of the pixel. The two strict comparisons make each
                // edge half open in y, so a vertex on the pixel's row isn't counted twice by edges
                // passing through it. A horizontal edge has both comparisons equal and is skipped,
                // which also keeps yj - yi from being zero in the division.
                if ((yi > py) != (yj > py) && px < xi + (py - yi) * (xj - xi) / (yj - yi)) odd = !odd;
                const bool inBox = px >= std::min(xi, xj) && px <= std::max(xi, xj) && py >= std::min(yi, yj) &&
                                   py <= std::max(yi, yj);
                // A centre exactly on an edge is inside whatever the parity says, so this returns
                // at once. In the triangle (2, 2), (12, 2), (2, 12), pixel (12, 2) has no crossing
                // to its right and would otherwise be lost. The box test is needed because the
                // cross product is zero along the whole endless line, not just between the two
                // corners.
                if (inBox && (xj - xi) * (py - yi) - (yj - yi) * (px - xi) == 0.0) return true;
            }
            return odd;
        }
        default: return false;
    }
}

std::vector<uint8_t> Reference(const IrcamRegion& r, int w, int h) {
    if (r.shape == IRCAM_REGION_LINE) return LineReference(r.points[0], r.points[1], w, h);
    // An ellipse with no width or no height is defined as the line between its two points. The
    // comparison is exact, so a very thin ellipse still goes through the ellipse formula.
    if (r.shape == IRCAM_REGION_ELLIPSE && (r.points[0].x == r.points[1].x || r.points[0].y == r.points[1].y)) {
        return LineReference(r.points[0], r.points[1], w, h);
    }
    std::vector<uint8_t> mask(static_cast<size_t>(w) * h, 0);
    // Walks the full frame without any bounding box, so the shape's position can't hide a pixel
    // from the test.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) mask[static_cast<size_t>(y * w + x)] = PixelIn(r, x, y) ? 1 : 0;
    return mask;
}

// The spans as a mask, checked for row order, no overlap and the frame's bounds.
std::vector<uint8_t> SpansMask(const IrcamRegion& r, int w, int h, std::string* fault) {
    std::vector<RegionSpan> spans;
    AppendRegionSpans(r, w, h, &spans);
    std::vector<uint8_t> mask(static_cast<size_t>(w) * h, 0);
    for (size_t k = 0; k < spans.size(); ++k) {
        const RegionSpan& s = spans[k];
        if (s.y < 0 || s.y >= h || s.xFirst < 0 || s.xLast >= w || s.xFirst > s.xLast) *fault = "span out of frame";
        // Two spans on one row need at least one free pixel between them. Spans 2..4 and 5..7 are
        // refused because 4 + 1 >= 5: they should have come as one span 2..7.
        if (k > 0 && (spans[k - 1].y > s.y || (spans[k - 1].y == s.y && spans[k - 1].xLast + 1 >= s.xFirst)))
            *fault = "spans out of row order, overlapping or not joined";
        // Has to come before the write below, since a span outside the frame would index outside
        // the mask. The mask returned here is incomplete, so a caller must look at the fault
        // first.
        if (!fault->empty()) return mask;
        for (int x = s.xFirst; x <= s.xLast; ++x) mask[static_cast<size_t>(s.y * w + x)] = 1;
    }
    return mask;
}

// Compares the spans under test with the reference pixel by pixel. The ASSERT macros leave this
// helper, not the test that called it, so a caller's loop goes on after a failure unless it checks
// for one.
void ExpectSameMask(const IrcamRegion& r, int w, int h, const std::string& name) {
    std::string fault;
    const std::vector<uint8_t> got = SpansMask(r, w, h, &fault);
    ASSERT_TRUE(fault.empty()) << name << ": " << fault;
    const std::vector<uint8_t> want = Reference(r, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            ASSERT_EQ(got[static_cast<size_t>(y * w + x)], want[static_cast<size_t>(y * w + x)])
                << name << ": pixel (" << x << ", " << y << ") of " << w << " x " << h;
}

// One shape with a name for the failure message and, where it can be counted by hand, the number
// of pixels it must cover.
struct ShapeCase {
    const char* name;
    IrcamRegion region;
    int expectedPixels;  // in a 24 x 18 frame; -1: not counted
};

TEST(RegionPixels, EachShapeAsTheHeaderDefinesIt) {
    // Counts worked by hand: the clipped rectangle keeps columns 0..2 and rows 0..1, so 6. The
    // triangle has rows of 11, 10, down to 1 pixel, so 66. The diamond of radius 6 has 2 * 36 + 2
    // * 6 + 1 = 85. The thin polygon holds column 3 on its left edge for rows 1..12, so 12.
    const ShapeCase cases[] = {
        {"point", Shape(IRCAM_REGION_POINT, {{3.2f, 4.7f}}), 1},
        {"point at halves rounds up", Shape(IRCAM_REGION_POINT, {{2.5f, 3.5f}}), 1},
        {"point at -0.5 rounds to 0", Shape(IRCAM_REGION_POINT, {{-0.5f, -0.5f}}), 1},
        {"point just below -0.5 is outside", Shape(IRCAM_REGION_POINT, {{-0.50001f, 2.0f}}), 0},
        {"point outside", Shape(IRCAM_REGION_POINT, {{30.0f, 4.0f}}), 0},
        {"rectangle", Shape(IRCAM_REGION_RECTANGLE, {{2.0f, 3.0f}, {6.0f, 5.0f}}), 15},
        {"rectangle corners swapped", Shape(IRCAM_REGION_RECTANGLE, {{6.0f, 5.0f}, {2.0f, 3.0f}}), 15},
        {"rectangle of halves", Shape(IRCAM_REGION_RECTANGLE, {{1.5f, 1.5f}, {3.5f, 2.5f}}), 2},
        {"rectangle thinner than a pixel", Shape(IRCAM_REGION_RECTANGLE, {{1.2f, 1.0f}, {1.8f, 9.0f}}), 0},
        {"rectangle of one centre", Shape(IRCAM_REGION_RECTANGLE, {{4.0f, 4.0f}, {4.0f, 4.0f}}), 1},
        {"rectangle clipped", Shape(IRCAM_REGION_RECTANGLE, {{-10.0f, -10.0f}, {2.0f, 1.0f}}), 6},
        {"rectangle over the whole frame", Shape(IRCAM_REGION_RECTANGLE, {{-100000.0f, -100000.0f}, {100000.0f, 100000.0f}}), 24 * 18},
        {"rectangle wholly outside", Shape(IRCAM_REGION_RECTANGLE, {{30.0f, 1.0f}, {40.0f, 9.0f}}), 0},
        {"ellipse", Shape(IRCAM_REGION_ELLIPSE, {{2.0f, 2.0f}, {12.0f, 8.0f}}), -1},
        {"ellipse at halves", Shape(IRCAM_REGION_ELLIPSE, {{1.5f, 0.5f}, {8.5f, 7.5f}}), -1},
        {"circle through pixel centres", Shape(IRCAM_REGION_ELLIPSE, {{5.0f, 5.0f}, {15.0f, 15.0f}}), -1},
        {"ellipse of one pixel's size", Shape(IRCAM_REGION_ELLIPSE, {{3.0f, 3.0f}, {4.0f, 4.0f}}), -1},
        {"ellipse smaller than a pixel", Shape(IRCAM_REGION_ELLIPSE, {{3.1f, 3.1f}, {3.4f, 3.4f}}), 0},
        {"ellipse clipped", Shape(IRCAM_REGION_ELLIPSE, {{-6.0f, -3.0f}, {10.0f, 25.0f}}), -1},
        {"ellipse larger than the frame", Shape(IRCAM_REGION_ELLIPSE, {{-90000.0f, -70000.0f}, {90000.0f, 70000.0f}}), 24 * 18},
        {"ellipse wholly outside", Shape(IRCAM_REGION_ELLIPSE, {{30.0f, 30.0f}, {40.0f, 35.0f}}), 0},
        {"ellipse of zero width: the line", Shape(IRCAM_REGION_ELLIPSE, {{4.0f, 2.0f}, {4.0f, 9.0f}}), 8},
        {"ellipse of zero height: the line", Shape(IRCAM_REGION_ELLIPSE, {{1.0f, 6.3f}, {7.0f, 6.3f}}), 7},
        {"ellipse of a point", Shape(IRCAM_REGION_ELLIPSE, {{5.5f, 6.5f}, {5.5f, 6.5f}}), 1},
        {"triangle", Shape(IRCAM_REGION_POLYGON, {{2.0f, 2.0f}, {12.0f, 2.0f}, {2.0f, 12.0f}}), 66},
        {"diamond through centres", Shape(IRCAM_REGION_POLYGON, {{10.0f, 2.0f}, {16.0f, 8.0f}, {10.0f, 14.0f}, {4.0f, 8.0f}}), 85},
        {"concave C", Shape(IRCAM_REGION_POLYGON, {{2.0f, 2.0f}, {12.0f, 2.0f}, {12.0f, 4.0f}, {5.0f, 4.0f}, {5.0f, 10.0f}, {12.0f, 10.0f}, {12.0f, 12.0f}, {2.0f, 12.0f}}), -1},
        {"self-crossing star (even-odd)", Shape(IRCAM_REGION_POLYGON, {{10.0f, 1.0f}, {14.0f, 15.0f}, {3.0f, 6.0f}, {17.0f, 6.0f}, {6.0f, 15.0f}}), -1},
        {"polygon at odd coordinates", Shape(IRCAM_REGION_POLYGON, {{1.3f, 0.7f}, {20.6f, 3.1f}, {15.2f, 16.9f}, {0.4f, 11.1f}}), -1},
        {"polygon thinner than a pixel", Shape(IRCAM_REGION_POLYGON, {{3.0f, 1.0f}, {3.4f, 1.0f}, {3.4f, 12.0f}, {3.0f, 12.0f}}), 12},
        {"polygon with a spike back on itself", Shape(IRCAM_REGION_POLYGON, {{2.0f, 2.0f}, {8.0f, 2.0f}, {8.0f, 8.0f}, {14.0f, 8.0f}, {8.0f, 8.0f}, {2.0f, 8.0f}}), -1},
        {"degenerate polygon: a line", Shape(IRCAM_REGION_POLYGON, {{1.0f, 1.0f}, {9.0f, 5.0f}, {5.0f, 3.0f}}), -1},
        {"polygon clipped", Shape(IRCAM_REGION_POLYGON, {{-20.0f, -5.0f}, {40.0f, 9.0f}, {-3.0f, 30.0f}}), -1},
        {"polygon wholly outside", Shape(IRCAM_REGION_POLYGON, {{-20.0f, -5.0f}, {-2.0f, 9.0f}, {-3.0f, 30.0f}}), 0},
        {"polygon around the frame", Shape(IRCAM_REGION_POLYGON, {{-100000.0f, -100000.0f}, {100000.0f, -100000.0f}, {0.0f, 100000.0f}}), 24 * 18},
    };
    for (const ShapeCase& c : cases) {
        // A case that CheckRegion refuses would test pixels for a region that is not valid input,
        // so acceptance is asserted first.
        ASSERT_EQ(CheckRegion(&c.region), IRCAM_OK) << c.name;
        ExpectSameMask(c.region, 24, 18, c.name);
        // The count is taken from the reference, not from the spans. It guards against a mistake
        // that the reference and the tested code might share, which comparing the two could never
        // show.
        if (c.expectedPixels >= 0) {
            const std::vector<uint8_t> mask = Reference(c.region, 24, 18);
            EXPECT_EQ(std::count(mask.begin(), mask.end(), 1), c.expectedPixels) << c.name;
        }
    }
}

TEST(RegionPixels, LinesInEveryOctantAndClipped) {
    // From a centre to points all around it: every octant, the axes and the
    // diagonals, at whole and half coordinates.
    const IrcamPoint centre{20.0f, 15.0f};
    int tested = 0;
    for (int dy = -9; dy <= 9; dy += 3) {
        // Seven values of dy, twelve of dx and three offsets make 252 end points. dx is odd, so a
        // vertical line arises through rounding: 20 - 1 + 0.5 = 19.5, which rounds back to column
        // 20.
        for (int dx = -11; dx <= 11; dx += 2) {
            for (float half : {0.0f, 0.5f, 0.49f}) {
                const IrcamPoint end{centre.x + dx + half, centre.y + dy - half};
                ExpectSameMask(Shape(IRCAM_REGION_LINE, {centre, end}), 40, 30, "line");
                // Both directions must cover the same pixels. The middle of a line from (0, 0) to
                // (2, 1) lies at height 0.5, which rounds up to row 1 from whichever end the walk
                // starts.
                ExpectSameMask(Shape(IRCAM_REGION_LINE, {end, centre}), 40, 30, "line reversed");
                ++tested;
            }
        }
    }
    EXPECT_GT(tested, 100);
    // Long lines whose ends are far outside, where a rounding drift would show. The steep one
    // moves 6000 columns over 200000 rows, 0.03 a row, so in the frame it is on column 0 down to
    // row 16 and on column 1 from row 17.
    const struct {
        const char* name;
        IrcamPoint from, to;
    } lines[] = {
        {"through the frame from far away", {-100000.0f, -99000.0f}, {100000.0f, 98000.0f}},
        {"steep through the frame", {-3000.0f, -100000.0f}, {3000.0f, 100000.0f}},
        {"along the top row beyond both ends", {-50.0f, 0.0f}, {90.0f, 0.0f}},
        {"along an edge outside", {-50.0f, -1.0f}, {90.0f, -1.0f}},
        {"wholly outside, walking along the frame", {-100000.0f, 40.0f}, {100000.0f, 40.0f}},
        {"crossing a corner only", {-5.0f, 3.0f}, {3.0f, -5.0f}},
        {"one pixel", {7.4f, 7.6f}, {7.0f, 8.4f}},
    };
    for (const auto& l : lines) ExpectSameMask(Shape(IRCAM_REGION_LINE, {l.from, l.to}), 40, 30, l.name);
}

TEST(RegionPixels, RandomShapesAgreeWithThePlainTest) {
    // A fixed seed gives the same shapes in each run, so the round number in a failure message is
    // enough to find the shape again.
    uint32_t seed = 12345;
    auto next = [&](int range) {
        // Unsigned arithmetic wraps at 32 bits by definition, which this generator relies on. The
        // low bits of such a generator repeat after short periods, so the draw below drops the
        // lowest eight.
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % static_cast<uint32_t>(range));
    };
    // Coordinates on quarter pixels around a 31 x 23 frame: centres, halves
    // and edges through centres come often.
    auto coordinate = [&](int range) { return static_cast<float>(next(range * 4) - range) / 4.0f; };
    // coordinate(40) runs from -10 to 29.75 and coordinate(30) from -7.5 to 22.25, so shapes also
    // reach past the left and top edges. Quarters are exact in float, so centres that lie on an
    // edge do so without rounding error.
    for (int round = 0; round < 300; ++round) {
        const int shape = 1 + next(4);
        IrcamRegion r;
        if (shape == IRCAM_REGION_POLYGON) {
            // 3 to 8 corners at random places: edges often cross, which exercises the even-odd
            // rule.
            std::vector<IrcamPoint> points(static_cast<size_t>(3 + next(6)));
            for (auto& p : points) p = {coordinate(40), coordinate(30)};
            r = Shape(shape, points);
        } else {
            // Values inside braces are evaluated from left to right, so the draws fall to x and y
            // in the same order on every compiler. Plain function arguments would not promise
            // that.
            r = Shape(shape, {{coordinate(40), coordinate(30)}, {coordinate(40), coordinate(30)}});
        }
        ExpectSameMask(r, 31, 23, "random shape " + std::to_string(round));
        // The assertion in the helper does not end this loop; without the return, one fault could
        // be reported for round after round.
        if (HasFatalFailure()) return;
    }
}

TEST(RegionPixels, TheTurnedFrameAndLargeFrames) {
    const IrcamRegion regions[] = {
        Shape(IRCAM_REGION_ELLIPSE, {{100.0f, 50.0f}, {411.0f, 600.5f}}),
        Shape(IRCAM_REGION_POLYGON, {{0.0f, 0.0f}, {511.0f, 0.0f}, {511.0f, 639.0f}, {256.0f, 300.0f}, {0.0f, 639.0f}}),
        Shape(IRCAM_REGION_LINE, {{511.0f, 0.0f}, {0.0f, 639.0f}}),
    };
    // The frame here is taller than it is wide, so code that mixes up width and height gives a
    // wrong mask.
    for (const IrcamRegion& r : regions) ExpectSameMask(r, 512, 640, "turned frame");
    // The largest frame: a rectangle over all of it and a line corner to corner.
    std::vector<RegionSpan> spans;
    AppendRegionSpans(Shape(IRCAM_REGION_RECTANGLE, {{-1.0f, -1.0f}, {5000.0f, 5000.0f}}), 4096, 4096, &spans);
    // Clipped to the frame, the rectangle needs exactly one span for each of the 4096 rows.
    ASSERT_EQ(spans.size(), 4096u);
    EXPECT_EQ(spans.back().y, 4095);
    EXPECT_EQ(spans.back().xLast, 4095);
    // The vector still holds the rectangle's spans; they must go so that the size below counts the
    // line alone.
    spans.clear();
    AppendRegionSpans(Shape(IRCAM_REGION_LINE, {{-100000.0f, -100000.0f}, {100000.0f, 100000.0f}}), 4096, 4096,
                      &spans);
    // The diagonal has one pixel in each row, so again one span per row, although the walk between
    // its ends is 200000 steps long.
    EXPECT_EQ(spans.size(), 4096u);
}

TEST(RegionCheck, EachRefusal) {
    const IrcamRegion good = Shape(IRCAM_REGION_RECTANGLE, {{1.0f, 1.0f}, {5.0f, 5.0f}});
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        IrcamRegion region;
        int32_t expected;
    };
    std::vector<Case> cases;
    // Starts from the good region and applies one change, so a refusal has a single cause. Keep it
    // so when adding a case: with two faults the result would depend on the order of the checks.
    auto with = [&](const char* name, int32_t expected, auto change) {
        IrcamRegion r = good;
        change(r);
        cases.push_back({name, r, expected});
    };
    with("the good one", IRCAM_OK, [](IrcamRegion&) {});
    // The size is a lower bound: a smaller structure is refused, while a larger one, tested below,
    // is accepted.
    with("size smaller", IRCAM_E_SIZE, [](IrcamRegion& r) { r.size = sizeof(IrcamRegion) - 4; });
    with("size zero", IRCAM_E_SIZE, [](IrcamRegion& r) { r.size = 0; });
    with("size larger", IRCAM_OK, [](IrcamRegion& r) { r.size = sizeof(IrcamRegion) + 64; });
    with("shape -1", IRCAM_E_ARGUMENT, [](IrcamRegion& r) { r.shape = -1; });
    with("shape 5", IRCAM_E_ARGUMENT, [](IrcamRegion& r) { r.shape = 5; });
    with("rectangle of 3 points", IRCAM_E_ARGUMENT, [](IrcamRegion& r) { r.pointCount = 3; });
    // The shape alone changes and the two points of the good rectangle stay, so it is the point
    // count that no longer fits. The polygon of 2 points works the same way.
    with("point of 2 points", IRCAM_E_ARGUMENT, [](IrcamRegion& r) { r.shape = IRCAM_REGION_POINT; });
    with("polygon of 2 points", IRCAM_E_ARGUMENT, [](IrcamRegion& r) { r.shape = IRCAM_REGION_POLYGON; });
    with("polygon of 65 points", IRCAM_E_ARGUMENT, [](IrcamRegion& r) {
        r.shape = IRCAM_REGION_POLYGON;
        r.pointCount = 65;
    });
    // 64 is the largest count accepted, the partner of the refused 65 above.
    with("polygon of 64 points", IRCAM_OK, [](IrcamRegion& r) {
        r.shape = IRCAM_REGION_POLYGON;
        r.pointCount = 64;
    });
    with("x not a number", IRCAM_E_ARGUMENT, [&](IrcamRegion& r) { r.points[1].x = nan; });
    // An infinite coordinate is an argument error, not a range error, although it also lies beyond
    // the limit. The test for finite values therefore has to win over the limit.
    with("y infinite", IRCAM_E_ARGUMENT, [&](IrcamRegion& r) { r.points[0].y = -inf; });
    // Floats near 100000 are 1/128 apart, so this literal becomes 100000.0078125, the next float
    // above the limit. A smaller excess could round back to the limit itself and be accepted.
    with("x beyond the limit", IRCAM_E_RANGE, [](IrcamRegion& r) { r.points[1].x = 100000.01f; });
    with("y beyond the limit", IRCAM_E_RANGE, [](IrcamRegion& r) { r.points[0].y = -100001.0f; });
    with("at the limit", IRCAM_OK, [](IrcamRegion& r) { r.points[0].y = -100000.0f; });
    // The region has two points, so points[2] lies beyond pointCount and its content must not
    // matter.
    with("unused point not a number", IRCAM_OK, [&](IrcamRegion& r) { r.points[2].x = nan; });
    with("useObjectParameters 2", IRCAM_E_ARGUMENT, [](IrcamRegion& r) { r.useObjectParameters = 2; });
    with("own emissivity 0", IRCAM_E_RANGE, [](IrcamRegion& r) {
        r.useObjectParameters = 1;
        r.objectParameters = {0.0f, 24.0f, 24.0f, 1.0f};
    });
    // In the object parameters a NaN gives the range error, unlike a NaN coordinate, which gives
    // the argument error.
    with("own transmission not a number", IRCAM_E_RANGE, [&](IrcamRegion& r) {
        r.useObjectParameters = 1;
        r.objectParameters = {0.9f, 24.0f, 24.0f, nan};
    });
    with("own parameters good", IRCAM_OK, [](IrcamRegion& r) {
        r.useObjectParameters = 1;
        r.objectParameters = {0.5f, 30.0f, 20.0f, 0.8f};
    });
    // The same values are refused above when useObjectParameters is 1. Here the flag is left as it
    // was in the good region, so they must not be looked at.
    with("camera's parameters, own ones out of range", IRCAM_OK,
         [](IrcamRegion& r) { r.objectParameters = {0.0f, 24.0f, 24.0f, 1.0f}; });
    for (const Case& c : cases) EXPECT_EQ(CheckRegion(&c.region), c.expected) << c.name;
    EXPECT_EQ(CheckRegion(nullptr), IRCAM_E_ARGUMENT);
}

// ---- statistics

// A table with NaN levels and a few equal neighbours, and a frame of it.
std::vector<float> TestTable() {
    // One entry for each 16-bit level, so a pixel value can index the table without a bounds
    // check.
    std::vector<float> table(65536);
    for (int g = 0; g < 65536; ++g) table[static_cast<size_t>(g)] = 20.0f + static_cast<float>(g) * 0.01f;
    // Every 97th level, starting with 0, has no temperature. Levels 1000 and 1001 are not among
    // them: the neighbours are 970 and 1067.
    for (int g = 0; g < 65536; g += 97) table[static_cast<size_t>(g)] = std::numeric_limits<float>::quiet_NaN();
    table[1000] = table[1001] = 31.25f;  // two levels, one temperature
    return table;
}

// The reference's results. count takes the pixels that have a temperature and missing the rest.
// With count 0 the positions stay -1, and low and high mean nothing.
struct Plain {
    int32_t count = 0, missing = 0;
    double mean = 0, deviation = 0;
    float low = 0, high = 0;
    int lowX = -1, lowY = -1, highX = -1, highY = -1;
};

// Works in two passes, first the sum and extremes, then the squared distances from the finished
// mean. That is slower than one pass but leaves little room for rounding error.
Plain PlainStatistics(const std::vector<uint16_t>& frame, int w, const std::vector<uint8_t>& mask,
                      const std::vector<float>& table) {
    Plain p;
    double sum = 0;
    for (size_t i = 0; i < frame.size(); ++i) {
        if (!mask[i]) continue;
        const float t = table[frame[i]];
        if (std::isnan(t)) {
            ++p.missing;
            continue;
        }
        const int x = static_cast<int>(i % static_cast<size_t>(w)), y = static_cast<int>(i / static_cast<size_t>(w));
        // The strict comparison keeps the first pixel in row order when several tie. Testing count
        // for 0 lets the first temperature set both extremes, so no starting value has to be
        // chosen.
        if (p.count == 0 || t < p.low) p.low = t, p.lowX = x, p.lowY = y;
        if (p.count == 0 || t > p.high) p.high = t, p.highX = x, p.highY = y;
        ++p.count;
        sum += t;
    }
    // Leaves before the divisions by count, which would be by zero.
    if (p.count == 0) return p;
    p.mean = sum / p.count;
    double squares = 0;
    for (size_t i = 0; i < frame.size(); ++i) {
        const float t = table[frame[i]];
        if (mask[i] && !std::isnan(t)) squares += (t - p.mean) * (t - p.mean);
    }
    // Divides by count, not count - 1: the deviation is that of the region's own pixels, not an
    // estimate from a sample.
    p.deviation = std::sqrt(squares / p.count);
    return p;
}

TEST(RegionStatistics, AgreeWithAPlainComputation) {
    const int w = 97, h = 61;
    const std::vector<float> table = TestTable();
    std::vector<uint16_t> frame(static_cast<size_t>(w) * h);
    uint32_t seed = 7;
    for (auto& v : frame) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<uint16_t>(900 + (seed >> 22));  // 900..1923: NaN levels and the tied pair among them
    }
    frame[static_cast<size_t>(5 * w + 3)] = 1000;  // the tie: 1001 comes later in row order, 1000 earlier
    frame[static_cast<size_t>(40 * w + 90)] = 1001;
    const struct {
        const char* name;
        IrcamRegion region;
    } cases[] = {
        {"rectangle", Shape(IRCAM_REGION_RECTANGLE, {{3.0f, 2.0f}, {80.0f, 50.0f}})},
        {"whole frame", Shape(IRCAM_REGION_RECTANGLE, {{0.0f, 0.0f}, {96.0f, 60.0f}})},
        {"ellipse", Shape(IRCAM_REGION_ELLIPSE, {{10.0f, 5.0f}, {90.0f, 58.0f}})},
        {"polygon", Shape(IRCAM_REGION_POLYGON, {{1.0f, 1.0f}, {95.0f, 30.0f}, {2.0f, 59.0f}, {40.0f, 30.0f}})},
        {"line", Shape(IRCAM_REGION_LINE, {{0.0f, 60.0f}, {96.0f, 0.0f}})},
        {"point", Shape(IRCAM_REGION_POINT, {{3.0f, 5.0f}})},
        {"outside", Shape(IRCAM_REGION_POINT, {{300.0f, 5.0f}})},
    };
    for (const auto& c : cases) {
        std::vector<RegionSpan> spans;
        AppendRegionSpans(c.region, w, h, &spans);
        std::vector<uint8_t> mask(frame.size(), 0);
        // The mask is built from the spans themselves, so this test judges the statistics alone.
        // Whether the spans cover the right pixels is left to the RegionPixels tests.
        for (const RegionSpan& s : spans)
            for (int x = s.xFirst; x <= s.xLast; ++x) mask[static_cast<size_t>(s.y * w + x)] = 1;
        const Plain want = PlainStatistics(frame, w, mask, table);
        IrcamRegionStatistics got;
        // Fills the result with a pattern that is no valid answer, so a field that MeasureSpans
        // leaves unwritten shows up as a mismatch.
        std::memset(&got, 0xA5, sizeof got);
        MeasureSpans(frame.data(), w, spans.data(), spans.size(), table.data(), &got);
        EXPECT_EQ(got.size, static_cast<int32_t>(sizeof got)) << c.name;
        EXPECT_EQ(got.pixelCount, want.count) << c.name;
        EXPECT_EQ(got.noTemperatureCount, want.missing) << c.name;
        if (want.count == 0) {
            // NaN never equals NaN, so these fields need isnan instead of EXPECT_EQ.
            EXPECT_TRUE(std::isnan(got.minimum) && std::isnan(got.maximum) && std::isnan(got.mean) &&
                        std::isnan(got.standardDeviation))
                << c.name;
            EXPECT_EQ(got.minimumX, -1);
            EXPECT_EQ(got.minimumY, -1);
            EXPECT_EQ(got.maximumX, -1);
            EXPECT_EQ(got.maximumY, -1);
            continue;
        }
        EXPECT_EQ(got.minimum, want.low) << c.name;
        EXPECT_EQ(got.maximum, want.high) << c.name;
        EXPECT_EQ(got.minimumX, want.lowX) << c.name;
        EXPECT_EQ(got.minimumY, want.lowY) << c.name;
        EXPECT_EQ(got.maximumX, want.highX) << c.name;
        EXPECT_EQ(got.maximumY, want.highY) << c.name;
        // The mean must match the double result exactly once rounded to float. The deviation gets
        // a small relative tolerance, since its last digits depend on the way the squares are
        // summed.
        EXPECT_EQ(got.mean, static_cast<float>(want.mean)) << c.name;
        EXPECT_NEAR(got.standardDeviation, want.deviation, 1e-6 * (1.0 + want.deviation)) << c.name;
    }
}

TEST(RegionStatistics, TiesNaNsAndUniformRegions) {
    const int w = 16, h = 4;
    std::vector<float> table = TestTable();
    std::vector<uint16_t> frame(static_cast<size_t>(w) * h, 1000);  // all 31.25
    frame[0] = 0;                                                  // NaN first: K is the next pixel's
    frame[static_cast<size_t>(w + 9)] = 1001;                      // the same temperature from another level
    std::vector<RegionSpan> spans;
    AppendRegionSpans(Shape(IRCAM_REGION_RECTANGLE, {{0.0f, 0.0f}, {15.0f, 3.0f}}), w, h, &spans);
    IrcamRegionStatistics s;
    MeasureSpans(frame.data(), w, spans.data(), spans.size(), table.data(), &s);
    // 64 pixels less the one at the origin, whose level 0 has no temperature.
    EXPECT_EQ(s.pixelCount, w * h - 1);
    EXPECT_EQ(s.noTemperatureCount, 1);
    EXPECT_EQ(s.minimum, 31.25f);
    EXPECT_EQ(s.maximum, 31.25f);
    EXPECT_EQ(s.mean, 31.25f);
    EXPECT_EQ(s.standardDeviation, 0.0f);  // uniform: exactly 0, no rounding left over
    EXPECT_EQ(s.minimumX, 1);  // the first pixel with a temperature, both ways
    EXPECT_EQ(s.minimumY, 0);
    EXPECT_EQ(s.maximumX, 1);
    EXPECT_EQ(s.maximumY, 0);
    // Every pixel without a temperature.
    std::fill(frame.begin(), frame.end(), 0);
    // Level 0 is NaN in the table, so the whole frame now lacks a temperature. The result
    // structure is reused on purpose: the values of the earlier call must be replaced, positions
    // included.
    MeasureSpans(frame.data(), w, spans.data(), spans.size(), table.data(), &s);
    EXPECT_EQ(s.pixelCount, 0);
    EXPECT_EQ(s.noTemperatureCount, w * h);
    EXPECT_TRUE(std::isnan(s.mean));
    EXPECT_EQ(s.maximumY, -1);
    // A maximum in a later lane ties one in an earlier lane at a later row:
    // the first in row order wins, not the first lane.
    std::fill(frame.begin(), frame.end(), 1500);
    // The spans start at column 0, so the lane is the column modulo 8, and columns 5 and 13 share
    // lane 5. Joining lanes in lane order would report the maximum at (0, 2) instead of (7, 0).
    frame[static_cast<size_t>(0 * w + 7)] = 1600;  // lane 7, row 0
    frame[static_cast<size_t>(2 * w + 0)] = 1600;  // lane 0, row 2
    frame[static_cast<size_t>(1 * w + 5)] = 1400;  // lane 5, row 1
    frame[static_cast<size_t>(1 * w + 13)] = 1400;  // lane 5 again, later
    MeasureSpans(frame.data(), w, spans.data(), spans.size(), table.data(), &s);
    EXPECT_EQ(s.maximumX, 7);
    EXPECT_EQ(s.maximumY, 0);
    EXPECT_EQ(s.minimumX, 5);
    EXPECT_EQ(s.minimumY, 1);
}

// The wide kernel and the plain one give the same bits: sums, extremes,
// positions (ties within a lane, across lanes and across spans, 0 and -0),
// spans starting and ending in every lane, NaN pixels anywhere.
TEST(RegionStatistics, WideAndPlainKernelsAgreeBitForBit) {
    // Without a wide kernel there is nothing to compare the plain one with, so the test is
    // reported as skipped instead of passed.
    if (!RegionsWideKernel(true)) GTEST_SKIP() << "no wide kernel on this processor";
    // The width is no multiple of eight: 203 = 25 * 8 + 3, so even a span over a full row ends
    // with a partial group.
    const int w = 203, h = 57;
    std::vector<float> table = TestTable();
    table[2000] = 0.0f;
    table[2001] = -0.0f;  // equal to 0 but not the same bits
    // This also overwrites level 1746, which is 18 * 97 and had been NaN.
    for (int g = 1700; g < 1760; ++g) table[static_cast<size_t>(g)] = 26.5f;  // many levels, one temperature
    uint32_t seed = 99;
    auto next = [&](uint32_t range) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % range;
    };
    std::vector<uint16_t> frame(static_cast<size_t>(w) * h);
    for (int round = 0; round < 200; ++round) {
        // With a spread of 8 the levels are 1700..1707, which all read 26.5, so nearly every pixel
        // ties. With 1200 they reach 2899 and take in NaN levels such as 1843.
        const uint32_t spread = round % 3 == 0 ? 8 : 1200;  // few values: many ties
        for (auto& v : frame) {
            v = static_cast<uint16_t>(1700 + next(spread));
            // About one pixel in fifty becomes 0 or -0. Both are lower than the other temperatures
            // here, so the minimum is often a tie between two values that compare equal but differ
            // in their sign bit.
            if (next(50) == 0) v = 2000 + static_cast<uint16_t>(next(2));
        }
        // Even rounds take ellipses that may hang over the frame or miss it, so clipped and empty
        // regions occur. Odd rounds take polygons with all corners inside it.
        const IrcamRegion r =
            round % 2 == 0
                ? Shape(IRCAM_REGION_ELLIPSE, {{static_cast<float>(next(300)) - 50, static_cast<float>(next(80)) - 10},
                                               {static_cast<float>(next(300)) - 50, static_cast<float>(next(80)) - 10}})
                : Shape(IRCAM_REGION_POLYGON, {{static_cast<float>(next(203)), static_cast<float>(next(57))},
                                               {static_cast<float>(next(203)), static_cast<float>(next(57))},
                                               {static_cast<float>(next(203)), static_cast<float>(next(57))},
                                               {static_cast<float>(next(203)), static_cast<float>(next(57))}});
        std::vector<RegionSpan> spans;
        AppendRegionSpans(r, w, h, &spans);
        IrcamRegionStatistics plain, wide;
        MeasureSpansWith(false, frame.data(), w, spans.data(), spans.size(), table.data(), &plain);
        MeasureSpansWith(true, frame.data(), w, spans.data(), spans.size(), table.data(), &wide);
        // Comparing bytes is stricter than comparing fields: it tells 0 from -0, and it lets NaN
        // results match if their bits do. It covers the whole structure, so both kernels have to
        // fill all of it.
        ASSERT_EQ(std::memcmp(&plain, &wide, sizeof plain), 0)
            << "round " << round << ": " << plain.minimum << " at " << plain.minimumX << "," << plain.minimumY
            << " / " << wide.minimum << " at " << wide.minimumX << "," << wide.minimumY << "; max " << plain.maximum
            << " at " << plain.maximumX << "," << plain.maximumY << " / " << wide.maximumX << "," << wide.maximumY
            << "; mean " << plain.mean << " / " << wide.mean;
    }
}

// The setups on their way to a delivery: a new generation with every
// change, a stream that opens gets work storage of its own, and a meter
// takes the setup current at its frame.
TEST(RegionSetups, GenerationsRenewAndTheMeter) {
    RegionSetups setups;
    // Both start at 99 so that the zeros checked below prove Current wrote them even though it
    // returned no setup.
    uint32_t generation = 99, setNumber = 99;
    EXPECT_EQ(setups.Current(&generation, &setNumber), nullptr);
    EXPECT_EQ(generation, 0u);
    EXPECT_EQ(setNumber, 0u);
    setups.Renew();  // nothing set: nothing to renew
    EXPECT_EQ(setups.Generation(), 0u);
    const IrcamRegion regions[] = {Shape(IRCAM_REGION_RECTANGLE, {{0.0f, 0.0f}, {3.0f, 1.0f}}),
                                   Shape(IRCAM_REGION_POINT, {{2.0f, 1.0f}})};
    setups.Publish(std::make_shared<RegionSetup>(regions, 2, 8, 4), 7);
    EXPECT_EQ(setups.Count(), 2);
    // Holding this pointer keeps the first setup alive during the comparisons below. If it had
    // been freed, the renewed one could get the same addresses and the checks for separate storage
    // would mean nothing.
    const std::shared_ptr<RegionSetup> set = setups.Current(&generation, &setNumber);
    EXPECT_EQ(generation, 1u);
    EXPECT_EQ(setNumber, 7u);
    setups.Renew();
    const std::shared_ptr<RegionSetup> renewed = setups.Current(&generation, &setNumber);
    // The two numbers say different things: the generation rises with a renewal, while the set
    // number stays with the regions the caller published.
    EXPECT_EQ(generation, 2u);
    EXPECT_EQ(setNumber, 7u) << "a renewal is the same set";
    ASSERT_NE(renewed, set);
    EXPECT_EQ(renewed->layout.spans.size(), set->layout.spans.size());
    EXPECT_NE(renewed->statistics.data(), set->statistics.data());
    EXPECT_NE(renewed->levels[0], set->levels[0]);

    // A meter over a flat polynomial: 24 C for every level at room reference 0.
    CCalvoro solver;
    TemperatureScale scale;
    CameraParams p{};
    // P(x) = 1000 + 10 x around 20 C, so one degree is ten gray levels and 24 C is 1000 + 10 * 4 =
    // 1040, the level that fills the frame below.
    p.Coefficients[0] = 1000.0;
    p.Coefficients[1] = 10.0;
    p.ReferenceTemperature = 20.0;
    scale.Params().Publish(p);
    ObjectConversions objects;
    RegionMeter meter(setups);
    const std::vector<uint16_t> frame(32, 1040);
    int32_t roomGray = -5;
    // A published setup does not reach the meter by itself: Measure returns 0 regions until Take
    // has been called.
    EXPECT_EQ(meter.Measure(frame.data(), solver, scale, objects, &roomGray), 0) << "nothing taken yet";
    ASSERT_TRUE(meter.Changed());
    meter.Take();
    EXPECT_FALSE(meter.Changed());
    EXPECT_EQ(meter.SetNumber(), 7u);
    ASSERT_EQ(meter.Measure(frame.data(), solver, scale, objects, &roomGray), 2);
    EXPECT_EQ(roomGray, 1040);  // P(24 - 20)
    // The rectangle from (0, 0) to (3, 1) includes its edges, so it covers 4 columns and 2 rows, 8
    // pixels.
    EXPECT_EQ(meter.Statistics()[0].pixelCount, 8);
    EXPECT_EQ(meter.Statistics()[0].mean, 24.0f);
    EXPECT_EQ(meter.Statistics()[1].pixelCount, 1);
    // Raising the room gray from 1040 to 1140 is 100 levels, or 10 degrees, so 24 C reads as 14 C.
    // This takes effect at the next Measure, with no Take in between.
    setups.SetRoomGray(1140);  // the same grays read 10 degrees colder
    ASSERT_EQ(meter.Measure(frame.data(), solver, scale, objects, &roomGray), 2);
    EXPECT_EQ(roomGray, 1140);
    EXPECT_EQ(meter.Statistics()[0].mean, 14.0f);
    // The set number travels with the setup, so the meter has to take again before it reports 8,
    // even though the regions did not change.
    setups.Renumber(8);  // the rules changed: the same regions, another set
    ASSERT_TRUE(meter.Changed());
    meter.Take();
    EXPECT_EQ(meter.SetNumber(), 8u);
    ASSERT_EQ(meter.Measure(frame.data(), solver, scale, objects, &roomGray), 2);
    // Publishing no setup clears the regions for Count at once, but the meter keeps the two it
    // took. It drops them at its next Take, which also brings set number 9.
    setups.Publish(nullptr, 9);
    EXPECT_EQ(setups.Count(), 0);
    EXPECT_EQ(meter.Measure(frame.data(), solver, scale, objects, &roomGray), 2) << "measures what it took";
    meter.Take();
    EXPECT_EQ(meter.SetNumber(), 9u);
    EXPECT_EQ(meter.Measure(frame.data(), solver, scale, objects, &roomGray), 0);
}

TEST(RegionStatistics, RoomGrayThroughThePolynomial) {
    CalibrationModel model{};
    model.coefficients[0] = 8000.0;
    model.coefficients[1] = 50.0;
    model.referenceTemperature = 20.0;
    // 8000 + 50 * (24 - 20) = 8200.
    EXPECT_EQ(RoomGrayOf(model, 24.0f), 8200);
    EXPECT_EQ(RoomGrayOf(model, 24.01f), 8201);  // 8200.5 and a little: half rounds up
    EXPECT_EQ(RoomGrayOf(model, -200.0f), 0);    // below 0: 0
    // 8000 + 50 * 1980 = 107000, more than 16 bits hold, so the result stops at 65535.
    EXPECT_EQ(RoomGrayOf(model, 2000.0f), 65535);
    // An infinite coefficient makes the polynomial infinite at 24 C. That must give 0 and not the
    // upper limit, so it is told apart from a result that is merely too large.
    model.coefficients[2] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(RoomGrayOf(model, 24.0f), 0);
}

}  // namespace
}  // namespace ircam
