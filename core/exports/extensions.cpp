// extensions.cpp - the exports this library adds to the camera's interface.
#include "core/exports/guard.h"
#include "core/exports/structs.h"
#include "core/library.h"
#include "ircam.h"
#include "platform/message_route.h"

using namespace ircam;

// Serves hosts that use the library without handles: the calls work on the library's own
// calibration store and default camera. Those with a result answer -1 for a failure, an exception
// included.
extern "C" IRCAM_API void IRCAM_CALL SetMessageHandler(MessageCallback handler) {
    Guarded([handler] { platform::InstallMessageHandler(handler); });
}

extern "C" IRCAM_API int32_t IRCAM_CALL GetTemperatureMap(const uint16_t* grays, float* temperatures, int32_t count,
                                                          uint16_t roomGray) {
    // Converts through the calibration store alone, while IrcamGetTemperatureMap goes through the
    // camera's object parameters.
    return Guarded(int32_t{-1}, [=] { return CalibStore().TemperatureMap(grays, temperatures, count, roomGray); });
}

extern "C" IRCAM_API int32_t IRCAM_CALL GetStreamStatistics(IrcamStreamStats* stats, int32_t size) {
    return Guarded(int32_t{-1}, [=] {
        // Both mistakes share one value here; the handle API tells them apart.
        if (stats == nullptr || size < 0) return -1;
        return CopyPrefix(DefaultCamera().StreamStatistics(), stats, size);
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL GetCalibrationStatus(IrcamCalibrationStatus* status, int32_t size) {
    return Guarded(int32_t{-1}, [=] {
        if (status == nullptr || size < 0) return -1;
        return CopyPrefix(CalibStore().Status(), status, size);
    });
}
