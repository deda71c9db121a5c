// camera_params.h - the process-wide camera parameter block.
#ifndef IRCAM_MEASUREMENT_CAMERA_PARAMS_H
#define IRCAM_MEASUREMENT_CAMERA_PARAMS_H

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

}  // namespace ircam

#endif
