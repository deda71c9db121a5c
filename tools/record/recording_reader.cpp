// recording_reader.cpp - the recording's reader.
#include <hdf5.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <tuple>

#include "hdf5_handle.h"
#include "recording.h"
#include "recording_checks.h"
#include "recording_format.h"

namespace ircam::record {

using namespace internal;

// ---- Reader ------------------------------------------------------------------
//
// A recording is a file that people send each other, so the reader takes
// nothing of it on trust: every attribute and dataset is checked against
// the layout of docs/recording.md (its kind of values, rank and extent,
// where its values are kept) before a value of it is read, and every count
// that sizes memory is first bounded by the size of the file. What does
// not fit is refused with its name.

struct RecordingReader::Files {
    // These handles stay open as long as the reader, since frames, tables and statistics are read
    // from the file when asked for. Members are destroyed in reverse order, so with file declared
    // first the datasets are closed before it.
    Id file, frames, lut;
    // statisticsType is the compound in its memory layout, made once by ReadMeasurement and used
    // by each call of ReadStatistics.
    Id statistics, alarmStates, statisticsType;  // where the file has them
};

// Defined here, where Files is complete: destroying the pointer to it needs the full type.
RecordingReader::~RecordingReader() = default;

namespace {

// Every frame takes more of its file than the 20 bytes of its three
// per-frame values (its compressed picture alone takes hundreds), and
// every table row more than its conditions record (its compressed table of
// 256 KiB alone, over 250): a count beyond that is not one the file holds,
// and so what Open allocates is bounded by the size of the file.
constexpr uint64_t kFileBytesPerFrame = 2 * sizeof(uint64_t) + sizeof(uint32_t);
constexpr uint64_t kFileBytesPerTable = sizeof(ConditionsRecord);

std::string TooMany(const char* name, hsize_t count, const char* what, uint64_t fileBytes) {
    return std::string("/") + name + ": " + std::to_string(count) + " " + what + ", more than a file of " +
           std::to_string(fileBytes) + " bytes holds";
}

// Opens a per-frame dataset; *rows is its number of values.
bool OpenPerFrame(hid_t file, const char* name, const Kind& kind, Id* dataset, hsize_t* rows, std::string* error) {
    // The per-frame values are required, so an absent dataset becomes an error here. For a refused
    // one the reason is already in *error.
    switch (OpenDataset(file, name, kind, 1, nullptr, "n", dataset, rows, error)) {
        case Found::kAbsent: *error = std::string("no /") + name + " dataset"; return false;
        case Found::kRefused: return false;
        case Found::kFits: break;
    }
    return true;
}

// Reads the first n values of a per-frame dataset into out (n values of
// memType). It must hold n values, or with `prefix` at least n.
bool ReadPerFrame(hid_t file, const char* name, const Kind& kind, hid_t memType, size_t n, bool prefix, void* out,
                  std::string* error) {
    Id dataset;
    hsize_t rows = 0;
    if (!OpenPerFrame(file, name, kind, &dataset, &rows, error)) return false;
    // With n = 100, a dataset of 103 values passes as a prefix and one of 99 does not; without
    // prefix it must have exactly 100.
    if (prefix ? rows < n : rows != n) {
        *error = std::string("/") + name + ": " + std::to_string(rows) + " values, not one per frame (" +
                 std::to_string(n) + ")";
        return false;
    }
    // The dataset has been opened and checked by now, so an empty recording must still have it.
    // There is nothing to read, and out may be null for an empty vector.
    if (n == 0) return true;
    const Id space(H5Dget_space(dataset.get()), H5Sclose);
    const hsize_t start[1] = {0}, count[1] = {n};
    const Id memory(H5Screate_simple(1, count, nullptr), H5Sclose);
    // Selecting the first n values keeps a longer dataset from being written past the end of out.
    // The selection and the memory space must count the same number of elements, or H5Dread fails.
    if (H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
        H5Dread(dataset.get(), memType, memory.get(), space.get(), H5P_DEFAULT, out) < 0) {
        *error = std::string("/") + name + ": cannot be read (" + LastError() + ")";
        return false;
    }
    return true;
}

// The arrays of kinds, destinations and memory types in Read are matched to these names by index,
// so an entry added or moved here must be added or moved there too.
constexpr const char* kPerFrameValues[] = {"frame_number", "timestamp_ns", "lut_index"};

// Reads the rows of a dataset of records whole into out (rows records of
// kind's memory layout), the names in the file's character set.
bool ReadRecords(hid_t dataset, const char* name, const RecordKind& kind, hsize_t rows, void* out, std::string* error) {
    // Without rows there is nothing to convert, and out may be null.
    if (rows == 0) return true;
    const Id fileType(H5Dget_type(dataset), H5Tclose);
    // The memory type takes over the character set of the file's names, because HDF5 will not
    // convert between sets: UTF-8 names read into an ASCII type would fail. Events have no name
    // member, so for them the default stands and has no effect.
    H5T_cset_t cset = H5T_CSET_ASCII;
    const Id nameType = MemberType(fileType.get(), "name");
    if (nameType.ok()) cset = H5Tget_cset(nameType.get());
    const Id memoryType = RecordType(kind, false, cset);
    // The whole extent of the dataset is read, so rows must be the count OpenDataset reported for
    // it and out must have room for that many records.
    const Id space(H5Dget_space(dataset), H5Sclose);
    const Id memory(H5Screate_simple(1, &rows, nullptr), H5Sclose);
    // H5Tget_cset reports failure as a negative value, which is tested here together with the
    // type, before either can be used in the read.
    if (cset < 0 || !memoryType.ok() ||
        H5Dread(dataset, memoryType.get(), memory.get(), space.get(), H5P_DEFAULT, out) < 0) {
        *error = std::string("/") + name + ": cannot be read (" + LastError() + ")";
        return false;
    }
    return true;
}

// A name as the record holds it: up to its terminator.
std::string NameOf(const char (&name)[kNameBytes + 1]) { return std::string(name, strnlen(name, kNameBytes)); }

}  // namespace

// The path is tried in three steps so that each failure gets its own reason: the system's for a
// file that cannot be opened, then "not an HDF5 file", then a damaged one. The checks of the
// content are left to Read, which OpenImage shares.
std::unique_ptr<RecordingReader> RecordingReader::Open(const std::string& path, std::string* error) {
    QuietErrors();
    const std::string where = path + ": ";
    // Opened and closed again just for errno, which tells a missing file from one without
    // permission.
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (probe == nullptr) {
        *error = where + std::strerror(errno);
        return nullptr;
    }
    std::fclose(probe);
    // The call gives 0 for a file of another format and a negative value when it fails; both end
    // here.
    if (H5Fis_hdf5(path.c_str()) <= 0) {
        *error = where + "not an HDF5 file";
        return nullptr;
    }
    auto files = std::make_unique<Files>();
    files->file = Id(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), CloseFile);
    if (!files->file.ok()) {
        *error = where + "cannot open the HDF5 file (truncated or damaged?): " + LastError();
        return nullptr;
    }
    return Read(std::move(files), where, error);
}

