// region_statistics.cpp - minimum, maximum, mean and deviation of regions.
#include "measurement/region_statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define IRCAM_REGIONS_WIDE 1
#include <immintrin.h>
#else
#define IRCAM_REGIONS_WIDE 0
#endif

#include "measurement/temperature.h"

namespace ircam {

namespace {

constexpr int kLanes = 8;

// What the pass over a region keeps: the sums and extremes of each lane.
struct alignas(32) LaneSums {
    double s1[kLanes];
    double s2[kLanes];
    float low[kLanes], high[kLanes];
    int32_t lowAt[kLanes], highAt[kLanes];  // y * width + x of the lane's first extreme
};

// One pixel: temperature t (a number) at offset, in lane.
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

// Where a pass begins: the span and column of the region's first pixel
// with a temperature (K), the rest of that span and every later span then.
struct PassRange {
    const uint16_t* pixels;
    int32_t width;
    const RegionSpan* spans;
    size_t count;
    size_t firstSpan;
    int32_t firstX;
};

// The pass over the pixels of range into the lanes; the number of them
// without a temperature. Such a pixel adds nothing, which is what adding 0
// (d of t = K) and comparing K (never beyond a lane's extremes, which start
// at K) does too: the wide kernel below relies on that.
int32_t PassPlain(const PassRange& r, const float* table, float k, LaneSums& sums) {
    int32_t missing = 0;
    const double kd = k;
    for (size_t at = r.firstSpan; at < r.count; ++at) {
        const RegionSpan& s = r.spans[at];
        const uint16_t* row = r.pixels + static_cast<size_t>(s.y) * static_cast<size_t>(r.width);
        const int32_t rowAt = s.y * r.width;
        for (int32_t x = at == r.firstSpan ? r.firstX : s.xFirst; x <= s.xLast; ++x) {
            const float t = table[row[x]];
            if (t != t) {
                ++missing;
                continue;
            }
            AddPixel(sums, x & (kLanes - 1), t, kd, rowAt + x);
        }
    }
    return missing;
}

using Pass = int32_t (*)(const PassRange&, const float*, float, LaneSums&);

#if IRCAM_REGIONS_WIDE
// The same with AVX2, eight columns (one of each lane, from a column of
// lane 0) at a time: a column outside the span, like a pixel without a
// temperature, takes K; each lane's sums are its own element, in the same
// operations as above (no fused multiply-add). The extremes: each span's
// per lane, against the lanes' so far by the same strict comparison, so
// that each lane keeps the span where its extreme first came; the column
// is then found in that span alone. The lookups are single loads: a gather
// is slower on the processors measured.
// The running sums of the wide kernel, in registers once inlined.
struct WideLanes {
    __m256d s1a, s1b, s2a, s2b;
    __m256 spanLow, spanHigh;
    int32_t missing;
};

// Eight columns' temperatures (raw: NaN where none) into the lanes.
__attribute__((target("avx2"), always_inline)) inline void AddBlock(WideLanes& w, __m256 raw, __m256 kf,
                                                                     __m256d kd) {
    const __m256 none = _mm256_cmp_ps(raw, raw, _CMP_UNORD_Q);
    w.missing += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(none)));
    const __m256 t = _mm256_blendv_ps(raw, kf, none);
    const __m256d da = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(t)), kd);
    const __m256d db = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(t, 1)), kd);
    w.s1a = _mm256_add_pd(w.s1a, da);
    w.s1b = _mm256_add_pd(w.s1b, db);
    w.s2a = _mm256_add_pd(w.s2a, _mm256_mul_pd(da, da));
    w.s2b = _mm256_add_pd(w.s2b, _mm256_mul_pd(db, db));
    w.spanLow = _mm256_min_ps(w.spanLow, t);
    w.spanHigh = _mm256_max_ps(w.spanHigh, t);
}

// The block of columns x..x+7 of which only from..to belong to the span: K for the others.
__attribute__((target("avx2"), always_inline)) inline __m256 PartBlock(const uint16_t* row, int32_t x, int32_t from,
                                                                       int32_t to, const float* table, float k) {
    alignas(32) float part[kLanes];
    for (int lane = 0; lane < kLanes; ++lane) {
        const int32_t column = x + lane;
        part[lane] = column >= from && column <= to ? table[row[column]] : k;
    }
    return _mm256_load_ps(part);
}

