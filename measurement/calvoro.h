// calvoro.h - the equation solver for the calibration polynomial.
//
// Kept as a component of its own, with the interface the calibration store
// uses, so that it can be replaced by another solver library.
#ifndef IRCAM_MEASUREMENT_CALVORO_H
#define IRCAM_MEASUREMENT_CALVORO_H

#include "base/private.h"

namespace ircam {

class CCalvoro {
public:
    CCalvoro() = default;

    // Returns a root x of P(x) = target, P(x) = c0 + c1 x + c2 x^2 + c3 x^3 + c4 x^4
    // with coefficients c0..c4 in coefficients[0..4], the one reached from
    // start, within tolerance, in at most maxIterations steps. Keeps no state;
    // may be entered from several threads at once.
    //
    // Method: Newton's method from start with a backtracking line search
    // (a step is halved until it lowers |P(x) - target|). Once two points of
    // opposite sign are known the root is kept bracketed and a Newton step
    // that leaves the bracket, or does not shrink fast enough, is replaced by
    // a bisection. Where the derivative vanishes or no step lowers the
    // residual, the solver looks outward from the current point for a sign
    // change and continues in the bracket it finds.
    //
    // Results:
    // - a root: the first iterate whose step is at most tolerance (or whose
    //   residual is exactly zero, or the middle of a bracket narrower than
    //   tolerance);
    // - no root reached within maxIterations steps (P never meets target, or
    //   the budget is spent): the point with the smallest |P(x) - target|
    //   that the solver visited, which is start when no point did better
    //   (for instance a constant P);
    // - NaN when a coefficient, target or start is not finite.
    // It always returns after a bounded amount of work: each step evaluates
    // P a bounded number of times, and maxIterations <= 0 returns start.
    double CalculateEquations(const double* coefficients, double target, int maxIterations, double start,
                              double tolerance) const;
};

}  // namespace ircam

#endif
