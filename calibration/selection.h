// selection.h - choice of the calibration set by ambient temperature.
//
// The calibration-set files are named by their ambient temperature in
// tenths of a degree (kivset240.kiv for 24.0 degrees). A selection loads
// the file of the requested number into the current set or, when there is
// none, the nearest two numbered files into the lower and upper sets and
// interpolates (or extrapolates) the current set between them; with no
// numbered file at all it loads kivset.kiv.
#ifndef IRCAM_CALIBRATION_SELECTION_H
#define IRCAM_CALIBRATION_SELECTION_H

namespace ircam {

// Fills the list of calibration-set files from the current directory
// (once per process, by the caller that won TakeListBuildTurn()).
void BuildSetList();

// Selects for t10, a temperature in tenths of a degree. The numbers probed
// lie in 51..399 besides the exact one; names that would not fit their
// 1000-character buffer are never probed or loaded.
void SelectSet(float t10);

// Ignores t outside 5.0..40.0 or not a number; otherwise selects for t x 10.
void ApplyAmbient(float t);

// The temperature that ChangeTheDatFile recorded last while the device ran.
float DeferredTemp();

}  // namespace ircam

#endif