__attribute__((target("avx2"))) int32_t PassAvx2(const PassRange& r, const float* table, float k, LaneSums& sums) {
    const __m256 kf = _mm256_set1_ps(k);
    const __m256d kd = _mm256_set1_pd(static_cast<double>(k));
    WideLanes w;
    w.missing = 0;
    w.s1a = _mm256_load_pd(sums.s1);
    w.s1b = _mm256_load_pd(sums.s1 + 4);
    w.s2a = _mm256_load_pd(sums.s2);
    w.s2b = _mm256_load_pd(sums.s2 + 4);
    __m256 low = _mm256_load_ps(sums.low), high = _mm256_load_ps(sums.high);
    // The span in which each lane's extreme was first reached; the column
    // is looked up afterwards, in that span alone.
    __m256i lowSpan = _mm256_set1_epi32(static_cast<int32_t>(r.firstSpan)), highSpan = lowSpan;
    for (size_t at = r.firstSpan; at < r.count; ++at) {
        const RegionSpan& s = r.spans[at];
        const uint16_t* row = r.pixels + static_cast<size_t>(s.y) * static_cast<size_t>(r.width);
        const int32_t from = at == r.firstSpan ? r.firstX : s.xFirst, to = s.xLast;
        w.spanLow = w.spanHigh = kf;
        int32_t x = from & ~(kLanes - 1);
        if (x < from) {  // a first block that starts before the span (and may end after it)
            AddBlock(w, PartBlock(row, x, from, to, table, k), kf, kd);
            x += kLanes;
        }
        for (; x + kLanes - 1 <= to; x += kLanes) {
            const uint16_t* g = row + x;
            AddBlock(w,
                     _mm256_setr_ps(table[g[0]], table[g[1]], table[g[2]], table[g[3]], table[g[4]], table[g[5]],
                                    table[g[6]], table[g[7]]),
                     kf, kd);
        }
        if (x <= to) AddBlock(w, PartBlock(row, x, from, to, table, k), kf, kd);
        const __m256 spanLow = w.spanLow, spanHigh = w.spanHigh;
        const __m256i here = _mm256_set1_epi32(static_cast<int32_t>(at));
        const __m256 below = _mm256_cmp_ps(spanLow, low, _CMP_LT_OQ);
        low = _mm256_blendv_ps(low, spanLow, below);
        lowSpan = _mm256_blendv_epi8(lowSpan, here, _mm256_castps_si256(below));
        const __m256 above = _mm256_cmp_ps(spanHigh, high, _CMP_GT_OQ);
        high = _mm256_blendv_ps(high, spanHigh, above);
        highSpan = _mm256_blendv_epi8(highSpan, here, _mm256_castps_si256(above));
    }
    _mm256_store_pd(sums.s1, w.s1a);
    _mm256_store_pd(sums.s1 + 4, w.s1b);
    _mm256_store_pd(sums.s2, w.s2a);
    _mm256_store_pd(sums.s2 + 4, w.s2b);
    _mm256_store_ps(sums.low, low);
    _mm256_store_ps(sums.high, high);
    alignas(32) int32_t spans[2][kLanes];
    _mm256_store_si256(reinterpret_cast<__m256i*>(spans[0]), lowSpan);
    _mm256_store_si256(reinterpret_cast<__m256i*>(spans[1]), highSpan);
    // Each lane's first column of its extreme in that span (the extreme is
    // a value of the lane there, or K at the region's first pixel).
    for (int lane = 0; lane < kLanes; ++lane) {
        for (int side = 0; side < 2; ++side) {
            const RegionSpan& s = r.spans[spans[side][lane]];
            const uint16_t* row = r.pixels + static_cast<size_t>(s.y) * static_cast<size_t>(r.width);
            const float value = side == 0 ? sums.low[lane] : sums.high[lane];
            int32_t& found = side == 0 ? sums.lowAt[lane] : sums.highAt[lane];
            for (int32_t x = s.xFirst + ((lane - s.xFirst) & (kLanes - 1)); x <= s.xLast; x += kLanes) {
                if (table[row[x]] == value) {
                    found = s.y * r.width + x;
                    (side == 0 ? sums.low[lane] : sums.high[lane]) = table[row[x]];  // that pixel's own bits (0 or -0)
                    break;
                }
            }
        }
    }
    return w.missing;
}
#endif

Pass ChoosePass() {
#if IRCAM_REGIONS_WIDE
    if (__builtin_cpu_supports("avx2")) return PassAvx2;
#endif
    return PassPlain;
}

// The kernel of this machine, chosen once.
Pass ThePass() {
    static const Pass pass = ChoosePass();
    return pass;
}

double AddLanes(const double* s) { return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7])); }

}  // namespace

bool RegionsWideKernel(bool wide) {
    (void)wide;
#if IRCAM_REGIONS_WIDE
    return wide && __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

void MeasureSpans(const uint16_t* pixels, int32_t width, const RegionSpan* spans, size_t count, const float* table,
                  IrcamRegionStatistics* out) {
    MeasureSpansWith(ThePass() != PassPlain, pixels, width, spans, count, table, out);
}

void MeasureSpansWith(bool wide, const uint16_t* pixels, int32_t width, const RegionSpan* spans, size_t count,
                      const float* table, IrcamRegionStatistics* out) {
    const Pass pass = RegionsWideKernel(wide) ? ThePass() : PassPlain;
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
    int32_t visited = 0;
    for (size_t at = span; at < count; ++at) visited += spans[at].xLast - (at == span ? x : spans[at].xFirst) + 1;
    const PassRange range{pixels, width, spans, count, span, x};
    const int32_t missingAfter = pass(range, table, first, sums);
    const int32_t valid = visited - missingAfter;
    missing += missingAfter;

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
    usesCamera = false;
    for (int32_t r = 0; r < count; ++r) {
        ObjectParameters p;
        if (!RegionOwnParameters(regions[r], &p)) {
            usesCamera = true;
            continue;
        }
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
