// calvoro.cpp - safeguarded Newton solver for the calibration polynomial.
#include "measurement/calvoro.h"

#include <cmath>
#include <initializer_list>
#include <limits>

namespace ircam {

namespace {

// A step is halved at most this often while it fails to lower the residual.
constexpr int kMaxHalvings = 40;
// The sign-change search probes at distances 1, 2, 4, ... 2^kSearchDoublings
// on both sides of the point where Newton's method got stuck.
constexpr int kSearchDoublings = 60;

// f(x) = P(x) - target and its derivative. The solver's own evaluation
// (only the root matters to its callers), grouped as Estrin's scheme so
// that the products run side by side: each Newton step waits on it.
struct Residual {
    double c0, c1, c2, c3, c4, target;
    double d1, d2, d3;  // 2 c2, 3 c3, 4 c4

    Residual(const double* c, double t)
        : c0(c[0]), c1(c[1]), c2(c[2]), c3(c[3]), c4(c[4]), target(t), d1(2.0 * c[2]), d2(3.0 * c[3]),
          d3(4.0 * c[4]) {}

    double F(double x) const {
        const double x2 = x * x;
        return (((c0 - target) + c1 * x) + x2 * (c2 + c3 * x)) + (x2 * x2) * c4;
    }
    double D(double x) const { return (c1 + d1 * x) + (x * x) * (d2 + d3 * x); }
};

bool OppositeSigns(double u, double v) { return (u < 0.0 && v > 0.0) || (u > 0.0 && v < 0.0); }

// The visited point with the smallest |f|.
struct Best {
    double x;
    double absF;
    void Offer(double px, double pf) {
        double a = std::fabs(pf);
        if (a < absF) {
            x = px;
            absF = a;
        }
    }
};

// Two points a and b with f of opposite signs.
struct Bracket {
    double a, fa, b, fb;
    double Low() const { return a < b ? a : b; }
    double High() const { return a < b ? b : a; }
    double Width() const { return std::fabs(b - a); }
    // Keeps the bracket around the root after f(x) = fx was found inside it.
    void Shrink(double x, double fx) {
        if (OppositeSigns(fx, fa)) {
            b = x;
            fb = fx;
        } else {
            a = x;
            fa = fx;
        }
    }
    // The end with the smaller residual.
    double BetterEnd() const { return std::fabs(fa) <= std::fabs(fb) ? a : b; }
};

// Looks outward from x (where f = fx, not zero) for a point of opposite sign.
bool FindSignChange(const Residual& p, double x, double fx, Best& best, Bracket* out) {
    double h = 1.0;
    for (int k = 0; k <= kSearchDoublings; ++k, h *= 2.0) {
        for (double probe : {x + h, x - h}) {
            double fp = p.F(probe);
            if (!std::isfinite(fp)) continue;
            best.Offer(probe, fp);
            if (OppositeSigns(fp, fx)) {
                *out = Bracket{x, fx, probe, fp};
                return true;
            }
        }
    }
    return false;
}

}  // namespace

double CCalvoro::CalculateEquations(const double* coefficients, double target, int maxIterations, double start,
                                    double tolerance) const {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    if (coefficients == nullptr) return kNaN;
    const Residual p(coefficients, target);
    for (double v : {p.c0, p.c1, p.c2, p.c3, p.c4, target, start}) {
        if (!std::isfinite(v)) return kNaN;
    }
    if (maxIterations <= 0) return start;
    const double tol = (std::isfinite(tolerance) && tolerance > 0.0) ? tolerance : 0.0;

    double x = start;
    double fx = p.F(x);
    if (!std::isfinite(fx)) return start;  // start too far out to evaluate P
    Best best{x, std::fabs(fx)};

    bool bracketed = false;
    Bracket br{};
    double stepOld = 0.0;  // the step before the last one, and the last one
    double stepLast = 0.0;

    for (int iteration = 0; iteration < maxIterations; ++iteration) {
        if (fx == 0.0) return x;
        const double dfx = p.D(x);

        if (bracketed) {
            // Newton inside the bracket; bisection when the step leaves it
            // or does not shrink at least as fast as halving would.
            double xn = x - fx / dfx;
            bool newtonOk = dfx != 0.0 && std::isfinite(xn) && xn > br.Low() && xn < br.High() &&
                            std::fabs(2.0 * (xn - x)) <= stepOld;
            if (!newtonOk) xn = br.a + (br.b - br.a) / 2.0;
            stepOld = stepLast;
            stepLast = std::fabs(xn - x);
            const double fn = p.F(xn);
            if (fn == 0.0) return xn;
            best.Offer(xn, fn);
            br.Shrink(xn, fn);
            if (br.Width() <= tol) return br.BetterEnd();
            if (std::fabs(xn - x) <= tol) return xn;
            x = xn;
            fx = fn;
            continue;
        }

        // Newton step, halved until it lowers the residual or crosses the root.
        bool moved = false;
        double xn = x;
        double fn = fx;
        if (dfx != 0.0 && std::isfinite(dfx)) {
            double step = fx / dfx;
            // A step within tolerance ends the search: its end is the root.
            if (std::fabs(step) <= tol) return x - step;
            for (int h = 0; h < kMaxHalvings && std::isfinite(step) && step != 0.0; ++h, step *= 0.5) {
                xn = x - step;
                fn = p.F(xn);
                if (!std::isfinite(fn)) continue;
                if (std::fabs(fn) < std::fabs(fx) || OppositeSigns(fn, fx) || fn == 0.0) {
                    moved = true;
                    break;
                }
            }
        }
        if (!moved) {
            // The derivative vanished or no step along it helps: a flat
            // region or a local minimum of |f|. Look for a sign change.
            if (!FindSignChange(p, x, fx, best, &br)) return best.x;
            bracketed = true;
            stepOld = stepLast = br.Width();
            x = br.BetterEnd();
            fx = (x == br.a) ? br.fa : br.fb;
            continue;
        }
        if (fn == 0.0) return xn;
        best.Offer(xn, fn);
        if (OppositeSigns(fn, fx)) {
            bracketed = true;
            br = Bracket{x, fx, xn, fn};
            stepOld = stepLast = br.Width();
        }
        if (std::fabs(xn - x) <= tol) return xn;
        x = xn;
        fx = fn;
    }
    return best.x;
}

}  // namespace ircam
