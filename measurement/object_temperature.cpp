// object_temperature.cpp - object temperatures through the gray domain.
#include "measurement/object_temperature.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace ircam {

namespace {

// One level for each value a uint16_t can hold, so a gray value indexes a table of this size
// without a range check.
constexpr int kGrayLevels = 65536;
// Maps of at most this many values convert directly when no table is kept.
constexpr int32_t kDirectConversionLimit = 64;

// Comparing bits instead of values lets a NaN match itself and keeps 0.0 and -0.0 apart, so equal
// bits mean equal input to every later calculation.
uint32_t FloatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

bool InRange(float v, float lowest, float highest) { return v >= lowest && v <= highest; }  // false for NaN

// The rounding error of P(x) - target in double, as monotone_root.cpp bounds
// it: a few dozen units of the last place of the sum of the magnitudes.
constexpr double kErrorUnits = 64.0 / 9007199254740992.0;  // 64 x 2^-53

double Magnitude(const double* c, double x) { return CalibrationMagnitude(c, x); }

double Derivative(const double* c, double x) { return CalibrationDerivative(c, x); }

// The real roots of P' (at most three), ascending: P' is monotone between
// the roots of P'', so each piece holds at most one, found by bisection
// (an unbounded piece is first bounded by doubling).
int CriticalPoints(const double* c, double* roots) {
    // P' can turn only at these points, which cut the axis into at most three pieces. Each piece
    // adds at most one entry to roots, so the caller's array needs room for three.
    double turns[2];
    const int turnCount = CalibrationTurns(c, turns);
    // P' has degree derivativeDegree and leading coefficient leading.
    const int degree = c[4] != 0.0 ? 4 : c[3] != 0.0 ? 3 : c[2] != 0.0 ? 2 : 1;
    const int derivativeDegree = degree - 1;
    const double leading = degree * c[degree];
    double edges[4];
    int edgeCount = 0;
    edges[edgeCount++] = -HUGE_VAL;
    for (int k = 0; k < turnCount; ++k) edges[edgeCount++] = turns[k];
    edges[edgeCount++] = HUGE_VAL;
    int count = 0;
    for (int k = 0; k + 1 < edgeCount; ++k) {
        double low = edges[k], high = edges[k + 1];
        // An unbounded end moved out until P' there has its sign at infinity.
        for (int side = 0; side < 2; ++side) {
            double& end = side == 0 ? low : high;
            if (std::isfinite(end)) continue;
            const double direction = side == 0 ? -1.0 : 1.0;
            // With no turns both ends are infinite: the low end then starts from 0 and the high
            // end from the low end just found. For P' = 2x - 10, low stops at -1 at once, and high
            // tries 0, 1, 3 and 7 and stops at 7, where P' is positive.
            const double inner = side == 0 ? (std::isfinite(high) ? high : 0.0) : (std::isfinite(low) ? low : 0.0);
            // Far to the left an odd-degree P' has the opposite sign of its leading coefficient;
            // far to the right it has the same sign.
            const double limit = leading * ((side == 0 && derivativeDegree % 2 == 1) ? -1.0 : 1.0);
            double step = 1.0;
            end = inner + direction * step;
            for (int i = 0; i < 1000 && std::isfinite(end) && (Derivative(c, end) > 0.0) != (limit > 0.0); ++i) {
                step *= 2.0;
                end = inner + direction * step;
            }
        }
        double dLow = Derivative(c, low), dHigh = Derivative(c, high);
        // The doubling above can run out to infinity or overflow P'; such a piece is passed over,
        // since bisection needs finite ends with known signs.
        if (!std::isfinite(dLow) || !std::isfinite(dHigh)) continue;
        // P' is exactly zero at the lower edge. Being monotone on the piece, it does not cross
        // zero again further in, so this one root settles the piece.
        if (dLow == 0.0) {
            if (count == 0 || roots[count - 1] != low) roots[count++] = low;
            continue;
        }
        // Equal signs at both ends of a monotone piece mean that no crossing lies between them.
        if ((dLow > 0.0) == (dHigh > 0.0)) continue;
        for (int i = 0; i < 2200; ++i) {
            const double middle = low + (high - low) / 2.0;
            // The middle coincides with an end once low and high are neighbouring doubles. This is
            // the normal way out; the loop count is only a backstop.
            if (middle == low || middle == high) break;
            const double d = Derivative(c, middle);
            if ((d > 0.0) == (dLow > 0.0)) {
                low = middle;
            } else {
                high = middle;
            }
        }
        roots[count++] = low;
    }
    return count;
}

}  // namespace

