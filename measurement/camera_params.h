// camera_params.h - the process-wide camera parameter block.
#ifndef IRCAM_MEASUREMENT_CAMERA_PARAMS_H
#define IRCAM_MEASUREMENT_CAMERA_PARAMS_H

#include <cstdint>

#include "base/private.h"
#include "ircam.h"

namespace ircam {

// The live block that GetCameraParameter hands to the host; all zero until
// a calibration-set file has been read. The library only reads it through
// SnapshotCameraParams and only writes it through PublishCameraParams.
CameraParams* LiveCameraParams();

// Replaces the block whole. A conversion running at the same time sees the
// old block or the new one, never a mixture. Allocation-free.
void PublishCameraParams(const CameraParams& params);

// One consistent copy of the block. Lock-free in the common case (several
// readers never wait for one another); allocation-free.
CameraParams SnapshotCameraParams();

// The fields the conversions use, from one consistent block: the same
// guarantee as SnapshotCameraParams, at the cost of fewer loads.
struct CalibrationModel {
    double coefficients[5];     // c0..c4
    double referenceTemperature;  // T0
    double temperatureOffset;
    // Changes with every published block (never the same for two blocks
    // published in a row): what is derived from a block may be kept under it.
    uint32_t version;
};
CalibrationModel SnapshotCalibrationModel();

}  // namespace ircam

#endif
