// recording_writer.cpp - the recording's writer: a queue of frame buffers
// filled by the producer and a thread that writes them to the file.
#include <hdf5.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "hdf5_handle.h"
#include "recording.h"
#include "recording_format.h"

namespace ircam::record {

using namespace internal;

namespace {

// ---- Disk space --------------------------------------------------------------

// Room kept free beyond a chunk: the rows of the small datasets, the
// metadata and the final attributes that closing the file writes.
constexpr uint64_t kDiskReserve = 1u << 20;

// Bytes an unprivileged writer may still put on the file system of folder;
// UINT64_MAX when the system does not tell (the write itself will).
uint64_t FreeBytes(const std::string& folder) {
#if defined(_WIN32)
    (void)folder;
    return UINT64_MAX;
#else
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) != 0) return UINT64_MAX;
    return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
#endif
}

// ---- Surviving the writer's death ------------------------------------------

// HDF5 keeps a file's metadata (each dataset's length and the index of its
// chunks) in memory until it is flushed: a writer killed before its file is
// closed leaves datasets as long as they were at the last flush, however
// many chunks it wrote after. So the writer flushes the metadata and has
// the system put the file on the disk this long after a row was written,
// and a crash, a kill or a power cut loses at most the rows of that time.
// The file stays as it was otherwise, so every reader opens what is left
// (single-writer/multiple-reader mode would also order the writes, but its
// file opens after a crash only to readers that ask for that mode; see
// docs/recording.md).
constexpr std::chrono::milliseconds kFlushInterval{1000};

// Writes HDF5's metadata of file and has the system put the file on the
// disk (its cache would lose it to a power cut); false with *error when
// either failed.
bool SyncFile(hid_t file, std::string* error) {
    if (H5Fflush(file, H5F_SCOPE_GLOBAL) < 0) {
        *error = LastError();
        return false;
    }
    Id access(H5Fget_access_plist(file), H5Pclose);
    void* handle = nullptr;
    if (H5Pget_driver(access.get()) != H5FD_SEC2 || H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 ||
        handle == nullptr)
        return true;  // a driver of another kind: HDF5's flush is all there is
    const int fd = *static_cast<int*>(handle);
#if defined(_WIN32)
    const bool synced = _commit(fd) == 0;
#else
    const bool synced = fsync(fd) == 0;
#endif
    if (!synced) *error = std::strerror(errno);
    return synced;
}

bool WriteConditionAttributes(hid_t file, const Conditions& c) {
    const hsize_t blockBytes = kParameterBlockBytes;
    return WriteAttribute(file, "parameter_block", H5T_NATIVE_UINT8, c.parameterBlock.data(), blockBytes) &&
           WriteAttribute(file, "room_temperature", H5T_NATIVE_FLOAT, &c.roomTemperature) &&
           WriteAttribute(file, "room_gray", H5T_NATIVE_UINT16, &c.roomGray) &&
           WriteAttribute(file, "emissivity", H5T_NATIVE_FLOAT, &c.emissivity) &&
           WriteAttribute(file, "reflected_temperature", H5T_NATIVE_FLOAT, &c.reflectedTemperature) &&
           WriteAttribute(file, "atmosphere_temperature", H5T_NATIVE_FLOAT, &c.atmosphereTemperature) &&
           WriteAttribute(file, "atmosphere_transmission", H5T_NATIVE_FLOAT, &c.atmosphereTransmission);
}

// A region's statistics where the frame brought none.
IrcamRegionStatistics NotMeasured() {
    IrcamRegionStatistics s{};
    s.size = sizeof s;
    s.pixelCount = -1;
    s.minimum = s.maximum = s.mean = s.standardDeviation = std::numeric_limits<float>::quiet_NaN();
    s.minimumX = s.minimumY = s.maximumX = s.maximumY = -1;
    return s;
}