// Reads a recording from bytes in memory. name serves the error messages alone; HDF5 is given a
// generated name instead.
std::unique_ptr<RecordingReader> RecordingReader::OpenImage(const void* image, size_t bytes, const std::string& name,
                                                            std::string* error) {
    QuietErrors();
    const std::string where = name + ": ";
    if (image == nullptr || bytes == 0) {
        *error = where + "not an HDF5 file (empty)";
        return nullptr;
    }
    // The core driver keeps the file in memory (a copy of the image) and
    // writes nothing back. Two files open under one name would be taken
    // for one, so each gets a name of its own.
    static std::atomic<uint64_t> images{0};
    // The counter is atomic, so images opened at the same moment in several threads still get
    // different names.
    const std::string unique = "recording image " + std::to_string(images.fetch_add(1));
    Id access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    // 1 << 16 is the step, 64 KiB, in which the driver would grow its memory; false means there is
    // no file on disk behind it. The image must be set before H5Fopen, which takes its content
    // from the access list.
    if (!access.ok() || H5Pset_fapl_core(access.get(), 1 << 16, false) < 0 ||
        H5Pset_file_image(access.get(), const_cast<void*>(image), bytes) < 0) {
        *error = where + "cannot read the image: " + LastError();
        return nullptr;
    }
    auto files = std::make_unique<Files>();
    files->file = Id(H5Fopen(unique.c_str(), H5F_ACC_RDONLY, access.get()), CloseFile);
    if (!files->file.ok()) {
        *error = where + "cannot open the HDF5 image (not HDF5, truncated or damaged?): " + LastError();
        return nullptr;
    }
    return Read(std::move(files), where, error);
}

