// lens.cpp - the exports of the lens-cap calibration and the calibration type.
#include <atomic>
#include <cstdint>

#include "core/exports/guard.h"
#include "core/library.h"
#include "core/state.h"
#include "ircam.h"

using namespace ircam;

namespace {
// The calibration type, 0..255; host threads only, read and written whole.
std::atomic<int32_t> g_jiaoYanType{0};
}  // namespace

extern "C" IRCAM_API void IRCAM_CALL BeginHandJiaoYan(void) {
    Guarded([] {
        // Without a running device session no frame would ever take the request.
        if (IsRunning()) LensCalib().BeginHand();
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IsHandJiaoYanOk(void) {
    return Guarded(int32_t{0}, [] { return LensCalib().IsDone() ? 1 : 0; });
}

// The calibration type is only stored.
extern "C" IRCAM_API int32_t IRCAM_CALL SetJiaoYanType(int32_t type) {
    return Guarded(int32_t{0}, [type] {
        const int32_t stored = static_cast<int32_t>(static_cast<uint32_t>(type) & 0xFFu);
        g_jiaoYanType.store(stored, std::memory_order_relaxed);
        return stored;
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL GetJiaoYanType(void) {
    return Guarded(int32_t{0}, [] { return g_jiaoYanType.load(std::memory_order_relaxed); });
}

// The calibration type selects nothing: there is only the lens-cap calibration.
extern "C" IRCAM_API void IRCAM_CALL BeginAutoJiaoYan(void) {
    Guarded([] {});
}
