// recording.h - recordings of a camera's frames in HDF5, with the
// temperature of every gray level under the conditions in force, so that a
// recording gives every temperature back without the library, the camera
// or the calibration files. The layout is documented in docs/recording.md.
//
// RecordingWriter writes on a thread of its own behind a bounded queue of
// frame buffers: AddFrame copies the frame and returns at once, and drops
// it (counted) when the queue is full, so the camera's delivery never waits
// for the disk. RecordingReader reads a file back (the viewer's playback
// uses it too). Several writers and readers in one process rely on HDF5's
// thread-safe build (Debian's libhdf5 is one): each calls HDF5 from its own
// thread.
#ifndef IRCAM_TOOLS_RECORD_RECORDING_H
#define IRCAM_TOOLS_RECORD_RECORDING_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ircam.h"

namespace ircam::record {

constexpr int kRows = 640;     // the turned frame: 640 rows
constexpr int kColumns = 512;  // of 512 columns
constexpr int kFramePixels = kRows * kColumns;
constexpr int kLevels = 65536;
constexpr int kParameterBlockBytes = 116;
constexpr int kFormatVersion = 1;
constexpr const char* kFormatName = "ircam-recording";
// The deflate level of the frames, chosen by measurement (docs/recording.md).
constexpr int kDefaultDeflateLevel = 1;
// The version of the measurement datasets (regions, rules, statistics and
// events), beside format_version: a version-1 reader of the frames reads
// these files as before and leaves the measurement out.
constexpr int kMeasurementVersion = 1;
// A region's or a rule's name holds at most this many bytes.
constexpr int kNameBytes = 32;

// A measurement region and its name, as the camera measured it.
struct RecordedRegion {
    std::string name;
    IrcamRegion region{};
};
// An alarm rule and its name; rule.region and rule.otherRegion index the
// recording's regions.
struct RecordedRule {
    std::string name;
    IrcamAlarmRule rule{};
};

// What a row of the temperature table was made under.
struct Conditions {
    std::array<uint8_t, kParameterBlockBytes> parameterBlock{};
    float roomTemperature = 24.0f;
    uint16_t roomGray = 0;
    float emissivity = 1.0f;
    float reflectedTemperature = 24.0f;
    float atmosphereTemperature = 24.0f;
    float atmosphereTransmission = 1.0f;
};
// Equal bit for bit (a table made under one is the table of the other).
bool SameConditions(const Conditions& a, const Conditions& b);

// What is known of the camera when the recording starts.
struct Metadata {
    std::string cameraAddress;
    std::string cameraNumber;
    std::string calibrationKind;   // "none", "file", "interpolated" or "default"
    std::string calibrationFiles;  // the file name(s), comma-separated
    float calibrationAmbient = 0.0f;
    std::string libraryVersion;
    std::string startTimeUtc;  // ISO 8601, "2024-05-01T12:00:00.123Z"; the writer fills it in when empty
    Conditions conditions;     // at the start
    // What the camera measures, fixed for the recording (the same as the
    // host set with IrcamSetRegions and IrcamSetAlarmRules).
    std::vector<RecordedRegion> regions;
    std::vector<RecordedRule> rules;
};

// The current time as the start-time attribute writes it.
std::string UtcNowIso8601();

struct WriterOptions {
    int queueFrames = 32;  // frame buffers between the delivery and the disk (640 KiB each)
    int deflateLevel = kDefaultDeflateLevel;  // 0 .. 9
};

// How a recording went.
struct WriterStatus {
    uint64_t framesWritten = 0;
    uint64_t framesDropped = 0;  // the queue was full, or queued when a write failed
    uint64_t tables = 0;
    uint64_t events = 0;  // alarm events written
    bool failed = false;  // a write failed; the file holds the frames before it
    std::string message;  // why it failed, for the user
};

class RecordingWriter {
public:
    ~RecordingWriter();  // finishes, as Finish
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    // Creates path (replacing a file there) and starts the writer's thread;
    // null with *error on failure. The first table row is that of
    // metadata.conditions and levels (kLevels temperatures).
    static std::unique_ptr<RecordingWriter> Create(const std::string& path, const Metadata& metadata,
                                                   const float* levels, const WriterOptions& options,
                                                   std::string* error);

    // From one thread (the camera's delivery): a new table row for the
    // frames after it. Never dropped; allocates its copy.
    void AddTable(const Conditions& conditions, const float* levels);
    // Whether frames under these conditions need a new row.
    bool NeedsTable(const Conditions& conditions) const;
    // From that same thread: queues a copy of the frame (kFramePixels
    // values, 640 rows of 512) under the latest table row. False when it was
    // dropped: the queue is full, or the writer stopped after a failure.
    bool AddFrame(const uint16_t* pixels, uint64_t frameNumber, uint64_t timestampNs);

    // What came with a frame of a camera that measures: the room reference
    // of its statistics, the statistics of its regions and the states of
    // its rules (IrcamFrame's roomGray, regionStatistics, alarmStates).
    struct Measured {
        int32_t roomGray = 0;
        int32_t regionCount = 0;
        const IrcamRegionStatistics* statistics = nullptr;
        int32_t alarmCount = 0;
        const int32_t* alarmStates = nullptr;
    };
    // AddFrame with the frame's measurement: the statistics of the
    // recording's regions and the states of its rules, in their order. Where
    // the frame has fewer (null: none), the rest are kept as not measured.
    bool AddFrame(const uint16_t* pixels, uint64_t frameNumber, uint64_t timestampNs, const Measured& measured);
    // From that same thread or another: an alarm event (of the camera's
    // alarm callback). Never dropped while the recording runs; allocates
    // only when more events wait than ever before.
    void AddEvent(const IrcamAlarmEvent& event);

