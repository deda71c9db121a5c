// temperature.cpp - gray-to-temperature conversion, single values and whole maps.
#include "measurement/temperature.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "measurement/camera_params.h"
#include "measurement/sequenced_words.h"

namespace ircam {

namespace {

constexpr int kGrayLevels = 65536;
// Below this many values a map converts each value directly: clearing the
// mask of levels would cost more than it saves.
constexpr int32_t kDirectConversionLimit = 64;
// A map solves every level between its lowest and highest gray when there
// are at least this many values for each level of that range.
constexpr int32_t kPixelsPerRangeLevel = 64;

// Per-thread work space of GetTemperatureMap: the temperature of every gray
// level that occurs in the call, and a byte per level telling which occur
// (bytes, not bits: marking is then a plain store, with no read-modify-write
// chain between neighbouring pixels of similar gray). About 320 KiB, taken
// from the heap once, at a thread's first map, and kept for that thread's
// later calls: the thread-local part is only a pointer, so threads of the
// host that never convert a map pay nothing.
struct MapWorkspace {
    float levelTemperature[kGrayLevels];
    uint8_t levelSeen[kGrayLevels];
};

// The pointer is constant-initialised (no start-up work per thread) but has
// a destructor, which frees the work space when its thread ends: the
// compiler registers it at a thread's first map (through
// __cxa_thread_atexit on glibc, the emulated thread-local storage of
// MinGW). A failed allocation leaves the pointer null for the next call.
MapWorkspace& ThisThreadsWorkspace() {
    thread_local std::unique_ptr<MapWorkspace> workspace;
    if (workspace == nullptr) workspace = std::make_unique<MapWorkspace>();
    return *workspace;
}

#if defined(__GNUC__) || defined(__clang__)
#define IRCAM_NOINLINE __attribute__((noinline))
#define IRCAM_FLATTEN __attribute__((flatten))
#else
#define IRCAM_NOINLINE
#define IRCAM_FLATTEN
#endif

// The two passes over the pixels, kept out of line with plain pointers so
// that their loops hold everything in registers (inlined, the compiler
// reloaded the thread-local base and the output pointer on every pixel).
// Both read four grays with one 64-bit load: the loops are bound by memory
// operations, and this takes one of every five away.
IRCAM_NOINLINE void MarkLevels(const uint16_t* __restrict grays, int32_t count, uint8_t* __restrict seen) {
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        uint64_t four;
        std::memcpy(&four, grays + i, sizeof four);
        seen[four & 0xFFFFu] = 1;  // the order within the word does not matter here
        seen[(four >> 16) & 0xFFFFu] = 1;
        seen[(four >> 32) & 0xFFFFu] = 1;
        seen[four >> 48] = 1;
    }
    for (; i < count; ++i) seen[grays[i]] = 1;
}

// The lowest and highest gray of count (> 0) values.
IRCAM_NOINLINE void GrayRange(const uint16_t* __restrict grays, int32_t count, int* lowest, int* highest) {
    int32_t i = 0;
    int low = 65535, high = 0;
#if defined(__SSE2__)
    if (count >= 8) {
        // Eight at a time as signed values (SSE2 compares signed words): the
        // top bit flipped keeps the order.
        const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
        __m128i vLow = _mm_set1_epi16(0x7FFF), vHigh = _mm_set1_epi16(static_cast<short>(0x8000));
        for (; i + 8 <= count; i += 8) {
            const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(grays + i)), flip);
            vLow = _mm_min_epi16(vLow, v);
            vHigh = _mm_max_epi16(vHigh, v);
        }
        alignas(16) uint16_t lows[8], highs[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(lows), _mm_xor_si128(vLow, flip));
        _mm_store_si128(reinterpret_cast<__m128i*>(highs), _mm_xor_si128(vHigh, flip));
        for (int k = 0; k < 8; ++k) {
            low = lows[k] < low ? lows[k] : low;
            high = highs[k] > high ? highs[k] : high;
        }
    }
#endif
    for (; i < count; ++i) {
        low = grays[i] < low ? grays[i] : low;
        high = grays[i] > high ? grays[i] : high;
    }
    *lowest = low;
    *highest = high;
}

