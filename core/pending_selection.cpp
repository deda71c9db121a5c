// pending_selection.cpp - stand-in for the calibration-set list builder
// until calibration/ defines it: a weak definition that the real one
// replaces at link time. Remove this file once calibration/ defines it.
#include "calibration/selection.h"

namespace ircam {
__attribute__((weak)) void BuildSetList() {}
}  // namespace ircam
