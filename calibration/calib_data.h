// calib_data.h - CCalibData, the process-wide calibration store.
//
// The store holds three calibration sets (current, lower, upper), each an
// offset table and a gain table of one float per RawFrame pixel plus two
// reals D and E, and the fields of the calibration-set file read last that
// SetSlope writes back. The current set corrects every delivered frame.
//
// Tables live in four fixed table pairs reserved in the object: one for
// each slot and one spare. A load or an interpolation writes the spare pair
// without any lock and, once it has succeeded, exchanges it with the
// slot's pair; for the current slot the exchange happens under the frame
// lock that ApplyGainOffset holds for one whole frame, so every frame is
// corrected with one whole set. Nothing is allocated after construction.
#ifndef IRCAM_CALIBRATION_CALIB_DATA_H
#define IRCAM_CALIBRATION_CALIB_DATA_H

#include <cstdint>
#include <mutex>

#include "core/frame.h"
#include "measurement/calvoro.h"

namespace ircam {

class CCalibData {
public:
    enum class Slot { Current, Lower, Upper };

    static constexpr size_t kPathSize = 1000;     // LastPath, with its terminator
    static constexpr size_t kCameraNoSize = 40;   // camera number text buffer
    static constexpr int32_t kMaxRecords = 76800;

    CCalibData();  // builds Solver, then reads adjtmp.dat
    CCalibData(const CCalibData&) = delete;
    CCalibData& operator=(const CCalibData&) = delete;

    // Reads the calibration-set file at path (at most 999 characters) into
    // slot. On success the slot's tables, D and E, Header, CameraNo,
    // PostTableValue, the CameraParams block (when the file holds it) and
    // LastPath take the file's values; on any failure nothing changes.
    // May show a message (wrong end marker, old format) on the calling thread.
    bool LoadSet(const char* path, Slot slot);
    // Rewrites the current set from the lower and upper sets, linearly in
    // temperature: t is the requested temperature, tl and tu those of the
    // lower and upper sets (tl != tu).
    void Interpolate(float t, float tl, float tu);
    // Corrects frame (a RawFrame) in place with the current set. Delivery thread.
    void ApplyGainOffset(uint16_t* frame);
    // The delivery step in one pass: raw (a RawFrame, unchanged) corrected
    // with the current set, lens (or null) added, written turned into host
    // (a RotatedFrame). Excluded from a rewrite of the current set like
    // ApplyGainOffset. Delivery thread.
    void CorrectAndTurn(const uint16_t* raw, const int32_t* lens, uint16_t* host);

    void GetDAndE(double* d, double* e) const;
    // Copies the camera number text and its terminator (at most 10 bytes).
    void CopyCameraNo(char* out) const;

    // Reads adjtmp.dat of the current directory into the environment values.
    bool ReadEnvFile();
    // Environment value index (0..2) into *out; false for any other index.
    bool GetEnvTemp(int index, float* out) const;
    // Replaces D and writes it into the file loaded last: -1 no such file
    // or not writable, 1 written, 0 a write or the close failed.
    int32_t SetSlope(double slope);

    float GrayToTemperature(uint16_t gray, float roomTemperature, uint16_t roomGray) const;
    uint16_t TemperatureToGray(float temperature, float roomTemperature, uint16_t roomGray) const;

    // ---- read access for tests and tools
    struct Tables {
        float offset[kFramePixels];
        float gain[kFramePixels];
    };
    const Tables& SlotTables(Slot slot) const { return *SlotOf(slot).tables; }
    double SlotD(Slot slot) const;
    double SlotE(Slot slot) const;
    void CopyHeader(int32_t out[4]) const;
    int32_t PostTableValue() const { return postTableValue_; }
    const char* LastPath() const { return lastPath_; }
    // True when the current tables are those of the file LastPath names.
    bool CurrentFromLastPath() const { return currentFromLastPath_; }

    CCalvoro Solver;

private:
    // One slot: its table pair and its D and E. The current slot's fields
    // change only under frameLock_.
    struct SlotState {
        Tables* tables;
        double d = 0.0;
        double e = 0.0;
    };
    SlotState& SlotOf(Slot slot) { return slots_[static_cast<int>(slot)]; }
    const SlotState& SlotOf(Slot slot) const { return slots_[static_cast<int>(slot)]; }

    int32_t header_[4] = {};
    char cameraNo_[kCameraNoSize] = {};
    Tables storage_[4] = {};  // the three slots' pairs and the spare, in no fixed order
    SlotState slots_[3];  // indexed by Slot: current, lower, upper
    Tables* spare_;
    int32_t postTableValue_ = 0;
    char lastPath_[kPathSize] = {};
    bool currentFromLastPath_ = false;
    float envTemp_[3] = {};

    // Held by ApplyGainOffset for one frame and by every change of the
    // current set (table exchange, D and E). Never held while a message is shown.
    mutable std::mutex frameLock_;
};

}  // namespace ircam

#endif
