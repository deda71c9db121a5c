// ambient.cpp - the ambient temperature from the host to the selection.
#include "core/ambient.h"

#include "calibration/selection.h"
#include "core/state.h"

namespace ircam {

// Takes an ambient temperature to the calibration selection. The list is built first because the
// selection looks file names up in it. While the device runs the temperature is only recorded, and
// ApplyDeferredAmbient selects for it later.
void BuildSetListOnce(CFileLink& list) {
    if (!TakeListBuildTurn()) return;
    try {
        BuildSetList(list);
    } catch (...) {
        ReturnListBuildTurn();
        throw;
    }
}

void ChangeAmbient(const LibraryObjects& objects, float ambient) {
    BuildSetListOnce(objects.setList);
    if (IsRunning()) {
        SetDeferredTemp(ambient);
        return;
    }
    ApplyAmbient(objects.calib, objects.setList, objects.directory, ambient);
}

void ApplyDeferredAmbient(const LibraryObjects& objects) {
    ApplyAmbient(objects.calib, objects.setList, objects.directory, DeferredTemp());
}

}  // namespace ircam
