// calvoro.cpp - PLACEHOLDER until the solver is written.
#include "measurement/calvoro.h"

namespace ircam {
double CCalvoro::CalculateEquations(const double*, double, int, double start, double) const { return start; }
}  // namespace ircam
