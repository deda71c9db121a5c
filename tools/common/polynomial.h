// polynomial.h - the camera's calibration polynomial as the tools evaluate
// it: the gray value of a temperature and the room's gray value that goes
// with a room temperature.
#ifndef IRCAM_TOOLS_COMMON_POLYNOMIAL_H
#define IRCAM_TOOLS_COMMON_POLYNOMIAL_H

#include <algorithm>
#include <cmath>

#include "ircam.h"

namespace ircam::tools {

// P(x) = c0 + c1 x + c2 x^2 + c3 x^3 + c4 x^4: term by term, each power by
// repeated multiplication, summed from the constant term upward, the way
// the library evaluates it, so that a tool's gray value is the library's
// to the bit.
inline double EvaluatePolynomial(const double* c, double x) {
    return (((c[0] + c[1] * x) + c[2] * x * x) + c[3] * x * x * x) + c[4] * x * x * x * x;
}

// The gray value of a temperature (degrees C) under a parameter block:
// P(T - T0).
inline double GrayOfTemperature(const CameraParams& p, double celsius) {
    return EvaluatePolynomial(p.Coefficients, celsius - p.ReferenceTemperature);
}

// The gray value the room produces at roomTemperature, as the conversion
// takes it: P(room - T0) rounded into 0..65535, 0 where it is not finite.
inline int RoomGray(const CameraParams& p, double roomTemperature) {
    const double g = GrayOfTemperature(p, roomTemperature);
    return std::isfinite(g) ? static_cast<int>(std::clamp(std::lround(g), 0L, 65535L)) : 0;
}

}  // namespace ircam::tools

#endif  // IRCAM_TOOLS_COMMON_POLYNOMIAL_H
