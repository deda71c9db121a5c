// library.h - the library's static objects, constructed at load in a fixed order.
#ifndef IRCAM_CORE_LIBRARY_H
#define IRCAM_CORE_LIBRARY_H

namespace ircam {

class CCalibData;
class CLensCalib;
class CFileLink;

CCalibData& CalibStore();   // the calibration store
CLensCalib& LensCalib();    // the lens calibration object
CFileLink& SetList();       // the list of calibration-set files

}  // namespace ircam

#endif
