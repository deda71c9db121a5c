// guard.h - the one way an export runs its body.
//
// A C++ exception must never leave an extern "C" function: in a C host
// that is undefined behaviour, in practice a crash. Every export of
// core/exports/ is a few lines that call into the library inside Guarded,
// which returns what the body returns, or the export's failure value when
// the body threw anything (an allocation that failed, mostly).
#ifndef IRCAM_CORE_EXPORTS_GUARD_H
#define IRCAM_CORE_EXPORTS_GUARD_H

#include <utility>

#include "base/private.h"

namespace ircam {

// For an export with a result: failure is what the caller sees when body throws.
template <typename Result, typename Body>
Result Guarded(Result failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return failure;
    }
}

// For an export without a result: an exception ends the call, nothing more.
template <typename Body>
void Guarded(Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
    }
}

}  // namespace ircam

#endif