// Reports the first field out of range, in the order tested, so a bad emissivity hides a bad
// transmission. A NaN in any field is refused, because InRange is false for it.
ObjectParameterError CheckObjectParameters(const ObjectParameters& p) {
    if (!InRange(p.emissivity, kMinEmissivity, 1.0f)) return ObjectParameterError::Emissivity;
    if (!InRange(p.reflectedTemperature, kMinObjectTemperature, kMaxObjectTemperature)) {
        return ObjectParameterError::ReflectedTemperature;
    }
    if (!InRange(p.atmosphereTemperature, kMinObjectTemperature, kMaxObjectTemperature)) {
        return ObjectParameterError::AtmosphereTemperature;
    }
    if (!InRange(p.atmosphereTransmission, kMinTransmission, 1.0f)) return ObjectParameterError::Transmission;
    return ObjectParameterError::None;
}

// With both factors exactly 1 the weights (1 - e) t and 1 - t vanish, so the reflected and
// atmosphere temperatures cannot influence the result.
bool IsNeutral(const ObjectParameters& p) { return p.emissivity == 1.0f && p.atmosphereTransmission == 1.0f; }

// Neutral sets count as the same whatever their two temperatures are. Otherwise all four fields
// must agree bit for bit; a needless mismatch, such as 0.0 against -0.0, costs only a new table.
bool SameConversion(const ObjectParameters& a, const ObjectParameters& b) {
    if (IsNeutral(a) && IsNeutral(b)) return true;
    return FloatBits(a.emissivity) == FloatBits(b.emissivity) &&
           FloatBits(a.reflectedTemperature) == FloatBits(b.reflectedTemperature) &&
           FloatBits(a.atmosphereTemperature) == FloatBits(b.atmosphereTemperature) &&
           FloatBits(a.atmosphereTransmission) == FloatBits(b.atmosphereTransmission);
}

ObjectConverter::ObjectConverter(const CCalvoro& solver, const CalibrationModel& model, float roomTemperature,
                                 uint16_t roomGray, const ObjectParameters& parameters)
    : solver_(solver),
      flat_(solver, model, roomTemperature, roomGray),
      neutral_(IsNeutral(parameters)),
      referenceTemperature_(model.referenceTemperature),
      temperatureOffset_(model.temperatureOffset) {
    for (int k = 0; k < 5; ++k) coefficients_[k] = model.coefficients[k];
    const double* c = coefficients_;
    // The polynomial's variable is the difference from T0, not the temperature itself.
    const double x0 = static_cast<double>(roomTemperature) - referenceTemperature_;
    roomX_ = x0;
    roomValue_ = EvaluateCalibration(c, x0);
    // Ties gray values to the polynomial: P equals signal plus roomBase_. If P is 5000 at room
    // temperature and roomGray is 3000, the base is 2000, and a signal of 3400 means solving P(x)
    // = 5400.
    roomBase_ = roomValue_ - static_cast<double>(roomGray);
    // Second-order inverse of P around the room point: x is about x0 + e - roomCurve_ e^2, where e
    // is the target's distance from roomValue_ divided by P'. With P' = 100 and P'' = 2, a target
    // 100 higher gives e = 1 and a start of x0 + 0.99. A zero slope makes the start infinite or
    // NaN, and MonotoneRoot then begins from the middle of the branch.
    const double curvature = 2.0 * c[2] + x0 * (6.0 * c[3] + x0 * (12.0 * c[4]));
    roomInverseSlope_ = 1.0 / Derivative(c, x0);
    roomCurve_ = 0.5 * curvature * roomInverseSlope_;
    branch_ = FindMonotoneBranch(c, referenceTemperature_);
    // An even degree bounds P on one side: its extreme is at a root of P'.
    const int degree = c[4] != 0.0 ? 4 : c[3] != 0.0 ? 3 : c[2] != 0.0 ? 2 : c[1] != 0.0 ? 1 : 0;
    bool finite = true;
    for (int k = 0; k < 5; ++k) finite = finite && std::isfinite(c[k]);
    // An odd-degree polynomial reaches every value, so it has no bound to look for.
    if (finite && (degree == 4 || degree == 2)) {
        double roots[3];
        const int count = CriticalPoints(c, roots);
        // A positive leading coefficient gives a lowest value, a negative one a highest. The bound
        // is the most extreme P among the critical points: P = x^2 - 10x has its critical point at
        // 5, so its lowest value is -25.
        const bool opensUp = c[degree] > 0.0;
        double extreme = 0.0, magnitude = 0.0;
        bool found = false;
        for (int k = 0; k < count; ++k) {
            const double v = EvaluateCalibration(c, roots[k]);
            if (!std::isfinite(v)) continue;
            if (!found || (opensUp ? v < extreme : v > extreme)) {
                extreme = v;
                magnitude = Magnitude(c, roots[k]);
            }
            found = true;
        }
        if (found) {
            (opensUp ? hasLowest_ : hasHighest_) = true;
            (opensUp ? lowest_ : highest_) = extreme;
            extremeMagnitude_ = magnitude;
        }
    }

    // The weights of object, reflection and atmosphere add up to 1. With e = 0.9 and t = 0.8 they
    // are 0.72, 0.08 and 0.2. SignalOf reads coefficients_, referenceTemperature_ and roomBase_,
    // so these must be set before this point.
    const double e = parameters.emissivity, t = parameters.atmosphereTransmission;
    scale_ = e * t;
    background_ = (1.0 - e) * t * SignalOf(parameters.reflectedTemperature) +
                  (1.0 - t) * SignalOf(parameters.atmosphereTemperature);
    if (neutral_) {
        scale_ = 1.0;  // the terms above are zero then
        // Also clears the NaN that a zero weight times an infinite signal would leave.
        background_ = 0.0;
    }
}

