// monotone_root_test.cpp - the float that holds a root does not depend on
// where the search starts, it is the float nearest to the root, and what
// cannot be proved is left to the solver from the start value.
#include "measurement/monotone_root.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "ircam.h"
#include "measurement/calvoro.h"
#include "measurement/camera_params.h"
#include "measurement/temperature.h"
#include "support/calibration_cases.h"

namespace ircam {
namespace {

using test::Calibration;
const Calibration kMonotone[] = {
    {"mild quartic", {8000, 40, 0.02, 1e-5, 1e-9}, 25},
    {"cubic dip", {5000, 25, 0.05, -2e-5, 1e-8}, 0},
    {"linear", {0, 60, 0, 0, 0}, 30},
    {"falling", {30000, -45, -0.01, 0, 0}, 20},
    // P' changes sign near -100 C: the branch ends there.
    {"radiometric", {3000, 10, 0.05, 5e-5, 2e-8}, 20},
};

long double PL(const double* c, long double x) {
    return c[0] + x * (c[1] + x * (c[2] + x * (c[3] + x * c[4])));
}

double Bound(const MonotoneBranch& branch) { return EvaluationErrorBound(branch, 200000.0); }

TEST(MonotoneRootTest, BranchEndsWhereTheSlopeTurns) {
    const MonotoneBranch rising = FindMonotoneBranch(kMonotone[0].c, kMonotone[0].t0);
    ASSERT_TRUE(rising.valid);
    EXPECT_EQ(rising.sign, 1.0);
    EXPECT_EQ(rising.lowest, -300.0 - 25);  // monotone over the whole window
    EXPECT_EQ(rising.highest, 3000.0 - 25);

    const Calibration& r = kMonotone[4];
    const MonotoneBranch turning = FindMonotoneBranch(r.c, r.t0);
    ASSERT_TRUE(turning.valid);
    auto slope = [&](double x) { return r.c[1] + 2 * r.c[2] * x + 3 * r.c[3] * x * x + 4 * r.c[4] * x * x * x; };
    EXPECT_GT(turning.lowest, -300.0 - r.t0);
    EXPECT_GT(slope(turning.lowest), 0.0);
    EXPECT_LE(slope(turning.lowest - 1e-6), 0.0);
    EXPECT_EQ(turning.highest, 3000.0 - r.t0);

    const double zero[5] = {0, 0, 0, 0, 0};
    EXPECT_FALSE(FindMonotoneBranch(zero, 0).valid);
    // The start value (90 C) on a flat point of P: no branch.
    const double flatAtStart[5] = {100, 0, 0, 1, 0};  // P' = 3 x^2, zero at x = 0
    EXPECT_FALSE(FindMonotoneBranch(flatAtStart, 90).valid);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double withNaN[5] = {0, 1, nan, 0, 0};
    EXPECT_FALSE(FindMonotoneBranch(withNaN, 0).valid);
}

TEST(MonotoneRootTest, SameFloatFromEveryStartAndItIsTheNearest) {
    for (const Calibration& cal : kMonotone) {
        const MonotoneBranch branch = FindMonotoneBranch(cal.c, cal.t0);
        ASSERT_TRUE(branch.valid) << cal.name;
        const double bound = Bound(branch);
        int proved = 0, tried = 0;
        for (double t = -50.0; t <= 900.0; t += 0.7391) {
            const double x = t - cal.t0;
            const double target = static_cast<double>(PL(cal.c, x)) + 0.3;
            float first = 0.0f;
            bool have = false;
            ++tried;
            const double hints[] = {x, x + 1e-3, x - 0.5, x + 40.0, branch.lowest - 1.0, branch.highest,
                                    std::numeric_limits<double>::quiet_NaN()};
            for (double hint : hints) {
                float root = 0.0f;
                double slope = 0.0;
                const bool ok = MonotoneRoot(branch, cal.c, target, bound, hint, &root, &slope);
                if (!have) {
                    have = ok;
                    first = root;
                    if (!ok) break;  // then every start must fail alike
                    ++proved;
                    // The nearest float: its half-way points bracket the root.
                    const long double below = (static_cast<long double>(std::nextafter(root, -INFINITY)) + root) / 2;
                    const long double above = (static_cast<long double>(std::nextafter(root, INFINITY)) + root) / 2;
                    const long double s = branch.sign;
                    EXPECT_LT(s * (PL(cal.c, below) - target), 0.0L) << cal.name << " t=" << t;
                    EXPECT_GT(s * (PL(cal.c, above) - target), 0.0L) << cal.name << " t=" << t;
                    EXPECT_GT(slope * s, 0.0) << cal.name;
                } else {
                    ASSERT_TRUE(ok) << cal.name << " t=" << t << " hint=" << hint;
                    ASSERT_EQ(root, first) << cal.name << " t=" << t << " hint=" << hint;
                }
            }
            // From a guess a few floats off, or far off: the same float.
            for (int off : {0, 1, -3, 6, -7, 1000}) {
                if (!have) break;
                uint32_t bits;
                std::memcpy(&bits, &first, sizeof bits);
                bits = static_cast<uint32_t>(static_cast<int64_t>(bits) + off);
                float guess;
                std::memcpy(&guess, &bits, sizeof guess);
                float root = 0.0f;
                ASSERT_TRUE(MonotoneRootNear(branch, cal.c, target, bound, guess, &root)) << cal.name << " off=" << off;
                ASSERT_EQ(root, first) << cal.name << " t=" << t << " off=" << off;
            }
        }
        // Unprovable roots (within rounding noise of a half-way point) are rare.
        EXPECT_GT(proved, tried * 99 / 100) << cal.name;
    }
}

TEST(MonotoneRootTest, OutsideTheBranchNothingIsProved) {
    const Calibration& r = kMonotone[4];
    const MonotoneBranch branch = FindMonotoneBranch(r.c, r.t0);
    const double bound = Bound(branch);
    float root = 0.0f;
    double slope = 0.0;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double target : {branch.valueAtLowest - 1.0, branch.valueAtHighest + 1.0, branch.valueAtLowest, nan}) {
        EXPECT_FALSE(MonotoneRoot(branch, r.c, target, bound, 0.0, &root, &slope)) << target;
    }
    MonotoneBranch none;
    EXPECT_FALSE(MonotoneRoot(none, r.c, 5000.0, bound, 0.0, &root, &slope));
}

// The converter: where the branch proves nothing its result is the
// solver's from the start value, rounded to float, as before.
TEST(MonotoneRootTest, ConverterFallsBackToTheSolverFromTheStartValue) {
    struct Case {
        const char* name;
        double c[5];
        double t0;
        uint16_t gray, roomGray;
    };
    const Case cases[] = {
        {"zero block", {0, 0, 0, 0, 0}, 0, 1000, 500},
        {"zero block, gray at the room gray", {0, 0, 0, 0, 0}, 0, 500, 500},
        {"no root (parabola above every target)", {70000, 0, 1, 0, 0}, 0, 10, 500},
        {"gray below the branch", {3000, 10, 0.05, 5e-5, 2e-8}, 20, 0, 2000},
    };
    CCalvoro solver;
    uint32_t version = 1000001;  // odd: never a published block's
    for (const Case& tc : cases) {
        CalibrationModel model{};
        std::memcpy(model.coefficients, tc.c, sizeof model.coefficients);
        model.referenceTemperature = tc.t0;
        model.temperatureOffset = 0.25;
        model.version = version;
        version += 2;
        const GrayConverter converter(solver, model, 24.0f, tc.roomGray);
        const double x0 = 24.0 - tc.t0;
        const double target = (EvaluateCalibration(tc.c, x0) - tc.roomGray) + tc.gray;
        const double x = solver.CalculateEquations(tc.c, target, 500, 90.0 - tc.t0, 0.00001);
        const float expected = static_cast<float>((static_cast<double>(static_cast<float>(x)) + tc.t0) + 0.25);
        const float got = converter.Convert(tc.gray);
        EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << tc.name << ": " << got << " vs " << expected;
    }
}

}  // namespace
}  // namespace ircam
