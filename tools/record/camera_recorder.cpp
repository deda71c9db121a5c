// camera_recorder.cpp - a camera's frames and tables into a recording.
#include "camera_recorder.h"

#include <cstddef>
#include <cstring>

#include "common/calibration_status.h"

namespace ircam::record {

// Turns a live camera into a recording whose pixels stay raw gray levels, each frame pointing at a
// table that gives every level's temperature. Starting reads the camera's conditions, builds the
// first table and hands both to the writer as row 0. After that, each frame callback reads the
// conditions again and queues a new table if they differ from the last one queued, before it
// queues the frame. The table buffer is shared by all these calls, so frames must come from one
// thread at a time.
bool ReadCameraConditions(const tools::IrcamApi& api, IrcamCamera* camera, uint16_t roomGray, Conditions* c) {
    CameraParams params{};
    IrcamObjectParameters object{};
    // This call returns the number of bytes it filled, so a shorter block counts as failure; the
    // other two return a status.
    if (api.IrcamGetCameraParameters(camera, &params, sizeof params) != static_cast<int32_t>(sizeof params) ||
        api.IrcamGetRoomTemperature(camera, &c->roomTemperature) != IRCAM_OK ||
        api.IrcamGetObjectParameters(camera, &object, sizeof object) != IRCAM_OK) {
        return false;
    }
    static_assert(sizeof params == kParameterBlockBytes, "the parameter block's size");
    std::memcpy(c->parameterBlock.data(), &params, kParameterBlockBytes);
    c->roomGray = roomGray;
    c->emissivity = object.emissivity;
    c->reflectedTemperature = object.reflectedTemperature;
    c->atmosphereTemperature = object.atmosphereTemperature;
    c->atmosphereTransmission = object.atmosphereTransmission;
    return true;
}

bool MakeCameraTable(const tools::IrcamApi& api, IrcamCamera* camera, uint16_t roomGray,
                     const std::vector<uint16_t>& levels, Conditions* conditions, std::vector<float>* table) {
    table->resize(kLevels);
    for (int attempt = 0; attempt < 4; ++attempt) {
        Conditions before, after;
        if (!ReadCameraConditions(api, camera, roomGray, &before)) return false;
        if (api.IrcamGetTemperatureMap(camera, levels.data(), table->data(), kLevels, roomGray) != kLevels) {
            return false;
        }
        if (!ReadCameraConditions(api, camera, roomGray, &after)) return false;
        // Floats are compared by their bits, so a NaN that stays the same does not force another
        // try.
        if (SameConditions(before, after)) {
            *conditions = after;
            return true;
        }
    }
    return false;
}

std::unique_ptr<CameraRecorder> CameraRecorder::Start(const tools::IrcamApi& api, IrcamCamera* camera,
                                                      const Options& options, std::string* error) {
    if (api.IrcamGetObjectParameters == nullptr || api.IrcamGetTemperatureMap == nullptr) {
        *error = "the library has no handle API with object parameters (too old for recordings)";
        return nullptr;
    }
    std::unique_ptr<CameraRecorder> r(new CameraRecorder());
    r->api_ = &api;
    r->camera_ = camera;
    r->roomGray_ = options.roomGray;
    r->levels_.resize(kLevels);
    // Level g sits at index g, so a pixel of 5000 finds its temperature at table entry 5000.
    for (int g = 0; g < kLevels; ++g) r->levels_[static_cast<size_t>(g)] = static_cast<uint16_t>(g);
    Metadata m;
    if (!MakeCameraTable(api, camera, r->roomGray_, r->levels_, &m.conditions, &r->table_)) {
        *error = "the library did not convert the gray levels for the recording's table";
        return nullptr;
    }
    m.cameraAddress = options.address;
    char number[16] = {};
    if (api.IrcamGetCameraNumber(camera, number, sizeof number) >= 0) m.cameraNumber = number;
    IrcamCalibrationStatus status{};
    if (api.IrcamGetCalibrationStatus(camera, &status, sizeof status) > 0) {
        static const char* const kKinds[] = {"none", "file", "interpolated", "default"};
        // The range check keeps a source outside the four names from indexing past them: 2 gives
        // "interpolated", 7 gives "unknown".
        m.calibrationKind = status.source >= 0 && status.source <= 3 ? kKinds[status.source] : "unknown";
        for (int k = 0; k < status.fileCount && k < 2; ++k) {
            if (k > 0) m.calibrationFiles += ",";
            m.calibrationFiles += tools::CalibrationFileName(status, k);
        }
        m.calibrationAmbient = status.ambientTemperature;
    }
    if (api.IrcamLibraryVersion != nullptr) m.libraryVersion = api.IrcamLibraryVersion();
    m.regions = options.regions;
    m.rules = options.rules;
    r->writer_ = RecordingWriter::Create(options.path, m, r->table_.data(), options.writer, error);
    if (r->writer_ == nullptr) return nullptr;
    return r;
}

void CameraRecorder::OnFrame(const IrcamFrame& frame) {
    Conditions now;
    // When the conditions cannot be read, the frame is still recorded, under the latest table.
    if (ReadCameraConditions(*api_, camera_, roomGray_, &now) && writer_->NeedsTable(now)) {
        Conditions made;
        // This must come before AddFrame, which stamps the frame with the newest row: after the
        // first change that is row 1. If no table could be made, the writer keeps its old
        // conditions, so the next frame tries again.
        if (MakeCameraTable(*api_, camera_, roomGray_, levels_, &made, &table_)) writer_->AddTable(made, table_.data());
    }
    if (frame.width != kColumns || frame.height != kRows || frame.pixels == nullptr) return;
    // A library older than the regions delivers a frame that ends before them.
    RecordingWriter::Measured measured;
    // Checking the end of the last field used covers all the earlier ones too.
    if (frame.size >= static_cast<int32_t>(offsetof(IrcamFrame, alarmStates) + sizeof frame.alarmStates)) {
        measured.roomGray = frame.roomGray;
        measured.regionCount = frame.regionCount;
        measured.statistics = frame.regionStatistics;
        measured.alarmCount = frame.alarmCount;
        measured.alarmStates = frame.alarmStates;
    }
    writer_->AddFrame(frame.pixels, frame.frameNumber, frame.timestampNs, measured);
}

}  // namespace ircam::record