// Checks and loads whatever is held in memory, in an order that matters: format and version first,
// then the datasets whose counts bound the rest, then the values per frame, the metadata and the
// measurement. Each failure returns null, and the half-filled reader closes the file as it goes.
// where is put before each message.
std::unique_ptr<RecordingReader> RecordingReader::Read(std::unique_ptr<Files> files, const std::string& where,
                                                       std::string* error) {
    std::unique_ptr<RecordingReader> reader(new RecordingReader());
    reader->files_ = std::move(files);
    Files& fs = *reader->files_;
    const hid_t f = fs.file.get();
    const std::string damaged = where + "damaged recording: ";
    std::string why;
    std::string format;
    // Tested before anything else, so that an HDF5 file of some other program is called "not an
    // ircam recording" and not a damaged one. A format attribute of the wrong kind counts as that
    // too.
    switch (ReadText(f, "format", &format, &why)) {
        case Found::kRefused: *error = where + "not an ircam recording (" + why + ")"; return nullptr;
        case Found::kAbsent: format.clear(); break;
        case Found::kFits: break;
    }
    if (format != kFormatName) {
        *error = where + "not an ircam recording (no format attribute \"" + kFormatName + "\")";
        return nullptr;
    }
    // An absent version is set to 0 and so falls under the same refusal as a stored 0 or a
    // negative one.
    int32_t version = 0;
    switch (ReadNumbers(f, "format_version", kInt32, H5T_NATIVE_INT32, 1, &version, &why)) {
        case Found::kRefused: *error = damaged + why; return nullptr;
        case Found::kAbsent: version = 0; break;
        case Found::kFits: break;
    }
    if (version < 1) {
        *error = where + "the recording has no valid format_version attribute";
        return nullptr;
    }
    // A newer recording is refused as a whole, as its frames may be laid out differently. Compare
    // ReadMeasurement, where a newer version costs the measurement alone.
    if (version > kFormatVersion) {
        *error = where + "recording format version " + std::to_string(version) + " is newer than this reader's " +
                 std::to_string(kFormatVersion);
        return nullptr;
    }
    reader->version_ = version;

    // The size of the file is the yardstick for the counts below: a dataset's stated extent may be
    // far larger than the data behind it.
    hsize_t fileBytes = 0;
    if (H5Fget_filesize(f, &fileBytes) < 0) {
        *error = damaged + "its size is unknown (" + LastError() + ")";
        return nullptr;
    }
    // The sizes each dataset must have after its first dimension. The number of frames n and of
    // table rows k come from the file.
    const hsize_t frameRow[2] = {kRows, kColumns}, lutRow[1] = {kLevels};
    hsize_t n = 0, k = 0;
    // The two required datasets go through one set of checks, which leaves their handles in fs and
    // their counts in n and k. The row arrays decay to pointers in the tuples, giving both entries
    // the one type that a braced list needs.
    for (auto [name, kind, rank, row, first, dataset, rows] :
         {std::make_tuple("frames", &kUint16, 3, frameRow, "n", &fs.frames, &n),
          std::make_tuple("temperature_lut", &kFloat32, 2, lutRow, "k", &fs.lut, &k)}) {
        switch (OpenDataset(f, name, *kind, rank, row, first, dataset, rows, &why)) {
            case Found::kAbsent: *error = damaged + "no /" + name + " dataset"; return nullptr;
            case Found::kRefused: *error = damaged + why; return nullptr;
            case Found::kFits: break;
        }
    }
    // Must come before the per-frame vectors are sized. At 20 bytes per frame, a file of 2000
    // bytes may claim 100 frames, and 101 are refused. Dividing the file size avoids the overflow
    // that multiplying a huge n could cause.
    if (n > fileBytes / kFileBytesPerFrame) {
        *error = damaged + TooMany("frames", n, "frames", fileBytes);
        return nullptr;
    }
    // Even a recording without frames needs a table row.
    if (k < 1) {
        *error = damaged + "/temperature_lut: no table row";
        return nullptr;
    }
    if (k > fileBytes / kFileBytesPerTable) {
        *error = damaged + TooMany("temperature_lut", k, "table rows", fileBytes);
        return nullptr;
    }
    // k has just been bounded by the size of the file, so it fits the signed type.
    reader->tables_ = static_cast<int64_t>(k);
    // A writer that died (end_reason still "recording") may have been cut
    // short in the middle of a flush, leaving the per-frame datasets of
    // different lengths: its frames are the ones all of them hold. A file
    // that was closed must have them equal.
    std::string endReason;
    // Read ahead of the other metadata because it decides how strictly the lengths below are
    // compared.
    if (ReadText(f, "end_reason", &endReason, &why) == Found::kRefused) {
        *error = damaged + why;
        return nullptr;
    }
    // Just this exact word marks a file as not closed; with any other reason the per-frame lengths
    // must match.
    const bool unfinished = endReason == "recording";
    const Kind* perFrameKinds[] = {&kUint64, &kUint64, &kUint32};
    // Runs for an unfinished file alone, and before any vector is sized, to find the number of
    // frames that all the datasets share.
    for (size_t i = 0; unfinished && i < std::size(kPerFrameValues); ++i) {
        Id dataset;
        hsize_t rows = 0;
        if (!OpenPerFrame(f, kPerFrameValues[i], *perFrameKinds[i], &dataset, &rows, &why)) {
            *error = damaged + why;
            return nullptr;
        }
        // With 100 pictures, 100 frame numbers, 98 timestamps and 97 table indices, n ends at 97.
        n = std::min(n, rows);
    }
    const size_t frames = static_cast<size_t>(n);
    reader->frameNumbers_.resize(frames);
    reader->timestamps_.resize(frames);
    reader->lutIndex_.resize(frames);
    // The pointers are taken after the resizes, since a later resize could move the data they
    // point to.
    void* values[] = {reader->frameNumbers_.data(), reader->timestamps_.data(), reader->lutIndex_.data()};
    const hid_t memTypes[] = {H5T_NATIVE_UINT64, H5T_NATIVE_UINT64, H5T_NATIVE_UINT32};
    for (size_t i = 0; i < std::size(kPerFrameValues); ++i) {
        // For an unfinished file the datasets may be longer than the common count, so a prefix is
        // enough. For a closed one each must have exactly as many values as there are pictures.
        if (!ReadPerFrame(f, kPerFrameValues[i], *perFrameKinds[i], memTypes[i], frames, unfinished, values[i],
                          &why)) {
            *error = damaged + why;
            return nullptr;
        }
    }
    // Checked once for each frame here, so that later code can use lutIndex_ without checking it
    // again. With k = 3, the indices 0 to 2 pass.
    for (size_t i = 0; i < frames; ++i) {
        if (reader->lutIndex_[i] >= k) {
            *error = damaged + "/lut_index: frame " + std::to_string(i) + " refers to table row " +
                     std::to_string(reader->lutIndex_[i]) + ", of " + std::to_string(k);
            return nullptr;
        }
    }
    // Optional: a file may keep no conditions per row.
    Id conditions;
    hsize_t conditionRows = 0;
    switch (OpenDataset(f, "lut_conditions", kConditions, 1, nullptr, "k", &conditions, &conditionRows, &why)) {
        case Found::kRefused: *error = damaged + why; return nullptr;
        case Found::kAbsent: break;
        case Found::kFits: {
            // The conditions are kept for each table row or for none, so tableConditions_ ends up
            // either empty or with k entries. ConditionsOfFrame relies on that.
            if (conditionRows != k) {
                *error = damaged + "/lut_conditions: " + std::to_string(conditionRows) +
                         " rows, not one per table row (" + std::to_string(k) + ")";
                return nullptr;
            }
            // k was limited to the file size divided by the size of this record, so the vector
            // takes no more memory than the file has bytes.
            std::vector<ConditionsRecord> records(static_cast<size_t>(k));
            const Id type = ConditionsType();
            // H5S_ALL reads the entire dataset; the comparison with k above is what makes it fit
            // into records.
            if (H5Dread(conditions.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, records.data()) < 0) {
                *error = damaged + "/lut_conditions: cannot be read (" + LastError() + ")";
                return nullptr;
            }
            for (const auto& r : records) reader->tableConditions_.push_back(FromRecord(r));
            break;
        }
    }
    // The metadata: each attribute may be absent (the reader's defaults
    // stand), but one that is there must fit.
    Metadata& m = reader->metadata_;
    Conditions& c = m.conditions;
    // The pointers lead into the reader itself, so each text lands in its final place. end_reason
    // is read a second time here, now to be kept.
    const std::pair<const char*, std::string*> texts[] = {{"start_time_utc", &m.startTimeUtc},
                                                          {"camera_address", &m.cameraAddress},
                                                          {"camera_number", &m.cameraNumber},
                                                          {"calibration_kind", &m.calibrationKind},
                                                          {"calibration_files", &m.calibrationFiles},
                                                          {"library_version", &m.libraryVersion},
                                                          {"end_reason", &reader->endReason_}};
    for (const auto& [name, value] : texts) {
        if (ReadText(f, name, value, &why) == Found::kRefused) {
            *error = damaged + why;
            return nullptr;
        }
    }
    // value carries no type, so memType and count must agree with the variable behind it: a 32-bit
    // memType for the 16-bit room_gray would write over its neighbour. kind is what the file must
    // hold, memType what HDF5 converts it to.
    struct Number {
        const char* name;
        const Kind* kind;
        hid_t memType;
        hsize_t count;
        void* value;
    };
    const Number numbers[] = {{"calibration_ambient", &kFloat32, H5T_NATIVE_FLOAT, 1, &m.calibrationAmbient},
                              {"parameter_block", &kUint8, H5T_NATIVE_UINT8, kParameterBlockBytes,
                               c.parameterBlock.data()},
                              {"room_temperature", &kFloat32, H5T_NATIVE_FLOAT, 1, &c.roomTemperature},
                              {"room_gray", &kUint16, H5T_NATIVE_UINT16, 1, &c.roomGray},
                              {"emissivity", &kFloat32, H5T_NATIVE_FLOAT, 1, &c.emissivity},
                              {"reflected_temperature", &kFloat32, H5T_NATIVE_FLOAT, 1, &c.reflectedTemperature},
                              {"atmosphere_temperature", &kFloat32, H5T_NATIVE_FLOAT, 1, &c.atmosphereTemperature},
                              {"atmosphere_transmission", &kFloat32, H5T_NATIVE_FLOAT, 1, &c.atmosphereTransmission},
                              {"frames_lost", &kUint64, H5T_NATIVE_UINT64, 1, &reader->framesLost_}};
    for (const Number& number : numbers) {
        // An absent attribute is no failure and leaves the default in place; it is not
        // distinguished from one that was read.
        if (ReadNumbers(f, number.name, *number.kind, number.memType, number.count, number.value, &why) ==
            Found::kRefused) {
            *error = damaged + why;
            return nullptr;
        }
    }
    // Comes last because it compares its datasets with the number of frames found above and, in an
    // unfinished file, may shorten the per-frame vectors once more.
    if (!reader->ReadMeasurement(unfinished, fileBytes, &why)) {
        *error = damaged + why;
        return nullptr;
    }
    return reader;
}

