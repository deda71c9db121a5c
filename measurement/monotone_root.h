// monotone_root.h - the root of the calibration polynomial on its monotone
// branch, rounded to the float that holds it.
//
// Gray to temperature rounds the solver's root to float. Where P is strictly
// monotone around the start value (90 - T0), P(x) = target has one root on
// that branch, and the float nearest to it does not depend on where a search
// starts: it is the float f whose two half-way points to its neighbours
// bracket the root, that is where P - target has opposite signs, each sign
// larger than any rounding error of its evaluation. A search from any
// nearby point (the room point, the root of a neighbouring gray level) that
// proves that bracket returns the same float; one that cannot prove it gives
// up, and the caller uses the solver from the start value instead. Every
// gray value thus has one result whichever path converts it.
#ifndef IRCAM_MEASUREMENT_MONOTONE_ROOT_H
#define IRCAM_MEASUREMENT_MONOTONE_ROOT_H

#include <cmath>
#include <cstdint>

#include "base/private.h"

namespace ircam {

// The branch of P around the start value: lowest..highest, where P' keeps
// the sign of P'(start) (not zero), within -300 .. 3000 degrees Celsius.
struct MonotoneBranch {
    bool valid = false;  // false: P' is zero or not finite at the start
    double lowest = 0.0, highest = 0.0;  // difference from T0
    double sign = 0.0;                   // +1 where P rises, -1 where it falls
    double valueAtLowest = 0.0, valueAtHighest = 0.0;
    double magnitude = 0.0;  // sum of |c_k| X^k, X the larger end in magnitude
};

// P'(x) of coefficients c0..c4, in Horner's form.
double CalibrationDerivative(const double* c, double x);
// The roots of P'' = 2 c2 + 6 c3 x + 12 c4 x^2 (where P' turns), ascending,
// into turns; returns how many (0 to 2).
int CalibrationTurns(const double* c, double turns[2]);
// The sum of |c_k| |x|^k: what bounds the rounding error of P(x).
double CalibrationMagnitude(const double* c, double x);

// Works out the branch of coefficients c0..c4 with reference temperature t0.
MonotoneBranch FindMonotoneBranch(const double* coefficients, double t0);

// The root of P(x) = target on the branch as the float that holds it,
// searched from hint. False when target lies outside the branch's values or
// the float cannot be proved (the caller then solves from the start value);
// true with *root the float and *slope P' near it (for the next hint).
bool MonotoneRoot(const MonotoneBranch& branch, const double* coefficients, double target, double errorBound,
                  double hint, float* root, double* slope);

// The same from a guess already within a few floats of the root (the
// root of the neighbouring gray level moved along the slope): the floats
// around it are tried in turn, and Newton's method takes over from where
// that stops when the root lies further away. Same result as MonotoneRoot.
bool MonotoneRootNear(const MonotoneBranch& branch, const double* coefficients, double target, double errorBound,
                      float guess, float* root);

// The rounding error of P(x) - target as Residual::F forms it, in any
// rounding mode: at most seven roundings along the way to any term (the
// difference c0 - target, the powers, the products, the sums), each at most
// two units of the last place when rounding is directed, relative to the
// sum of the magnitudes; 32 units of 2^-53 leave room to spare.
inline constexpr double kEvaluationErrorUnits = 32.0 / 9007199254740992.0;  // 32 x 2^-53

// An upper bound of the rounding error of P(x) - target on the branch for
// |target| <= targetMagnitude. (Inline: every single conversion forms it.)
inline double EvaluationErrorBound(const MonotoneBranch& branch, double targetMagnitude) {
    return kEvaluationErrorUnits * (branch.magnitude + std::fabs(targetMagnitude));
}

}  // namespace ircam

#endif
