// extensions.cpp - the exports this library adds to the camera's interface.
#include <cstring>

#include "base/messages.h"
#include "core/device.h"
#include "core/exports/guard.h"
#include "core/library.h"
#include "ircam.h"

using namespace ircam;

namespace {

// Copies min(size, sizeof value) bytes of value to out: the convention of
// the extensions' structs, which may grow at their end.
template <typename Struct>
int32_t CopyPrefix(const Struct& value, Struct* out, int32_t size) {
    const size_t count = static_cast<size_t>(size) < sizeof value ? static_cast<size_t>(size) : sizeof value;
    std::memcpy(out, &value, count);
    return static_cast<int32_t>(count);
}

}  // namespace

extern "C" IRCAM_API void IRCAM_CALL SetMessageHandler(MessageCallback handler) {
    Guarded([handler] { InstallMessageHandler(handler); });
}

extern "C" IRCAM_API int32_t IRCAM_CALL GetTemperatureMap(const uint16_t* grays, float* temperatures, int32_t count,
                                                          uint16_t roomGray) {
    return Guarded(int32_t{-1}, [=] { return CalibStore().TemperatureMap(grays, temperatures, count, roomGray); });
}

extern "C" IRCAM_API int32_t IRCAM_CALL GetStreamStatistics(IrcamStreamStats* stats, int32_t size) {
    return Guarded(int32_t{-1}, [=] {
        if (stats == nullptr || size < 0) return -1;
        return CopyPrefix(StreamStatistics(), stats, size);
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL GetCalibrationStatus(IrcamCalibrationStatus* status, int32_t size) {
    return Guarded(int32_t{-1}, [=] {
        if (status == nullptr || size < 0) return -1;
        return CopyPrefix(CalibStore().Status(), status, size);
    });
}
