// lens_calib.h - CLensCalib, the lens-cap (flat-field) calibration.
#ifndef IRCAM_CORRECTION_LENS_CALIB_H
#define IRCAM_CORRECTION_LENS_CALIB_H

#include <cstdint>

#include "core/frame.h"

namespace ircam {

class CLensCalib {
public:
    CLensCalib();
    CLensCalib(const CLensCalib&) = delete;
    CLensCalib& operator=(const CLensCalib&) = delete;

    // One step per delivered frame (a RawFrame), on the delivery thread.
    void ProcessFrame(uint16_t* frame);
    // Prompts for the lens cap and requests a new calibration. Host thread.
    void BeginHand();
    bool IsDone() const;
};

}  // namespace ircam

#endif
