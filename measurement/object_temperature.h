// object_temperature.h - the temperature of an object that is not a black
// body: its emissivity, what it reflects and the air between it and the
// camera.
//
// The camera's corrected gray value is affine in the radiance it receives,
// so the signals of the sources it sees mix linearly in the gray domain.
// With S(T) the gray value the calibration polynomial gives for T at the
// room reference of the conversion (the unrounded value of
// GetGrayValueByTemperature: P(T - T0) - (P(TR - T0) - gR)), an object of
// emissivity e behind air of transmission t gives
//     S_measured = e t S_object + (1 - e) t S(T_reflected) + (1 - t) S(T_atmosphere),
// so
//     S_object = (S_measured - (1 - e) t S(T_reflected) - (1 - t) S(T_atmosphere)) / (e t)
// and the object's temperature is the temperature of S_object, found as
// the flat conversion finds that of a gray value (the float nearest to the
// root, or the solver's root from the same start). S_object need not be a
// whole gray level nor lie within 0..65535; where no temperature gives it
// the result is NaN.
//
// With the neutral parameters (e = 1, t = 1) the conversion is the flat one
// itself, bit for bit, GrayToTemperature's result included where that
// finds no root.
#ifndef IRCAM_MEASUREMENT_OBJECT_TEMPERATURE_H
#define IRCAM_MEASUREMENT_OBJECT_TEMPERATURE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "base/private.h"
#include "measurement/calvoro.h"
#include "measurement/camera_params.h"
#include "measurement/monotone_root.h"
#include "measurement/temperature.h"
#include "platform/lock.h"

namespace ircam {

// The object parameters, field for field as a host passes them.
struct ObjectParameters {
    float emissivity = 1.0f;              // 0.01 .. 1
    float reflectedTemperature = 24.0f;   // degrees Celsius
    float atmosphereTemperature = 24.0f;  // degrees Celsius
    float atmosphereTransmission = 1.0f;  // 0.01 .. 1
};

// The accepted ranges (both ends included).
constexpr float kMinEmissivity = 0.01f;
constexpr float kMinTransmission = 0.01f;
constexpr float kMinObjectTemperature = -273.15f;  // absolute zero
constexpr float kMaxObjectTemperature = 3000.0f;   // the solver's branch ends there

// Which field is out of range, or None. NaN is out of every range.
enum class ObjectParameterError { None, Emissivity, ReflectedTemperature, AtmosphereTemperature, Transmission };
ObjectParameterError CheckObjectParameters(const ObjectParameters& p);

// e = 1 and t = 1: the reflected and atmosphere temperatures do not count.
bool IsNeutral(const ObjectParameters& p);

// Whether two parameter sets convert alike: equal bits, or both neutral.
bool SameConversion(const ObjectParameters& a, const ObjectParameters& b);

// Gray to object temperature for one fixed block, room pair and parameter
// set (valid ones: see CheckObjectParameters). Like GrayConverter it works
// out once what does not depend on the gray value; Convert and Table give
// the same float for every level.
class ObjectConverter {
public:
    ObjectConverter(const CCalvoro& solver, const CalibrationModel& model, float roomTemperature, uint16_t roomGray,
                    const ObjectParameters& parameters);

    // The object temperature of a measured gray level.
    float Convert(uint16_t gray) const;
    // The temperature of any gray value (the object's signal, not rounded):
    // NaN where no temperature gives it, or where it is not finite. Not the
    // flat conversion, also with neutral parameters (that one answers
    // where no root exists).
    float TemperatureOfSignal(double signal) const;
    // The object's signal for a measured gray level: the affine step.
    double ObjectSignal(uint16_t gray) const { return (static_cast<double>(gray) - background_) / scale_; }
    // S(T) as defined above, in double.
    double SignalOf(double temperature) const;
    // The object temperature of every level 0..65535 into table[65536].
    void Table(float* table) const;

