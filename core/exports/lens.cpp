// lens.cpp - the exports of the lens-cap calibration and the calibration type.
#include <cstdint>

#include "core/exports/guard.h"
#include "core/library.h"
#include "ircam.h"

using namespace ircam;

extern "C" IRCAM_API void IRCAM_CALL BeginHandJiaoYan(void) {
    Guarded([] {
        // Without a running device session no frame would ever take the request.
        if (DefaultCamera().IsRunning()) LensCalib().BeginHand();
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IsHandJiaoYanOk(void) {
    return Guarded(int32_t{0}, [] { return LensCalib().IsDone() ? 1 : 0; });
}

// The calibration type is only stored.
extern "C" IRCAM_API int32_t IRCAM_CALL SetJiaoYanType(int32_t type) {
    return Guarded(int32_t{0}, [type] {
        const int32_t stored = static_cast<int32_t>(static_cast<uint32_t>(type) & 0xFFu);
        DefaultCamera().SetLensCapType(stored);
        return stored;
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL GetJiaoYanType(void) {
    return Guarded(int32_t{0}, [] { return DefaultCamera().LensCapType(); });
}

// The calibration type selects nothing: there is only the lens-cap calibration.
extern "C" IRCAM_API void IRCAM_CALL BeginAutoJiaoYan(void) {
    Guarded([] {});
}
