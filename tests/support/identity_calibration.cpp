// identity_calibration.cpp - an identity calibration set for frame tests.
#include "support/identity_calibration.h"

#include <gtest/gtest.h>

#include <memory>

#include "calibration/calib_data.h"
#include "core/library.h"
#include "support/temp_dir.h"

namespace ircam::test {

// The first call writes the set file, and later calls load that same file again. The folder is
// static because its destructor deletes the file, which must outlast this call.
void LoadIdentityCalibration() {
    static std::unique_ptr<TempDir> folder;
    static std::string path;
    if (folder == nullptr) {
        folder = std::make_unique<TempDir>();
        path = folder->File("kivset.kiv");
        ASSERT_TRUE(WriteIdentityCalibrationSet(path));
    }
    CalibStore().LoadSet(path.c_str(), CCalibData::Slot::Current);
}

}  // namespace ircam::test
