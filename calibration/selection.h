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

#include "base/library_directory.h"
#include "base/private.h"
#include "calibration/calib_data.h"
#include "calibration/file_link.h"

namespace ircam {

// Fills list with the calibration-set files of folder (null or empty: the
// current directory; a camera does this once). A directory without any leaves the
// list as it was. Returns false, with the list empty, when the directory
// could not be listed (no descriptor left, say) or a name could not be
// added (no memory): then the list is not built, and is to be built at the
// next occasion rather than taken as empty, or partial, for good.
bool BuildSetList(CFileLink& list, const char* folder = nullptr);

// Selects for t10, a temperature in tenths of a degree: loads into store
// the files of list chosen by the rules above, opened in directory (an
// empty directory is first set to the current one). The numbers probed lie
// in 51..399 besides the exact one; names that would not fit their
// 1000-character buffer are never probed or loaded.
void SelectSet(CCalibData& store, const CFileLink& list, LibraryDirectory& directory, float t10);

// Ignores t outside 5.0..40.0 or not a number; otherwise selects for t x 10.
void ApplyAmbient(CCalibData& store, const CFileLink& list, LibraryDirectory& directory, float t);

}  // namespace ircam

#endif
