// monotone_root.cpp - the monotone branch of the calibration polynomial and
// the float that holds a root on it.
#include "measurement/monotone_root.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "measurement/temperature.h"

namespace ircam {

namespace {

// The branch is looked for within these temperatures (degrees Celsius):
// below absolute zero nothing is measured, and no camera of this kind sees
// 3000 C; the bound keeps every evaluation finite.
constexpr double kLowestTemperature = -300.0;
constexpr double kHighestTemperature = 3000.0;
// Steps of the search before it gives up.
constexpr int kMaxSteps = 60;
// A Newton step this small relative to x (or absolutely) ends the search:
// the error after it is of the order of its square, far below a float's
// spacing. The absolute floor is the size of the evaluation noise near 0.
constexpr double kRelativeStep = 1.0 / (1 << 20);
constexpr double kAbsoluteStep = 1e-13;
// The error Newton's method predicts after a step, relative to x, that lets
// the float be rounded from it: 2^-26, an eighth of a float's spacing (2^-23).
constexpr double kPredictedError = 1.0 / 67108864.0;
// Floats tried beside the first one before the bracket is given up.
constexpr int kMaxMoves = 2;
// Floats walked from a close guess before Newton's method takes over.
constexpr int kWalkMoves = 6;

double Derivative(const double* c, double x) { return CalibrationDerivative(c, x); }

// The last point from inside (where sign x P' > 0) before outside, between
// inside and outside.
double BoundaryOfSign(const double* c, double sign, double inside, double outside) {
    for (int i = 0; i < 200; ++i) {
        const double middle = inside + (outside - inside) / 2.0;
        if (middle == inside || middle == outside) break;
        if (sign * Derivative(c, middle) > 0.0) {
            inside = middle;
        } else {
            outside = middle;
        }
    }
    return inside;
}

// Walks from start towards end over the points where P' turns (between
// them P' is monotone, so it changes sign inside a piece only if its ends
// differ) and returns the last point of the sign of P'(start).
double EndOfBranch(const double* c, double sign, double start, double end, const double* turns, int turnCount) {
    const bool upward = end > start;
    double points[3];
    int count = 0;
    for (int k = 0; k < turnCount; ++k) {
        const double turn = turns[upward ? k : turnCount - 1 - k];
        if (upward ? (turn > start && turn < end) : (turn < start && turn > end)) points[count++] = turn;
    }
    points[count++] = end;
    double inside = start;
    for (int k = 0; k < count; ++k) {
        if (sign * Derivative(c, points[k]) <= 0.0) return BoundaryOfSign(c, sign, inside, points[k]);
        inside = points[k];
    }
    return end;
}

// P - target and P' for the search, in a grouping whose products run side
// by side (the search waits on them at every step).
struct Residual {
    double c0, c1, c2, c3, c4, d1, d2, d3;
    explicit Residual(const double* c)
        : c0(c[0]), c1(c[1]), c2(c[2]), c3(c[3]), c4(c[4]), d1(2.0 * c[2]), d2(3.0 * c[3]), d3(4.0 * c[4]) {}
    double F(double x, double target) const {
        const double x2 = x * x;
        return (((c0 - target) + c1 * x) + x2 * (c2 + c3 * x)) + (x2 * x2) * c4;
    }
    double D(double x) const { return (c1 + d1 * x) + (x * x) * (d2 + d3 * x); }
    double Curvature(double x) const { return d1 + x * (2.0 * d2 + x * (3.0 * d3)); }
};

double Midpoint(float a, float b) { return (static_cast<double>(a) + static_cast<double>(b)) * 0.5; }

// The neighbouring floats of a finite float that is not zero (the search
// stays within -3300 .. 3300, and a root of exactly zero ends it before):
// one step of the bit pattern, away from zero or towards it.
float Neighbour(float f, bool up) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    const bool negative = (bits >> 31) != 0;
    bits = (up != negative) ? bits + 1 : bits - 1;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

enum class Proof { Proved, Unprovable, TooFar };

// From *f, the float whose half-way points to its neighbours provably
// bracket the root: P - target evaluated there, each sign beyond the
// rounding error bound. Steps one float towards the root at a time, at
// most maxMoves times (TooFar, *f where it stopped); Unprovable when a
// half-way point lies within rounding noise of the root, so that no float
// can be proved (the same for every start).
Proof ProveFloat(const Residual& p, double sign, double target, double bound, int maxMoves, float* f) {
    float at = *f;
    if (at == 0.0f) return Proof::Unprovable;  // its neighbours cross the sign: left to the solver
    float below = Neighbour(at, false), above = Neighbour(at, true);
    double atBelow = sign * p.F(Midpoint(below, at), target);
    double atAbove = sign * p.F(Midpoint(at, above), target);
    for (int move = 0;; ++move) {
        if (atBelow < -bound && atAbove > bound) {
            *f = at;
            return Proof::Proved;
        }
        const bool up = atAbove < -bound;
        if (!up && !(atBelow > bound)) return Proof::Unprovable;
        if (move == maxMoves) {
            *f = at;
            return Proof::TooFar;
        }
        // One float on; the half-way point passed over is already known.
        if (up) {
            below = at;
            at = above;
            atBelow = atAbove;
            if (at == 0.0f) return Proof::Unprovable;
            above = Neighbour(at, true);
            atAbove = sign * p.F(Midpoint(at, above), target);
        } else {
            above = at;
            at = below;
            atAbove = atBelow;
            if (at == 0.0f) return Proof::Unprovable;
            below = Neighbour(at, false);
            atBelow = sign * p.F(Midpoint(below, at), target);
        }
    }
}

}  // namespace

double CalibrationDerivative(const double* c, double x) {
    return c[1] + x * (2.0 * c[2] + x * (3.0 * c[3] + x * (4.0 * c[4])));
}

int CalibrationTurns(const double* c, double turns[2]) {
    const double a = 12.0 * c[4], b = 6.0 * c[3], c0 = 2.0 * c[2];
    if (a != 0.0) {
        const double discriminant = b * b - 4.0 * a * c0;
        if (discriminant < 0.0) return 0;
        const double root = std::sqrt(discriminant);
        turns[0] = (-b - root) / (2.0 * a);
        turns[1] = (-b + root) / (2.0 * a);
        if (turns[0] > turns[1]) std::swap(turns[0], turns[1]);
        return 2;
    }
    if (b != 0.0) {
        turns[0] = -c0 / b;
        return 1;
    }
    return 0;
}

double CalibrationMagnitude(const double* c, double x) {
    const double a = std::fabs(x);
    return std::fabs(c[0]) + std::fabs(c[1]) * a + std::fabs(c[2]) * a * a + std::fabs(c[3]) * a * a * a +
           std::fabs(c[4]) * a * a * a * a;
}

MonotoneBranch FindMonotoneBranch(const double* c, double t0) {
    MonotoneBranch branch;
    for (int k = 0; k < 5; ++k) {
        if (!std::isfinite(c[k])) return branch;
    }
    if (!std::isfinite(t0)) return branch;
    const double lowest = kLowestTemperature - t0, highest = kHighestTemperature - t0;
    const double start = 90.0 - t0;
    if (!(start > lowest && start < highest)) return branch;
    const double slope = Derivative(c, start);
    if (!std::isfinite(slope) || slope == 0.0) return branch;
    const double sign = slope > 0.0 ? 1.0 : -1.0;

    double turns[2];
    const int turnCount = CalibrationTurns(c, turns);
    branch.lowest = EndOfBranch(c, sign, start, lowest, turns, turnCount);
    branch.highest = EndOfBranch(c, sign, start, highest, turns, turnCount);
    branch.sign = sign;
    branch.valueAtLowest = EvaluateCalibration(c, branch.lowest);
    branch.valueAtHighest = EvaluateCalibration(c, branch.highest);
    const double x = std::fmax(std::fabs(branch.lowest), std::fabs(branch.highest));
    branch.magnitude = CalibrationMagnitude(c, x);
    branch.valid = std::isfinite(branch.valueAtLowest) && std::isfinite(branch.valueAtHighest) &&
                   std::isfinite(branch.magnitude);
    return branch;
}


bool MonotoneRoot(const MonotoneBranch& branch, const double* c, double target, double errorBound, double hint,
                  float* root, double* slope) {
    if (!branch.valid) return false;
    const double sign = branch.sign;
    // The root lies on the branch only when its ends are provably on
    // either side of target (NaN fails here too).
    if (!(sign * (branch.valueAtLowest - target) < -errorBound &&
          sign * (branch.valueAtHighest - target) > errorBound)) {
        return false;
    }
    const Residual p(c);
    double low = branch.lowest, high = branch.highest;  // sign x (P - target) < 0 at low, > 0 at high
    double x = hint;
    if (!(x > low && x < high)) x = low + (high - low) / 2.0;
    double derivative = 0.0;
    int steps = 0;
    // First with the error that Newton's method predicts after its step,
    // |P''| step^2 / (2 |P'|), against a float's spacing: from a good start
    // one step does. Should the float then lie further off than a few
    // neighbours, the search goes on to a step small in itself.
    for (int pass = 0; pass < 2; ++pass) {
        for (; steps < kMaxSteps; ++steps) {
            const double fx = sign * p.F(x, target);
            if (fx < 0.0) {
                low = x;
            } else if (fx > 0.0) {
                high = x;
            } else {
                break;  // exactly on the root
            }
            derivative = p.D(x);
            double next = x - fx / (sign * derivative);
            const bool newton = next > low && next < high;
            if (!newton) next = low + (high - low) / 2.0;  // a step that leaves the bracket
            const double step = std::fabs(next - x);
            x = next;
            if (newton) {
                if (step <= kAbsoluteStep) break;
                if (pass == 0 ? std::fabs(p.Curvature(x)) * step * step <=
                                    kPredictedError * std::fabs(derivative) * std::fabs(x)
                              : step <= kRelativeStep * std::fabs(x)) {
                    break;
                }
            } else if (x == low || x == high) {
                break;  // the bracket is two neighbouring doubles
            }
        }
        if (steps == kMaxSteps) return false;

        float f = static_cast<float>(x);
        const Proof proof = ProveFloat(p, sign, target, errorBound, kMaxMoves, &f);
        if (proof == Proof::Proved) {
            *root = f;
            *slope = derivative != 0.0 ? derivative : p.D(x);
            return true;
        }
        if (proof == Proof::Unprovable) return false;
    }
    return false;
}

bool MonotoneRootNear(const MonotoneBranch& branch, const double* c, double target, double errorBound, float guess,
                      float* root) {
    if (!branch.valid) return false;
    const double sign = branch.sign;
    if (!(sign * (branch.valueAtLowest - target) < -errorBound &&
          sign * (branch.valueAtHighest - target) > errorBound)) {
        return false;
    }
    if (!(guess > branch.lowest && guess < branch.highest)) guess = static_cast<float>(branch.lowest / 2 + branch.highest / 2);
    const Residual p(c);
    float f = guess;
    const Proof proof = ProveFloat(p, sign, target, errorBound, kWalkMoves, &f);
    if (proof == Proof::Proved) {
        *root = f;
        return true;
    }
    if (proof == Proof::Unprovable) return false;
    double slope = 0.0;
    return MonotoneRoot(branch, c, target, errorBound, static_cast<double>(f), root, &slope);
}

}  // namespace ircam
