// region_statistics.h - the statistics of regions over one frame.
//
// Each pixel's temperature comes from a table of every gray level
// (ObjectTemperatureTable: the single conversion's value for each level),
// so a pixel costs one lookup. The sums run in double in an order fixed by
// the pixels' places alone, so that the same frame and regions give the
// same bits on every machine and in every build, whichever kernel runs:
// - the pixels of a region are visited span by span in row order; a pixel
//   without a temperature (NaN) only counts in noTemperatureCount;
// - K is the temperature of the region's first pixel with one; each other
//   pixel adds d = t - K and d * d (in double) to the sums of lane x mod 8
//   of its column x; the eight lanes are then added as ((0 + 1) + (2 + 3))
//   + ((4 + 5) + (6 + 7));
// - mean = K + S1 / n, variance = (S2 - S1 * (S1 / n)) / n (0 when below),
//   the deviation its square root;
// - minimum and maximum are compared as floats, the first pixel in row
//   order winning a tie.
#ifndef IRCAM_MEASUREMENT_REGION_STATISTICS_H
#define IRCAM_MEASUREMENT_REGION_STATISTICS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/private.h"
#include "ircam.h"
#include "measurement/object_temperature.h"
#include "measurement/region.h"

namespace ircam {

// The spans of several regions in one frame size.
struct RegionLayout {
    int32_t width = 0, height = 0;
    std::vector<RegionSpan> spans;
    std::vector<size_t> firstSpan;  // region r: spans[firstSpan[r] .. firstSpan[r + 1]); count + 1 entries

    // The spans of count checked regions in a frame of width x height (a
    // valid size). May throw std::bad_alloc.
    void Build(const IrcamRegion* regions, int32_t count, int32_t width, int32_t height);
    int32_t RegionCount() const { return static_cast<int32_t>(firstSpan.empty() ? 0 : firstSpan.size() - 1); }
};

// Which conversion each region takes: group 0 is the camera's object
// parameters, every other group one set of a region's own (regions whose
// own parameters convert alike share a group).
struct RegionConversions {
    std::vector<int32_t> groupOf;            // per region
    std::vector<ObjectParameters> own;       // group k >= 1 is own[k - 1]
    bool usesCamera = false;                 // some region is in group 0
    void Build(const IrcamRegion* regions, int32_t count);  // checked regions; may throw std::bad_alloc
    int32_t GroupCount() const { return static_cast<int32_t>(own.size()) + 1; }
};

// The statistics of spans[0 .. count) over pixels (rows of width values),
// each pixel's temperature table[gray]. Writes every field of *out.
void MeasureSpans(const uint16_t* pixels, int32_t width, const RegionSpan* spans, size_t count, const float* table,
                  IrcamRegionStatistics* out);

// The same with the kernel chosen: wide (AVX2, where the processor has it)
// or the plain one. Both give the same bits; MeasureSpans takes the wide one
// where it runs.
void MeasureSpansWith(bool wide, const uint16_t* pixels, int32_t width, const RegionSpan* spans, size_t count,
                      const float* table, IrcamRegionStatistics* out);
// Whether the wide kernel runs here (wide: whether it is asked for).
bool RegionsWideKernel(bool wide);

// Every region of layout over pixels (layout's frame size): region r reads
// tables[conversions.groupOf[r]]. statistics: layout.RegionCount() entries.
void MeasureLayout(const uint16_t* pixels, const RegionLayout& layout, const RegionConversions& conversions,
                   const float* const* tables, IrcamRegionStatistics* statistics);

// The room reference for a room temperature through a block's polynomial:
// P(room - T0) rounded half up into 0..65535, 0 where not finite.
uint16_t RoomGrayOf(const CalibrationModel& model, float roomTemperature);

}  // namespace ircam

#endif
