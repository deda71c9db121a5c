// lens_exports.cpp - the exports of the lens-cap calibration and the calibration type.
#include <atomic>
#include <cstdint>

#include "core/library.h"
#include "core/state.h"
#include "correction/lens_calib.h"
#include "ircam.h"

namespace ircam {
namespace {
// The calibration type, 0..255; host threads only, read and written whole.
std::atomic<int32_t> g_jiaoYanType{0};
}  // namespace
}  // namespace ircam

extern "C" IRCAM_API void IRCAM_CALL BeginHandJiaoYan(void) {
    // Without a running device session no frame would ever take the request.
    if (ircam::IsRunning()) ircam::LensCalib().BeginHand();
}

extern "C" IRCAM_API int32_t IRCAM_CALL IsHandJiaoYanOk(void) { return ircam::LensCalib().IsDone() ? 1 : 0; }

extern "C" IRCAM_API int32_t IRCAM_CALL SetJiaoYanType(int32_t type) {
    const int32_t stored = static_cast<int32_t>(static_cast<uint32_t>(type) & 0xFFu);
    ircam::g_jiaoYanType.store(stored, std::memory_order_relaxed);
    return stored;
}

extern "C" IRCAM_API int32_t IRCAM_CALL GetJiaoYanType(void) {
    return ircam::g_jiaoYanType.load(std::memory_order_relaxed);
}

// The calibration type selects nothing: there is only the lens-cap calibration.
extern "C" IRCAM_API void IRCAM_CALL BeginAutoJiaoYan(void) {}
