// calvoro_test.cpp - the polynomial solver on easy, hard and hopeless cases.
#include "measurement/calvoro.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "support/calibration_cases.h"

namespace ircam {
namespace {

constexpr int kIterations = 500;
constexpr double kTolerance = 0.00001;

double P(const double* c, double x) { return c[0] + c[1] * x + c[2] * x * x + c[3] * x * x * x + c[4] * x * x * x * x; }
double DP(const double* c, double x) { return c[1] + 2 * c[2] * x + 3 * c[3] * x * x + 4 * c[4] * x * x * x; }

// Realistic calibrations: gray level as a monotonic quartic of T - T0 over -40..600 C.
using test::Calibration;
const Calibration kCalibrations[] = {
    {"mild quartic", {8000, 40, 0.02, 1e-5, 1e-9}, 25},
    {"cubic dip", {5000, 25, 0.05, -2e-5, 1e-8}, 0},
    {"linear", {0, 60, 0, 0, 0}, 30},
    {"falling curvature", {12000, 80, -0.04, 2e-5, 0}, -10},
    {"radiometric", {3000, 10, 0.05, 5e-5, 2e-8}, 20},
};

TEST(CalvoroTest, FindsTheRootOverTheWholeWorkingRangeFromTheStandardStart) {
    const CCalvoro solver;
    for (const auto& cal : kCalibrations) {
        for (double t = -40.0; t <= 600.0; t += 0.5) {
            const double x = t - cal.t0;
            const double root = solver.CalculateEquations(cal.c, P(cal.c, x), kIterations, 90.0 - cal.t0, kTolerance);
            ASSERT_NEAR(root, x, 1e-6) << cal.name << " at " << t << " C";
        }
    }
}

TEST(CalvoroTest, HardCasesReachARoot) {
    const CCalvoro solver;
    const struct {
        const char* name;
        double c[5];
        double target;
        double start;
        double root;   // the root expected
        double error;  // allowed distance from it
    } cases[] = {
        {"start far above the root", {8000, 40, 0.02, 1e-5, 1e-9}, 8000 + 40 * 5.0 + 0.02 * 25 + 1e-5 * 125 + 1e-9 * 625,
         1e6, 5.0, 1e-6},
        {"start far below, odd degree", {0, 2, 0, 1e-3, 0}, 2 * 30.0 + 1e-3 * 27000, -1e5, 30.0, 1e-6},
        {"derivative zero at the start", {0, 0, 0, 1, 0}, 8, 0, 2.0, 1e-6},
        {"flat plateau at the start", {1000, 0, 0, 1, 0}, 1001, 0, 1.0, 1e-6},
        {"plateau is the root (triple root)", {1000, 0, 0, 1, 0}, 1000, 40, 0.0, 1e-3},
        {"Newton cycles 0 -> 1 -> 0 without safeguard", {2, -2, 0, 1, 0}, 0, 0, -1.76929235423863, 1e-6},
        {"derivative zero at a local minimum", {0, -3, 0, 1, 0}, 0, 1.0, 1.7320508075688772, 1e-6},
        {"steep quartic", {0, 0, 0, 0, 1e-3}, 1e-3 * std::pow(300.0, 4), 1.0, 300.0, 1e-6},
    };
    for (const auto& tc : cases) {
        const double x = solver.CalculateEquations(tc.c, tc.target, kIterations, tc.start, kTolerance);
        EXPECT_NEAR(x, tc.root, tc.error) << tc.name;
    }
}

TEST(CalvoroTest, WithoutARootReturnsTheClosestPointFoundAndStops) {
    // None of these polynomials meets its target: the solver must stop by
    // itself (bounded by its iterations) with a finite point that comes at
    // least as close to the target as the start did.
    const CCalvoro solver;
    const struct {
        const char* name;
        double c[5];
        double target;
        double start;
        double closest;  // where |P - target| is smallest; NaN: anywhere
        double error;
    } cases[] = {
        {"parabola above its target", {1, 0, 1, 0, 0}, 0, 90, 0.0, 1e-2},
        {"quartic above its target", {5, 0, 0, 0, 1}, 0, -20, 0.0, 0.05},
        {"shifted parabola", {10, -20, 1, 0, 0}, -200, 90, 10.0, 1e-2},
        {"constant", {7, 0, 0, 0, 0}, 3, 90, 90.0, 0.0},
        {"zero polynomial, non-zero target", {0, 0, 0, 0, 0}, 100, -66, -66.0, 0.0},
    };
    for (const auto& tc : cases) {
        for (int iterations : {1, 5, kIterations, 100000}) {
            const double x = solver.CalculateEquations(tc.c, tc.target, iterations, tc.start, kTolerance);
            ASSERT_TRUE(std::isfinite(x)) << tc.name;
            EXPECT_LE(std::fabs(P(tc.c, x) - tc.target), std::fabs(P(tc.c, tc.start) - tc.target)) << tc.name;
            if (iterations >= kIterations) {
                EXPECT_NEAR(x, tc.closest, tc.error) << tc.name << ", " << iterations;
            }
        }
    }
}

TEST(CalvoroTest, DegenerateArguments) {
    const CCalvoro solver;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double linear[5] = {0, 1, 0, 0, 0};
    const double withNaN[5] = {0, 1, nan, 0, 0};
    // Every point is a root of the zero polynomial at target 0: the start is one.
    const double zero[5] = {0, 0, 0, 0, 0};
    EXPECT_EQ(solver.CalculateEquations(zero, 0.0, kIterations, 65.0, kTolerance), 65.0);
    // No budget: the start comes back unchanged.
    EXPECT_EQ(solver.CalculateEquations(linear, 10.0, 0, 3.0, kTolerance), 3.0);
    EXPECT_EQ(solver.CalculateEquations(linear, 10.0, -1, 3.0, kTolerance), 3.0);
    // A zero or negative tolerance still converges (on an exact step or root).
    EXPECT_NEAR(solver.CalculateEquations(linear, 10.0, kIterations, 3.0, 0.0), 10.0, 1e-12);
    EXPECT_NEAR(solver.CalculateEquations(linear, 10.0, kIterations, 3.0, -1.0), 10.0, 1e-12);
    // What cannot be solved gives NaN.
    EXPECT_TRUE(std::isnan(solver.CalculateEquations(withNaN, 10.0, kIterations, 3.0, kTolerance)));
    EXPECT_TRUE(std::isnan(solver.CalculateEquations(linear, nan, kIterations, 3.0, kTolerance)));
    EXPECT_TRUE(std::isnan(solver.CalculateEquations(linear, 10.0, kIterations, inf, kTolerance)));
    EXPECT_TRUE(std::isnan(solver.CalculateEquations(nullptr, 10.0, kIterations, 3.0, kTolerance)));
}

TEST(CalvoroTest, ConcurrentCallsAgreeWithSingleCalls) {
    // No state between calls: several threads solving at once get exactly
    // the results of a single thread.
    const CCalvoro solver;
    const Calibration& cal = kCalibrations[0];
    std::vector<double> expected;
    for (int g = 0; g < 2000; ++g) {
        expected.push_back(solver.CalculateEquations(cal.c, 5000.0 + 10.0 * g, kIterations, 90.0 - cal.t0, kTolerance));
    }
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int g = 0; g < 2000; ++g) {
                double x = solver.CalculateEquations(cal.c, 5000.0 + 10.0 * g, kIterations, 90.0 - cal.t0, kTolerance);
                if (x != expected[g]) ++mismatches[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    // And the results are roots.
    for (int g = 0; g < 2000; g += 97) {
        double x = expected[g];
        EXPECT_NEAR(P(cal.c, x), 5000.0 + 10.0 * g, 1e-6 * std::fabs(DP(cal.c, x)) + 1e-7);
    }
}

}  // namespace
}  // namespace ircam
