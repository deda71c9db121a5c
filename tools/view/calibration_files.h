// calibration_files.h - which calibration set the library uses for an
// ambient temperature, told from the calibration files beside it.
//
// The library loads the numbered file of the temperature (tenths of a
// degree) or interpolates between the nearest numbered files, and falls
// back to the default file; it finds the numbered files only when the
// working directory is its own folder. The viewer shows the user the
// outcome of that choice in words.
#ifndef IRCAM_TOOLS_VIEW_CALIBRATION_FILES_H
#define IRCAM_TOOLS_VIEW_CALIBRATION_FILES_H

#include <string>
#include <vector>

namespace ircam::view {

struct CalibrationFiles {
    std::vector<int> numbers;  // of kivset<N>.kiv, ascending
    bool hasDefault = false;   // kivset.kiv is there
    bool listed = false;       // the working directory is the library's folder
};

// The calibration files in the library's folder.
CalibrationFiles ListCalibrationFiles(const std::string& libraryDir);

// The set the library selects for celsius, e.g. "kivset240.kiv",
// "interpolated between kivset200.kiv and kivset300.kiv", "kivset.kiv
// (default)" or "none".
std::string DescribeSelection(double celsius, const CalibrationFiles& files);

}  // namespace ircam::view

#endif  // IRCAM_TOOLS_VIEW_CALIBRATION_FILES_H
