// calibration_cases.h - a calibration polynomial as the tests' tables give
// it, and the parameter block that carries it.
#ifndef IRCAM_TESTS_SUPPORT_CALIBRATION_CASES_H
#define IRCAM_TESTS_SUPPORT_CALIBRATION_CASES_H

#include <cstring>

#include "measurement/camera_params.h"

namespace ircam::test {

// P(x) = c0 + c1 x + c2 x^2 + c3 x^3 + c4 x^4 with x = T - t0, and the
// offset the block adds to every temperature.
struct Calibration {
    const char* name;
    double c[5];
    double t0;
    double offset = 0.0;
};

// The block of those figures, every other field zero. The doubles are
// copied bytewise: the block's fields are packed.
inline CameraParams CalibrationBlock(const double* c, double t0, double offset) {
    CameraParams p;
    std::memset(&p, 0, sizeof p);
    std::memcpy(p.Coefficients, c, sizeof p.Coefficients);
    std::memcpy(&p.ReferenceTemperature, &t0, sizeof t0);
    std::memcpy(&p.TemperatureOffset, &offset, sizeof offset);
    return p;
}
inline CameraParams CalibrationBlock(const Calibration& cal) { return CalibrationBlock(cal.c, cal.t0, cal.offset); }

}  // namespace ircam::test

#endif
