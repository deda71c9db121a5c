// selection.h - choice of the calibration set by ambient temperature.
#ifndef IRCAM_CALIBRATION_SELECTION_H
#define IRCAM_CALIBRATION_SELECTION_H

namespace ircam {

// Builds the list of calibration-set files (once per process, by the
// caller that won TakeListBuildTurn()).
void BuildSetList();

}  // namespace ircam

#endif
