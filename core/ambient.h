// ambient.h - ChangeTheDatFile and SetDatCompensateMode over given objects.
#ifndef IRCAM_CORE_AMBIENT_H
#define IRCAM_CORE_AMBIENT_H

#include "base/private.h"
#include "core/library.h"

namespace ircam {

// Builds the calibration-set list the first time it is called in the
// process (or again after a build that failed with an exception).
void BuildSetListOnce(CFileLink& list);

// Builds the list once; while the device runs records ambient for
// ApplyDeferredAmbient, otherwise selects for it at once.
void ChangeAmbient(const LibraryObjects& objects, float ambient);

// Selects for the temperature recorded last while the device ran.
void ApplyDeferredAmbient(const LibraryObjects& objects);

}  // namespace ircam

#endif
