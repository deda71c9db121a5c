// aux_files.cpp - adjtmp.dat (the environment values read when the store is built) and the
// slope write-back into the calibration-set file loaded last.
#include <cstdio>
#include <memory>
#include <string>

#include "calibration/calib_data.h"
#include "calibration/file_format.h"
#include "calibration/file_read.h"
#include "platform/lock.h"
#include "platform/platform.h"

namespace ircam {

using calfile::ReadExact;

namespace {

constexpr size_t kNameSize = 1000;  // buffer of the adjtmp.dat name, with its terminator

bool WriteExact(platform::File& file, const void* data, size_t size) {
    return file.Write(data, size) == static_cast<long long>(size);
}

}  // namespace

bool CCalibData::ReadEnvFile() {
    platform::Platform& os = platform::Os();
    const std::string directory = folder_.empty() ? os.CurrentDirectory() : folder_;
    char name[kNameSize];
    const int length = std::snprintf(name, sizeof name, "%s%cadjtmp.dat", directory.c_str(), os.PathSeparator());
    if (length < 0 || static_cast<size_t>(length) >= sizeof name) return false;  // would not fit: not read
    if (!os.FileExists(name)) return false;
    std::unique_ptr<platform::File> file = os.OpenFile(name, platform::FileMode::Read);
    if (file == nullptr) return false;
    int32_t magic = 0;
    if (!ReadExact(*file, &magic, sizeof magic) || magic != calfile::kEnvMagic) return false;
    int32_t unused = 0;
    if (!ReadExact(*file, &unused, sizeof unused)) return false;
    // A file cut short keeps the values before the cut; a value cut in the
    // middle is not stored (its few bytes would make a different number).
    for (float& value : envTemp_) {
        float read = 0.0f;
        if (!ReadExact(*file, &read, sizeof read)) return false;
        value = read;
    }
    return true;
}

bool CCalibData::GetEnvTemp(int index, float* out) const {
    if (index < 0 || index > 2) return false;
    if (out != nullptr) *out = envTemp_[index];
    return true;
}

int32_t CCalibData::SetSlope(double slope) {
    platform::Platform& os = platform::Os();
    if (lastPath_[0] == '\0' || !os.FileExists(lastPath_)) return -1;
    std::unique_ptr<platform::File> file = os.OpenFile(lastPath_, platform::FileMode::WriteExisting);
    if (file == nullptr) return -1;

    // The write-back ends with D; a file too short to hold it (cut since it
    // was loaded) is left as it is rather than extended with tables.
    bool ok = file->Size() >= calfile::kDAt + static_cast<long long>(sizeof slope);
    if (ok && currentFromLastPath_) {
        // The current tables are the file's own: header, tables and the value
        // after them go back as they were read, then the new D.
        const Tables& current = *SlotOf(Slot::Current).tables;
        ok = file->Seek(0);
        for (int32_t value : header_) ok = ok && WriteExact(*file, &value, sizeof value);
        ok = ok && WriteExact(*file, current.offset, sizeof current.offset) &&
             WriteExact(*file, current.gain, sizeof current.gain) &&
             WriteExact(*file, &postTableValue_, sizeof postTableValue_);
    } else if (ok) {
        // The current tables came from an interpolation or from another file:
        // they are not written into this one; only its D changes.
        ok = file->Seek(calfile::kDAt);
    }
    if (ok) {
        {
            platform::LockGuard lock(frameLock_);
            SlotOf(Slot::Current).d = slope;
        }
        ok = WriteExact(*file, &slope, sizeof slope);
    }
    const bool closed = file->Close();
    return ok && closed ? 1 : 0;
}

}  // namespace ircam