// The gray value that corresponds to a temperature under this room reference: room temperature
// itself gives roomGray, up to rounding. TemperatureOfSignal goes the other way, with
// temperatureOffset_ added by Finish.
double ObjectConverter::SignalOf(double temperature) const {
    return EvaluateCalibration(coefficients_, temperature - referenceTemperature_) - roomBase_;
}

// Takes the difference already rounded to float, so equal root floats give equal temperatures
// whichever search found them.
float ObjectConverter::Finish(float difference) const {
    return static_cast<float>((static_cast<double>(difference) + referenceTemperature_) + temperatureOffset_);
}

// Where the branch cannot prove a float: the library's solver from its
// usual start, its root accepted only where P meets the target there
// within the solver's tolerance (and rounding); otherwise no temperature
// gives the target.
float ObjectConverter::SolveTarget(double target) const {
    const float none = std::numeric_limits<float>::quiet_NaN();
    if (!std::isfinite(target)) return none;
    // Beyond the polynomial's bound no x gives the target: no search. The
    // margin covers the rounding of the bound and of P near it.
    const double margin = kErrorUnits * 4.0 * (extremeMagnitude_ + std::fabs(target)) + 1e-9 * std::fabs(target);
    if ((hasLowest_ && target < lowest_ - margin) || (hasHighest_ && target > highest_ + margin)) return none;
    const double* c = coefficients_;
    // Always starts from the fixed start temperature, not from a neighbouring root, so the outcome
    // depends on the target alone and not on the order of conversions.
    const double x = solver_.CalculateEquations(c, target, GrayConverter::kMaxIterations,
                                                GrayConverter::kStartTemperature - referenceTemperature_,
                                                GrayConverter::kTolerance);
    if (!std::isfinite(x)) return none;
    const double residual = std::fabs(EvaluateCalibration(c, x) - target);
    // An error d in x shows in P as about d times P', so the solver's tolerance is scaled by the
    // slope; the second term allows for rounding where the slope is nearly zero.
    const double allowed = 2.0 * GrayConverter::kTolerance * std::fabs(Derivative(c, x)) +
                           kErrorUnits * (Magnitude(c, x) + std::fabs(target));
    // Written as a negation so that a NaN residual or limit is refused as well.
    if (!(residual <= allowed)) return none;
    return Finish(static_cast<float>(x));
}

float ObjectConverter::TemperatureOfSignal(double signal) const {
    const double target = roomBase_ + signal;
    if (!std::isfinite(target)) return std::numeric_limits<float>::quiet_NaN();
    const double e = (target - roomValue_) * roomInverseSlope_;
    float root;
    double slope;
    // The start value affects only how many steps the search takes: the float is accepted by a
    // proof that does not depend on it.
    if (MonotoneRoot(branch_, coefficients_, target, EvaluationErrorBound(branch_, std::fabs(target)),
                     roomX_ + e - roomCurve_ * e * e, &root, &slope)) {
        return Finish(root);
    }
    return SolveTarget(target);
}

float ObjectConverter::Convert(uint16_t gray) const {
    if (neutral_) return flat_.Convert(gray);
    return TemperatureOfSignal(ObjectSignal(gray));
}