// Loads the regions, then the rules, then the events, then what is kept per frame. The order is
// needed: rules are checked against the number of regions, events against the number of rules, and
// the per-frame rows against both counts. The reasons go out without a prefix, which Read adds.
bool RecordingReader::ReadMeasurement(bool unfinished, uint64_t fileBytes, std::string* error) {
    const hid_t f = files_->file.get();
    int32_t version = 0;
    switch (ReadNumbers(f, "measurement_version", kInt32, H5T_NATIVE_INT32, 1, &version, error)) {
        case Found::kRefused: return false;
        case Found::kAbsent: return true;  // a recording without measurement
        case Found::kFits: break;
    }
    if (version < 1) {
        *error = "attribute measurement_version: " + std::to_string(version) + ", not 1 or more";
        return false;
    }
    // Set before the test for a newer version, so the reader still records which version the file
    // has when nothing else of the measurement is loaded.
    measurementVersion_ = version;
    // A newer measurement is left out; the frames read as before.
    if (version > kMeasurementVersion) return true;

    // The regions and rules: at most as many as a camera holds.
    Id dataset;
    hsize_t regions = 0, rules = 0, events = 0;
    switch (OpenDataset(f, "regions", kRegionRecord, 1, nullptr, "r", &dataset, &regions, error)) {
        case Found::kRefused: return false;
        case Found::kAbsent: regions = 0; break;
        case Found::kFits: {
            // The limit is tested before the vector is sized, so the count in the file cannot ask
            // for more than IRCAM_MAX_REGIONS records.
            if (regions > IRCAM_MAX_REGIONS) {
                *error =
                    "/regions: " + std::to_string(regions) + " regions, more than " + std::to_string(IRCAM_MAX_REGIONS);
                return false;
            }
            std::vector<RegionRecord> records(static_cast<size_t>(regions));
            if (!ReadRecords(dataset.get(), "regions", RegionKind(), regions, records.data(), error)) return false;
            for (size_t i = 0; i < records.size(); ++i) {
                const RegionRecord& r = records[i];
                // pointCount tells how many entries of a fixed array are in use, so a value beyond
                // IRCAM_REGION_MAX_POINTS would lead whoever walks the points past its end. A
                // region of no points is refused as well.
                if (r.shape < IRCAM_REGION_POINT || r.shape > IRCAM_REGION_POLYGON || r.pointCount < 1 ||
                    r.pointCount > IRCAM_REGION_MAX_POINTS) {
                    *error = "/regions: region " + std::to_string(i) + " has shape " + std::to_string(r.shape) +
                             " of " + std::to_string(r.pointCount) + " points, not a shape 0 to 4 of 1 to 64";
                    return false;
                }
                RecordedRegion out;
                out.name = NameOf(r.name);
                // The size is not stored in the file; it is that of the struct as this program was
                // built with it.
                out.region.size = sizeof(IrcamRegion);
                out.region.shape = r.shape;
                out.region.pointCount = r.pointCount;
                std::memcpy(out.region.points, r.points, sizeof r.points);
                out.region.useObjectParameters = r.useObjectParameters;
                out.region.objectParameters = r.objectParameters;
                regions_.push_back(out);
            }
        }
    }
    switch (OpenDataset(f, "alarm_rules", kRuleRecord, 1, nullptr, "q", &dataset, &rules, error)) {
        case Found::kRefused: return false;
        case Found::kAbsent: rules = 0; break;
        case Found::kFits: {
            if (rules > IRCAM_MAX_REGIONS) {
                *error =
                    "/alarm_rules: " + std::to_string(rules) + " rules, more than " + std::to_string(IRCAM_MAX_REGIONS);
                return false;
            }
            std::vector<RuleRecord> records(static_cast<size_t>(rules));
            if (!ReadRecords(dataset.get(), "alarm_rules", RuleKind(), rules, records.data(), error)) return false;
            for (size_t i = 0; i < records.size(); ++i) {
                const IrcamAlarmRule& r = records[i].rule;
                // With two regions, 0 and 1 pass and -1 and 2 do not. When the file has no
                // /regions, the count is 0 and no rule can pass.
                auto inside = [regions](int32_t region) { return region >= 0 && hsize_t(region) < regions; };
                // The other region is checked for difference rules alone; for other kinds its
                // value may be anything. The message names the first region if that is the bad
                // one, otherwise the second.
                if (!inside(r.region) || (r.kind == IRCAM_ALARM_DIFFERENCE && !inside(r.otherRegion))) {
                    *error = "/alarm_rules: rule " + std::to_string(i) + " names region " +
                             std::to_string(inside(r.region) ? r.otherRegion : r.region) + ", of " +
                             std::to_string(regions);
                    return false;
                }
                RecordedRule out;
                out.name = NameOf(records[i].name);
                // The copy brings along a size that the file did not supply, so the next line has
                // to come after it.
                out.rule = r;
                out.rule.size = sizeof(IrcamAlarmRule);
                rules_.push_back(out);
            }
        }
    }
    switch (OpenDataset(f, "alarm_events", kEventRecord, 1, nullptr, "e", &dataset, &events, error)) {
        case Found::kRefused: return false;
        case Found::kAbsent: events = 0; break;
        case Found::kFits: {
            // Each event takes its 32 bytes of the file.
            if (events > fileBytes / 32) {
                *error = TooMany("alarm_events", events, "events", fileBytes);
                return false;
            }
            events_.resize(static_cast<size_t>(events));
            // EventKind describes the library's struct itself, so the events need no intermediate
            // records.
            if (!ReadRecords(dataset.get(), "alarm_events", EventKind(), events, events_.data(), error)) return false;
            for (size_t i = 0; i < events_.size(); ++i) {
                IrcamAlarmEvent& e = events_[i];
                e.size = sizeof e;
                // The rule is an index into the rules, with -1 accepted as well: with two rules,
                // -1, 0 and 1 pass.
                if (e.rule < -1 || (e.rule >= 0 && hsize_t(e.rule) >= rules)) {
                    *error = "/alarm_events: event " + std::to_string(i) + " is of rule " + std::to_string(e.rule) +
                             ", of " + std::to_string(rules);
                    return false;
                }
            }
        }
    }

    // Per frame: the room gray and statistics (one row of r), the rule
    // states (one row of q). A file its writer never closed may hold fewer
    // rows than frames; a closed one holds one per frame.
    hsize_t n = frameNumbers_.size();
    // Opens one per-frame dataset and compares its length with n. The return value means "nothing
    // wrong": an absent dataset gives true with *present false, so the callers must look at the
    // flag before using the handle.
    auto perFrame = [&](const char* name, const Kind& kind, int rank, const hsize_t* row, Id* out, bool* present) {
        hsize_t rows = 0;
        switch (OpenDataset(f, name, kind, rank, row, "n", out, &rows, error)) {
            case Found::kRefused: return false;
            case Found::kAbsent: *present = false; return true;
            case Found::kFits: break;
        }
        *present = true;
        // In an unfinished file a shorter dataset lowers n for those that follow. With 100 frames
        // and 98 rows of room_gray, n becomes 98.
        if (rows == n || (unfinished && rows < n)) {
            n = std::min(n, rows);
            return true;
        }
        // More rows than n are fine in an unfinished file, and n stays: after the 98 above, 99
        // rows of statistics are accepted and the last is not used.
        if (unfinished) return true;
        *error = std::string("/") + name + ": " + std::to_string(rows) + " rows, not one per frame (" +
                 std::to_string(n) + ")";
        return false;
    };
    // The second dimension must equal the regions or rules just read, which lets ReadStatistics
    // and ReadAlarmStates size their rows by regions_ and rules_.
    const hsize_t regionRow[1] = {regions}, ruleRow[1] = {rules};
    Id roomGray;
    bool hasRoomGray = false;
    // The chain stops at the first refusal, so *error keeps the reason of that dataset.
    if (!perFrame("room_gray", kUint16, 1, nullptr, &roomGray, &hasRoomGray) ||
        !perFrame("region_statistics", kStatisticsRecord, 2, regionRow, &files_->statistics, &hasStatistics_) ||
        !perFrame("alarm_states", kUint8, 2, ruleRow, &files_->alarmStates, &hasAlarmStates_))
        return false;
    // The two are accepted together or not at all, so hasStatistics_ alone tells whether
    // roomGrays_ is filled.
    if (hasStatistics_ != hasRoomGray) {
        *error = hasStatistics_ ? "no /room_gray for the frames' /region_statistics"
                                : "/room_gray without /region_statistics";
        return false;
    }
    if (hasStatistics_) {
        files_->statisticsType = RecordType(StatisticsKind(), false);
        roomGrays_.resize(static_cast<size_t>(n));
        // Read as a prefix because another dataset may have lowered n below the length of this
        // one. In a closed file perFrame has already required equal lengths.
        if (!ReadPerFrame(f, "room_gray", kUint16, H5T_NATIVE_UINT16, static_cast<size_t>(n), true, roomGrays_.data(),
                          error))
            return false;
    }
    // n is at most the present size, so this just drops frames at the end: those for which a
    // dataset the file does have holds no row.
    frameNumbers_.resize(static_cast<size_t>(n));
    timestamps_.resize(static_cast<size_t>(n));
    lutIndex_.resize(static_cast<size_t>(n));
    return true;
}

