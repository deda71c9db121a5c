// control.cpp - the camera control and settings exports.
#include <cstring>

#include "core/command.h"
#include "core/exports/guard.h"
#include "core/library.h"
#include "ircam.h"
#include "platform/platform.h"

using namespace ircam;

namespace {
constexpr int kFocusToneHz = 3000;
constexpr int kFocusToneMs = 80;
}  // namespace

extern "C" IRCAM_API int32_t IRCAM_CALL AutoFocus(int32_t type) {
    return Guarded(int32_t{0}, [type]() -> int32_t {
        static constexpr uint8_t kFocusArgument[3] = {0x00, 0x03, 0x04};
        if (type < 0 || type > 2) return type;
        // The sequence number is used up even when the send fails.
        if (DefaultCamera().IssueCommand(kCodeFocus, kFocusArgument[type]) == 0) return 0;
        return platform::Os().Beep(kFocusToneHz, kFocusToneMs);
    });
}

extern "C" IRCAM_API void IRCAM_CALL PutCameraIPAddress(const char* address) {
    Guarded([address] {
        if (address == nullptr) return;
        // At most 99 characters are kept; a longer text is cut there, never
        // written past the 100 bytes.
        char* text = DefaultCamera().AddressText();
        size_t length = 0;
        while (length < kCameraAddressSize - 1 && address[length] != '\0') ++length;
        std::memmove(text, address, length);
        text[length] = '\0';
    });
}

extern "C" IRCAM_API void IRCAM_CALL GetCameraNo(char* buffer) {
    Guarded([buffer] {
        if (buffer != nullptr) CalibStore().CopyCameraNo(buffer);
    });
}

extern "C" IRCAM_API CameraParams* IRCAM_CALL GetCameraParameter(void) {
    return Guarded(static_cast<CameraParams*>(nullptr), [] { return CalibStore().Scale().Params().Live(); });
}

// The three settings take no action in the camera. Like every export they
// run guarded, although nothing in them can throw.
extern "C" IRCAM_API int32_t IRCAM_CALL SetFrameSpeed(int32_t value) {
    return Guarded(int32_t{0}, [value] { return value; });
}

extern "C" IRCAM_API int32_t IRCAM_CALL SetImageFilter(int32_t value) {
    return Guarded(int32_t{0}, [value] { return value; });
}

extern "C" IRCAM_API int32_t IRCAM_CALL ControlScaleLadder(int32_t value) {
    // Two's-complement wrap from the largest value to the smallest.
    return Guarded(int32_t{0}, [value] { return static_cast<int32_t>(static_cast<uint32_t>(value) + 1u); });
}
