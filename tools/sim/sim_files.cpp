// sim_files.cpp - writes the calibration files of the simulated sensor.
#include "sim_files.h"

#include <cmath>

#include "calset.h"

namespace ircam::sim {

namespace {

// Writes the simulated camera's calibration files into a folder: one set for each listed ambient
// temperature, one for the default ambient under a fixed name, and an environment file. Every set
// is built from the same seed and vignette, so the files describe one sensor at different
// ambients. Writing stops at the first failure with the path in *error, and files already written
// stay.
bool WriteSet(const std::string& path, double ambient, const CalibrationFilesOptions& options,
              std::string* error) {
    Calibration cal = FactoryCalibration(ambient, options.seed, options.vignette);
    calset::CalibrationSet set = calset::UniformSet(1.0f, 0.0f);
    set.offset = std::move(cal.offset);
    set.gain = std::move(cal.gain);
    set.params = MakeCameraParams(DefaultPolynomial());
    set.d = 1.0;
    set.e = 0.0;
    calset::SetCameraNumber(set, options.cameraNumber);
    if (!calset::WriteCalibrationSet(path, set)) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace

std::string CalibrationFileName(double ambient) {
    // Rounds to whole tenths, so 24.0 gives "kivset240.kiv"; ambients that round to the same tenth
    // share a name.
    long tenths = std::lround(ambient * 10.0);
    return "kivset" + std::to_string(tenths) + ".kiv";
}

bool WriteCalibrationFiles(const std::string& folder, const CalibrationFilesOptions& options,
                           std::string* error) {
    for (double ambient : options.ambients)
        if (!WriteSet(folder + "/" + CalibrationFileName(ambient), ambient, options, error)) return false;
    if (!WriteSet(folder + "/kivset.kiv", options.defaultAmbient, options, error)) return false;
    const auto& env = options.environment;
    if (!calset::WriteEnvFile(folder + "/adjtmp.dat", env[0], env[1], env[2])) {
        *error = "cannot write " + folder + "/adjtmp.dat";
        return false;
    }
    return true;
}

}  // namespace ircam::sim