namespace {

// Reads row `index` of a dataset whose rows are `row` (rank - 1 sizes).
bool ReadRow(hid_t dataset, hid_t memType, int rank, const hsize_t* row, int64_t index, void* out,
             const std::string& what, std::string* error) {
    // Shared by the reads of frames, tables, statistics and states. It checks neither index nor
    // row, so callers must have done so, and out must have room for the product of the row sizes.
    // rank is at most 3, the length of the arrays below.
    Id space(H5Dget_space(dataset), H5Sclose);
    // For frame 5 the selection starts at {5, 0, 0} and, once the loop has filled it, takes {1,
    // kRows, kColumns}. With rank 2 the third entries are not used.
    hsize_t start[3] = {static_cast<hsize_t>(index), 0, 0}, count[3] = {1, 0, 0};
    for (int k = 1; k < rank; ++k) count[k] = row[k - 1];
    H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr);
    // The memory space has the shape of the selection, one row, so the values land in out one
    // after another from its start.
    Id memory(H5Screate_simple(rank, count, nullptr), H5Sclose);
    if (H5Dread(dataset, memType, memory.get(), space.get(), H5P_DEFAULT, out) < 0) {
        *error = "cannot read " + what + ": " + LastError();
        return false;
    }
    return true;
}

}  // namespace