// A dataset of rows records of kind, written whole (the regions, the rules).
Id WriteRecords(hid_t file, const char* name, const RecordKind& kind, const void* records, hsize_t rows,
                const std::vector<std::pair<const char*, const char*>>& codes) {
    const Id fileType = RecordType(kind, true), memoryType = RecordType(kind, false);
    Id space(H5Screate_simple(1, &rows, nullptr), H5Sclose);
    Id dataset(H5Dcreate2(file, name, fileType.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Dclose);
    bool ok = dataset.ok() &&
              (rows == 0 || H5Dwrite(dataset.get(), memoryType.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, records) >= 0);
    ok = ok && WriteUnits(dataset.get(), kind);
    for (const auto& [attribute, text] : codes) ok = ok && WriteString(dataset.get(), attribute, text);
    return ok ? std::move(dataset) : Id();
}

// The regions and rules as the writer keeps them; false with *error when
// one cannot be kept (a reader would refuse the file).
bool CheckMeasurement(const Metadata& m, std::string* error) {
    const size_t regions = m.regions.size();
    if (regions > IRCAM_MAX_REGIONS || m.rules.size() > IRCAM_MAX_REGIONS) {
        *error = "more than " + std::to_string(IRCAM_MAX_REGIONS) + " regions or rules";
        return false;
    }
    for (size_t i = 0; i < regions; ++i) {
        const IrcamRegion& r = m.regions[i].region;
        if (m.regions[i].name.size() > kNameBytes || r.shape < IRCAM_REGION_POINT || r.shape > IRCAM_REGION_POLYGON ||
            r.pointCount < 1 || r.pointCount > IRCAM_REGION_MAX_POINTS) {
            *error = "region " + std::to_string(i) + " (" + m.regions[i].name +
                     "): a name of more than 32 bytes, or a shape or point count that is none";
            return false;
        }
    }
    for (size_t i = 0; i < m.rules.size(); ++i) {
        const IrcamAlarmRule& r = m.rules[i].rule;
        const bool difference = r.kind == IRCAM_ALARM_DIFFERENCE;
        if (m.rules[i].name.size() > kNameBytes || r.region < 0 || size_t(r.region) >= regions ||
            (difference && (r.otherRegion < 0 || size_t(r.otherRegion) >= regions))) {
            *error = "rule " + std::to_string(i) + " (" + m.rules[i].name +
                     "): a name of more than 32 bytes, or a region that is not one of the recording's";
            return false;
        }
    }
    return true;
}

// Copies what the library gave of a struct whose first field is its size:
// that many bytes at most, the rest as in *out (an older library's struct
// ends earlier). Its size becomes ours.
template <typename T>
void CopySized(const T& from, T* out) {
    const int32_t size = from.size;
    const size_t bytes = size < 0 ? 0 : std::min(sizeof(T), static_cast<size_t>(size));
    std::memcpy(static_cast<void*>(out), &from, bytes);
    out->size = sizeof(T);
}

}  // namespace

bool SameConditions(const Conditions& a, const Conditions& b) {
    // Field by field: the structures' padding bytes are not part of them.
    auto same = [](float x, float y) { return std::memcmp(&x, &y, sizeof x) == 0; };
    return a.parameterBlock == b.parameterBlock && a.roomGray == b.roomGray &&
           same(a.roomTemperature, b.roomTemperature) && same(a.emissivity, b.emissivity) &&
           same(a.reflectedTemperature, b.reflectedTemperature) &&
           same(a.atmosphereTemperature, b.atmosphereTemperature) &&
           same(a.atmosphereTransmission, b.atmosphereTransmission);
}

std::string UtcNowIso8601() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

// ---- Writer ------------------------------------------------------------------

struct RecordingWriter::State {
    // The file, touched by the writer thread only once it runs.
    Id file, frames, frameNumber, timestamp, lutIndex, lut, lutConditions;
    // The measurement: per frame where there are regions (rules), and the
    // events; their memory types, made once.
    Id roomGray, statistics, alarmStates, events, statisticsType, eventType;
    size_t regionCount = 0, ruleCount = 0;
    uint64_t eventsWritten = 0;  // the writer thread's
    std::string path, folder;

