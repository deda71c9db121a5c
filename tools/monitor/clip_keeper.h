// clip_keeper.h - the clips of one camera of the monitoring station: the
// last seconds of frames kept in memory, and a recording (tools/record) of
// the minutes around each alarm, from before_seconds before the trip to
// after_seconds after the camera's last rule is back to normal.
//
// Every call comes from one thread, the station's worker (never the
// library's delivery thread). The ring of frames is allocated whole at
// Create; OnFrame copies the frame into it and hands at most a few frames
// to the recording writer, whose own thread writes them, so OnFrame never
// waits for the disk and allocates nothing.
#ifndef IRCAM_TOOLS_MONITOR_CLIP_KEEPER_H
#define IRCAM_TOOLS_MONITOR_CLIP_KEEPER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ircam.h"
#include "recording.h"

namespace ircam::monitor {

// The file's clips section.
struct ClipSettings {
    std::string folder;  // created when missing
    double beforeSeconds = 30.0;
    double afterSeconds = 30.0;
    // The wall clock the file names take the trip's time from (tests
    // replace it).
    std::function<std::chrono::system_clock::time_point()> clock;
    // The writer's queue of frame buffers (640 KiB each) beside the ring.
    int writerQueueFrames = 16;
    int deflateLevel = record::kDefaultDeflateLevel;
};

// What a clip records of its camera.
struct ClipCamera {
    std::string name;     // letters, digits, '-' and '_' only: the clip files' names start with it
    std::string address;  // for the files
    std::vector<record::RecordedRegion> regions;
    std::vector<record::RecordedRule> rules;
    double framesPerSecond = 25.0;  // the rate the camera delivers: sizes the ring only
    // What the files say of the camera where the host knows it.
    std::string cameraNumber, calibrationKind, calibrationFiles, libraryVersion;
    float calibrationAmbient = 0.0f;
    // The temperature of every gray level (record::kLevels values) under
    // these conditions; empty: not known (the clips then keep NaN there
    // until SetTable gives one).
    record::Conditions conditions;
    std::vector<float> levels;
};

class ClipKeeper {
public:
    ~ClipKeeper();  // closes a running clip, as Close
    ClipKeeper(const ClipKeeper&) = delete;
    ClipKeeper& operator=(const ClipKeeper&) = delete;

    // Checks the settings (a name of the allowed characters, seconds from
    // 0 to one day, a positive rate), makes the folder and allocates the
    // ring; null with *error otherwise (a ring too big for the memory too).
    static std::unique_ptr<ClipKeeper> Create(const ClipSettings& settings, const ClipCamera& camera,
                                              std::string* error);

    // The ring's memory: every frame buffer with its statistics and states.
    size_t RingBytes() const;
    // How many frames the ring holds.
    size_t RingFrames() const;

    // Every delivered frame (its pixels only during the call).
    void OnFrame(const IrcamFrame& frame);
    // Every alarm event. A rule's trip to pre-alarm or alarm while no clip
    // runs starts one; an event during a clip goes into it. Returns the
    // clip's file name (without the folder), or "" when no clip takes the
    // event (or the clip could not be started: LastError says why).
    std::string OnAlarm(const IrcamAlarmEvent& event);
    // New conditions of the camera and their table (record::kLevels
    // temperatures), for the frames after this call. Allocates.
    // With a camera of the handle API: record::ReadCameraConditions on
    // each frame, and where NeedsTable says so, record::MakeCameraTable
    // (tools/record/camera_recorder.h) gives the table.
    void SetTable(const record::Conditions& conditions, const std::vector<float>& levels);
    // Whether frames under these conditions need a new table: they differ
    // from the last table's, or no table is known yet.
    bool NeedsTable(const record::Conditions& conditions) const;
    // The folder the clips are written in (a clip's path: folder / name).
    const std::string& Folder() const { return settings_.folder; }

    // Hands waiting frames to the writers and closes the clips they have
    // finished, as OnFrame does: for the worker to call while no frame
    // comes (a lost stream), so a clip's kept frames still reach its file.
    void Service();

    // Ends every clip now: the frames kept for them are written first
    // (waiting for the writer), then the files are closed. Also at SIGTERM.
    void Close();

    // Whether a clip runs (takes live frames).
    bool Recording() const;
    // The running clip's file name, or the last one's.
    const std::string& ClipName() const { return lastName_; }
    // The last clip ended (or could not start) because a write found no
    // space; its file holds what was written before. Cleared when a clip
    // starts again.
    bool DiskFull() const { return diskFull_; }
    // Why the last clip ended early or did not start; "" when none did.
    const std::string& LastError() const { return lastError_; }
    // Frames of clips that were lost: overwritten in the ring before the
    // writer took them, or refused by it.
    uint64_t FramesLost() const { return framesLost_; }
    // How far the oldest frame that a clip's writer has not taken yet lies
    // behind the newest frame, in frames (0: none waits). When it reaches
    // RingFrames() the ring overwrites that frame: the clip loses it.
    uint64_t Backlog() const;
    // Clips whose writers have not finished yet (the live one included).
    size_t OpenClips() const { return clips_.size(); }

    struct Clip;
    struct Slot;

private:
    ClipKeeper() = default;
    bool StartClip(const IrcamAlarmEvent& trip, std::string* error);
    // The name for a trip now: never one that exists.
    bool ReserveName(std::string* name, std::string* error) const;
    // Hands waiting frames of every clip to their writers (at most
    // `budget` in all); ends the clips that are done.
    void Feed(size_t budget);
    bool HandOne(Clip& clip);
    void EndClip(size_t index);
    void UpdateClear(uint64_t timestampNs);
    const std::vector<float>& TableOf(uint64_t generation) const;

    ClipSettings settings_;
    ClipCamera camera_;
    uint64_t beforeNs_ = 0, afterNs_ = 0;

    std::vector<Slot> ring_;
    uint64_t head_ = 0;  // the sequence number of the next frame; frame s is in ring_[s % size]

    // The tables in use by frames of the ring, oldest first.
    struct Table {
        uint64_t generation = 0;
        record::Conditions conditions;
        std::vector<float> levels;
        bool known = true;  // false: the NaN table of a camera whose table was not given
    };
    std::vector<Table> tables_;
    uint64_t generation_ = 0;

    // The rules' states as the events and frames told them.
    std::vector<int32_t> states_;
    bool cleared_ = false;      // the live clip's rules are all normal again
    uint64_t clearedAtNs_ = 0;  // since this frame's time

    std::vector<std::unique_ptr<Clip>> clips_;  // the live one last
    std::string lastName_, lastError_;
    bool diskFull_ = false;
    uint64_t framesLost_ = 0;
};

// Whether a writer's message says the disk (or the file's limit) had no room.
bool IsLackOfSpace(const std::string& message);
// A trip's file name: the camera's name and the time in UTC,
// "kiln-20270104T100000Z.h5"; a second file of that second adds "-2" ....
std::string ClipFileName(const std::string& camera, std::chrono::system_clock::time_point when, int attempt);

}  // namespace ircam::monitor

#endif
