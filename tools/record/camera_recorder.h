// camera_recorder.h - records an open camera of the handle API: its frames
// from its callback, and a new table row (the library's own map of every
// gray level) whenever the camera's block, room temperature, the host's
// room gray or the object parameters change.
#ifndef IRCAM_TOOLS_RECORD_CAMERA_RECORDER_H
#define IRCAM_TOOLS_RECORD_CAMERA_RECORDER_H

#include <memory>
#include <string>
#include <vector>

#include "common/ircam_api.h"
#include "ircam.h"
#include "recording.h"

namespace ircam::record {

// The camera's conditions now (its parameter block, room temperature and
// object parameters, with the host's room gray); false when the library
// refused.
bool ReadCameraConditions(const tools::IrcamApi& api, IrcamCamera* camera, uint16_t roomGray, Conditions* conditions);
// The temperature of every level (kLevels, levels[g] = g) under the
// camera's conditions, with those conditions read before and after it the
// same (a change while it ran makes it again; a few tries at most).
bool MakeCameraTable(const tools::IrcamApi& api, IrcamCamera* camera, uint16_t roomGray,
                     const std::vector<uint16_t>& levels, Conditions* conditions, std::vector<float>* table);

class CameraRecorder {
public:
    struct Options {
        std::string path;
        std::string address;  // the camera's, for the file
        uint16_t roomGray = 0;  // the room gray of the conversions, as the host passes it
        // The regions and rules the host set on the camera (IrcamSetRegions,
        // IrcamSetAlarmRules), in the same order, for the whole recording.
        std::vector<RecordedRegion> regions;
        std::vector<RecordedRule> rules;
        WriterOptions writer;
    };

    // Reads what the file needs of the camera, makes the first table and
    // creates the file; null with *error on failure.
    static std::unique_ptr<CameraRecorder> Start(const tools::IrcamApi& api, IrcamCamera* camera,
                                                 const Options& options, std::string* error);

    // From the camera's frame callback (its delivery thread only). A change
    // of conditions costs one map of all levels here (milliseconds, once);
    // the frame itself is only copied into the writer's queue.
    // With the frame go its room gray, region statistics and rule states.
    void OnFrame(const IrcamFrame& frame);
    // From the camera's alarm callback (its delivery thread): the event is
    // queued for the writer, never dropped while the recording runs.
    void OnAlarm(const IrcamAlarmEvent& event) { writer_->AddEvent(event); }

    WriterStatus Status() const { return writer_->Status(); }
    WriterStatus Finish() { return writer_->Finish(); }

private:
    CameraRecorder() = default;

    const tools::IrcamApi* api_ = nullptr;
    IrcamCamera* camera_ = nullptr;
    uint16_t roomGray_ = 0;
    std::vector<uint16_t> levels_;
    std::vector<float> table_;
    std::unique_ptr<RecordingWriter> writer_;
};

}  // namespace ircam::record

#endif