// Fills kGrayLevels entries, so table must have room for all of them. Levels without a temperature
// hold NaN.
void ObjectConverter::Table(float* table) const {
    if (neutral_) {
        GrayConverter::Chain chain(flat_);
        for (int level = 0; level < kGrayLevels; ++level) table[level] = chain.Convert(static_cast<uint16_t>(level));
        return;
    }
    // Chained through the levels as the flat map is: each search starts
    // from the root of the level before, moved along the slope between the
    // last two roots. The float found is the one a single conversion
    // proves; where none is proved, the same fallback.
    bool have = false;
    double lastTarget = 0.0, inverseSlope = 0.0;
    float lastRoot = 0.0f;
    for (int level = 0; level < kGrayLevels; ++level) {
        const double target = roomBase_ + ObjectSignal(static_cast<uint16_t>(level));
        const double bound = EvaluationErrorBound(branch_, std::fabs(target));
        float root = 0.0f;
        bool ok = false;
        if (!std::isfinite(target)) {
            ok = false;
        } else if (have) {
            // With a last root of 20.00, an inverse slope of 0.02 and a step of 1.25, the guess is
            // 20.025. If the root proves to be 20.03, the next inverse slope is 0.03 / 1.25 =
            // 0.024.
            const double step = target - lastTarget;
            const float guess = static_cast<float>(static_cast<double>(lastRoot) + step * inverseSlope);
            ok = MonotoneRootNear(branch_, coefficients_, target, bound, guess, &root);
            // A level that rounds to the same float as the last would give a slope of zero, so the
            // previous slope stays. Different roots imply different targets, so the division is
            // not by zero.
            if (ok && root != lastRoot) inverseSlope = (static_cast<double>(root) - lastRoot) / step;
        } else {
            const double e = (target - roomValue_) * roomInverseSlope_;
            double slope = 0.0;
            ok = MonotoneRoot(branch_, coefficients_, target, bound, roomX_ + e - roomCurve_ * e * e, &root, &slope);
            // After a failed search slope is still 0 and this is infinite, but have then turns
            // false and the value is replaced before it is used.
            inverseSlope = 1.0 / slope;
        }
        // A level without a proved root breaks the chain, and the next one starts from the room
        // point again.
        have = ok;
        if (!ok) {
            table[level] = SolveTarget(target);
            continue;
        }
        lastTarget = target;
        lastRoot = root;
        table[level] = Finish(root);
    }
}

namespace {

// The version is left out on purpose of the comparison: a block published again with the same
// numbers still matches a table made earlier. Seven plain doubles have no padding, so memcmp can
// compare them.
void ModelWords(const CalibrationModel& model, double* words) {
    for (int k = 0; k < 5; ++k) words[k] = model.coefficients[k];
    words[5] = model.referenceTemperature;
    words[6] = model.temperatureOffset;
}

}  // namespace

bool ObjectTemperatureTable::Holds(const CalibrationModel& model, float roomTemperature, uint16_t roomGray,
                                   const ObjectParameters& parameters) const {
    if (!valid_) return false;
    double words[7];
    ModelWords(model, words);
    return std::memcmp(words, model_, sizeof words) == 0 && FloatBits(roomTemperature) == roomBits_ &&
           roomGray == roomGray_ && SameConversion(parameters, parameters_);
}

void ObjectTemperatureTable::Prepare(const CCalvoro& solver, const CalibrationModel& model, float roomTemperature,
                                     uint16_t roomGray, const ObjectParameters& parameters) {
    if (Holds(model, roomTemperature, roomGray, parameters)) return;
    levels_.resize(kGrayLevels);
    // Lowered before the levels are overwritten and raised only after the key fields are stored,
    // so an exception on the way cannot leave old conditions matched with new levels.
    valid_ = false;
    ObjectConverter(solver, model, roomTemperature, roomGray, parameters).Table(levels_.data());
    ModelWords(model, model_);
    roomBits_ = FloatBits(roomTemperature);
    roomGray_ = roomGray;
    parameters_ = parameters;
    valid_ = true;
}

// Gets the memory ahead of time, so the resize in Prepare finds the size already right. It does
// not make the table valid.
void ObjectTemperatureTable::Reserve() { levels_.resize(kGrayLevels); }

// Does not check valid_: the levels must have been prepared first. A count of zero or less writes
// nothing.
void ObjectTemperatureTable::Map(const uint16_t* grays, float* temperatures, int32_t count) const {
    const float* table = levels_.data();
    for (int32_t i = 0; i < count; ++i) temperatures[i] = table[grays[i]];
}

