// calib_data.cpp - the calibration store: a calibration set's commit, the
// interpolation, and the members that hand the current set or the
// solver to the correction and the conversions.
#include "calibration/calib_data.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "calibration/file_format.h"
#include "calibration/set_file_reader.h"
#include "correction/delivery.h"
#include "correction/gain_offset.h"
#include "platform/platform.h"

namespace ircam {

namespace {

// out[i] = lo[i] + (up[i] - lo[i]) / span x at, in double precision in that
// order, rounded to single precision. The pixels are independent, so the
// compiler vectorises the loop; it is inlined into the plain and the AVX2
// versions below, which compile it for their own instruction sets with the
// same operations, hence the same bits (the AVX2 one four pixels per step).
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void InterpolateTableLoop(const float* __restrict lo, const float* __restrict up, float* __restrict out,
                                 double span, double at) {
    for (int i = 0; i < kFramePixels; ++i) {
        const double low = lo[i];
        out[i] = static_cast<float>(low + (up[i] - low) / span * at);
    }
}

void InterpolateTablePlain(const float* __restrict lo, const float* __restrict up, float* __restrict out,
                           double span, double at) {
    InterpolateTableLoop(lo, up, out, span, at);
}

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) void InterpolateTableAvx2(const float* __restrict lo, const float* __restrict up,
                                                          float* __restrict out, double span, double at) {
    InterpolateTableLoop(lo, up, out, span, at);
}

using InterpolateTableFn = void (*)(const float*, const float*, float*, double, double);

InterpolateTableFn ChooseInterpolateTable() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? InterpolateTableAvx2 : InterpolateTablePlain;
}

void InterpolateTable(const float* lo, const float* up, float* out, double span, double at) {
    static const InterpolateTableFn chosen = ChooseInterpolateTable();
    chosen(lo, up, out, span, at);
}
#else
void InterpolateTable(const float* lo, const float* up, float* out, double span, double at) {
    InterpolateTablePlain(lo, up, out, span, at);
}
#endif

}  // namespace

CCalibData::CCalibData(const char* folder, IrcamCamera* subject)
    : folder_(folder != nullptr ? folder : ""),
      subject_(subject),
      slots_{{&storage_[0]}, {&storage_[1]}, {&storage_[2]}},
      spare_(&storage_[3]) {
    static_assert(static_cast<int>(Slot::Current) == 0 && static_cast<int>(Slot::Lower) == 1 &&
                      static_cast<int>(Slot::Upper) == 2,
                  "slots_ is indexed by Slot");
    ReadEnvFile();
}

double CCalibData::SlotD(Slot slot) const {
    platform::LockGuard lock(frameLock_);
    return SlotOf(slot).d;
}

double CCalibData::SlotE(Slot slot) const {
    platform::LockGuard lock(frameLock_);
    return SlotOf(slot).e;
}

void CCalibData::CopyHeader(int32_t out[4]) const { std::memcpy(out, header_, sizeof header_); }

bool CCalibData::LoadSet(const char* path, Slot slot, float setTemperature) {
    if (path == nullptr) return false;
    // A path that would not fit LastPath is not loaded rather than cut.
    const size_t length = strnlen(path, kPathSize);
    if (length >= kPathSize) return false;

    // Everything is staged and committed only when the whole load succeeds:
    // the tables go straight into the spare pair, the small fields into fields.
    SetFileFields fields;
    static_assert(sizeof fields.cameraNo <= sizeof cameraNo_, "the file's number fits the store's");
    std::memcpy(fields.cameraNo, cameraNo_, sizeof fields.cameraNo);
    if (!ReadSetFile(path, subject_, spare_->offset, spare_->gain, &fields)) return false;

    // Commit. The frame path reads only the current slot, so only its
    // exchange needs the frame lock.
    auto exchange = [&] {
        SlotState& target = SlotOf(slot);
        std::swap(target.tables, spare_);
        target.d = fields.d;
        target.e = fields.e;
    };
    if (slot == Slot::Current) {
        platform::LockGuard lock(frameLock_);
        exchange();
    } else {
        exchange();
    }
    std::memcpy(header_, fields.header, sizeof header_);
    {
        platform::LockGuard status(statusLock_);
        std::memcpy(cameraNo_, fields.cameraNo, sizeof fields.cameraNo);
        SetSource& source = sources_[static_cast<int>(slot)];
        // The name without its folder; a name too long for the record is cut.
        const char separator = platform::Os().PathSeparator();
        const char* name = path;
        for (const char* c = path; *c != '\0'; ++c) {
            if (*c == separator) name = c + 1;
        }
        const size_t nameLength = strnlen(name, sizeof source.name - 1);
        std::memcpy(source.name, name, nameLength);
        source.name[nameLength] = '\0';
        source.temperature = setTemperature;
        source.loaded = true;
        if (slot == Slot::Current) currentInterpolated_ = false;
    }
    postTableValue_ = fields.postTableValue;
    if (fields.paramsRead) scale_.Params().Publish(fields.params);
    std::memcpy(lastPath_, path, length + 1);
    currentFromLastPath_ = slot == Slot::Current;
    return true;
}

