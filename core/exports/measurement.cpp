// measurement.cpp - the exports of the temperature conversion.
#include <limits>

#include "core/exports/guard.h"
#include "core/library.h"
#include "ircam.h"

using namespace ircam;

// GetTemperature leaves byte 98 of the parameter block alone: the host reads
// the live block at any time and nothing in the library reads that byte.
// Its failure value is not a number: every float is some temperature.
extern "C" IRCAM_API float IRCAM_CALL GetTemperature(uint16_t gray, uint16_t roomGray) {
    return Guarded(std::numeric_limits<float>::quiet_NaN(),
                   [=] { return CalibStore().GrayToTemperature(gray, CalibStore().Scale().RoomTemperature(), roomGray); });
}

extern "C" IRCAM_API uint16_t IRCAM_CALL GetGrayValueByTemperature(float temperature, float roomTemperature,
                                                                   uint16_t roomGray) {
    return Guarded(uint16_t{0},
                   [=] { return CalibStore().TemperatureToGray(temperature, roomTemperature, roomGray); });
}

extern "C" IRCAM_API uint16_t IRCAM_CALL SetShiWen(float roomTemperature, uint16_t roomGray) {
    return Guarded(uint16_t{0}, [=] {
        CalibStore().Scale().SetRoomTemperature(roomTemperature);
        return roomGray;
    });
}
