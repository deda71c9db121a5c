// calib_data.cpp - PLACEHOLDER until the calibration store is written.
#include "calibration/calib_data.h"

#include <cstring>

namespace ircam {

CCalibData::CCalibData() { std::memset(curOffset_, 0, sizeof curOffset_); std::memset(curGain_, 0, sizeof curGain_); }
bool CCalibData::LoadSet(const char*, Slot) { return false; }
void CCalibData::Interpolate(float, float, float) {}
void CCalibData::ApplyGainOffset(uint16_t*) {}
void CCalibData::GetDAndE(double* d, double* e) const { *d = d_; *e = e_; }
void CCalibData::CopyCameraNo(char* out) const { std::memcpy(out, cameraNo_, 10); }
bool CCalibData::ReadEnvFile() { return false; }
bool CCalibData::GetEnvTemp(int, float*) const { return false; }
int32_t CCalibData::SetSlope(double) { return -1; }

}  // namespace ircam
