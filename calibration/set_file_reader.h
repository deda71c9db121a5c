// set_file_reader.h - reads a calibration-set file (layout in
// calibration/file_format.h) into staged tables and fields, for the store
// to commit. The reader changes nothing but what it is handed.
#ifndef IRCAM_CALIBRATION_SET_FILE_READER_H
#define IRCAM_CALIBRATION_SET_FILE_READER_H

#include <cstdint>

#include "base/frame.h"
#include "base/private.h"
#include "calibration/file_format.h"
#include "ircam.h"

namespace ircam {

// The small fields of one calibration-set file.
struct SetFileFields {
    int32_t header[calfile::kHeaderWords];
    // In: the number to keep; out: with as many of the file's characters
    // laid over it as its tail delivered (none in a file too short for it).
    char cameraNo[calfile::kCameraNumberBytes];
    int32_t postTableValue;
    double d;
    double e;
    CameraParams params;
    bool paramsRead;  // the file holds the parameter block
};

// Reads the file at path: its offset and gain tables into offset and gain
// (kFramePixels floats each), the rest into *fields. False when the file is
// missing, cannot be opened, lacks the end marker (then with the
// wrong-format message about subject) or ends inside a field it must hold;
// the staged tables and fields may then hold part of the file. A file of
// the old format shows the old-format message and is read. Messages are
// shown on the calling thread.
bool ReadSetFile(const char* path, IrcamCamera* subject, float* offset, float* gain, SetFileFields* fields);

}  // namespace ircam

#endif