// i is not checked here and must be a frame of the recording. Read has made sure that an index is
// below the number of table rows, so the conditions of the whole recording are returned just when
// the file keeps none per row.
const Conditions& RecordingReader::ConditionsOfFrame(int64_t i) const {
    const uint32_t row = lutIndex_[static_cast<size_t>(i)];
    return row < tableConditions_.size() ? tableConditions_[row] : metadata_.conditions;
}

bool RecordingReader::FrameInRange(int64_t i, std::string* error) const {
    if (i >= 0 && i < frames()) return true;
    *error = "frame " + std::to_string(i) + " is not in the recording (0 to " + std::to_string(frames() - 1) + ")";
    return false;
}

// statistics must have room for one entry per region, in the order of regions_.
bool RecordingReader::ReadStatistics(int64_t i, IrcamRegionStatistics* statistics, std::string* error) const {
    // Without statistics in the file the handle used below was never opened, so this test has to
    // come first.
    if (!hasStatistics_) {
        *error = "the recording keeps no region statistics";
        return false;
    }
    if (!FrameInRange(i, error)) return false;
    const hsize_t row[1] = {regions_.size()};
    if (!ReadRow(files_->statistics.get(), files_->statisticsType.get(), 2, row, i, statistics,
                 "the statistics of frame " + std::to_string(i), error))
        return false;
    // The file does not hold the size member, so it is set in each entry after the read.
    for (size_t k = 0; k < regions_.size(); ++k) statistics[k].size = sizeof(IrcamRegionStatistics);
    return true;
}