void CCalibData::Interpolate(float t, float tl, float tu) {
    const double span = static_cast<double>(tu) - tl;
    const double at = static_cast<double>(t) - tl;
    const SlotState& low = SlotOf(Slot::Lower);
    const SlotState& up = SlotOf(Slot::Upper);
    Tables& out = *spare_;
    InterpolateTable(low.tables->offset, up.tables->offset, out.offset, span, at);
    InterpolateTable(low.tables->gain, up.tables->gain, out.gain, span, at);
    const double d = low.d + (up.d - low.d) / span * at;
    const double e = low.e + (up.e - low.e) / span * at;
    {
        platform::LockGuard lock(frameLock_);
        SlotState& current = SlotOf(Slot::Current);
        std::swap(current.tables, spare_);
        current.d = d;
        current.e = e;
    }
    currentFromLastPath_ = false;
    platform::LockGuard status(statusLock_);
    currentInterpolated_ = true;
}

void CCalibData::NoteSelection(float ambient) {
    platform::LockGuard status(statusLock_);
    selectedAmbient_ = ambient;
}

IrcamCalibrationStatus CCalibData::Status() const {
    IrcamCalibrationStatus status{};
    platform::LockGuard lock(statusLock_);
    status.ambientTemperature = selectedAmbient_;
    auto take = [&status](const SetSource& source) {
        const int32_t k = status.fileCount++;
        std::memcpy(status.fileName[k], source.name, sizeof status.fileName[k]);
        status.fileTemperature[k] = std::isnan(source.temperature) ? 0.0f : source.temperature;
    };
    const SetSource& current = sources_[static_cast<int>(Slot::Current)];
    if (currentInterpolated_) {
        status.source = IRCAM_CALIBRATION_INTERPOLATED;
        take(sources_[static_cast<int>(Slot::Lower)]);
        take(sources_[static_cast<int>(Slot::Upper)]);
    } else if (current.loaded) {
        status.source = std::isnan(current.temperature) ? IRCAM_CALIBRATION_DEFAULT_FILE : IRCAM_CALIBRATION_FILE;
        take(current);
    }
    static_assert(sizeof status.cameraNo > calfile::kCameraNumberBytes, "room for the number and its zero");
    std::memcpy(status.cameraNo, cameraNo_, calfile::kCameraNumberBytes);
    status.cameraNo[calfile::kCameraNumberBytes] = '\0';
    return status;
}

void CCalibData::ApplyGainOffset(uint16_t* frame) {
    if (frame == nullptr) return;
    // One whole current set for the whole frame: a selection exchanges the
    // current tables only under this lock.
    platform::LockGuard lock(frameLock_);
    const Tables& current = *SlotOf(Slot::Current).tables;
    gain_offset::Apply(frame, current.gain, current.offset, kFramePixels);
}

void CCalibData::CorrectAndTurn(const uint16_t* raw, const int32_t* lens, uint16_t* host) {
    if (raw == nullptr || host == nullptr) return;
    // The same whole-frame hold as ApplyGainOffset.
    platform::LockGuard lock(frameLock_);
    const Tables& current = *SlotOf(Slot::Current).tables;
    delivery::CorrectAndTurn(raw, current.gain, current.offset, lens, host);
}

float CCalibData::GrayToTemperature(uint16_t gray, float roomTemperature, uint16_t roomGray) const {
    return scale_.GrayToTemperature(Solver, gray, roomTemperature, roomGray);
}

uint16_t CCalibData::TemperatureToGray(float temperature, float roomTemperature, uint16_t roomGray) const {
    return scale_.TemperatureToGray(temperature, roomTemperature, roomGray);
}

int32_t CCalibData::TemperatureMap(const uint16_t* grays, float* temperatures, int32_t count,
                                   uint16_t roomGray) const {
    return scale_.TemperatureMap(Solver, grays, temperatures, count, roomGray);
}

void CCalibData::GetDAndE(double* d, double* e) const {
    platform::LockGuard lock(frameLock_);
    const SlotState& current = SlotOf(Slot::Current);
    if (d != nullptr) *d = current.d;
    if (e != nullptr) *e = current.e;
}

void CCalibData::CopyCameraNo(char* out) const {
    platform::LockGuard status(statusLock_);
    // CameraNo holds at most 9 characters before its first zero.
    std::memcpy(out, cameraNo_, calfile::kCameraNumberBytes + 1);
    out[calfile::kCameraNumberBytes] = '\0';
}

}  // namespace ircam