    // The queue: a ring of frame buffers filled by the producer and emptied
    // by the writer thread; the lock guards the counts and the pending
    // tables only, never a disk write.
    struct Slot {
        std::vector<uint16_t> pixels;
        uint64_t frameNumber = 0, timestampNs = 0;
        uint32_t table = 0;
        uint16_t roomGray = 0;
        std::vector<IrcamRegionStatistics> statistics;  // regionCount
        std::vector<uint8_t> states;                    // ruleCount
    };
    std::vector<Slot> slots;
    size_t head = 0;   // next slot the producer fills (producer only)
    size_t tail = 0;   // next slot the writer empties (writer only)
    size_t queued = 0; // guarded
    std::vector<std::pair<Conditions, std::vector<float>>> pendingTables;  // guarded
    std::vector<IrcamAlarmEvent> pendingEvents;                            // guarded
    bool finishing = false;                                                 // guarded
    bool stopped = false;  // guarded: the writer failed, frames are refused (not counted as dropped)
    mutable std::mutex lock;
    std::condition_variable wake, drained;

    // Producer's view.
    Conditions lastConditions;
    uint32_t tablesAdded = 0;

    // Counters (guarded).
    WriterStatus status;
    uint64_t failAt = UINT64_MAX;
    bool held = false;  // guarded: the writer waits (tests: a disk that does not keep up)

    std::thread thread;
    bool finished = false;

    // The writer thread's: rows written since the last flush, and when
    // the flush of the first of them is due.
    bool unflushed = false;
    std::chrono::steady_clock::time_point flushDue;

    void Wrote() {
        if (unflushed) return;
        unflushed = true;
        flushDue = std::chrono::steady_clock::now() + kFlushInterval;
    }
    bool Flush(std::string* error) {
        unflushed = false;
        return SyncFile(file.get(), error);
    }
    // Flushes when the first unflushed row has waited its time.
    bool FlushIfDue(std::string* error) {
        return !unflushed || std::chrono::steady_clock::now() < flushDue || Flush(error);
    }

    // A row is written only with room for its chunk: a chunk whose write
    // fails half way leaves a file that HDF5 can neither cut back to the
    // rows before nor close. The row's raw size bounds its compressed chunk
    // (deflate adds a few bytes for data it cannot shrink, well inside the
    // reserve).
    bool RoomFor(uint64_t bytes, std::string* error) const {
        const uint64_t free = FreeBytes(folder);
        if (free == UINT64_MAX || free >= bytes + kDiskReserve) return true;
        *error = std::string(std::strerror(ENOSPC)) + " (" + std::to_string(free) + " bytes free)";
        return false;
    }

    bool WriteTable(uint64_t row, const Conditions& c, const float* levels, std::string* error) {
        if (!RoomFor(sizeof(float) * kLevels + sizeof(ConditionsRecord), error)) return false;
        const ConditionsRecord record = ToRecord(c);
        const Id type = ConditionsType();
        return AppendRow(lut.get(), H5T_NATIVE_FLOAT, 2, row, levels, error) &&
               AppendRow(lutConditions.get(), type.get(), 1, row, &record, error);
    }

    bool WriteFrame(uint64_t n, const Slot& slot, std::string* error) {
        if (n == failAt) {
            *error = "No space left on device (injected)";
            return false;
        }
        if (!RoomFor(sizeof(uint16_t) * kFramePixels + sizeof slot.frameNumber + sizeof slot.timestampNs +
                         sizeof slot.table + sizeof slot.roomGray +
                         slot.statistics.size() * sizeof(IrcamRegionStatistics) + slot.states.size(),
                     error))
            return false;
        return AppendRow(frames.get(), H5T_NATIVE_UINT16, 3, n, slot.pixels.data(), error) &&
               AppendRow(frameNumber.get(), H5T_NATIVE_UINT64, 1, n, &slot.frameNumber, error) &&
               AppendRow(timestamp.get(), H5T_NATIVE_UINT64, 1, n, &slot.timestampNs, error) &&
               AppendRow(lutIndex.get(), H5T_NATIVE_UINT32, 1, n, &slot.table, error) &&
               (regionCount == 0 ||
                (AppendRow(roomGray.get(), H5T_NATIVE_UINT16, 1, n, &slot.roomGray, error) &&
                 AppendRow(statistics.get(), statisticsType.get(), 2, n, slot.statistics.data(), error))) &&
               (ruleCount == 0 || AppendRow(alarmStates.get(), H5T_NATIVE_UINT8, 2, n, slot.states.data(), error));
    }