IRCAM_NOINLINE void LookUpLevels(const uint16_t* __restrict grays, int32_t count, const float* __restrict table,
                                 float* __restrict temperatures) {
    int32_t i = 0;
#if defined(__SSE2__)
    // Four results stored as one vector: the pass is bound by its stores.
    for (; i + 4 <= count; i += 4) {
        uint64_t four;
        std::memcpy(&four, grays + i, sizeof four);
        _mm_storeu_ps(temperatures + i, _mm_setr_ps(table[four & 0xFFFFu], table[(four >> 16) & 0xFFFFu],
                                                    table[(four >> 32) & 0xFFFFu], table[four >> 48]));
    }
#elif !(defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
    for (; i + 4 <= count; i += 4) {
        uint64_t four;  // grays[i] in the low 16 bits on a little-endian host
        std::memcpy(&four, grays + i, sizeof four);
        temperatures[i] = table[four & 0xFFFFu];
        temperatures[i + 1] = table[(four >> 16) & 0xFFFFu];
        temperatures[i + 2] = table[(four >> 32) & 0xFFFFu];
        temperatures[i + 3] = table[four >> 48];
    }
#endif
    for (; i < count; ++i) temperatures[i] = table[grays[i]];
}

// True when the count grays and the count temperatures share memory.
bool BuffersOverlap(const uint16_t* grays, const float* temperatures, int32_t count) {
    const uint64_t g = reinterpret_cast<uintptr_t>(grays);
    const uint64_t t = reinterpret_cast<uintptr_t>(temperatures);
    const uint64_t n = static_cast<uint64_t>(count);
    return count > 0 && g < t + n * sizeof(float) && t < g + n * sizeof(uint16_t);
}

}  // namespace

namespace {

constexpr int32_t kRangeChunk = 16384;  // grays of a chunk: 32 KiB, and 64 KiB of results

void SolveLevels(const GrayConverter& converter, float* table, int from, int to) {
    GrayConverter::Chain chain(converter);
    for (int level = from; level <= to; ++level) table[level] = chain.Convert(static_cast<uint16_t>(level));
}

// A frame of a scene spans a narrow range of levels, nearly all of which
// occur: then every level of the range is solved, and no pass marks the
// levels. Chunk by chunk, the chunk's lowest and highest gray widen the
// range of the levels solved so far, the new levels are solved, and the
// chunk is looked up while its grays are still in the cache; the table the
// look-up reads stays small. Returns false, having written part of the
// results, once the range would hold maxLevels levels or more: solving a
// level costs about as much as marking a hundred pixels.
bool MapThroughRange(const GrayConverter& converter, const uint16_t* grays, int32_t count, float* table,
                     float* temperatures, int32_t maxLevels) {
    int low = 1, high = 0;  // the levels solved so far: none
    for (int32_t at = 0; at < count; at += kRangeChunk) {
        const int32_t n = count - at < kRangeChunk ? count - at : kRangeChunk;
        int chunkLow = 0, chunkHigh = 0;
        GrayRange(grays + at, n, &chunkLow, &chunkHigh);
        const int newLow = low > high || chunkLow < low ? chunkLow : low;
        const int newHigh = low > high || chunkHigh > high ? chunkHigh : high;
        if (newHigh - newLow >= maxLevels) return false;
        if (low > high) {
            SolveLevels(converter, table, newLow, newHigh);
        } else {
            if (newLow < low) SolveLevels(converter, table, newLow, low - 1);
            if (newHigh > high) SolveLevels(converter, table, high + 1, newHigh);
        }
        low = newLow;
        high = newHigh;
        LookUpLevels(grays + at, n, table, temperatures + at);
    }
    return true;
}

}  // namespace

double EvaluateCalibration(const double* c, double x) {
    double sum = c[0] + c[1] * x;
    sum = sum + c[2] * x * x;
    sum = sum + c[3] * x * x * x;
    sum = sum + c[4] * x * x * x * x;
    return sum;
}

namespace {

uint64_t Bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}
double FromBits(uint64_t u) {
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}

// The converter's cache holds the branch, P and its inverse at the room
// point; an invalid branch is kept as a sign of zero.

}  // namespace

GrayConverter::GrayConverter(const CCalvoro& solver, const CalibrationModel& model, float roomTemperature,
                             uint16_t roomGray, ConverterCache* cache)
    : solver_(solver), model_(model) {
    Prepare(roomTemperature, roomGray, cache);
}

