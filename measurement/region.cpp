// region.cpp - checking a region and turning it into row spans.
#include "measurement/region.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ircam {

namespace {

bool CoordinateFinite(float v) { return std::isfinite(v); }
// NaN fails both comparisons and so counts as out of range, but CheckRegion tests for finite
// values first and reports it with a different code.
bool CoordinateInRange(float v) {
    return v >= -IRCAM_REGION_COORDINATE_LIMIT && v <= IRCAM_REGION_COORDINATE_LIMIT;
}

// The 0 for a polygon is never compared with a count: CheckRegion tests the polygon's own limits
// before it asks here.
int32_t PointCountFor(int32_t shape) {
    switch (shape) {
        case IRCAM_REGION_POINT: return 1;
        case IRCAM_REGION_LINE:
        case IRCAM_REGION_RECTANGLE:
        case IRCAM_REGION_ELLIPSE: return 2;
        default: return 0;  // a polygon: 3 to 64
    }
}

// floor(v + 0.5) of a checked coordinate.
int64_t RoundCoordinate(float v) { return static_cast<int64_t>(std::floor(static_cast<double>(v) + 0.5)); }

// a / b rounded toward minus infinity, b > 0.
int64_t FloorDivide(int64_t a, int64_t b) {
    // Integer division truncates toward zero, so a negative quotient with a remainder is one too
    // high: -7 / 2 gives -3 with remainder -1, and the result becomes -4. Exact quotients stay as
    // they are.
    const int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// Appends one row's run, clipped to 0..width-1, when anything of it is left.
void AppendClipped(int64_t y, int64_t first, int64_t last, int32_t width, std::vector<RegionSpan>* spans) {
    // Clipping happens in 64 bits, before the casts, so that columns far outside the frame cannot
    // wrap. The row is not checked here: callers pass only y within the frame.
    first = std::max<int64_t>(first, 0);
    last = std::min<int64_t>(last, width - 1);
    if (first > last) return;
    spans->push_back({static_cast<int32_t>(y), static_cast<int32_t>(first), static_cast<int32_t>(last)});
}

void PointSpans(const IrcamPoint& p, int32_t width, int32_t height, std::vector<RegionSpan>* spans) {
    const int64_t x = RoundCoordinate(p.x), y = RoundCoordinate(p.y);
    if (y < 0 || y >= height) return;
    AppendClipped(y, x, x, width, spans);
}

// Walks one pixel per step along the longer axis, then sorts and joins the pixels just added,
// since a line may run upward or leftward while spans must come out in row order.
void LineSpans(const IrcamPoint& from, const IrcamPoint& to, int32_t width, int32_t height,
               std::vector<RegionSpan>* spans) {
    const int64_t x0 = RoundCoordinate(from.x), y0 = RoundCoordinate(from.y);
    const int64_t dx = RoundCoordinate(to.x) - x0, dy = RoundCoordinate(to.y) - y0;
    const int64_t n = std::max(std::llabs(dx), std::llabs(dy));
    // Both ends round to the same pixel. It is handled apart because the step formula below
    // divides by 2 * n.
    if (n == 0) {
        if (y0 >= 0 && y0 < height) AppendClipped(y0, x0, x0, width, spans);
        return;
    }
    // Steps along the longer axis: that coordinate is start + sign i.
    const bool alongX = std::llabs(dx) >= std::llabs(dy);
    const int64_t start = alongX ? x0 : y0, other = alongX ? y0 : x0;
    const int64_t sign = (alongX ? dx : dy) > 0 ? 1 : -1;
    // The signed distance along the shorter axis over the whole line; its size never exceeds n, so
    // neighbouring steps differ by at most one pixel there.
    const int64_t d = alongX ? dy : dx;
    const int64_t limit = (alongX ? width : height) - 1;
    // Only the steps whose longer-axis coordinate is inside the frame.
    int64_t first = 0, last = n;
    // Solves 0 <= start + sign * i <= limit for i. With start = -5, n = 20 and limit = 9, the
    // steps walked are 5 to 14. A line wholly beside the frame gets first > last, and the loop
    // does not run.
    if (sign > 0) {
        first = std::max<int64_t>(first, -start);
        last = std::min<int64_t>(last, limit - start);
    } else {
        first = std::max<int64_t>(first, start - limit);
        last = std::min<int64_t>(last, start);
    }
    // Spans already in the vector may belong to other regions; the sort and the joining below
    // touch only what lies from here on.
    const size_t mark = spans->size();
    for (int64_t i = first; i <= last; ++i) {
        const int64_t along = start + sign * i;
        // This is i * d / n rounded to the nearest whole number, halves upward. With n = 2 and i =
        // 1, d = 1 gives floor(4 / 4) = 1, while d = -1 gives floor(0 / 4) = 0. Division
        // truncating toward zero would shift lines with negative d.
        const int64_t across = other + FloorDivide(2 * i * d + n, 2 * n);
        const int64_t x = alongX ? along : across, y = alongX ? across : along;
        // The longer axis is already inside the frame, so this drops steps whose other coordinate
        // leaves it.
        if (x < 0 || x >= width || y < 0 || y >= height) continue;
        spans->push_back({static_cast<int32_t>(y), static_cast<int32_t>(x), static_cast<int32_t>(x)});
    }
    // Into row order, neighbours of a row joined into one run.
    std::sort(spans->begin() + static_cast<std::ptrdiff_t>(mark), spans->end(),
              [](const RegionSpan& a, const RegionSpan& b) { return a.y != b.y ? a.y < b.y : a.xFirst < b.xFirst; });
    // Joins in place: out never overtakes k, so no span is overwritten before it is read.
    size_t out = mark;
    for (size_t k = mark; k < spans->size(); ++k) {
        const RegionSpan s = (*spans)[k];
        // The test out > mark keeps the first pixel from joining a span of an earlier region. A
        // line from (0, 0) to (4, 1) gives pixels in row 0 at x = 0, 1 and in row 1 at x = 2, 3,
        // 4, which end up as two spans.
        if (out > mark && (*spans)[out - 1].y == s.y && (*spans)[out - 1].xLast + 1 == s.xFirst) {
            (*spans)[out - 1].xLast = s.xLast;
        } else {
            (*spans)[out++] = s;
        }
    }
    spans->resize(out);
}

void RectangleSpans(const IrcamPoint& a, const IrcamPoint& b, int32_t width, int32_t height,
                    std::vector<RegionSpan>* spans) {
    // The two points may be any opposite corners, so each axis is ordered on its own.
    const double left = std::min<double>(a.x, b.x), right = std::max<double>(a.x, b.x);
    const double top = std::min<double>(a.y, b.y), bottom = std::max<double>(a.y, b.y);
    // From 1.2 to 3.7 this gives columns 2..3. From 1.2 to 1.8 it gives 2..1, an empty run that
    // AppendClipped drops; a side without a whole number in y leaves the row loop empty in the
    // same way.
    const int64_t xFirst = static_cast<int64_t>(std::ceil(left)), xLast = static_cast<int64_t>(std::floor(right));
    const int64_t yFirst = std::max<int64_t>(static_cast<int64_t>(std::ceil(top)), 0);
    const int64_t yLast = std::min<int64_t>(static_cast<int64_t>(std::floor(bottom)), height - 1);
    for (int64_t y = yFirst; y <= yLast; ++y) AppendClipped(y, xFirst, xLast, width, spans);
}

void EllipseSpans(const IrcamPoint& p0, const IrcamPoint& p1, int32_t width, int32_t height,
                  std::vector<RegionSpan>* spans) {
    const double x0 = p0.x, x1 = p1.x, y0 = p0.y, y1 = p1.y;
    const double cx = (x0 + x1) / 2.0, cy = (y0 + y1) / 2.0;
    const double a = std::fabs(x1 - x0) / 2.0, b = std::fabs(y1 - y0) / 2.0;
    // A flat ellipse would divide by zero in the tests below, so it is drawn as the line between
    // its two points.
    if (a == 0.0 || b == 0.0) {
        LineSpans(p0, p1, width, height, spans);
        return;
    }
    // One row above and below the exact extent: the test in double may
    // take a centre just beyond it.
    const int64_t yFirst = std::max<int64_t>(static_cast<int64_t>(std::floor(cy - b)) - 1, 0);
    const int64_t yLast = std::min<int64_t>(static_cast<int64_t>(std::ceil(cy + b)) + 1, height - 1);
    for (int64_t y = yFirst; y <= yLast; ++y) {
        const double v = (static_cast<double>(y) - cy) / b;
        const double vv = v * v;
        // Besides saving work, this keeps the argument of the square root below from going
        // negative.
        if (vv > 1.0) continue;  // u * u + vv > 1 for every x
        const auto inside = [&](int64_t x) {
            const double u = (static_cast<double>(x) - cx) / a;
            return u * u + vv <= 1.0;
        };
        // The row's pixels are one run (the test grows with |x - cx|):
        // estimated from the real extent, its ends then settled by the test
        // itself.
        const double half = a * std::sqrt(1.0 - vv);
        // Only an estimate: the square root and the sums round, so either end may be a pixel off.
        // The loops below first pull the ends in until they pass the test, then push them out
        // while the next pixel passes too.
        int64_t lo = static_cast<int64_t>(std::ceil(cx - half)), hi = static_cast<int64_t>(std::floor(cx + half));
        // No whole number lies in the estimate, as with cx = 2.5 and half = 0.3, which gives 3..2.
        // Rounding could still have hidden a centre that passes, so the two whole numbers around
        // cx are tried before the row is given up.
        if (lo > hi) {
            const int64_t nearest = static_cast<int64_t>(std::floor(cx));
            if (inside(nearest)) {
                lo = hi = nearest;
            } else if (inside(nearest + 1)) {
                lo = hi = nearest + 1;
            } else {
                continue;
            }
        }
        while (lo <= hi && !inside(lo)) ++lo;
        while (hi >= lo && !inside(hi)) --hi;
        if (lo > hi) continue;
        while (inside(lo - 1)) --lo;
        while (inside(hi + 1)) ++hi;
        // The run was settled without regard to the frame's columns; clipping comes last so that
        // the ends are found the same way wherever the ellipse lies.
        AppendClipped(y, lo, hi, width, spans);
    }
}

struct Run {
    int64_t first, last;
};

// For each row, collects the centres lying on edges and the runs between pairs of crossings, then
// merges them. Both sources are needed: the crossings alone leave out centres on a right-hand edge
// or along a lower horizontal edge.
void PolygonSpans(const IrcamPoint* points, int32_t count, int32_t width, int32_t height,
                  std::vector<RegionSpan>* spans) {
    double top = points[0].y, bottom = points[0].y;
    for (int32_t k = 1; k < count; ++k) {
        top = std::min<double>(top, points[k].y);
        bottom = std::max<double>(bottom, points[k].y);
    }
    const int64_t yFirst = std::max<int64_t>(static_cast<int64_t>(std::ceil(top)), 0);
    const int64_t yLast = std::min<int64_t>(static_cast<int64_t>(std::floor(bottom)), height - 1);
    // Each edge adds at most one crossing to a row, so the array suffices as long as count has
    // passed CheckRegion.
    double crossings[IRCAM_REGION_MAX_POINTS];
    std::vector<Run> runs;
    runs.reserve(static_cast<size_t>(count) * 2);
    for (int64_t row = yFirst; row <= yLast; ++row) {
        const double y = static_cast<double>(row);
        runs.clear();
        int crossingCount = 0;
        for (int32_t i = 0; i < count; ++i) {
            // The last point connects back to the first, which closes the outline.
            const int32_t j = i + 1 == count ? 0 : i + 1;
            const double xi = points[i].x, yi = points[i].y, xj = points[j].x, yj = points[j].y;
            // Even-odd: the edges this row crosses, half-open in y.
            if ((yi > y) != (yj > y)) crossings[crossingCount++] = xi + (y - yi) * (xj - xi) / (yj - yi);
            // On the edge: within its bounding box, cross product zero.
            if (y < std::min(yi, yj) || y > std::max(yi, yj)) continue;
            const double left = std::min(xi, xj), right = std::max(xi, xj);
            const int64_t boxFirst = static_cast<int64_t>(std::ceil(left));
            const int64_t boxLast = static_cast<int64_t>(std::floor(right));
            // The edge spans no whole column, as from x = 2.2 to 2.8, so no centre can lie on it.
            if (boxFirst > boxLast) continue;
            // Catching equal y here also keeps the division for meet from dividing by zero.
            if (yi == yj) {  // along the row (or a single point): every centre in the box
                runs.push_back({boxFirst, boxLast});
                continue;
            }
            // At most one centre of the row, next to where the edge meets it.
            const double meet = xi + (y - yi) * (xj - xi) / (yj - yi);
            // meet is rounded, so a few columns around it are tried and the exact cross product
            // decides. Clamping to the box keeps out centres on the edge's extension beyond its
            // ends.
            const int64_t near = static_cast<int64_t>(std::floor(meet));
            for (int64_t x = std::max(near - 2, boxFirst); x <= std::min(near + 3, boxLast); ++x) {
                if ((xj - xi) * (y - yi) - (yj - yi) * (static_cast<double>(x) - xi) == 0.0) runs.push_back({x, x});
            }
        }
        // Inside: x >= c[2k] and x < c[2k+1] of the sorted crossings.
        std::sort(crossings, crossings + crossingCount);
        // A closed outline changes sides of the row an even number of times, so the sorted
        // crossings pair up.
        for (int k = 0; k + 1 < crossingCount; k += 2) {
            const int64_t first = static_cast<int64_t>(std::ceil(crossings[k]));
            // The right end is exclusive: crossings at 1.5 and 4.0 give columns 2..3. Column 4 is
            // added only if the edge test above found it on the edge.
            const int64_t last = static_cast<int64_t>(std::ceil(crossings[k + 1])) - 1;
            if (first <= last) runs.push_back({first, last});
        }
        // Ordering by first column is enough for the merge, which looks only at the run currently
        // open.
        std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
        bool open = false;
        Run current{0, 0};
        for (const Run& r : runs) {
            // The + 1 joins runs that merely touch, so 2..3 and 4..4 become 2..4. Taking the
            // larger end matters when a run lies wholly inside the open one.
            if (open && r.first <= current.last + 1) {
                current.last = std::max(current.last, r.last);
                continue;
            }
            if (open) AppendClipped(row, current.first, current.last, width, spans);
            current = r;
            open = true;
        }
        // The last open run has no successor to push it out, so it is written here.
        if (open) AppendClipped(row, current.first, current.last, width, spans);
    }
}

}  // namespace

int32_t CheckRegion(const IrcamRegion* region) {
    if (region == nullptr) return IRCAM_E_ARGUMENT;
    // Must come before any other field is read, since a smaller size means the later fields may
    // not be there.
    if (region->size < static_cast<int32_t>(sizeof(IrcamRegion))) return IRCAM_E_SIZE;
    const int32_t shape = region->shape, count = region->pointCount;
    if (shape < IRCAM_REGION_POINT || shape > IRCAM_REGION_POLYGON) return IRCAM_E_ARGUMENT;
    // This bounds count before the loops below use it as an index limit into points.
    if (shape == IRCAM_REGION_POLYGON ? (count < 3 || count > IRCAM_REGION_MAX_POINTS) : count != PointCountFor(shape)) {
        return IRCAM_E_ARGUMENT;
    }
    if (region->useObjectParameters != 0 && region->useObjectParameters != 1) return IRCAM_E_ARGUMENT;
    // All coordinates are tested for being finite before any is tested for range, so a NaN in a
    // later point gives IRCAM_E_ARGUMENT even when an earlier point is beyond the limit.
    for (int32_t k = 0; k < count; ++k) {
        if (!CoordinateFinite(region->points[k].x) || !CoordinateFinite(region->points[k].y)) return IRCAM_E_ARGUMENT;
    }
    for (int32_t k = 0; k < count; ++k) {
        if (!CoordinateInRange(region->points[k].x) || !CoordinateInRange(region->points[k].y)) return IRCAM_E_RANGE;
    }
    // RegionOwnParameters fills this only when it returns true, and only then is it checked.
    ObjectParameters own;
    if (RegionOwnParameters(*region, &own) && CheckObjectParameters(own) != ObjectParameterError::None) {
        return IRCAM_E_RANGE;
    }
    return IRCAM_OK;
}

bool RegionFrameSizeValid(int32_t width, int32_t height) {
    return width >= kRegionMinFrameSide && width <= kRegionMaxFrameSide && height >= kRegionMinFrameSide &&
           height <= kRegionMaxFrameSide;
}

// Relies on CheckRegion for the shape and point count: p[1] and the polygon's points are read
// without further tests. Spans already in the vector stay in front, untouched.
void AppendRegionSpans(const IrcamRegion& region, int32_t width, int32_t height, std::vector<RegionSpan>* spans) {
    const IrcamPoint* p = region.points;
    switch (region.shape) {
        case IRCAM_REGION_POINT: PointSpans(p[0], width, height, spans); break;
        case IRCAM_REGION_LINE: LineSpans(p[0], p[1], width, height, spans); break;
        case IRCAM_REGION_RECTANGLE: RectangleSpans(p[0], p[1], width, height, spans); break;
        case IRCAM_REGION_ELLIPSE: EllipseSpans(p[0], p[1], width, height, spans); break;
        case IRCAM_REGION_POLYGON: PolygonSpans(p, region.pointCount, width, height, spans); break;
        default: break;
    }
}

bool RegionOwnParameters(const IrcamRegion& region, ObjectParameters* parameters) {
    // On false the output is left as it was, so a caller must not read it then.
    if (region.useObjectParameters != 1) return false;
    parameters->emissivity = region.objectParameters.emissivity;
    parameters->reflectedTemperature = region.objectParameters.reflectedTemperature;
    parameters->atmosphereTemperature = region.objectParameters.atmosphereTemperature;
    parameters->atmosphereTransmission = region.objectParameters.atmosphereTransmission;
    return true;
}

}  // namespace ircam