    bool WriteEvents(uint64_t first, const std::vector<IrcamAlarmEvent>& list, std::string* error) {
        return list.empty() || (RoomFor(list.size() * sizeof(IrcamAlarmEvent), error) &&
                                AppendRows(events.get(), eventType.get(), 1, first, list.size(), list.data(), error));
    }

    // The measurement's datasets: the regions and rules (written whole),
    // the events, and per frame the room gray, statistics and rule states
    // where there are regions and rules. False when HDF5 refused one.
    bool CreateMeasurement(const Metadata& m) {
        const hid_t f = file.get();
        regionCount = m.regions.size();
        ruleCount = m.rules.size();
        std::vector<RegionRecord> regionRecords;
        for (const RecordedRegion& r : m.regions) regionRecords.push_back(ToRecord(r));
        std::vector<RuleRecord> ruleRecords;
        for (const RecordedRule& r : m.rules) ruleRecords.push_back(ToRecord(r));
        const int32_t version = kMeasurementVersion;
        const Id regions = WriteRecords(f, "regions", RegionKind(), regionRecords.data(), regionCount,
                                        {{"shape_values", kShapeCodes}});
        const Id rules = WriteRecords(f, "alarm_rules", RuleKind(), ruleRecords.data(), ruleCount,
                                      {{"kind_values", "0 level, 1 difference (region minus other_region), 2 rise"},
                                       {"quantity_values", "0 maximum, 1 minimum, 2 mean"},
                                       {"condition_values", "0 above, 1 below"}});
        statisticsType = RecordType(StatisticsKind(), false);
        eventType = RecordType(EventKind(), false);
        const Id eventFileType = RecordType(EventKind(), true);
        events = CreateGrowing(f, "alarm_events", eventFileType.get(), 1, nullptr, 256, 0);
        bool ok = regions.ok() && rules.ok() && events.ok() && WriteUnits(events.get(), EventKind()) &&
                  WriteString(events.get(), "kind_values", "0 state of a rule, 1 stream lost, 2 stream back") &&
                  WriteString(events.get(), "state_values", kStateCodes) &&
                  WriteString(events.get(), "previous_state_values", kStateCodes) &&
                  WriteAttribute(f, "measurement_version", H5T_NATIVE_INT32, &version);
        if (ok && regionCount > 0) {
            // Chunks of about 8 KiB: each frame's row rewrites its chunk.
            const hsize_t row[1] = {regionCount};
            const hsize_t rows = std::max<hsize_t>(1, 8192 / (regionCount * 40));
            const Id statisticsFileType = RecordType(StatisticsKind(), true);
            roomGray = CreateGrowing(f, "room_gray", H5T_STD_U16LE, 1, nullptr, 1024, 0);
            statistics = CreateGrowing(f, "region_statistics", statisticsFileType.get(), 2, row, rows, 0);
            ok = roomGray.ok() && statistics.ok() && WriteString(roomGray.get(), "units", "gray level") &&
                 WriteUnits(statistics.get(), StatisticsKind());
        }
        if (ok && ruleCount > 0) {
            const hsize_t row[1] = {ruleCount};
            alarmStates = CreateGrowing(f, "alarm_states", H5T_STD_U8LE, 2, row, 8192 / ruleCount, 0);
            ok = alarmStates.ok() && WriteString(alarmStates.get(), "values", kStateCodes);
        }
        return ok;
    }

    std::string failedWhy;  // guarded: why the write failed

    std::string FailureMessage(uint64_t written, const std::string& why) const {
        return "recording ended: writing " + path + " failed after " + std::to_string(written) + " frames (" + why +
               ")";
    }

