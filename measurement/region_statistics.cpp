// region_statistics.cpp - minimum, maximum, mean and deviation of regions.
#include "measurement/region_statistics.h"

#include <cmath>
#include <limits>

#include "measurement/temperature.h"

namespace ircam {

namespace {

constexpr int kLanes = 8;

// What the pass over a region keeps: the sums and extremes of each lane.
struct LaneSums {
    double s1[kLanes];
    double s2[kLanes];
    float low[kLanes], high[kLanes];
    int32_t lowAt[kLanes], highAt[kLanes];  // y * width + x of the lane's first extreme
};

// One pixel of the pass: temperature t (a number) at offset in lane.
inline void AddPixel(LaneSums& sums, int lane, float t, double k, int32_t offset) {
    const double d = static_cast<double>(t) - k;
    sums.s1[lane] += d;
    sums.s2[lane] += d * d;
    if (t < sums.low[lane]) {
        sums.low[lane] = t;
        sums.lowAt[lane] = offset;
    }
    if (t > sums.high[lane]) {
        sums.high[lane] = t;
        sums.highAt[lane] = offset;
    }
}

double AddLanes(const double* s) { return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7])); }

}  // namespace

void MeasureSpans(const uint16_t* pixels, int32_t width, const RegionSpan* spans, size_t count, const float* table,
                  IrcamRegionStatistics* out) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    out->size = static_cast<int32_t>(sizeof(IrcamRegionStatistics));
    out->pixelCount = 0;
    out->noTemperatureCount = 0;
    out->minimum = out->maximum = out->mean = out->standardDeviation = nan;
    out->minimumX = out->minimumY = out->maximumX = out->maximumY = -1;

    // The first pixel with a temperature: K, and every lane's extremes to begin with.
    int32_t missing = 0;
    size_t span = 0;
    int32_t x = 0;
    float first = nan;
    for (; span < count; ++span) {
        const RegionSpan& s = spans[span];
        const uint16_t* row = pixels + static_cast<size_t>(s.y) * static_cast<size_t>(width);
        for (x = s.xFirst; x <= s.xLast; ++x) {
            first = table[row[x]];
            if (first == first) break;
            ++missing;
        }
        if (x <= s.xLast) break;
    }
    if (span == count) {
        out->noTemperatureCount = missing;
        return;
    }
    LaneSums sums;
    const int32_t firstAt = spans[span].y * width + x;
    for (int lane = 0; lane < kLanes; ++lane) {
        sums.s1[lane] = sums.s2[lane] = 0.0;
        sums.low[lane] = sums.high[lane] = first;
        sums.lowAt[lane] = sums.highAt[lane] = firstAt;
    }
    const double k = first;
    int32_t valid = 0;
    for (size_t at = span; at < count; ++at) {
        const RegionSpan& s = spans[at];
        const uint16_t* row = pixels + static_cast<size_t>(s.y) * static_cast<size_t>(width);
        const int32_t rowAt = s.y * width;
        for (int32_t px = at == span ? x : s.xFirst; px <= s.xLast; ++px) {
            const float t = table[row[px]];
            if (t != t) {
                ++missing;
                continue;
            }
            ++valid;
            AddPixel(sums, px & (kLanes - 1), t, k, rowAt + px);
        }
    }

    const double n = valid;
    const double s1 = AddLanes(sums.s1), s2 = AddLanes(sums.s2);
    double variance = (s2 - s1 * (s1 / n)) / n;
    if (!(variance > 0.0)) variance = 0.0;
    int lowLane = 0, highLane = 0;
    for (int lane = 1; lane < kLanes; ++lane) {
        if (sums.low[lane] < sums.low[lowLane] ||
            (sums.low[lane] == sums.low[lowLane] && sums.lowAt[lane] < sums.lowAt[lowLane])) {
            lowLane = lane;
        }
        if (sums.high[lane] > sums.high[highLane] ||
            (sums.high[lane] == sums.high[highLane] && sums.highAt[lane] < sums.highAt[highLane])) {
            highLane = lane;
        }
    }
    out->pixelCount = valid;
    out->noTemperatureCount = missing;
    out->mean = static_cast<float>(k + s1 / n);
    out->standardDeviation = static_cast<float>(std::sqrt(variance));
    out->minimum = sums.low[lowLane];
    out->maximum = sums.high[highLane];
    out->minimumX = sums.lowAt[lowLane] % width;
    out->minimumY = sums.lowAt[lowLane] / width;
    out->maximumX = sums.highAt[highLane] % width;
    out->maximumY = sums.highAt[highLane] / width;
}

void RegionLayout::Build(const IrcamRegion* regions, int32_t count, int32_t frameWidth, int32_t frameHeight) {
    width = frameWidth;
    height = frameHeight;
    spans.clear();
    firstSpan.assign(1, 0);
    for (int32_t r = 0; r < count; ++r) {
        AppendRegionSpans(regions[r], width, height, &spans);
        firstSpan.push_back(spans.size());
    }
    spans.shrink_to_fit();
}

void RegionConversions::Build(const IrcamRegion* regions, int32_t count) {
    groupOf.assign(static_cast<size_t>(count), 0);
    own.clear();
    for (int32_t r = 0; r < count; ++r) {
        ObjectParameters p;
        if (!RegionOwnParameters(regions[r], &p)) continue;
        size_t g = 0;
        while (g < own.size() && !SameConversion(own[g], p)) ++g;
        if (g == own.size()) own.push_back(p);
        groupOf[static_cast<size_t>(r)] = static_cast<int32_t>(g + 1);
    }
}

void MeasureLayout(const uint16_t* pixels, const RegionLayout& layout, const RegionConversions& conversions,
                   const float* const* tables, IrcamRegionStatistics* statistics) {
    const int32_t count = layout.RegionCount();
    for (int32_t r = 0; r < count; ++r) {
        const size_t begin = layout.firstSpan[static_cast<size_t>(r)];
        const size_t end = layout.firstSpan[static_cast<size_t>(r) + 1];
        MeasureSpans(pixels, layout.width, layout.spans.data() + begin, end - begin,
                     tables[conversions.groupOf[static_cast<size_t>(r)]], &statistics[r]);
    }
}

uint16_t RoomGrayOf(const CalibrationModel& model, float roomTemperature) {
    const double v =
        EvaluateCalibration(model.coefficients, static_cast<double>(roomTemperature) - model.referenceTemperature);
    if (!std::isfinite(v)) return 0;
    const double rounded = std::floor(v + 0.5);
    if (rounded <= 0.0) return 0;
    if (rounded >= 65535.0) return 65535;
    return static_cast<uint16_t>(rounded);
}

}  // namespace ircam