    bool neutral() const { return neutral_; }

private:
    float Finish(float difference) const;
    float SolveTarget(double target) const;

    const CCalvoro& solver_;
    GrayConverter flat_;  // the neutral conversion
    bool neutral_;
    double coefficients_[5];
    double referenceTemperature_, temperatureOffset_;
    double roomBase_;          // P(TR - T0) - gR
    double background_;        // (1 - e) t S(T_reflected) + (1 - t) S(T_atmosphere)
    double scale_;             // e t
    MonotoneBranch branch_;
    // The polynomial's bound over all x where it has one: P >= lowest
    // (P <= highest) everywhere; a target beyond it has no temperature.
    bool hasLowest_ = false, hasHighest_ = false;
    double lowest_ = 0.0, highest_ = 0.0, extremeMagnitude_ = 0.0;
    double roomX_, roomValue_, roomInverseSlope_, roomCurve_;  // the search's start, as GrayConverter's
};

// The object temperatures of every gray level under one set of
// conditions, kept until they change: a map is then one lookup per pixel.
// Not synchronised: its owner serialises Prepare and the maps.
class ObjectTemperatureTable {
public:
    ObjectTemperatureTable() = default;

    // Makes the table for these conditions unless it holds them already
    // (the block by the bits of its fields). May throw std::bad_alloc at the
    // first call.
    void Prepare(const CCalvoro& solver, const CalibrationModel& model, float roomTemperature, uint16_t roomGray,
                 const ObjectParameters& parameters);
    bool Holds(const CalibrationModel& model, float roomTemperature, uint16_t roomGray,
               const ObjectParameters& parameters) const;
    // Takes the storage of the levels now, so that no Prepare allocates.
    // May throw std::bad_alloc.
    void Reserve();
    // count grays into count temperatures through the table (Prepare first).
    void Map(const uint16_t* grays, float* temperatures, int32_t count) const;
    const float* levels() const { return levels_.data(); }

private:
    std::vector<float> levels_;
    bool valid_ = false;
    double model_[7] = {};  // c0..c4, T0, offset
    uint32_t roomBits_ = 0;
    uint16_t roomGray_ = 0;
    ObjectParameters parameters_;
};

// One camera's object parameters and its conversions with them, beside its
// temperature scale. Any thread, concurrently: the parameters are read
// whole under a lock, and the kept table is shared, so that maps of
// several threads run side by side.
class ObjectConversions {
public:
    ObjectConversions() = default;
    ObjectConversions(const ObjectConversions&) = delete;
    ObjectConversions& operator=(const ObjectConversions&) = delete;

    ObjectParameters Get() const;
    // The caller has checked them (CheckObjectParameters).
    void Set(const ObjectParameters& parameters);

    // GetTemperature of the camera: the scale's own with neutral
    // parameters, the object temperature otherwise (from the kept table
    // when it holds these conditions).
    float Temperature(const CCalvoro& solver, const TemperatureScale& scale, uint16_t gray, uint16_t roomGray) const;
    // GetTemperatureMap of the camera: each value as Temperature would give
    // it, from one snapshot of block, room temperature and parameters.
    // count, or -1 as the scale's map (null pointers, a negative count,
    // overlapping arrays). May throw std::bad_alloc.
    int32_t Map(const CCalvoro& solver, const TemperatureScale& scale, const uint16_t* grays, float* temperatures,
                int32_t count, uint16_t roomGray) const;

private:
    std::shared_ptr<const ObjectTemperatureTable> TableFor(const CCalvoro& solver, const CalibrationModel& model,
                                                           float roomTemperature, uint16_t roomGray,
                                                           const ObjectParameters& parameters) const;

    mutable platform::Lock lock_;  // guards the two below, held only to copy or replace them
    ObjectParameters parameters_;
    mutable std::shared_ptr<const ObjectTemperatureTable> table_;
};

}  // namespace ircam

#endif
