// camera_recorder.cpp - a camera's frames and tables into a recording.
#include "camera_recorder.h"

#include <cstddef>
#include <cstring>

#include "common/calibration_status.h"

namespace ircam::record {

bool CameraRecorder::ReadConditions(Conditions* c) const {
    CameraParams params{};
    IrcamObjectParameters object{};
    if (api_->IrcamGetCameraParameters(camera_, &params, sizeof params) != static_cast<int32_t>(sizeof params) ||
        api_->IrcamGetRoomTemperature(camera_, &c->roomTemperature) != IRCAM_OK ||
        api_->IrcamGetObjectParameters(camera_, &object, sizeof object) != IRCAM_OK) {
        return false;
    }
    static_assert(sizeof params == kParameterBlockBytes, "the parameter block's size");
    std::memcpy(c->parameterBlock.data(), &params, kParameterBlockBytes);
    c->roomGray = roomGray_;
    c->emissivity = object.emissivity;
    c->reflectedTemperature = object.reflectedTemperature;
    c->atmosphereTemperature = object.atmosphereTemperature;
    c->atmosphereTransmission = object.atmosphereTransmission;
    return true;
}

// The map of every level, with the conditions read before and after it the
// same (a change while it ran makes it again; a few tries at most).
bool CameraRecorder::MakeTable(Conditions* conditions, std::vector<float>* table) const {
    table->resize(kLevels);
    for (int attempt = 0; attempt < 4; ++attempt) {
        Conditions before, after;
        if (!ReadConditions(&before)) return false;
        if (api_->IrcamGetTemperatureMap(camera_, levels_.data(), table->data(), kLevels, roomGray_) != kLevels) {
            return false;
        }
        if (!ReadConditions(&after)) return false;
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
    for (int g = 0; g < kLevels; ++g) r->levels_[static_cast<size_t>(g)] = static_cast<uint16_t>(g);
    Metadata m;
    if (!r->MakeTable(&m.conditions, &r->table_)) {
        *error = "the library did not convert the gray levels for the recording's table";
        return nullptr;
    }
    m.cameraAddress = options.address;
    char number[16] = {};
    if (api.IrcamGetCameraNumber(camera, number, sizeof number) >= 0) m.cameraNumber = number;
    IrcamCalibrationStatus status{};
    if (api.IrcamGetCalibrationStatus(camera, &status, sizeof status) > 0) {
        static const char* const kKinds[] = {"none", "file", "interpolated", "default"};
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
    if (ReadConditions(&now) && writer_->NeedsTable(now)) {
        Conditions made;
        if (MakeTable(&made, &table_)) writer_->AddTable(made, table_.data());
    }
    if (frame.width != kColumns || frame.height != kRows || frame.pixels == nullptr) return;
    // A library older than the regions delivers a frame that ends before them.
    RecordingWriter::Measured measured;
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
