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
//
// calibration/ lies above correction/ and measurement/: the members that
// belong to those subsystems (ApplyGainOffset, the conversions) forward to
// their free functions, which know nothing of the store.
#ifndef IRCAM_CALIBRATION_CALIB_DATA_H
#define IRCAM_CALIBRATION_CALIB_DATA_H

#include <cstdint>
#include <limits>
#include <string>

#include "base/frame.h"
#include "base/private.h"
#include "ircam.h"
#include "measurement/calvoro.h"
#include "measurement/temperature.h"
#include "platform/lock.h"

namespace ircam {

class CCalibData {
public:
    enum class Slot { Current, Lower, Upper };

    static constexpr size_t kPathSize = 1000;     // LastPath, with its terminator
    static constexpr size_t kCameraNoSize = 40;   // camera number text buffer

    // Builds Solver, then reads adjtmp.dat from folder (null or empty: the
    // current directory). subject is the camera its messages are about.
    explicit CCalibData(const char* folder = nullptr, IrcamCamera* subject = nullptr);
    CCalibData(const CCalibData&) = delete;
    CCalibData& operator=(const CCalibData&) = delete;

    // setTemperature of a file that is for no particular temperature.
    static constexpr float kUnnumbered = std::numeric_limits<float>::quiet_NaN();

    // Reads the calibration-set file at path (at most 999 characters) into
    // slot. On success the slot's tables, D and E, Header, CameraNo,
    // PostTableValue, the CameraParams block (when the file holds it) and
    // LastPath take the file's values; on any failure nothing changes.
    // setTemperature is the ambient temperature the file is for, kept with
    // the slot for Status(). May show a message (wrong end marker, old
    // format) on the calling thread.
    bool LoadSet(const char* path, Slot slot, float setTemperature = kUnnumbered);
    // Rewrites the current set from the lower and upper sets, linearly in
    // temperature: t is the requested temperature, tl and tu those of the
    // lower and upper sets (tl != tu).
    void Interpolate(float t, float tl, float tu);
    // Corrects frame (a RawFrame) in place with the current set, through
    // the correction of correction/gain_offset.h. Delivery thread.
    void ApplyGainOffset(uint16_t* frame);
    // The delivery step in one pass: raw (a RawFrame, unchanged) corrected
    // with the current set, lens (or null) added, written turned into host
    // (a RotatedFrame). Excluded from a rewrite of the current set like
    // ApplyGainOffset. Delivery thread.
    void CorrectAndTurn(const uint16_t* raw, const int32_t* lens, uint16_t* host);

    // Records the ambient temperature a selection is made for.
    void NoteSelection(float ambient);
    // Where the current set came from: the last selection's temperature,
    // the file loaded into the current slot or the two files it was
    // interpolated from, and the camera number. Any thread.
    IrcamCalibrationStatus Status() const;

    void GetDAndE(double* d, double* e) const;
    // Copies the camera number text and its terminator (at most 10 bytes).
    void CopyCameraNo(char* out) const;

    // Reads adjtmp.dat of the store's folder into the environment values.
    bool ReadEnvFile();
    // Environment value index (0..2) into *out; false for any other index.
    bool GetEnvTemp(int index, float* out) const;
    // Replaces D and writes it into the file loaded last: -1 no such file
    // or not writable, 1 written, 0 a write or the close failed.
    int32_t SetSlope(double slope);

    // The camera's temperature scale: its parameter block (filled by
    // LoadSet), room temperature and converter cache.
    TemperatureScale& Scale() { return scale_; }
    const TemperatureScale& Scale() const { return scale_; }

    // The conversions of measurement/temperature.h with this store's solver
    // and scale; GrayToTemperature and TemperatureToGray take the room
    // temperature as an argument, TemperatureMap uses the scale's.
    float GrayToTemperature(uint16_t gray, float roomTemperature, uint16_t roomGray) const;
    uint16_t TemperatureToGray(float temperature, float roomTemperature, uint16_t roomGray) const;
    int32_t TemperatureMap(const uint16_t* grays, float* temperatures, int32_t count, uint16_t roomGray) const;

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

private:
    TemperatureScale scale_;  // constant-initialised, before the solver

public:
    CCalvoro Solver;

private:
    std::string folder_;     // of adjtmp.dat; empty: the current directory
    IrcamCamera* subject_;   // the camera the store's messages are about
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

    // The file each slot was loaded from, for Status().
    struct SetSource {
        char name[IRCAM_CALIBRATION_NAME_SIZE];  // without its folder
        float temperature;                        // kUnnumbered: for no particular one
        bool loaded;
    };
    SetSource sources_[3] = {};
    bool currentInterpolated_ = false;
    float selectedAmbient_ = 0.0f;
    // Guards sources_, currentInterpolated_, selectedAmbient_ and cameraNo_
    // for Status() on another thread than the selection.
    mutable platform::Lock statusLock_;

    // Held by ApplyGainOffset for one frame and by every change of the
    // current set (table exchange, D and E). Never held while a message is shown.
    mutable platform::Lock frameLock_;
};

}  // namespace ircam

#endif