// Copies under the lock, so the four fields come from one Set. Callers take one copy and use it
// throughout a conversion.
ObjectParameters ObjectConversions::Get() const {
    platform::LockGuard guard(lock_);
    return parameters_;
}

// The kept table is left in place: Holds compares parameters, so a table made for the old ones
// simply stops matching.
void ObjectConversions::Set(const ObjectParameters& parameters) {
    platform::LockGuard guard(lock_);
    parameters_ = parameters;
}

// The shared pointer keeps the returned table alive even if another thread replaces table_
// meanwhile. A table is not changed once stored there, so Holds and Map can read it without the
// lock.
std::shared_ptr<const ObjectTemperatureTable> ObjectConversions::TableFor(const CCalvoro& solver,
                                                                         const CalibrationModel& model,
                                                                         float roomTemperature, uint16_t roomGray,
                                                                         const ObjectParameters& parameters) const {
    std::shared_ptr<const ObjectTemperatureTable> kept;
    {
        platform::LockGuard guard(lock_);
        kept = table_;
    }
    if (kept != nullptr && kept->Holds(model, roomTemperature, roomGray, parameters)) return kept;
    // Made outside the lock: a map of other conditions never waits for it.
    auto fresh = std::make_shared<ObjectTemperatureTable>();
    fresh->Prepare(solver, model, roomTemperature, roomGray, parameters);
    platform::LockGuard guard(lock_);
    // Two threads that miss together both build a table; the later store stays, and each caller
    // still gets the one made for its own conditions.
    table_ = fresh;
    return fresh;
}

float ObjectConversions::Temperature(const CCalvoro& solver, const TemperatureScale& scale, uint16_t gray,
                                     uint16_t roomGray) const {
    const ObjectParameters parameters = Get();
    const float roomTemperature = scale.RoomTemperature();
    if (IsNeutral(parameters)) return scale.GrayToTemperature(solver, gray, roomTemperature, roomGray);
    // One model serves both the check of the kept table and the direct conversion, so a block
    // published in between cannot mix the two.
    const CalibrationModel model = scale.Params().Model();
    std::shared_ptr<const ObjectTemperatureTable> kept;
    {
        platform::LockGuard guard(lock_);
        kept = table_;
    }
    if (kept != nullptr && kept->Holds(model, roomTemperature, roomGray, parameters)) return kept->levels()[gray];
    // A single value does not pay for 65536 levels, so no table is made or stored here.
    return ObjectConverter(solver, model, roomTemperature, roomGray, parameters).Convert(gray);
}

int32_t ObjectConversions::Map(const CCalvoro& solver, const TemperatureScale& scale, const uint16_t* grays,
                               float* temperatures, int32_t count, uint16_t roomGray) const {
    const ObjectParameters parameters = Get();
    if (IsNeutral(parameters)) return scale.TemperatureMap(solver, grays, temperatures, count, roomGray);
    if (grays == nullptr || temperatures == nullptr || count < 0) return -1;
    // Compared as integers, since ordering pointers into unrelated arrays has no specified result
    // in C++.
    const uint64_t g = reinterpret_cast<uintptr_t>(grays), t = reinterpret_cast<uintptr_t>(temperatures);
    const uint64_t n = static_cast<uint64_t>(count);
    // Two byte ranges overlap when each starts before the other ends. For 100 grays at address
    // 1000, which end at 1200, temperatures at 1198 are refused and at 1200 accepted. A float is
    // twice as wide as a gray, so converting in place would destroy grays not yet read.
    if (count > 0 && g < t + n * sizeof(float) && t < g + n * sizeof(uint16_t)) return -1;  // would overwrite grays
    const CalibrationModel model = scale.Params().Model();
    const float roomTemperature = scale.RoomTemperature();
    if (count <= kDirectConversionLimit) {
        // A few values: not worth a table of every level, unless one is kept.
        std::shared_ptr<const ObjectTemperatureTable> kept;
        {
            platform::LockGuard guard(lock_);
            kept = table_;
        }
        if (kept == nullptr || !kept->Holds(model, roomTemperature, roomGray, parameters)) {
            const ObjectConverter converter(solver, model, roomTemperature, roomGray, parameters);
            for (int32_t i = 0; i < count; ++i) temperatures[i] = converter.Convert(grays[i]);
            return count;
        }
        kept->Map(grays, temperatures, count);
        return count;
    }
    // The temporary shared pointer lives until the end of this statement, which keeps the table
    // alive for the whole of Map.
    TableFor(solver, model, roomTemperature, roomGray, parameters)->Map(grays, temperatures, count);
    return count;
}

}  // namespace ircam
