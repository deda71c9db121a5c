// datagrams.h - the camera's frame datagrams for the loopback benchmarks.
#ifndef IRCAM_BENCH_SUITE_DATAGRAMS_H
#define IRCAM_BENCH_SUITE_DATAGRAMS_H

#include <cstdint>
#include <vector>

#include "acquisition/datagram.h"

namespace ircam::bench {

// One frame datagram of segment s, every payload byte fill.
inline std::vector<uint8_t> FrameDatagram(int segment, uint8_t fill) {
    std::vector<uint8_t> d(kFrameDatagramBytes, fill);
    d[kKindOffset] = kFrameKind;
    d[kCodeOffset] = kFrameCode;
    d[kSegmentOffset] = static_cast<uint8_t>(segment);
    d[kSegmentOffset + 1] = 0;
    d[kTagOffset] = kFrameTag;
    return d;
}

}  // namespace ircam::bench

#endif
