// region.h - the pixels a measurement region holds.
//
// A region (IrcamRegion of ircam.h) is checked once and then turned into
// row spans: for each row it touches, the runs of pixels it holds, in row
// order (y ascending, then x), never overlapping, clipped to the frame.
// The statistics run over these spans only; no shape is tested per pixel
// once the spans are made.
//
// The pixel rules, exactly as ircam.h states them; where that leaves the
// arithmetic open, it is this:
// - a point or a line's end rounds as floor(v + 0.5) in double;
// - a line steps along its longer axis (x where both are as long) with the
//   other coordinate floor((2 i d + n) / (2 n)) in 64-bit integers; only
//   the steps whose longer-axis coordinate lies in the frame are walked;
// - a rectangle holds the whole numbers from ceil(min) to floor(max) of
//   each axis;
// - an ellipse has cx = (x0 + x1) / 2, a = |x1 - x0| / 2 (and so for y) in
//   double, and holds (x, y) where u = (x - cx) / a, v = (y - cy) / b and
//   u * u + v * v <= 1 in double; a == 0 or b == 0 gives the line;
// - a polygon holds (x, y) where, over its edges (p[i], p[i+1 mod n]), the
//   edges with (yi > y) != (yj > y) and x < xi + (y - yi) * (xj - xi) /
//   (yj - yi) are odd in number (even-odd), or where for some edge
//   (xj - xi) * (y - yi) - (yj - yi) * (x - xi) == 0 with x and y within
//   the edge's bounding box (on the edge), all in double.
#ifndef IRCAM_MEASUREMENT_REGION_H
#define IRCAM_MEASUREMENT_REGION_H

#include <cstdint>
#include <vector>

#include "base/private.h"
#include "ircam.h"
#include "measurement/object_temperature.h"

namespace ircam {

// One run of a region's pixels: row y, columns xFirst..xLast (both included).
struct RegionSpan {
    int32_t y;
    int32_t xFirst;
    int32_t xLast;
};

// The frame sizes a region is measured in (each axis).
constexpr int32_t kRegionMinFrameSide = 1;
constexpr int32_t kRegionMaxFrameSide = 4096;

// IRCAM_OK, or why the region is refused: IRCAM_E_ARGUMENT for null, a
// shape or point count not listed, a coordinate that is not finite or a
// useObjectParameters other than 0 and 1; IRCAM_E_SIZE for a size smaller
// than IrcamRegion; IRCAM_E_RANGE for a coordinate beyond
// IRCAM_REGION_COORDINATE_LIMIT or object parameters out of range. Only the
// points the shape uses are looked at; the size field is read first, the
// rest only when the size covers it.
int32_t CheckRegion(const IrcamRegion* region);

// Whether the frame size is one a region is measured in.
bool RegionFrameSizeValid(int32_t width, int32_t height);

// Appends the spans of a checked region in a frame of width x height (a
// valid size) to spans, in row order. May throw std::bad_alloc.
void AppendRegionSpans(const IrcamRegion& region, int32_t width, int32_t height, std::vector<RegionSpan>* spans);

// The object parameters a checked region brings: false when it uses the
// camera's.
bool RegionOwnParameters(const IrcamRegion& region, ObjectParameters* parameters);

}  // namespace ircam

#endif