    void Fail(uint64_t written, const std::string& why) {
        // The file keeps the frames before the failed one: every per-frame
        // dataset back to that many rows.
        for (const Id* d : {&frames, &frameNumber, &timestamp, &lutIndex, &roomGray, &statistics, &alarmStates})
            if (d->ok()) SetRows(d->get(), written);
        if (events.ok()) SetRows(events.get(), eventsWritten);
        std::lock_guard<std::mutex> guard(lock);
        status.failed = true;
        status.message = FailureMessage(written, why) + "; the file holds those frames";
        failedWhy = why;
        stopped = true;
        status.framesDropped += queued;  // what was waiting is lost too
        queued = 0;
        drained.notify_all();
    }

    void Run() {
        QuietErrors();
        uint64_t written = 0, tables = 1;
        std::vector<IrcamAlarmEvent> newEvents;  // its capacity passes back and forth with pendingEvents
        for (;;) {
            std::vector<std::pair<Conditions, std::vector<float>>> newTables;
            size_t available = 0;
            {
                std::unique_lock<std::mutex> guard(lock);
                const auto ready = [&] {
                    return !held &&
                           (queued > 0 || !pendingTables.empty() || !pendingEvents.empty() || finishing || stopped);
                };
                // Rows not yet flushed bound the wait: with no new frame
                // they reach the disk on time all the same.
                if (unflushed && !held) {
                    if (!wake.wait_until(guard, flushDue, ready)) {
                        guard.unlock();
                        std::string error;
                        if (!Flush(&error)) {
                            Fail(written, error);
                            return;
                        }
                        continue;
                    }
                } else {
                    wake.wait(guard, ready);
                }
                if (stopped) return;
                newTables.swap(pendingTables);
                newEvents.clear();
                newEvents.swap(pendingEvents);
                available = queued;
                if (available == 0 && newTables.empty() && newEvents.empty() && finishing) return;
            }
            if (!newEvents.empty()) {
                std::string error;
                if (!WriteEvents(eventsWritten, newEvents, &error)) {
                    Fail(written, error);
                    return;
                }
                eventsWritten += newEvents.size();
                Wrote();
                std::lock_guard<std::mutex> guard(lock);
                status.events = eventsWritten;
            }
            for (auto& [conditions, levels] : newTables) {
                std::string error;
                if (!WriteTable(tables, conditions, levels.data(), &error)) {
                    Fail(written, error);
                    return;
                }
                ++tables;
                Wrote();
                std::lock_guard<std::mutex> guard(lock);
                status.tables = tables;
            }
            for (size_t k = 0; k < available; ++k) {
                std::string error;
                if (!WriteFrame(written, slots[tail], &error)) {
                    Fail(written, error);
                    return;
                }
                ++written;
                Wrote();
                tail = (tail + 1) % slots.size();
                {
                    std::lock_guard<std::mutex> guard(lock);
                    --queued;
                    status.framesWritten = written;
                    if (queued == 0) drained.notify_all();
                }
                if (!FlushIfDue(&error)) {
                    Fail(written, error);
                    return;
                }
            }
        }
    }
};