    // A snapshot of the counters (any thread).
    WriterStatus Status() const;
    // Writes what is queued, the final attributes, and closes the file.
    // Safe to call more than once; returns the final status.
    WriterStatus Finish();

    // For tests: makes the write of frame n (0-based) fail as a full disk would.
    void FailAtFrameForTest(uint64_t n);
    // For tests: while held the writer thread writes nothing, as a disk
    // that does not keep up (Finish releases it).
    void HoldForTest(bool held);

    struct State;

private:
    RecordingWriter() = default;
    std::unique_ptr<State> state_;
};

// A recording read back. Every accessor reads from the file; the small
// per-frame vectors are read at Open.
class RecordingReader {
public:
    ~RecordingReader();
    RecordingReader(const RecordingReader&) = delete;
    RecordingReader& operator=(const RecordingReader&) = delete;

    // Null with *error for a file that is missing, not HDF5, truncated, not
    // a recording, of a newer format version, or with an attribute or a
    // dataset that does not fit the layout (the message names it).
    static std::unique_ptr<RecordingReader> Open(const std::string& path, std::string* error);
    // The same for a file's image in memory (bytes of it; the reader keeps
    // a copy); name stands for the file in the messages.
    static std::unique_ptr<RecordingReader> OpenImage(const void* image, size_t bytes, const std::string& name,
                                                      std::string* error);

    int64_t frames() const { return static_cast<int64_t>(frameNumbers_.size()); }
    int64_t tables() const { return tables_; }
    const std::vector<uint64_t>& frameNumbers() const { return frameNumbers_; }
    const std::vector<uint64_t>& timestampsNs() const { return timestamps_; }
    const std::vector<uint32_t>& lutIndex() const { return lutIndex_; }
    const Metadata& metadata() const { return metadata_; }
    // One entry per table row; empty when the file keeps no
    // /lut_conditions (it may leave it out; one that does not fit the
    // layout is refused at Open).
    const std::vector<Conditions>& tableConditions() const { return tableConditions_; }
    // What frame i (0..frames()-1) was converted under: its table row's
    // conditions, or the file's own where it keeps none per row.
    const Conditions& ConditionsOfFrame(int64_t i) const;
    uint64_t framesLost() const { return framesLost_; }
    int formatVersion() const { return version_; }
    const std::string& endReason() const { return endReason_; }

    // The measurement: 0 when the file keeps none (a recording of a
    // camera without regions, or of a writer before them); then the
    // vectors below are empty and HasStatistics() is false.
    int measurementVersion() const { return measurementVersion_; }
    const std::vector<RecordedRegion>& regions() const { return regions_; }
    const std::vector<RecordedRule>& rules() const { return rules_; }
    // The alarm events in the order they came.
    const std::vector<IrcamAlarmEvent>& alarmEvents() const { return events_; }
    // Whether the frames carry statistics (one row per region) and rule
    // states (one per rule); roomGrays() is then the room reference each
    // frame's statistics used, one per frame.
    bool HasStatistics() const { return hasStatistics_; }
    bool HasAlarmStates() const { return hasAlarmStates_; }
    const std::vector<uint16_t>& roomGrays() const { return roomGrays_; }
    // The statistics of frame i (regions().size() entries), each as the
    // library gave it; a region that was not measured in that frame has
    // pixelCount -1. False with *error outside 0..frames()-1, without
    // statistics, or on a read failure.
    bool ReadStatistics(int64_t i, IrcamRegionStatistics* statistics, std::string* error) const;
    // The states of the rules after frame i (rules().size() entries).
    bool ReadAlarmStates(int64_t i, int32_t* states, std::string* error) const;

    // Frame i (kFramePixels values); false with *error outside 0..frames()-1
    // or on a read failure.
    bool ReadFrame(int64_t i, uint16_t* pixels, std::string* error) const;
    // Table row k (kLevels temperatures).
    bool ReadTable(int64_t k, float* levels, std::string* error) const;
    // The temperatures of frame i: its table row at each pixel's gray.
    bool ReadTemperatures(int64_t i, float* temperatures, std::string* error) const;

    struct Files;

private:
    RecordingReader() = default;
    // Reads the open file's attributes and per-frame datasets, checked.
    static std::unique_ptr<RecordingReader> Read(std::unique_ptr<Files> files, const std::string& where,
                                                 std::string* error);
    // Reads the measurement datasets of the open file, checked; false with
    // *error (without the file's name) when one does not fit.
    // A file the writer never closed may hold fewer rows of them than of
    // the frames: the frames are then cut to those.
    bool ReadMeasurement(bool unfinished, uint64_t fileBytes, std::string* error);
    bool FrameInRange(int64_t i, std::string* error) const;
    std::unique_ptr<Files> files_;
    std::vector<uint64_t> frameNumbers_, timestamps_;
    std::vector<uint32_t> lutIndex_;
    int64_t tables_ = 0;
    Metadata metadata_;
    std::vector<Conditions> tableConditions_;
    uint64_t framesLost_ = 0;
    int version_ = 0;
    std::string endReason_;
    int measurementVersion_ = 0;
    std::vector<RecordedRegion> regions_;
    std::vector<RecordedRule> rules_;
    std::vector<IrcamAlarmEvent> events_;
    std::vector<uint16_t> roomGrays_;
    bool hasStatistics_ = false, hasAlarmStates_ = false;
    mutable std::vector<float> table_;
    mutable int64_t tableRow_ = -1;
};

}  // namespace ircam::record

#endif
