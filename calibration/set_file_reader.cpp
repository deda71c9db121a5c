// set_file_reader.cpp - the calibration-set file read into staged tables.
#include "calibration/set_file_reader.h"

#include <memory>

#include "base/messages.h"
#include "calibration/file_read.h"
#include "platform/message_route.h"
#include "platform/platform.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the calibration files are read straight into place: little-endian hosts only"
#endif

namespace ircam {

// Checks the end marker at the tail first, then takes the camera number from the tail, then
// rewinds and reads the fields in file order. Nearly every read after the rewind continues where
// the last one stopped, so adding, dropping or reordering one shifts all that follow.
bool ReadSetFile(const char* path, IrcamCamera* subject, float* offset, float* gain, SetFileFields* fields) {
    using namespace calfile;
    platform::Platform& os = platform::Os();
    if (!os.FileExists(path)) return false;
    std::unique_ptr<platform::File> file = os.OpenFile(path, platform::FileMode::Read);
    if (file == nullptr) return false;
    const long long size = file->Size();

    int32_t endMarker = 0;
    // The size test comes first so that the seek offset can't be negative.
    if (size < kEndMarkerBytes || !file->Seek(size - kEndMarkerBytes) ||
        !ReadExact(*file, &endMarker, sizeof endMarker) || endMarker != kEndMarker) {
        file->Close();
        platform::ShowMessage(subject, kTextBadFormat, kCaptionNotice,
                              platform::kMessageOk | platform::kMessageIconWarning);
        return false;
    }

    // Optional: a file too short for the tail, or a failed seek, leaves cameraNo as the caller
    // filled it and the read goes on.
    if (size >= kTailBytes && file->Seek(size - kTailBytes)) {
        file->Read(fields->cameraNo, kCameraNumberBytes);  // a short read keeps what it delivered
    }

    fields->postTableValue = 0;
    fields->d = 0.0;
    fields->e = 0.0;
    int32_t records = 0;
    bool ok = file->Seek(0);
    // Once ok is false, the && chains skip every later read.
    for (int32_t& value : fields->header) ok = ok && ReadExact(*file, &value, sizeof value);
    ok = ok && ReadExact(*file, offset, kTableBytes) && ReadExact(*file, gain, kTableBytes) &&
         ReadExact(*file, &fields->postTableValue, sizeof fields->postTableValue) &&
         ReadExact(*file, &fields->d, sizeof fields->d) && ReadExact(*file, &fields->e, sizeof fields->e) &&
         ReadExact(*file, &records, sizeof records);
    if (!ok) return false;
    // Clamping to 0..kMaxRecords keeps p at or beyond kRecordsAt; a count of -5 is taken as 0,
    // giving p = kRecordsAt.
    if (records < 0) records = 0;
    if (records > kMaxRecords) records = kMaxRecords;

    // The records are not used: step over them. They must all be there.
    const long long p = kRecordsAt + kRecordBytes * records;
    if (p > size || !file->Seek(p)) return false;

    static_assert(sizeof(CameraParams) == kParamsBytes, "the block is read straight into place");
    fields->params = CameraParams{};
    fields->paramsRead = false;
    // A file that ends exactly at p is still accepted, with zeroed params and paramsRead false.
    if (p < size) {
        if (!ReadExact(*file, &fields->params, sizeof fields->params)) return false;
        fields->paramsRead = true;
        // Up to three unused doubles; the file may end within them.
        double unused = 0.0;
        // A double that is absent or cut short only clears more, which skips the marker as well;
        // the function still returns true.
        bool more = ReadExact(*file, &unused, sizeof unused);
        more = more && p + kUnusedDoublesAfterP + 8 < size && ReadExact(*file, &unused, sizeof unused);
        more = more && p + kUnusedDoublesAfterP + 16 < size && ReadExact(*file, &unused, sizeof unused);
        // Needs all three doubles consumed, since the marker is read without a seek.
        if (more && p + kFormatMarkerAfterP < size) {
            int32_t marker = 0;
            if (!ReadExact(*file, &marker, sizeof marker)) return false;
            if (marker != kFormatMarker) platform::ShowMessage(subject, kTextOldFormat, "", platform::kMessageOk);
            // The value is discarded, but a file reaching past this offset must hold the whole
            // float: two bytes there make the read fail.
            if (p + kLastFloatAfterP < size) {
                float last = 0.0f;
                if (!ReadExact(*file, &last, sizeof last)) return false;
            }
        }
    }
    file->Close();
    return true;
}

}  // namespace ircam
