// temp_dir.h - a real temporary folder under the system's temp directory,
// removed with everything in it when the object goes.
#ifndef IRCAM_TESTS_SUPPORT_TEMP_DIR_H
#define IRCAM_TESTS_SUPPORT_TEMP_DIR_H

#include <filesystem>
#include <string>

namespace ircam::test {

// The system's separator in file names ('\\' on Windows, '/' elsewhere).
inline constexpr char kPathSeparator = static_cast<char>(std::filesystem::path::preferred_separator);

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    // The full name of a file in the folder, with the system's separator.
    std::string File(const std::string& name) const {
        return path_ + kPathSeparator + name;
    }

private:
    std::string path_;
};

// Writes a calibration-set file with gain 1 and offset 0 for every pixel
// (so corrected frames equal raw ones), D and E as given, no records, a
// zero parameter block, the current format marker, the camera number (up
// to 9 characters) and the end marker. False when it cannot be written.
bool WriteIdentityCalibrationSet(const std::string& path, const char* cameraNo = "TEST00001",
                                 double d = 0.0, double e = 0.0);

}  // namespace ircam::test

#endif