GrayConverter::GrayConverter(const CCalvoro& solver, const ParameterBlock& params, float roomTemperature,
                             uint16_t roomGray, ConverterCache* cache)
    : solver_(solver) {
    if (!params.TryReadModel(&model_)) model_ = params.Model();  // a writer was at work
    Prepare(roomTemperature, roomGray, cache);
}

void GrayConverter::Prepare(float roomTemperature, uint16_t roomGray, ConverterCache* cache) {
    const double x0 = static_cast<double>(roomTemperature) - model_.referenceTemperature;
    roomX_ = x0;
    uint32_t roomBits;
    std::memcpy(&roomBits, &roomTemperature, sizeof roomBits);
    const uint64_t tag = ((static_cast<uint64_t>(model_.version) + 1) << 32) | roomBits;
    if (cache == nullptr || !ReadCache(*cache, tag)) {
        branch_ = FindMonotoneBranch(model_.coefficients, model_.referenceTemperature);
        roomValue_ = EvaluateCalibration(model_.coefficients, x0);
        const double* c = model_.coefficients;
        const double slope = CalibrationDerivative(c, x0);
        const double curvature = 2.0 * c[2] + x0 * (6.0 * c[3] + x0 * (12.0 * c[4]));
        roomInverseSlope_ = 1.0 / slope;  // not finite where P' vanishes: the search then starts mid-branch
        roomCurve_ = 0.5 * curvature * roomInverseSlope_;
        const uint64_t stored[kConverterWords] = {
            Bits(branch_.lowest),         Bits(branch_.highest),   Bits(branch_.valid ? branch_.sign : 0.0),
            Bits(branch_.valueAtLowest),  Bits(branch_.valueAtHighest), Bits(branch_.magnitude),
            Bits(roomValue_),             Bits(roomInverseSlope_), Bits(roomCurve_)};
        if (cache != nullptr) cache->Write(tag, stored);
    }
    roomBase_ = roomValue_ - static_cast<double>(roomGray);
    // Every target is roomBase + g with g <= 65535.
    errorBound_ = EvaluationErrorBound(branch_, std::fabs(roomBase_) + 65536.0);
}

bool GrayConverter::ReadCache(const ConverterCache& cache, uint64_t tag) {
    // Word by word into the fields, the same as SequencedWords::Read: copied
    // through an array, two words stored apart were read back as one wider
    // load, which waited for both stores.
    const uint32_t before = cache.BeginRead();
    if (cache.Tag() != tag) return false;
    const uint64_t w0 = cache.Word(0), w1 = cache.Word(1), w2 = cache.Word(2), w3 = cache.Word(3), w4 = cache.Word(4),
                   w5 = cache.Word(5), w6 = cache.Word(6), w7 = cache.Word(7), w8 = cache.Word(8);
    if (!cache.Validate(before)) return false;
    branch_.lowest = FromBits(w0);
    branch_.highest = FromBits(w1);
    branch_.sign = FromBits(w2);
    branch_.valid = branch_.sign != 0.0;
    branch_.valueAtLowest = FromBits(w3);
    branch_.valueAtHighest = FromBits(w4);
    branch_.magnitude = FromBits(w5);
    roomValue_ = FromBits(w6);
    roomInverseSlope_ = FromBits(w7);
    roomCurve_ = FromBits(w8);
    return true;
}

float GrayConverter::Finish(float difference) const {
    return static_cast<float>((static_cast<double>(difference) + model_.referenceTemperature) +
                              model_.temperatureOffset);
}

float GrayConverter::Solve(double target) const {
    const double x = solver_.CalculateEquations(model_.coefficients, target, kMaxIterations,
                                                kStartTemperature - model_.referenceTemperature, kTolerance);
    // The solver's difference is rounded to float first, as the result is.
    return Finish(static_cast<float>(x));
}

float GrayConverter::Convert(uint16_t gray) const {
    const double target = roomBase_ + static_cast<double>(gray);
    const double e = (target - roomValue_) * roomInverseSlope_;
    float root;
    double slope;
    if (MonotoneRoot(branch_, model_.coefficients, target, errorBound_, roomX_ + e - roomCurve_ * e * e, &root,
                     &slope)) {
        return Finish(root);
    }
    return Solve(target);
}