// states must have room for one value per rule, in the order of rules_.
bool RecordingReader::ReadAlarmStates(int64_t i, int32_t* states, std::string* error) const {
    if (!hasAlarmStates_) {
        *error = "the recording keeps no alarm states";
        return false;
    }
    if (!FrameInRange(i, error)) return false;
    const hsize_t row[1] = {rules_.size()};
    // The file keeps a state in one byte; asking for int32 makes HDF5 widen each value as it
    // reads.
    return ReadRow(files_->alarmStates.get(), H5T_NATIVE_INT32, 2, row, i, states,
                   "the alarm states of frame " + std::to_string(i), error);
}

// pixels must have room for kFramePixels values. Nothing is cached, so each call reads from the
// file.
bool RecordingReader::ReadFrame(int64_t i, uint16_t* pixels, std::string* error) const {
    if (!FrameInRange(i, error)) return false;
    const hsize_t row[2] = {kRows, kColumns};
    return ReadRow(files_->frames.get(), H5T_NATIVE_UINT16, 3, row, i, pixels, "frame " + std::to_string(i), error);
}

// k counts table rows, not frames; lutIndex_ gives the row of a frame. levels must have room for
// kLevels values.
bool RecordingReader::ReadTable(int64_t k, float* levels, std::string* error) const {
    if (k < 0 || k >= tables_) {
        *error = "table row " + std::to_string(k) + " is not in the recording";
        return false;
    }
    const hsize_t row[1] = {kLevels};
    return ReadRow(files_->lut.get(), H5T_NATIVE_FLOAT, 2, row, k, levels, "table row " + std::to_string(k), error);
}

// Reads the gray values and looks each up in the table of its frame. The last table used is kept
// in table_ and tableRow_, which changes the reader although the method is const: two threads must
// not call it on one reader at the same time.
bool RecordingReader::ReadTemperatures(int64_t i, float* temperatures, std::string* error) const {
    std::vector<uint16_t> pixels(kFramePixels);
    if (!ReadFrame(i, pixels.data(), error)) return false;
    const int64_t row = lutIndex_[static_cast<size_t>(i)];
    // Frames that share a table row cost one read of the table as long as they are asked for in
    // succession. A change of row replaces the cached table.
    if (row != tableRow_) {
        table_.resize(kLevels);
        if (!ReadTable(row, table_.data(), error)) {
            // A failed read may have overwritten part of table_. No row has the number -1, so the
            // next call reads the table again and does not use what is left in it.
            tableRow_ = -1;
            return false;
        }
        tableRow_ = row;
    }
    // The gray value is itself the index: a pixel of 300 takes entry 300. A table of 256 KiB has
    // 65536 floats, one for each value a uint16 can take, so the index needs no check.
    for (int p = 0; p < kFramePixels; ++p) temperatures[p] = table_[pixels[p]];
    return true;
}

}  // namespace ircam::record
