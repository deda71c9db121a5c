// file_read.h - whole reads from the calibration folder's files, for the
// readers of calibration/ (the calibration set, adjtmp.dat).
#ifndef IRCAM_CALIBRATION_FILE_READ_H
#define IRCAM_CALIBRATION_FILE_READ_H

#include <cstddef>

#include "base/private.h"
#include "platform/platform.h"

namespace ircam::calfile {

// True when the read delivered all size bytes.
inline bool ReadExact(platform::File& file, void* buffer, size_t size) {
    return file.Read(buffer, size) == static_cast<long long>(size);
}

}  // namespace ircam::calfile

#endif
