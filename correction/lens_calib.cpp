// lens_calib.cpp - PLACEHOLDER until the lens-cap calibration is written.
#include "correction/lens_calib.h"

namespace ircam {
CLensCalib::CLensCalib() = default;
void CLensCalib::ProcessFrame(uint16_t*) {}
void CLensCalib::BeginHand() {}
bool CLensCalib::IsDone() const { return false; }
}  // namespace ircam
