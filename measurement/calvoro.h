// calvoro.h - the equation solver for the calibration polynomial.
//
// Kept as a component of its own, with the interface the calibration store
// uses, so that it can be replaced by another solver library.
#ifndef IRCAM_MEASUREMENT_CALVORO_H
#define IRCAM_MEASUREMENT_CALVORO_H

namespace ircam {

class CCalvoro {
public:
    CCalvoro() = default;

    // Returns a root x of P(x) = target, P(x) = c0 + c1 x + c2 x^2 + c3 x^3 + c4 x^4
    // with coefficients c0..c4 in coefficients[0..4], the one reached from
    // start, within tolerance, in at most maxIterations steps. Keeps no state;
    // may be entered from several threads at once.
    double CalculateEquations(const double* coefficients, double target, int maxIterations, double start,
                              double tolerance) const;
};

}  // namespace ircam

#endif
