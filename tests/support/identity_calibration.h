// identity_calibration.h - makes the in-process library correct frames with
// gain 1 and offset 0, so delivered frames equal the frames sent.
//
// LoadIdentityCalibration() writes an identity calibration-set file once per
// process (in a temporary folder removed at exit) and loads it into the
// current set of the calibration store. Call it after OpenDevice (whose own
// selection may load something else) and before frames are sent.
#ifndef IRCAM_TESTS_SUPPORT_IDENTITY_CALIBRATION_H
#define IRCAM_TESTS_SUPPORT_IDENTITY_CALIBRATION_H

namespace ircam::test {

void LoadIdentityCalibration();

}  // namespace ircam::test

#endif
