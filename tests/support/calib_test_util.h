// calib_test_util.h - what the tests of the calibration store share, in
// every program that has them: scoped current and library directories, a
// heap-allocated store, and calibration-set files written with the
// calibration-set writer.
#ifndef IRCAM_TESTS_SUPPORT_CALIB_TEST_UTIL_H
#define IRCAM_TESTS_SUPPORT_CALIB_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "base/library_directory.h"
#include "calibration/calib_data.h"
#include "calset.h"
#include "core/library.h"

namespace ircam::test {

// Makes directory the process's current directory and restores the old one.
class ScopedCurrentDirectory {
public:
    explicit ScopedCurrentDirectory(const std::string& directory) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(directory);
    }
    ~ScopedCurrentDirectory() {
        std::error_code error;
        std::filesystem::current_path(saved_, error);
    }
    ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
    ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

private:
    std::filesystem::path saved_;
};

// Sets the process's library directory text and restores the old one.
class ScopedLibraryDirectory {
public:
    explicit ScopedLibraryDirectory(const std::string& directory) : saved_(ProcessLibraryDirectory().Text()) {
        Set(directory);
    }
    ~ScopedLibraryDirectory() { ProcessLibraryDirectory().Set(saved_.c_str(), saved_.size()); }
    ScopedLibraryDirectory(const ScopedLibraryDirectory&) = delete;
    ScopedLibraryDirectory& operator=(const ScopedLibraryDirectory&) = delete;

    static void Set(const std::string& directory) {
        ASSERT_TRUE(ProcessLibraryDirectory().Set(directory.c_str(), directory.size()));
    }

private:
    std::string saved_;
};

// A store of its own (about 10 MB, so on the heap); tables all zero.
inline std::unique_ptr<CCalibData> NewStore() { return std::make_unique<CCalibData>(); }

// A uniform set whose every field says which file it is: offset, gain, D,
// E, header, value after the tables and camera number derive from tag.
inline calset::CalibrationSet TaggedSet(int tag, float offset, float gain = 1.0f) {
    calset::CalibrationSet set = calset::UniformSet(gain, offset);
    set.header = {tag, tag + 1, tag + 2, tag + 3};
    set.postTableValue = 1000 + tag;
    set.d = tag;
    set.e = -tag;
    set.params.ReferenceTemperature = tag;
    set.params.Coefficients[0] = tag;
    calset::SetCameraNumber(set, "CAM" + std::to_string(tag));
    return set;
}

}  // namespace ircam::test

#endif
