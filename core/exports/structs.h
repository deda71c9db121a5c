// structs.h - the size convention of the exports' structs.
#ifndef IRCAM_CORE_EXPORTS_STRUCTS_H
#define IRCAM_CORE_EXPORTS_STRUCTS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/private.h"

namespace ircam {

// Copies min(size, sizeof value) bytes of value to out (size >= 0): the
// convention of the extensions' structs, which may grow at their end.
template <typename Struct>
int32_t CopyPrefix(const Struct& value, Struct* out, int32_t size) {
    const size_t count = static_cast<size_t>(size) < sizeof value ? static_cast<size_t>(size) : sizeof value;
    std::memcpy(out, &value, count);
    return static_cast<int32_t>(count);
}

}  // namespace ircam

#endif
