// sim_files.h - the calibration files that match the simulated sensor,
// written with the calibration-set writer of tools/calset: its factory
// calibration, whose gain and offset tables undo the sensor's response and
// its vignette (sensor.h, FactoryCalibration).
#ifndef IRCAM_TOOLS_SIM_SIM_FILES_H
#define IRCAM_TOOLS_SIM_SIM_FILES_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sensor.h"

namespace ircam::sim {

struct CalibrationFilesOptions {
    std::vector<double> ambients{20.0, 24.0, 30.0};  // one numbered file each
    double defaultAmbient = 24.0;                    // the content of kivset.kiv
    uint32_t seed = 1;
    double vignette = SensorOptions{}.vignette;  // the depth of the vignette the tables undo
    std::string cameraNumber = "SIM000001";
    std::array<float, 3> environment{24.0f, 24.0f, 24.0f};  // adjtmp.dat
};

// The file name of the calibration set of an ambient temperature, e.g.
// kivset240.kiv for 24.0.
std::string CalibrationFileName(double ambient);

// Writes kivset<tenths>.kiv for every ambient, kivset.kiv and adjtmp.dat
// into folder. Returns false with a reason when a file cannot be written.
bool WriteCalibrationFiles(const std::string& folder, const CalibrationFilesOptions& options,
                           std::string* error);

}  // namespace ircam::sim

#endif  // IRCAM_TOOLS_SIM_SIM_FILES_H
