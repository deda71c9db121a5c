// library.h - the library's process-wide objects.
//
// They are constructed at load in a fixed order (core/library.cpp) and
// handed down from here: the code below core/ never reaches for them, it
// gets them as arguments. Only core/exports/ (and tests) call the
// accessors.
#ifndef IRCAM_CORE_LIBRARY_H
#define IRCAM_CORE_LIBRARY_H

#include "base/library_directory.h"
#include "base/private.h"
#include "calibration/calib_data.h"
#include "calibration/file_link.h"
#include "correction/lens_calib.h"

namespace ircam {

// The objects a session and a selection work on.
struct LibraryObjects {
    CCalibData& calib;             // the calibration store
    CLensCalib& lens;              // the lens calibration object
    CFileLink& setList;            // the list of calibration-set files
    LibraryDirectory& directory;   // where the calibration-set files are opened
};

LibraryObjects Objects();
CCalibData& CalibStore();
CLensCalib& LensCalib();
CFileLink& SetList();
LibraryDirectory& ProcessLibraryDirectory();

}  // namespace ircam

#endif
