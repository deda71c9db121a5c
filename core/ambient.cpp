// ambient.cpp - the ambient temperature from the host to the selection.
#include "core/ambient.h"

#include "calibration/selection.h"
#include "core/state.h"

namespace ircam {

void BuildSetListOnce(CFileLink& list) {
    if (!TakeListBuildTurn()) return;
    bool built = false;
    try {
        built = BuildSetList(list);
    } catch (...) {
        ReturnListBuildTurn();
        throw;
    }
    // A listing that failed is no empty folder: the next OpenDevice or
    // ChangeTheDatFile lists again.
    if (!built) ReturnListBuildTurn();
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
