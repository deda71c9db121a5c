// frame.h - an IrcamFrame over a turned frame that a host kept, as the
// library's frame callback would have given it: for the recordings and
// clips the hosts write from frames they took earlier.
#ifndef IRCAM_TOOLS_COMMON_FRAME_H
#define IRCAM_TOOLS_COMMON_FRAME_H

#include <cstdint>

#include "ircam.h"

namespace ircam::tools {

// The frame's picture, number and time; no measurement.
inline IrcamFrame KeptFrame(const uint16_t* pixels, uint64_t frameNumber, uint64_t timestampNs) {
    IrcamFrame f{};
    f.size = static_cast<int32_t>(sizeof(IrcamFrame));
    f.width = IRCAM_ROTATED_WIDTH;
    f.height = IRCAM_ROTATED_HEIGHT;
    f.pixels = pixels;
    f.frameNumber = frameNumber;
    f.timestampNs = timestampNs;
    return f;
}

// The measurement that came with it: the statistics of regionCount
// regions and the states of alarmCount rules (none where a count is 0),
// and the room reference they used.
inline void SetMeasured(IrcamFrame* f, int32_t roomGray, int32_t regionCount, const IrcamRegionStatistics* statistics,
                        int32_t alarmCount, const int32_t* alarmStates) {
    f->roomGray = roomGray;
    f->regionCount = regionCount > 0 ? regionCount : 0;
    f->regionStatistics = regionCount > 0 ? statistics : nullptr;
    f->alarmCount = alarmCount > 0 ? alarmCount : 0;
    f->alarmStates = alarmCount > 0 ? alarmStates : nullptr;
}

}  // namespace ircam::tools

#endif  // IRCAM_TOOLS_COMMON_FRAME_H
