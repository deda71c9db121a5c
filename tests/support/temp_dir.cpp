// temp_dir.cpp - temporary folders and the identity calibration set.
#include "support/temp_dir.h"

#include <filesystem>
#include <random>

#include "calset.h"

namespace ircam::test {

// TempDir claims a randomly numbered folder and deletes it on destruction, while
// WriteIdentityCalibrationSet builds a uniform set in memory and writes it to any path given.
TempDir::TempDir() {
    namespace fs = std::filesystem;
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("ircam-test-" + std::to_string(random()));
        std::error_code error;
        // False also when the name already exists, so an existing folder is not adopted and
        // another number is tried.
        if (fs::create_directory(candidate, error)) {
            path_ = candidate.string();
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code error;
    // The error_code overload reports a failed removal without throwing from the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
}

bool WriteIdentityCalibrationSet(const std::string& path, const char* cameraNo, double d, double e) {
    calset::CalibrationSet set = calset::UniformSet(1.0f, 0.0f);
    set.d = d;
    set.e = e;
    calset::SetCameraNumber(set, cameraNo);
    return calset::WriteCalibrationSet(path, set);
}

}  // namespace ircam::test
