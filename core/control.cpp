// control.cpp - the camera control and settings exports.
#include <cstring>

#include "calibration/calib_data.h"
#include "core/command.h"
#include "core/device.h"
#include "core/library.h"
#include "core/state.h"
#include "ircam.h"
#include "measurement/camera_params.h"
#include "platform/platform.h"

using namespace ircam;

namespace {
// Passes the host's control and settings calls on to the library's command, address, calibration
// and statistics functions. Pointers from the host are tested for null before use. The two status
// calls copy a snapshot out under a size given by the host, and a few setters store nothing and
// just return a value formed from their argument.
constexpr int kFocusToneHz = 3000;
constexpr int kFocusToneMs = 80;
}  // namespace

extern "C" IRCAM_API int32_t IRCAM_CALL AutoFocus(int32_t type) {
    static constexpr uint8_t kFocusArgument[3] = {0x00, 0x03, 0x04};
    // Keeps type within the three-entry table. Any other value comes back unchanged and no command
    // is sent: 5 returns 5, while 1 sends argument 0x03.
    if (type < 0 || type > 2) return type;
    // The sequence number is used up even when the send fails.
    if (IssueCommand(kCodeFocus, kFocusArgument[type]) == 0) return 0;
    // Reached only after the command was sent, so the result is that of the tone.
    return platform::Os().Beep(kFocusToneHz, kFocusToneMs);
}

extern "C" IRCAM_API void IRCAM_CALL PutCameraIPAddress(const char* address) {
    if (address == nullptr) return;
    // At most 99 characters are kept; a longer text is cut there, never
    // written past the 100 bytes.
    char* text = CameraAddressText();
    size_t length = 0;
    while (length < kCameraAddressSize - 1 && address[length] != '\0') ++length;
    // memmove also copes with a host that passes this same text back in. With length at most 99,
    // the terminator lands within the buffer.
    std::memmove(text, address, length);
    text[length] = '\0';
}

extern "C" IRCAM_API void IRCAM_CALL GetCameraNo(char* buffer) {
    if (buffer == nullptr) return;
    CalibStore().CopyCameraNo(buffer);
}

extern "C" IRCAM_API CameraParams* IRCAM_CALL GetCameraParameter(void) { return LiveCameraParams(); }

extern "C" IRCAM_API int32_t IRCAM_CALL SetFrameSpeed(int32_t value) { return value; }

extern "C" IRCAM_API int32_t IRCAM_CALL SetImageFilter(int32_t value) { return value; }

extern "C" IRCAM_API int32_t IRCAM_CALL ControlScaleLadder(int32_t value) {
    // Two's-complement wrap from the largest value to the smallest.
    return static_cast<int32_t>(static_cast<uint32_t>(value) + 1u);
}

extern "C" IRCAM_API int32_t IRCAM_CALL GetStreamStatistics(IrcamStreamStats* stats, int32_t size) {
    if (stats == nullptr || size < 0) return -1;
    IrcamStreamStats snapshot = StreamStatistics();
    // The smaller of the two sizes is copied, so a host with a shorter structure gets its leading
    // bytes and a larger one keeps its remaining bytes untouched. A size of 0 copies nothing and
    // returns 0.
    size_t count = static_cast<size_t>(size) < sizeof snapshot ? static_cast<size_t>(size) : sizeof snapshot;
    std::memcpy(stats, &snapshot, count);
    return static_cast<int32_t>(count);
}

extern "C" IRCAM_API int32_t IRCAM_CALL GetCalibrationStatus(IrcamCalibrationStatus* status, int32_t size) {
    // A negative size must be refused before the cast below, which would turn -1 into the largest
    // size_t and select the whole structure.
    if (status == nullptr || size < 0) return -1;
    const IrcamCalibrationStatus snapshot = CalibStore().Status();
    size_t count = static_cast<size_t>(size) < sizeof snapshot ? static_cast<size_t>(size) : sizeof snapshot;
    std::memcpy(status, &snapshot, count);
    return static_cast<int32_t>(count);
}
