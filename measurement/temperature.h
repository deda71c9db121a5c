// temperature.h - conversion between gray values and temperatures.
//
// A quartic P of the difference between a temperature and the reference
// temperature T0 gives a gray level; a gray value g is tied to a reference
// pair (room temperature TR, room gray gR) by
//     P(T - T0) - P(TR - T0) = g - gR.
// Coefficients, T0 and the temperature offset come from one CameraParams
// block (a CalibrationModel snapshot of it), each camera its own.
#ifndef IRCAM_MEASUREMENT_TEMPERATURE_H
#define IRCAM_MEASUREMENT_TEMPERATURE_H

#include <atomic>
#include <cstdint>

#include "base/private.h"
#include "ircam.h"
#include "measurement/calvoro.h"
#include "measurement/camera_params.h"
#include "measurement/monotone_root.h"
#include "measurement/sequenced_words.h"

namespace ircam {

// What a converter works out from a block and a room temperature alone,
// kept for the last pair: single conversions need not repeat it.
constexpr int kConverterWords = 9;
using ConverterCache = SequencedWords<kConverterWords>;

// P(x) in double precision, term by term, each power by repeated
// multiplication, summed from the constant term upward.
double EvaluateCalibration(const double* coefficients, double x);

// Gray to temperature for one fixed block, room temperature and room gray:
// what does not depend on the gray value is worked out once, so that a
// whole frame converts with the same figures as single calls.
//
// The solver's root is rounded to float before it is used. Where P is
// monotone around the start value the converter finds that float directly
// (monotone_root.h): searched from the room point or from a neighbouring
// level's root, it is the same float, the one nearest to the root. Where it
// cannot be proved, the solver is called from the start value and its root
// rounded to float.
class GrayConverter {
public:
    // Solver parameters handed to CCalvoro::CalculateEquations.
    static constexpr int kMaxIterations = 500;
    static constexpr double kStartTemperature = 90.0;  // the start value is 90 - T0
    static constexpr double kTolerance = 0.00001;

    // cache (or null) keeps what depends on the block and the room
    // temperature alone for the next converter of the same pair.
    GrayConverter(const CCalvoro& solver, const CalibrationModel& model, float roomTemperature, uint16_t roomGray,
                  ConverterCache* cache = nullptr);
    // The same for the block's model as it stands, read straight into the
    // converter: copied in from a model handed over in memory, its fields
    // were read back wider than they were written, and the copy waited for
    // the stores.
    GrayConverter(const CCalvoro& solver, const ParameterBlock& params, float roomTemperature, uint16_t roomGray,
                  ConverterCache* cache = nullptr);
    float Convert(uint16_t gray) const;

    // A search chained through the gray levels in order: each starts from
    // the root of the level before, moved along its slope.
    class Chain {
    public:
        explicit Chain(const GrayConverter& converter) : converter_(converter) {}
        float Convert(uint16_t gray);

    private:
        const GrayConverter& converter_;
        bool have_ = false;
        uint16_t gray_ = 0;
        float root_ = 0.0f;
        double inverseSlope_ = 0.0;  // degrees per gray level near root_
    };

private:
    // What does not depend on the gray value, from model_.
    void Prepare(float roomTemperature, uint16_t roomGray, ConverterCache* cache);
    // The figures kept under tag in cache; false (nothing taken) when it holds others.
    bool ReadCache(const ConverterCache& cache, uint64_t tag);
    float Finish(float difference) const;
    float Solve(double target) const;  // the solver from the start value

    const CCalvoro& solver_;
    CalibrationModel model_;  // private copy of c0..c4, T0 and the offset
    double roomBase_;  // P(TR - T0) - gR
    MonotoneBranch branch_;
    double errorBound_;
    // The start of a search: the room point x0 and the inverse of P there to
    // second order, x0 + e - curve e^2 with e = (target - P(x0)) / P'(x0).
    double roomX_, roomValue_, roomInverseSlope_, roomCurve_;
};

// Temperature to gray with one block: P(u) - (P(v) - gR) truncated toward
// zero to a signed 32-bit integer (out of range or NaN: -2^31), low 16 bits.
uint16_t TemperatureToGrayWith(const CalibrationModel& model, float temperature, float roomTemperature,
                               uint16_t roomGray);

// One camera's scale between gray values and temperatures: its parameter
// block, the room temperature its GetTemperature uses (24.0 from the start,
// set by SetShiWen) and the converter's cache. Constant-initialised.
class TemperatureScale {
public:
    constexpr TemperatureScale() noexcept : roomTemperature_(24.0f) {}
    TemperatureScale(const TemperatureScale&) = delete;
    TemperatureScale& operator=(const TemperatureScale&) = delete;

    ParameterBlock& Params() { return params_; }
    const ParameterBlock& Params() const { return params_; }

    float RoomTemperature() const { return roomTemperature_.load(std::memory_order_relaxed); }
    void SetRoomTemperature(float roomTemperature) {
        roomTemperature_.store(roomTemperature, std::memory_order_relaxed);
    }

    // GetTemperature: gray to temperature with solver, from one snapshot of the block.
    float GrayToTemperature(const CCalvoro& solver, uint16_t gray, float roomTemperature, uint16_t roomGray) const;
    // GetGrayValueByTemperature: from one snapshot of the block.
    uint16_t TemperatureToGray(float temperature, float roomTemperature, uint16_t roomGray) const;
    // GetTemperatureMap: count grays into count temperatures, each exactly as
    // GrayToTemperature(solver, gray, RoomTemperature(), roomGray), from one
    // snapshot. Returns count, or -1 for a null pointer, a negative count or
    // arrays that overlap. Takes a per-thread work space of about 320 KiB at a
    // thread's first map of more than a few values (may throw std::bad_alloc).
    int32_t TemperatureMap(const CCalvoro& solver, const uint16_t* grays, float* temperatures, int32_t count,
                           uint16_t roomGray) const;

private:
    ParameterBlock params_;
    std::atomic<float> roomTemperature_;
    mutable ConverterCache cache_;
};

}  // namespace ircam

#endif