float GrayConverter::Chain::Convert(uint16_t gray) {
    const GrayConverter& c = converter_;
    const double target = c.roomBase_ + static_cast<double>(gray);
    float root;
    bool ok;
    if (have_) {
        // The level before, moved along the slope: within a float or two.
        const double step = static_cast<double>(gray) - static_cast<double>(gray_);
        const float guess = static_cast<float>(static_cast<double>(root_) + step * inverseSlope_);
        ok = MonotoneRootNear(c.branch_, c.model_.coefficients, target, c.errorBound_, guess, &root);
        // The slope between the two roots, for the next level.
        if (ok && root != root_) inverseSlope_ = (static_cast<double>(root) - root_) / step;
    } else {
        const double e = (target - c.roomValue_) * c.roomInverseSlope_;
        double slope;
        ok = MonotoneRoot(c.branch_, c.model_.coefficients, target, c.errorBound_,
                          c.roomX_ + e - c.roomCurve_ * e * e, &root, &slope);
        inverseSlope_ = 1.0 / slope;
    }
    have_ = ok;
    if (!ok) return c.Solve(target);
    gray_ = gray;
    root_ = root;
    return c.Finish(root);
}

uint16_t TemperatureToGrayWith(const CalibrationModel& model, float temperature, float roomTemperature,
                               uint16_t roomGray) {
    const double* c = model.coefficients;
    const double t0 = model.referenceTemperature;
    const double u = static_cast<double>(temperature) - t0;
    const double v = static_cast<double>(roomTemperature) - t0;
    const double value = EvaluateCalibration(c, u) - (EvaluateCalibration(c, v) - static_cast<double>(roomGray));
    // Truncation toward zero; what has no signed 32-bit truncation (NaN
    // included: every comparison with it is false) becomes -2^31.
    int32_t whole = INT32_MIN;
    if (value > -2147483649.0 && value < 2147483648.0) whole = static_cast<int32_t>(value);
    return static_cast<uint16_t>(static_cast<uint32_t>(whole) & 0xFFFFu);
}

// Everything of a single conversion inlined into one function: the snapshot
// then reaches the converter in registers (handed over through memory, its
// fields were read back wider than they were written, and the load waited
// for the stores), and the search shares them.
IRCAM_FLATTEN float TemperatureScale::GrayToTemperature(const CCalvoro& solver, uint16_t gray,
                                                        float roomTemperature, uint16_t roomGray) const {
    return GrayConverter(solver, params_, roomTemperature, roomGray, &cache_).Convert(gray);
}

uint16_t TemperatureScale::TemperatureToGray(float temperature, float roomTemperature, uint16_t roomGray) const {
    return TemperatureToGrayWith(params_.Model(), temperature, roomTemperature, roomGray);
}

// Converts through a table over the gray levels that occur: each level is
// solved once, with the same converter (one parameter snapshot, one reading
// of the room temperature) that a single GetTemperature call would build.
int32_t TemperatureScale::TemperatureMap(const CCalvoro& solver, const uint16_t* grays, float* temperatures,
                                         int32_t count, uint16_t roomGray) const {
    if (grays == nullptr || temperatures == nullptr || count < 0) return -1;
    if (BuffersOverlap(grays, temperatures, count)) return -1;  // results would overwrite unread grays
    const GrayConverter converter(solver, params_.Model(), RoomTemperature(), roomGray, &cache_);
    if (count <= kDirectConversionLimit) {
        for (int32_t i = 0; i < count; ++i) temperatures[i] = converter.Convert(grays[i]);
        return count;
    }
    MapWorkspace& workspace = ThisThreadsWorkspace();
    float* const table = workspace.levelTemperature;
    if (MapThroughRange(converter, grays, count, table, temperatures, count / kPixelsPerRangeLevel)) return count;
    uint8_t* const seen = workspace.levelSeen;
    std::memset(seen, 0, sizeof workspace.levelSeen);
    MarkLevels(grays, count, seen);
    GrayConverter::Chain chain(converter);
    for (int base = 0; base < kGrayLevels; base += 8) {
        uint64_t eight;  // eight levels at once: most are absent
        std::memcpy(&eight, seen + base, sizeof eight);
        if (eight == 0) continue;
        for (int level = base; level < base + 8; ++level) {
            if (seen[level] != 0) table[level] = chain.Convert(static_cast<uint16_t>(level));
        }
    }
    LookUpLevels(grays, count, table, temperatures);
    return count;
}

}  // namespace ircam
