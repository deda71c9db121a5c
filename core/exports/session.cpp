// session.cpp - the exports of the device session.
#include "core/exports/guard.h"
#include "core/library.h"
#include "ircam.h"

using namespace ircam;

// The second argument is ignored, whatever the host passes. The session belongs to the default
// camera, the same object that CloseDevice closes.
extern "C" IRCAM_API int32_t IRCAM_CALL OpenDevice(void* context, int32_t /*reserved*/, FrameCallback callback,
                                                   uint16_t* frameBuffer) {
    return Guarded(int32_t{0}, [&] { return DefaultCamera().OpenDefault(context, callback, frameBuffer); });
}

extern "C" IRCAM_API int32_t IRCAM_CALL CloseDevice(void) {
    return Guarded(int32_t{-1}, [] { return DefaultCamera().Close(true); });
}