std::unique_ptr<RecordingWriter> RecordingWriter::Create(const std::string& path, const Metadata& metadata,
                                                         const float* levels, const WriterOptions& options,
                                                         std::string* error) {
    QuietErrors();
    std::unique_ptr<RecordingWriter> writer(new RecordingWriter());
    auto state = std::make_unique<State>();
    state->path = path;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    state->folder = folder.empty() ? "." : folder.string();
    if (options.queueFrames < 1 || options.deflateLevel < 0 || options.deflateLevel > 9) {
        *error = "bad recording options (queue of at least 1 frame, deflate level 0 to 9)";
        return nullptr;
    }
    // The newest file format (the writer needs no reader older than 1.10).
    Id access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    H5Pset_libver_bounds(access.get(), H5F_LIBVER_V18, H5F_LIBVER_LATEST);
    state->file = Id(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access.get()), CloseFile);
    if (!state->file.ok()) {
        *error = "cannot create " + path + ": " + LastError();
        return nullptr;
    }
    const hid_t f = state->file.get();
    const hsize_t frameRow[2] = {kRows, kColumns}, lutRow[1] = {kLevels};
    state->frames = CreateGrowing(f, "frames", H5T_STD_U16LE, 3, frameRow, 1, options.deflateLevel);
    state->frameNumber = CreateGrowing(f, "frame_number", H5T_STD_U64LE, 1, nullptr, 1024, 0);
    state->timestamp = CreateGrowing(f, "timestamp_ns", H5T_STD_U64LE, 1, nullptr, 1024, 0);
    state->lutIndex = CreateGrowing(f, "lut_index", H5T_STD_U32LE, 1, nullptr, 1024, 0);
    state->lut = CreateGrowing(f, "temperature_lut", H5T_IEEE_F32LE, 2, lutRow, 1, 4);
    const Id conditionsType = ConditionsType();
    state->lutConditions = CreateGrowing(f, "lut_conditions", conditionsType.get(), 1, nullptr, 16, 0);
    if (!CheckMeasurement(metadata, error)) {
        *error = "cannot record " + path + ": " + *error;
        return nullptr;
    }
    if (!state->CreateMeasurement(metadata)) {
        *error = "cannot write " + path + ": " + LastError();
        return nullptr;
    }
    const int32_t version = kFormatVersion;
    const uint64_t zero = 0;
    const std::string start = metadata.startTimeUtc.empty() ? UtcNowIso8601() : metadata.startTimeUtc;
    bool ok = state->frames.ok() && state->frameNumber.ok() && state->timestamp.ok() && state->lutIndex.ok() &&
              state->lut.ok() && state->lutConditions.ok() && WriteString(f, "format", kFormatName) &&
              WriteAttribute(f, "format_version", H5T_NATIVE_INT32, &version) &&
              WriteString(f, "start_time_utc", start) && WriteString(f, "camera_address", metadata.cameraAddress) &&
              WriteString(f, "camera_number", metadata.cameraNumber) &&
              WriteString(f, "calibration_kind", metadata.calibrationKind) &&
              WriteString(f, "calibration_files", metadata.calibrationFiles) &&
              WriteAttribute(f, "calibration_ambient", H5T_NATIVE_FLOAT, &metadata.calibrationAmbient) &&
              WriteString(f, "library_version", metadata.libraryVersion) &&
              WriteConditionAttributes(f, metadata.conditions) &&
              WriteAttribute(f, "frames_lost", H5T_NATIVE_UINT64, &zero) &&
              WriteString(f, "end_reason", "recording");
    std::string tableError;
    // The empty recording on the disk at once: a writer that dies before
    // its first flush leaves a file that opens.
    ok = ok && state->WriteTable(0, metadata.conditions, levels, &tableError) && SyncFile(f, &tableError);
    if (!ok) {
        *error = "cannot write " + path + ": " + (tableError.empty() ? LastError() : tableError);
        return nullptr;
    }
    state->slots.resize(static_cast<size_t>(options.queueFrames));
    for (auto& slot : state->slots) {
        slot.pixels.resize(kFramePixels);
        slot.statistics.resize(state->regionCount);
        slot.states.resize(state->ruleCount);
    }
    state->pendingEvents.reserve(256);
    state->lastConditions = metadata.conditions;
    state->tablesAdded = 1;
    state->status.tables = 1;
    State* s = state.get();
    try {
        state->thread = std::thread([s] { s->Run(); });
    } catch (const std::system_error& e) {
        *error = std::string("cannot start the recording thread: ") + e.what();
        return nullptr;
    }
    writer->state_ = std::move(state);
    return writer;
}

RecordingWriter::~RecordingWriter() {
    if (state_ != nullptr) Finish();
}

void RecordingWriter::FailAtFrameForTest(uint64_t n) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->failAt = n;
}

void RecordingWriter::HoldForTest(bool held) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->held = held;
    state_->wake.notify_all();
}

bool RecordingWriter::NeedsTable(const Conditions& conditions) const {
    return !SameConditions(conditions, state_->lastConditions);
}

void RecordingWriter::AddTable(const Conditions& conditions, const float* levels) {
    State& s = *state_;
    std::vector<float> copy(levels, levels + kLevels);
    s.lastConditions = conditions;
    ++s.tablesAdded;
    std::lock_guard<std::mutex> guard(s.lock);
    s.pendingTables.emplace_back(conditions, std::move(copy));
    s.wake.notify_one();
}

