// calibration.cpp - the exports of the calibration data.
#include "core/exports/guard.h"
#include "core/library.h"
#include "ircam.h"

using namespace ircam;

extern "C" IRCAM_API void IRCAM_CALL GetDAndE(double* d, double* e) {
    Guarded([=] { CalibStore().GetDAndE(d, e); });
}

extern "C" IRCAM_API void IRCAM_CALL ChangeTheDatFile(float ambient) {
    Guarded([ambient] { DefaultCamera().ChangeAmbient(ambient); });
}

extern "C" IRCAM_API void IRCAM_CALL SetDatCompensateMode(int32_t /*mode: no further effect*/) {
    Guarded([] { DefaultCamera().ApplyDeferredAmbient(); });
}

// A write-back cut short by an exception counts as a failed write (0).
extern "C" IRCAM_API int32_t IRCAM_CALL SetSlope(double slope) {
    return Guarded(int32_t{0}, [slope] { return CalibStore().SetSlope(slope); });
}

extern "C" IRCAM_API int32_t IRCAM_CALL GetEntironmentTemperature(float* out, int32_t index) {
    return Guarded(int32_t{0}, [=] { return CalibStore().GetEnvTemp(index, out) ? 1 : 0; });
}
