// calib_data.h - CCalibData, the process-wide calibration store.
#ifndef IRCAM_CALIBRATION_CALIB_DATA_H
#define IRCAM_CALIBRATION_CALIB_DATA_H

#include <cstdint>

#include "core/frame.h"
#include "measurement/calvoro.h"

namespace ircam {

class CCalibData {
public:
    enum class Slot { Current, Lower, Upper };

    CCalibData();  // builds Solver, then reads adjtmp.dat
    CCalibData(const CCalibData&) = delete;
    CCalibData& operator=(const CCalibData&) = delete;

    // Reads the calibration-set file at path into slot.
    bool LoadSet(const char* path, Slot slot);
    // Rewrites the current set from the lower and upper sets.
    void Interpolate(float t, float tl, float tu);
    // Corrects frame (a RawFrame) in place with the current set. Delivery thread.
    void ApplyGainOffset(uint16_t* frame);

    void GetDAndE(double* d, double* e) const;
    // Copies the camera number text and its terminator (at most 10 bytes).
    void CopyCameraNo(char* out) const;

    bool ReadEnvFile();
    bool GetEnvTemp(int index, float* out) const;
    int32_t SetSlope(double slope);

    float GrayToTemperature(uint16_t gray, float roomTemperature, uint16_t roomGray) const;
    uint16_t TemperatureToGray(float temperature, float roomTemperature, uint16_t roomGray) const;

    CCalvoro Solver;

private:
    float curOffset_[kFramePixels];
    float curGain_[kFramePixels];
    double d_ = 0.0;
    double e_ = 0.0;
    char cameraNo_[40] = {};
    float envTemp_[3] = {};
};

}  // namespace ircam

#endif