bool RecordingWriter::AddFrame(const uint16_t* pixels, uint64_t frameNumber, uint64_t timestampNs) {
    return AddFrame(pixels, frameNumber, timestampNs, Measured{});
}

bool RecordingWriter::AddFrame(const uint16_t* pixels, uint64_t frameNumber, uint64_t timestampNs,
                               const Measured& measured) {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.stopped || s.finishing) return false;  // the recording has ended
        if (s.queued == s.slots.size()) {
            ++s.status.framesDropped;
            return false;
        }
    }
    // The slot at head is the producer's until it is counted as queued.
    State::Slot& slot = s.slots[s.head];
    std::memcpy(slot.pixels.data(), pixels, sizeof(uint16_t) * kFramePixels);
    slot.frameNumber = frameNumber;
    slot.timestampNs = timestampNs;
    slot.table = s.tablesAdded - 1;
    slot.roomGray = static_cast<uint16_t>(std::clamp<int32_t>(measured.roomGray, 0, 65535));
    // The library's entries step by their own size (its struct may have
    // grown beyond ours).
    const auto* entries = reinterpret_cast<const unsigned char*>(measured.statistics);
    const size_t stride = measured.statistics != nullptr && measured.regionCount > 0 && measured.statistics[0].size > 0
                              ? static_cast<size_t>(measured.statistics[0].size)
                              : sizeof(IrcamRegionStatistics);
    for (size_t i = 0; i < s.regionCount; ++i) {
        slot.statistics[i] = NotMeasured();
        if (entries != nullptr && i < static_cast<size_t>(std::max(measured.regionCount, 0)))
            CopySized(*reinterpret_cast<const IrcamRegionStatistics*>(entries + i * stride), &slot.statistics[i]);
    }
    for (size_t i = 0; i < s.ruleCount; ++i) {
        const bool given = measured.alarmStates != nullptr && i < static_cast<size_t>(std::max(measured.alarmCount, 0));
        slot.states[i] = given ? static_cast<uint8_t>(std::clamp<int32_t>(measured.alarmStates[i], 0, 255)) : 0;
    }
    s.head = (s.head + 1) % s.slots.size();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.queued;
    s.wake.notify_one();
    return true;
}

void RecordingWriter::AddEvent(const IrcamAlarmEvent& event) {
    State& s = *state_;
    IrcamAlarmEvent copy{};
    CopySized(event, &copy);
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.stopped || s.finishing) return;
    s.pendingEvents.push_back(copy);
    s.wake.notify_one();
}

WriterStatus RecordingWriter::Status() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->status;
}

WriterStatus RecordingWriter::Finish() {
    State& s = *state_;
    if (s.finished) return s.status;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.finishing = true;
        s.held = false;
        s.wake.notify_all();
    }
    s.thread.join();
    s.finished = true;
    // The thread has ended: the file is this thread's now.
    const hid_t f = s.file.get();
    const uint64_t lost = s.status.framesDropped;
    const std::string reason = s.status.failed ? s.status.message : "stopped";
    bool ok = WriteAttribute(f, "frames_lost", H5T_NATIVE_UINT64, &lost) && WriteString(f, "end_reason", reason);
    for (Id* d : {&s.frames, &s.frameNumber, &s.timestamp, &s.lutIndex, &s.lut, &s.lutConditions, &s.roomGray,
                  &s.statistics, &s.alarmStates, &s.events})
        ok = d->Reset() && ok;
    s.statisticsType.Reset();
    s.eventType.Reset();
    ok = s.file.Reset() && ok;
    if (!ok) {
        // A write that failed half way can leave a file that cannot be
        // closed: the frames before may then be lost too.
        std::lock_guard<std::mutex> guard(s.lock);
        const std::string closing = "closing " + s.path + " failed (" + LastError() + ")";
        s.status.message = s.status.failed ? s.FailureMessage(s.status.framesWritten, s.failedWhy) + ", and " +
                                                 closing + ": the file may not open"
                                           : "recording ended: " + closing;
        s.status.failed = true;
    }
    return s.status;
}

}  // namespace ircam::record
