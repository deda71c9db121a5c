// recording.cpp - the HDF5 recording: writer thread, queue and reader.
#include "recording.h"

#include <hdf5.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>
#include <tuple>

namespace ircam::record {

namespace {

// ---- HDF5 helpers ------------------------------------------------------------

// An HDF5 identifier closed with the function that belongs to it.
class Id {
public:
    Id() = default;
    Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    ~Id() { Reset(); }
    // The source gives up its identifier, so exactly one of the two objects closes it.
    Id(Id&& o) noexcept : id_(o.id_), close_(o.close_) { o.id_ = H5I_INVALID_HID; }
    // The identifier held so far is closed first. Without the self-assignment check, that close
    // would destroy the very identifier about to be taken over.
    Id& operator=(Id&& o) noexcept {
        if (this != &o) {
            Reset();
            id_ = o.id_;
            close_ = o.close_;
            o.id_ = H5I_INVALID_HID;
        }
        return *this;
    }
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
    hid_t get() const { return id_; }
    bool ok() const { return id_ >= 0; }
    // Closes now; false when the close failed (for the file: data not on disk).
    bool Reset() {
        // An empty Id reports true, so a second Reset is harmless and the destructor can follow an
        // explicit one.
        bool ok = true;
        if (id_ >= 0 && close_ != nullptr) ok = close_(id_) >= 0;
        id_ = H5I_INVALID_HID;
        return ok;
    }

private:
    hid_t id_ = H5I_INVALID_HID;
    herr_t (*close_)(hid_t) = nullptr;
};

// ---- Closing files -----------------------------------------------------------

// HDF5 1.10 frees a file whose close failed (its last metadata could not be
// written) but keeps its identifier; the library's own exit-time cleanup
// then closes that identifier again and crashes on the freed file. So the
// library's handler is replaced by this one, which closes HDF5 at exit as
// before unless a file close has failed in this process; then it leaves
// the rest to the system, the data of that file being lost anyway.
std::atomic<bool> g_closeFailed{false};

void CloseHdf5AtExit() {
    if (!g_closeFailed.load()) H5close();
}

// Before main, before any HDF5 call (which would install the library's handler).
const bool g_exitHandlerInstalled = [] {
    H5dont_atexit();
    return std::atexit(CloseHdf5AtExit) == 0;
}();

// The close function given to every file Id, in Create and in Open alike, so that a failed close
// reaches the exit handler's flag whichever way the Id is closed.
herr_t CloseFile(hid_t file) {
    const herr_t result = H5Fclose(file);
    if (result < 0) g_closeFailed.store(true);
    return result;
}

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
    // f_bavail counts blocks in units of f_frsize: 1000 blocks of 4096 bytes are 4096000 bytes.
    // Both are widened first so the product is formed in 64 bits.
    return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
#endif
}

// HDF5 prints its error stack on every failure by default; the tools say
// what failed themselves, from the innermost message of that stack.
void QuietErrors() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

// Callback of the stack walk in LastError. Walking upward starts at the most specific entry, so n
// == 0 is the innermost; returning 0 lets the walk go on through the rest, which are ignored.
herr_t InnermostMessage(unsigned n, const H5E_error2_t* error, void* data) {
    auto* text = static_cast<std::string*>(data);
    if (n == 0 && error->desc != nullptr) *text = error->desc;
    return 0;
}
// Takes the message and clears the stack, so a second call in a row finds nothing and gives the
// fallback text. Call it right after the failure.
std::string LastError() {
    std::string text;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, InnermostMessage, &text);
    H5Eclear2(H5E_DEFAULT);
    // A failed system call carries the system's text among many figures:
    // "... errno = 28, error message = 'No space left on device', ...".
    const std::string marker = "error message = '";
    const size_t at = text.find(marker);
    if (at != std::string::npos) {
        const size_t end = text.find('\'', at + marker.size());
        if (end != std::string::npos) return text.substr(at + marker.size(), end - at - marker.size());
    }
    return text.empty() ? "unknown HDF5 error" : text;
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

// Variable-length UTF-8. The value of such a type is a pointer to the characters, which is why
// WriteString and ReadString hand HDF5 the address of a char pointer.
Id StringType() {
    Id type(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(type.get(), H5T_VARIABLE);
    H5Tset_cset(type.get(), H5T_CSET_UTF8);
    return type;
}

// An existing attribute is deleted and made anew, as its type and size are fixed at creation;
// Finish relies on this to replace frames_lost and end_reason. One value is stored as a scalar,
// several as a one-dimensional array. The given type serves for both the file and memory.
bool WriteAttribute(hid_t object, const char* name, hid_t type, const void* value, hsize_t count = 1) {
    if (H5Aexists(object, name) > 0) H5Adelete(object, name);
    Id space(count == 1 ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &count, nullptr), H5Sclose);
    Id attribute(H5Acreate2(object, name, type, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    return attribute.ok() && H5Awrite(attribute.get(), type, value) >= 0;
}
bool WriteString(hid_t object, const char* name, const std::string& value) {
    const Id type = StringType();
    const char* text = value.c_str();
    return WriteAttribute(object, name, type.get(), &text);
}

// The conditions of a table row as the file stores them.
struct ConditionsRecord {
    float roomTemperature;
    // With 4-byte floats this lies at offset 4 and emissivity, after two padding bytes, at offset
    // 8. ConditionsType takes the offsets from the compiler, so the order here may change as long
    // as the names there stay.
    uint16_t roomGray;
    float emissivity, reflectedTemperature, atmosphereTemperature, atmosphereTransmission;
    uint8_t parameterBlock[kParameterBlockBytes];
};

// Used as the dataset's type in the file and as the memory type for writing and reading. HDF5
// matches compound members by name, so these names are part of the file format and renaming one
// would lose that field in older recordings.
Id ConditionsType() {
    Id type(H5Tcreate(H5T_COMPOUND, sizeof(ConditionsRecord)), H5Tclose);
    H5Tinsert(type.get(), "room_temperature", HOFFSET(ConditionsRecord, roomTemperature), H5T_NATIVE_FLOAT);
    H5Tinsert(type.get(), "room_gray", HOFFSET(ConditionsRecord, roomGray), H5T_NATIVE_UINT16);
    H5Tinsert(type.get(), "emissivity", HOFFSET(ConditionsRecord, emissivity), H5T_NATIVE_FLOAT);
    H5Tinsert(type.get(), "reflected_temperature", HOFFSET(ConditionsRecord, reflectedTemperature),
              H5T_NATIVE_FLOAT);
    H5Tinsert(type.get(), "atmosphere_temperature", HOFFSET(ConditionsRecord, atmosphereTemperature),
              H5T_NATIVE_FLOAT);
    H5Tinsert(type.get(), "atmosphere_transmission", HOFFSET(ConditionsRecord, atmosphereTransmission),
              H5T_NATIVE_FLOAT);
    // H5Tinsert copies the member's type into the compound, so the array type may be closed when
    // this function returns.
    const hsize_t blockBytes = kParameterBlockBytes;
    Id block(H5Tarray_create2(H5T_NATIVE_UINT8, 1, &blockBytes), H5Tclose);
    H5Tinsert(type.get(), "parameter_block", HOFFSET(ConditionsRecord, parameterBlock), block.get());
    return type;
}

// A new condition has to be added here, in FromRecord, in ConditionsType, in SameConditions, in
// WriteConditionAttributes and in Open; one left out of SameConditions would change without a new
// table being made.
ConditionsRecord ToRecord(const Conditions& c) {
    ConditionsRecord r{};
    r.roomTemperature = c.roomTemperature;
    r.roomGray = c.roomGray;
    r.emissivity = c.emissivity;
    r.reflectedTemperature = c.reflectedTemperature;
    r.atmosphereTemperature = c.atmosphereTemperature;
    r.atmosphereTransmission = c.atmosphereTransmission;
    std::memcpy(r.parameterBlock, c.parameterBlock.data(), kParameterBlockBytes);
    return r;
}
Conditions FromRecord(const ConditionsRecord& r) {
    Conditions c;
    c.roomTemperature = r.roomTemperature;
    c.roomGray = r.roomGray;
    c.emissivity = r.emissivity;
    c.reflectedTemperature = r.reflectedTemperature;
    c.atmosphereTemperature = r.atmosphereTemperature;
    c.atmosphereTransmission = r.atmosphereTransmission;
    std::memcpy(c.parameterBlock.data(), r.parameterBlock, kParameterBlockBytes);
    return c;
}

// ---- The measurement's records ---------------------------------------------
//
// Regions, rules, statistics and events are compounds of plain numbers (and
// a fixed-length name), one field per field of the library's structs, so
// that any HDF5 reader takes them as they are. The file's types are packed
// little-endian; the memory types lay the same fields over the structs
// below (HDF5 converts between them by name).

// The kinds of a compound's fields.
enum class FieldType { kInt32, kUint64, kFloat32, kName, kPoints };

struct Field {
    const char* name;
    size_t offset;
    FieldType type;
};

struct RegionRecord {
    char name[kNameBytes + 1];
    int32_t shape, pointCount;
    IrcamPoint points[IRCAM_REGION_MAX_POINTS];
    int32_t useObjectParameters;
    IrcamObjectParameters objectParameters;
};
struct RuleRecord {
    char name[kNameBytes + 1];
    IrcamAlarmRule rule;
};

constexpr Field kRegionFields[] = {
    {"name", offsetof(RegionRecord, name), FieldType::kName},
    {"shape", offsetof(RegionRecord, shape), FieldType::kInt32},
    {"point_count", offsetof(RegionRecord, pointCount), FieldType::kInt32},
    {"points", offsetof(RegionRecord, points), FieldType::kPoints},
    {"use_object_parameters", offsetof(RegionRecord, useObjectParameters), FieldType::kInt32},
    {"emissivity", offsetof(RegionRecord, objectParameters.emissivity), FieldType::kFloat32},
    {"reflected_temperature", offsetof(RegionRecord, objectParameters.reflectedTemperature), FieldType::kFloat32},
    {"atmosphere_temperature", offsetof(RegionRecord, objectParameters.atmosphereTemperature), FieldType::kFloat32},
    {"atmosphere_transmission", offsetof(RegionRecord, objectParameters.atmosphereTransmission), FieldType::kFloat32},
};
constexpr Field kRuleFields[] = {
    {"name", offsetof(RuleRecord, name), FieldType::kName},
    {"kind", offsetof(RuleRecord, rule.kind), FieldType::kInt32},
    {"quantity", offsetof(RuleRecord, rule.quantity), FieldType::kInt32},
    {"region", offsetof(RuleRecord, rule.region), FieldType::kInt32},
    {"other_region", offsetof(RuleRecord, rule.otherRegion), FieldType::kInt32},
    {"condition", offsetof(RuleRecord, rule.condition), FieldType::kInt32},
    {"pre_alarm_level", offsetof(RuleRecord, rule.preAlarmLevel), FieldType::kFloat32},
    {"alarm_level", offsetof(RuleRecord, rule.alarmLevel), FieldType::kFloat32},
    {"hysteresis", offsetof(RuleRecord, rule.hysteresis), FieldType::kFloat32},
    {"delay_seconds", offsetof(RuleRecord, rule.delaySeconds), FieldType::kFloat32},
    {"window_seconds", offsetof(RuleRecord, rule.windowSeconds), FieldType::kFloat32},
};
constexpr Field kStatisticsFields[] = {
    {"pixel_count", offsetof(IrcamRegionStatistics, pixelCount), FieldType::kInt32},
    {"no_temperature_count", offsetof(IrcamRegionStatistics, noTemperatureCount), FieldType::kInt32},
    {"minimum", offsetof(IrcamRegionStatistics, minimum), FieldType::kFloat32},
    {"maximum", offsetof(IrcamRegionStatistics, maximum), FieldType::kFloat32},
    {"mean", offsetof(IrcamRegionStatistics, mean), FieldType::kFloat32},
    {"standard_deviation", offsetof(IrcamRegionStatistics, standardDeviation), FieldType::kFloat32},
    {"minimum_x", offsetof(IrcamRegionStatistics, minimumX), FieldType::kInt32},
    {"minimum_y", offsetof(IrcamRegionStatistics, minimumY), FieldType::kInt32},
    {"maximum_x", offsetof(IrcamRegionStatistics, maximumX), FieldType::kInt32},
    {"maximum_y", offsetof(IrcamRegionStatistics, maximumY), FieldType::kInt32},
};
constexpr Field kEventFields[] = {
    {"kind", offsetof(IrcamAlarmEvent, kind), FieldType::kInt32},
    {"rule", offsetof(IrcamAlarmEvent, rule), FieldType::kInt32},
    {"state", offsetof(IrcamAlarmEvent, state), FieldType::kInt32},
    {"previous_state", offsetof(IrcamAlarmEvent, previousState), FieldType::kInt32},
    {"value", offsetof(IrcamAlarmEvent, value), FieldType::kFloat32},
    {"frame_number", offsetof(IrcamAlarmEvent, frameNumber), FieldType::kUint64},
    {"timestamp_ns", offsetof(IrcamAlarmEvent, timestampNs), FieldType::kUint64},
};

// A compound's fields and the units of those that have one (a string
// attribute "<field>_units" of its dataset).
struct RecordKind {
    const Field* fields;
    size_t count;
    size_t memoryBytes;
    std::vector<std::pair<const char*, const char*>> units;
};

constexpr const char* kCelsius = "degrees Celsius";
constexpr const char* kLevelUnits = "degrees Celsius (a rise: degrees Celsius per second)";

const RecordKind& RegionKind() {
    static const RecordKind kind{kRegionFields,
                                 std::size(kRegionFields),
                                 sizeof(RegionRecord),
                                 {{"points", "pixels"},
                                  {"reflected_temperature", kCelsius},
                                  {"atmosphere_temperature", kCelsius}}};
    return kind;
}
const RecordKind& RuleKind() {
    static const RecordKind kind{kRuleFields,
                                 std::size(kRuleFields),
                                 sizeof(RuleRecord),
                                 {{"pre_alarm_level", kLevelUnits},
                                  {"alarm_level", kLevelUnits},
                                  {"hysteresis", kLevelUnits},
                                  {"delay_seconds", "seconds"},
                                  {"window_seconds", "seconds"}}};
    return kind;
}
const RecordKind& StatisticsKind() {
    static const RecordKind kind{kStatisticsFields,
                                 std::size(kStatisticsFields),
                                 sizeof(IrcamRegionStatistics),
                                 {{"minimum", kCelsius},
                                  {"maximum", kCelsius},
                                  {"mean", kCelsius},
                                  {"standard_deviation", kCelsius},
                                  {"minimum_x", "pixels"},
                                  {"minimum_y", "pixels"},
                                  {"maximum_x", "pixels"},
                                  {"maximum_y", "pixels"}}};
    return kind;
}
const RecordKind& EventKind() {
    static const RecordKind kind{kEventFields,
                                 std::size(kEventFields),
                                 sizeof(IrcamAlarmEvent),
                                 {{"value", kLevelUnits}, {"timestamp_ns", "nanoseconds"}}};
    return kind;
}

size_t FieldBytes(FieldType type) {
    switch (type) {
        case FieldType::kInt32:
        case FieldType::kFloat32: return 4;
        case FieldType::kUint64: return 8;
        case FieldType::kName: return kNameBytes;
        case FieldType::kPoints: return sizeof(float) * 2 * IRCAM_REGION_MAX_POINTS;
    }
    return 0;
}

// The type of one field: in the file (little-endian, the name null-padded
// in kNameBytes) or in memory (native, the name null-terminated in one
// byte more, in the character set nameCset).
Id FieldTypeId(FieldType type, bool file, H5T_cset_t nameCset) {
    switch (type) {
        case FieldType::kInt32: return Id(H5Tcopy(file ? H5T_STD_I32LE : H5T_NATIVE_INT32), H5Tclose);
        case FieldType::kUint64: return Id(H5Tcopy(file ? H5T_STD_U64LE : H5T_NATIVE_UINT64), H5Tclose);
        case FieldType::kFloat32: return Id(H5Tcopy(file ? H5T_IEEE_F32LE : H5T_NATIVE_FLOAT), H5Tclose);
        case FieldType::kName: {
            Id t(H5Tcopy(H5T_C_S1), H5Tclose);
            H5Tset_size(t.get(), file ? kNameBytes : kNameBytes + 1);
            H5Tset_strpad(t.get(), file ? H5T_STR_NULLPAD : H5T_STR_NULLTERM);
            H5Tset_cset(t.get(), nameCset);
            return t;
        }
        case FieldType::kPoints: {
            const hsize_t dims[2] = {IRCAM_REGION_MAX_POINTS, 2};
            return Id(H5Tarray_create2(file ? H5T_IEEE_F32LE : H5T_NATIVE_FLOAT, 2, dims), H5Tclose);
        }
    }
    return Id();
}

Id RecordType(const RecordKind& kind, bool file, H5T_cset_t nameCset = H5T_CSET_ASCII) {
    size_t bytes = 0;
    for (size_t k = 0; k < kind.count; ++k) bytes += FieldBytes(kind.fields[k].type);
    Id type(H5Tcreate(H5T_COMPOUND, file ? bytes : kind.memoryBytes), H5Tclose);
    size_t at = 0;
    for (size_t k = 0; k < kind.count; ++k) {
        const Field& f = kind.fields[k];
        const Id member = FieldTypeId(f.type, file, nameCset);
        H5Tinsert(type.get(), f.name, file ? at : f.offset, member.get());
        at += FieldBytes(f.type);
    }
    return type;
}

// An extendible dataset of rank 1 to 3 whose first dimension grows.
Id CreateGrowing(hid_t file, const char* name, hid_t type, int rank, const hsize_t* row, hsize_t chunkRows,
                 int deflate) {
    // Starts with zero rows and an unlimited first dimension. For the frames, with rank 3 and
    // chunkRows 1, the loop below gives dims {0, 640, 512} and chunk {1, 640, 512}. For rank 1 it
    // does not run, so row may be null.
    hsize_t dims[3] = {0, 0, 0}, maxdims[3] = {H5S_UNLIMITED, 0, 0}, chunk[3] = {chunkRows, 0, 0};
    for (int k = 1; k < rank; ++k) dims[k] = maxdims[k] = chunk[k] = row[k - 1];
    Id space(H5Screate_simple(rank, dims, maxdims), H5Sclose);
    Id properties(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    H5Pset_chunk(properties.get(), rank, chunk);
    // Filters run in the order they are set. Shuffle first groups the bytes of equal significance,
    // which gives deflate longer runs to compress; the other way round it would shuffle already
    // compressed data.
    if (deflate > 0) {
        H5Pset_shuffle(properties.get());
        H5Pset_deflate(properties.get(), static_cast<unsigned>(deflate));
    }
    // No chunk cache: every row is compressed and written by the call that
    // writes it, so a failed write is that row's and the rows before are on
    // the disk.
    Id access(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
    H5Pset_chunk_cache(access.get(), 0, 0, 1.0);
    return Id(H5Dcreate2(file, name, type, space.get(), H5P_DEFAULT, properties.get(), access.get()), H5Dclose);
}

// Writes rows n .. n + rows - 1 of a growing dataset: extends it to n +
// rows rows. The error is taken at once: every later HDF5 call clears it.
bool AppendRows(hid_t dataset, hid_t memType, int rank, hsize_t n, hsize_t rows, const void* data, std::string* error) {
    hsize_t dims[3] = {0, 0, 0};
    {
        Id current(H5Dget_space(dataset), H5Sclose);
        H5Sget_simple_extent_dims(current.get(), dims, nullptr);
    }
    dims[0] = n + rows;
    if (H5Dset_extent(dataset, dims) < 0) {
        *error = LastError();
        return false;
    }
    Id space(H5Dget_space(dataset), H5Sclose);
    hsize_t start[3] = {n, 0, 0}, count[3] = {rows, dims[1], dims[2]};
    H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr);
    Id memory(H5Screate_simple(rank, count, nullptr), H5Sclose);
    if (H5Dwrite(dataset, memType, memory.get(), space.get(), H5P_DEFAULT, data) < 0) {
        *error = LastError();
        return false;
    }
    return true;
}

bool AppendRow(hid_t dataset, hid_t memType, int rank, hsize_t n, const void* data, std::string* error) {
    return AppendRows(dataset, memType, rank, n, 1, data, error);
}

// Sets the number of rows and keeps the other dimensions. Rows beyond the new count are discarded,
// which is how Fail brings the per-frame datasets back to one length.
bool SetRows(hid_t dataset, hsize_t rows) {
    hsize_t dims[3];
    Id current(H5Dget_space(dataset), H5Sclose);
    const int rank = H5Sget_simple_extent_dims(current.get(), dims, nullptr);
    if (rank < 1) return false;
    dims[0] = rows;
    return H5Dset_extent(dataset, dims) >= 0;
}

// Stores the first table's conditions on the file itself. The reader falls back on them for a
// frame whose table has no usable row in lut_conditions.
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

// The codes of the fields that hold one, for readers without the header.
constexpr const char* kShapeCodes = "0 point, 1 line, 2 rectangle, 3 ellipse, 4 polygon";
constexpr const char* kStateCodes = "0 normal, 1 pre-alarm, 2 alarm";

bool WriteUnits(hid_t dataset, const RecordKind& kind) {
    bool ok = true;
    for (const auto& [field, unit] : kind.units)
        ok = WriteString(dataset, (std::string(field) + "_units").c_str(), unit) && ok;
    return ok;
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

RegionRecord ToRecord(const RecordedRegion& r) {
    RegionRecord out{};
    std::memcpy(out.name, r.name.data(), std::min<size_t>(r.name.size(), kNameBytes));
    out.shape = r.region.shape;
    out.pointCount = r.region.pointCount;
    std::memcpy(out.points, r.region.points, sizeof out.points);
    out.useObjectParameters = r.region.useObjectParameters;
    out.objectParameters = r.region.objectParameters;
    return out;
}
RuleRecord ToRecord(const RecordedRule& r) {
    RuleRecord out{};
    std::memcpy(out.name, r.name.data(), std::min<size_t>(r.name.size(), kNameBytes));
    out.rule = r.rule;
    return out;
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

// Floats are compared by their bits. With == a NaN would differ from itself, so NeedsTable would
// ask for a new table at every frame. The price is that 0.0 and -0.0 count as different.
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
    // Both parts come from the same instant, so the milliseconds belong to the printed second:
    // 61005 ms since the epoch leave 5, printed as 005.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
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
    // path is for messages, folder for the free-space query. Both are set in Create before the
    // thread starts and stay unchanged, so either thread may read them without the lock.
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
    // Includes row 0 written by Create, so the newest table's row is tablesAdded - 1. It runs
    // ahead of status.tables while a table is still waiting to be written.
    uint32_t tablesAdded = 0;

    // Counters (guarded).
    WriterStatus status;
    uint64_t failAt = UINT64_MAX;
    bool held = false;  // guarded: the writer waits (tests: a disk that does not keep up)

    std::thread thread;
    // Set once Finish has joined the thread; from then on Finish returns the stored status.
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
        // A frame needs 655360 bytes of pixels plus 20 for its number, time and table index; with
        // the reserve of 1048576 that makes 1703956 bytes to be free. An unknown amount counts as
        // enough, and the write then shows whether it was.
        const uint64_t free = FreeBytes(folder);
        if (free == UINT64_MAX || free >= bytes + kDiskReserve) return true;
        *error = std::string(std::strerror(ENOSPC)) + " (" + std::to_string(free) + " bytes free)";
        return false;
    }

    // Puts the levels and their conditions at the same row index, which is what ties the two
    // datasets together. Create calls it for row 0 before the thread exists, the writer thread for
    // every later row.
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

// state_ is null when Create gave up early. Otherwise Finish has to join the thread, since
// destroying a std::thread that is still joinable ends the program.
RecordingWriter::~RecordingWriter() {
    if (state_ != nullptr) Finish();
}

// n counts written frames from 0: with 3, frames 0 to 2 are written and the fourth fails as on a
// full disk.
void RecordingWriter::FailAtFrameForTest(uint64_t n) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->failAt = n;
}

// While held, the queue fills and AddFrame starts to drop frames. The notification matters on
// release, when the waiting thread has to check its condition again.
void RecordingWriter::HoldForTest(bool held) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->held = held;
    state_->wake.notify_all();
}

// lastConditions belongs to the producer and is read without the lock, so this, AddTable and
// AddFrame must be called from one thread.
bool RecordingWriter::NeedsTable(const Conditions& conditions) const {
    return !SameConditions(conditions, state_->lastConditions);
}

// The levels are copied before the lock is taken, to keep it short, and the caller may reuse its
// buffer at once. Frames added from here on refer to this table, even while it is still waiting to
// be written.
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

// ---- Reader ------------------------------------------------------------------
//
// A recording is a file that people send each other, so the reader takes
// nothing of it on trust: every attribute and dataset is checked against
// the layout of docs/recording.md (its kind of values, rank and extent,
// where its values are kept) before a value of it is read, and every count
// that sizes memory is first bounded by the size of the file. What does
// not fit is refused with its name.

struct RecordingReader::Files {
    Id file, frames, lut;
    Id statistics, alarmStates, statisticsType;  // where the file has them
};

// Defined here because the unique_ptr can delete Files only where the type is complete.
RecordingReader::~RecordingReader() = default;

namespace {

// A kind of value of the layout: its class and, for numbers, their size
// and sign. Any byte order fits (HDF5 converts it); a compound is the
// conditions record of /lut_conditions.
struct Kind {
    H5T_class_t typeClass;
    size_t bytes;
    bool isSigned;
    const char* name;
    const RecordKind& (*record)() = nullptr;  // a compound of the measurement's; null: the conditions
};
constexpr Kind kUint8{H5T_INTEGER, 1, false, "uint8"};
constexpr Kind kUint16{H5T_INTEGER, 2, false, "uint16"};
constexpr Kind kInt32{H5T_INTEGER, 4, true, "int32"};
constexpr Kind kUint32{H5T_INTEGER, 4, false, "uint32"};
constexpr Kind kUint64{H5T_INTEGER, 8, false, "uint64"};
constexpr Kind kFloat32{H5T_FLOAT, 4, false, "float32"};
constexpr Kind kString{H5T_STRING, 0, false, "string"};
constexpr Kind kConditions{H5T_COMPOUND, 0, false, "conditions compound"};
constexpr Kind kRegionRecord{H5T_COMPOUND, 0, false, "region compound", RegionKind};
constexpr Kind kRuleRecord{H5T_COMPOUND, 0, false, "alarm rule compound", RuleKind};
constexpr Kind kStatisticsRecord{H5T_COMPOUND, 0, false, "statistics compound", StatisticsKind};
constexpr Kind kEventRecord{H5T_COMPOUND, 0, false, "alarm event compound", EventKind};

bool FitsConditions(hid_t type);
bool FitsRecord(hid_t type, const RecordKind& kind);

bool IsKind(hid_t type, const Kind& kind) {
    if (H5Tget_class(type) != kind.typeClass) return false;
    switch (kind.typeClass) {
        case H5T_STRING: return true;
        case H5T_COMPOUND: return kind.record != nullptr ? FitsRecord(type, kind.record()) : FitsConditions(type);
        case H5T_INTEGER:
            return H5Tget_size(type) == kind.bytes && (H5Tget_sign(type) == H5T_SGN_2) == kind.isSigned &&
                   H5Tget_sign(type) != H5T_SGN_ERROR;
        default: return H5Tget_size(type) == kind.bytes;
    }
}

// The conditions record holds every member of ConditionsType() as the
// layout has it (HDF5 converts the members by name).
bool FitsConditions(hid_t type) {
    const std::pair<const char*, const Kind*> numbers[] = {{"room_temperature", &kFloat32},
                                                           {"room_gray", &kUint16},
                                                           {"emissivity", &kFloat32},
                                                           {"reflected_temperature", &kFloat32},
                                                           {"atmosphere_temperature", &kFloat32},
                                                           {"atmosphere_transmission", &kFloat32}};
    auto member = [type](const char* name) {
        const int index = H5Tget_member_index(type, name);
        return index < 0 ? Id() : Id(H5Tget_member_type(type, static_cast<unsigned>(index)), H5Tclose);
    };
    for (const auto& [name, kind] : numbers) {
        const Id m = member(name);
        if (!m.ok() || !IsKind(m.get(), *kind)) return false;
    }
    const Id block = member("parameter_block");
    hsize_t bytes = 0;
    if (!block.ok() || H5Tget_class(block.get()) != H5T_ARRAY || H5Tget_array_ndims(block.get()) != 1 ||
        H5Tget_array_dims2(block.get(), &bytes) != 1 || bytes != kParameterBlockBytes)
        return false;
    const Id base(H5Tget_super(block.get()), H5Tclose);
    return base.ok() && IsKind(base.get(), kUint8);
}

// The member `name` of compound type, or an invalid identifier.
Id MemberType(hid_t type, const char* name) {
    const int index = H5Tget_member_index(type, name);
    return index < 0 ? Id() : Id(H5Tget_member_type(type, static_cast<unsigned>(index)), H5Tclose);
}

// The record holds every field of kind, each of its kind of value: numbers
// of their size and sign, the name a string of fixed length, the points an
// array of 64 x 2 float32 (HDF5 converts the members by name).
bool FitsRecord(hid_t type, const RecordKind& kind) {
    for (size_t k = 0; k < kind.count; ++k) {
        const Field& f = kind.fields[k];
        const Id m = MemberType(type, f.name);
        if (!m.ok()) return false;
        switch (f.type) {
            case FieldType::kInt32:
                if (!IsKind(m.get(), kInt32)) return false;
                break;
            case FieldType::kUint64:
                if (!IsKind(m.get(), kUint64)) return false;
                break;
            case FieldType::kFloat32:
                if (!IsKind(m.get(), kFloat32)) return false;
                break;
            case FieldType::kName:
                if (H5Tget_class(m.get()) != H5T_STRING || H5Tis_variable_str(m.get()) != 0) return false;
                break;
            case FieldType::kPoints: {
                hsize_t dims[2] = {0, 0};
                if (H5Tget_class(m.get()) != H5T_ARRAY || H5Tget_array_ndims(m.get()) != 2 ||
                    H5Tget_array_dims2(m.get(), dims) != 2 || dims[0] != IRCAM_REGION_MAX_POINTS || dims[1] != 2)
                    return false;
                const Id base(H5Tget_super(m.get()), H5Tclose);
                if (!base.ok() || !IsKind(base.get(), kFloat32)) return false;
                break;
            }
        }
    }
    return true;
}

std::string TypeName(hid_t type) {
    const std::string bits = std::to_string(8 * H5Tget_size(type));
    switch (H5Tget_class(type)) {
        case H5T_INTEGER: return (H5Tget_sign(type) == H5T_SGN_2 ? "int" : "uint") + bits;
        case H5T_FLOAT: return "float" + bits;
        case H5T_STRING: return "string";
        case H5T_COMPOUND: return FitsConditions(type) ? kConditions.name : "a compound of other members";
        case H5T_ARRAY: return "an array type";
        default: return "another type";
    }
}

// The extent of a dataspace: rank 0 for a scalar, -1 for a null space.
struct Shape {
    int rank = -1;
    hsize_t dims[H5S_MAX_RANK] = {};
};

Shape ShapeOf(hid_t space) {
    Shape s;
    const H5S_class_t kind = H5Sget_simple_extent_type(space);
    if (kind == H5S_SCALAR) {
        s.rank = 0;
    } else if (kind == H5S_SIMPLE) {
        // The rank is checked before the dimensions are written.
        const int rank = H5Sget_simple_extent_ndims(space);
        if (rank >= 1 && rank <= H5S_MAX_RANK && H5Sget_simple_extent_dims(space, s.dims, nullptr) == rank)
            s.rank = rank;
    }
    return s;
}

std::string Dimensions(int rank, const hsize_t* dims, const char* first = nullptr) {
    std::string text = "[";
    for (int k = 0; k < rank; ++k) {
        if (k > 0) text += ", ";
        text += k == 0 && first != nullptr ? std::string(first) : std::to_string(dims[k]);
    }
    return text + "]";
}

std::string Described(hid_t type, const Shape& shape) {
    const std::string name = TypeName(type);
    if (shape.rank < 0) return name + " with no values";
    if (shape.rank == 0) return "one " + name;
    return name + " " + Dimensions(shape.rank, shape.dims);
}

enum class Found { kAbsent, kFits, kRefused };

// Opens attribute `name` of object when it holds `count` values of kind
// (count 1: one value, a scalar or of extent [1]). kRefused, with the
// reason naming the attribute, when it is there but does not fit.
Found OpenAttribute(hid_t object, const char* name, const Kind& kind, hsize_t count, Id* attribute, Id* type,
                    std::string* error) {
    const htri_t exists = H5Aexists(object, name);
    if (exists == 0) return Found::kAbsent;
    const std::string what = std::string("attribute ") + name + ": ";
    if (exists > 0) *attribute = Id(H5Aopen(object, name, H5P_DEFAULT), H5Aclose);
    if (exists < 0 || !attribute->ok()) {
        *error = what + "cannot be opened (" + LastError() + ")";
        return Found::kRefused;
    }
    *type = Id(H5Aget_type(attribute->get()), H5Tclose);
    const Id space(H5Aget_space(attribute->get()), H5Sclose);
    const Shape shape = ShapeOf(space.get());
    const bool fits = count == 1 ? shape.rank == 0 || (shape.rank == 1 && shape.dims[0] == 1)
                                 : shape.rank == 1 && shape.dims[0] == count;
    if (!type->ok() || !IsKind(type->get(), kind) || !fits) {
        *error = what + Described(type->get(), shape) + ", not " +
                 (count == 1 ? std::string("one ") + kind.name : kind.name + Dimensions(1, &count).insert(0, " "));
        return Found::kRefused;
    }
    return Found::kFits;
}

// Reads attribute `name`, count values of kind, into value as memType
// (count values of it); leaves value as it was when the attribute is absent.
Found ReadNumbers(hid_t object, const char* name, const Kind& kind, hid_t memType, hsize_t count, void* value,
                  std::string* error) {
    Id attribute, type;
    const Found found = OpenAttribute(object, name, kind, count, &attribute, &type, error);
    if (found == Found::kFits && H5Aread(attribute.get(), memType, value) < 0) {
        *error = std::string("attribute ") + name + ": cannot be read (" + LastError() + ")";
        return Found::kRefused;
    }
    return found;
}

// Text attributes longer than this are refused: the longest the writers
// put there (a failure's message with the file's path) is far shorter.
constexpr size_t kMaxTextBytes = 65536;

// Reads the string attribute `name` (of fixed or variable length).
Found ReadText(hid_t object, const char* name, std::string* value, std::string* error) {
    Id attribute, type;
    const Found found = OpenAttribute(object, name, kString, 1, &attribute, &type, error);
    if (found != Found::kFits) return found;
    const std::string what = std::string("attribute ") + name + ": ";
    const htri_t variable = H5Tis_variable_str(type.get());
    const size_t size = H5Tget_size(type.get());
    if (variable < 0 || (variable == 0 && (size == 0 || size > kMaxTextBytes))) {
        *error = what + "a string of " + std::to_string(size) + " bytes, more than " + std::to_string(kMaxTextBytes);
        return Found::kRefused;
    }
    // In the file's character set: HDF5 converts no string from one to another.
    Id memory(H5Tcopy(H5T_C_S1), H5Tclose);
    if (H5Tset_cset(memory.get(), H5Tget_cset(type.get())) < 0 ||
        H5Tset_size(memory.get(), variable > 0 ? H5T_VARIABLE : size + 1) < 0) {
        *error = what + "a string of an unknown character set";
        return Found::kRefused;
    }
    if (variable > 0) {
        char* text = nullptr;  // one value: checked above
        if (H5Aread(attribute.get(), memory.get(), &text) < 0) {
            *error = what + "cannot be read (" + LastError() + ")";
            return Found::kRefused;
        }
        const size_t length = text == nullptr ? 0 : strnlen(text, kMaxTextBytes + 1);
        if (length <= kMaxTextBytes) value->assign(text == nullptr ? "" : text, length);
        H5free_memory(text);
        if (length > kMaxTextBytes) {
            *error = what + "a string of more than " + std::to_string(kMaxTextBytes) + " bytes";
            return Found::kRefused;
        }
        return Found::kFits;
    }
    std::vector<char> text(size + 1, '\0');
    if (H5Aread(attribute.get(), memory.get(), text.data()) < 0) {
        *error = what + "cannot be read (" + LastError() + ")";
        return Found::kRefused;
    }
    *value = text.data();  // up to the padding
    return Found::kFits;
}

// Chunks larger than this are refused: HDF5 holds a whole chunk in memory
// to read any value of it, and the layout's largest (a frame, 640 KiB) is
// far smaller.
constexpr uint64_t kMaxChunkBytes = 64u << 20;

// Opens dataset `name` of the root group when it is a dataset of this file
// (a hard link; its values neither in other files nor virtual) of values of
// kind, of `rank` dimensions of which those after the first are row (rank
// - 1 sizes), and kept in chunks of at most kMaxChunkBytes; *rows is its
// first dimension. kRefused, with the reason naming the dataset, when it
// is there but does not fit; `first` names the first dimension for it.
Found OpenDataset(hid_t file, const char* name, const Kind& kind, int rank, const hsize_t* row, const char* first,
                  Id* dataset, hsize_t* rows, std::string* error) {
    const htri_t exists = H5Lexists(file, name, H5P_DEFAULT);
    if (exists == 0) return Found::kAbsent;
    const std::string what = std::string("/") + name + ": ";
    H5L_info_t link{};
    if (exists < 0 || H5Lget_info(file, name, &link, H5P_DEFAULT) < 0) {
        *error = what + "cannot be read (" + LastError() + ")";
        return Found::kRefused;
    }
    // A soft or external link would have the file choose what this reader
    // opens: another path of it, or another file.
    if (link.type != H5L_TYPE_HARD) {
        *error = what + "a link to another place, not a dataset of the recording";
        return Found::kRefused;
    }
    *dataset = Id(H5Oopen(file, name, H5P_DEFAULT), H5Oclose);
    if (!dataset->ok() || H5Iget_type(dataset->get()) != H5I_DATASET) {
        *error = what + "not a dataset";
        return Found::kRefused;
    }
    const Id create(H5Dget_create_plist(dataset->get()), H5Pclose);
    const H5D_layout_t layout = H5Pget_layout(create.get());
    if (layout < 0 || layout == H5D_VIRTUAL || H5Pget_external_count(create.get()) != 0) {
        *error = what + "its values are kept outside the recording (in other files)";
        return Found::kRefused;
    }
    const Id type(H5Dget_type(dataset->get()), H5Tclose);
    const Id space(H5Dget_space(dataset->get()), H5Sclose);
    const Shape shape = ShapeOf(space.get());
    bool fits = type.ok() && IsKind(type.get(), kind) && shape.rank == rank;
    for (int k = 1; fits && k < rank; ++k) fits = shape.dims[k] == row[k - 1];
    if (!fits) {
        hsize_t expected[3] = {0, 0, 0};
        for (int k = 1; k < rank; ++k) expected[k] = row[k - 1];
        *error = what + Described(type.get(), shape) + ", not " + kind.name + " " + Dimensions(rank, expected, first);
        return Found::kRefused;
    }
    if (layout == H5D_CHUNKED) {
        hsize_t chunk[H5S_MAX_RANK] = {};
        if (H5Pget_chunk(create.get(), H5S_MAX_RANK, chunk) != rank) {
            *error = what + "chunks of another rank than its own";
            return Found::kRefused;
        }
        // Multiplied only while the product stays within the bound.
        uint64_t bytes = H5Tget_size(type.get());
        for (int k = 0; k < rank && bytes <= kMaxChunkBytes; ++k)
            bytes = chunk[k] > kMaxChunkBytes ? kMaxChunkBytes + 1 : bytes * chunk[k];
        if (bytes > kMaxChunkBytes) {
            *error = what + "chunks of " + Dimensions(rank, chunk) + ", more than " +
                     std::to_string(kMaxChunkBytes >> 20) + " MiB each";
            return Found::kRefused;
        }
    }
    *rows = shape.dims[0];
    return Found::kFits;
}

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
    if (prefix ? rows < n : rows != n) {
        *error = std::string("/") + name + ": " + std::to_string(rows) + " values, not one per frame (" +
                 std::to_string(n) + ")";
        return false;
    }
    if (n == 0) return true;
    const Id space(H5Dget_space(dataset.get()), H5Sclose);
    const hsize_t start[1] = {0}, count[1] = {n};
    const Id memory(H5Screate_simple(1, count, nullptr), H5Sclose);
    if (H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
        H5Dread(dataset.get(), memType, memory.get(), space.get(), H5P_DEFAULT, out) < 0) {
        *error = std::string("/") + name + ": cannot be read (" + LastError() + ")";
        return false;
    }
    return true;
}

constexpr const char* kPerFrameValues[] = {"frame_number", "timestamp_ns", "lut_index"};

// Reads the rows of a dataset of records whole into out (rows records of
// kind's memory layout), the names in the file's character set.
bool ReadRecords(hid_t dataset, const char* name, const RecordKind& kind, hsize_t rows, void* out, std::string* error) {
    if (rows == 0) return true;
    const Id fileType(H5Dget_type(dataset), H5Tclose);
    H5T_cset_t cset = H5T_CSET_ASCII;
    const Id nameType = MemberType(fileType.get(), "name");
    if (nameType.ok()) cset = H5Tget_cset(nameType.get());
    const Id memoryType = RecordType(kind, false, cset);
    const Id space(H5Dget_space(dataset), H5Sclose);
    const Id memory(H5Screate_simple(1, &rows, nullptr), H5Sclose);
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

std::unique_ptr<RecordingReader> RecordingReader::Open(const std::string& path, std::string* error) {
    QuietErrors();
    const std::string where = path + ": ";
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (probe == nullptr) {
        *error = where + std::strerror(errno);
        return nullptr;
    }
    std::fclose(probe);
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
    const std::string unique = "recording image " + std::to_string(images.fetch_add(1));
    Id access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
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

std::unique_ptr<RecordingReader> RecordingReader::Read(std::unique_ptr<Files> files, const std::string& where,
                                                       std::string* error) {
    std::unique_ptr<RecordingReader> reader(new RecordingReader());
    reader->files_ = std::move(files);
    Files& fs = *reader->files_;
    const hid_t f = fs.file.get();
    const std::string damaged = where + "damaged recording: ";
    std::string why;
    std::string format;
    switch (ReadText(f, "format", &format, &why)) {
        case Found::kRefused: *error = where + "not an ircam recording (" + why + ")"; return nullptr;
        case Found::kAbsent: format.clear(); break;
        case Found::kFits: break;
    }
    if (format != kFormatName) {
        *error = where + "not an ircam recording (no format attribute \"" + kFormatName + "\")";
        return nullptr;
    }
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
    if (version > kFormatVersion) {
        *error = where + "recording format version " + std::to_string(version) + " is newer than this reader's " +
                 std::to_string(kFormatVersion);
        return nullptr;
    }
    reader->version_ = version;

    hsize_t fileBytes = 0;
    if (H5Fget_filesize(f, &fileBytes) < 0) {
        *error = damaged + "its size is unknown (" + LastError() + ")";
        return nullptr;
    }
    const hsize_t frameRow[2] = {kRows, kColumns}, lutRow[1] = {kLevels};
    hsize_t n = 0, k = 0;
    for (auto [name, kind, rank, row, first, dataset, rows] :
         {std::make_tuple("frames", &kUint16, 3, frameRow, "n", &fs.frames, &n),
          std::make_tuple("temperature_lut", &kFloat32, 2, lutRow, "k", &fs.lut, &k)}) {
        switch (OpenDataset(f, name, *kind, rank, row, first, dataset, rows, &why)) {
            case Found::kAbsent: *error = damaged + "no /" + name + " dataset"; return nullptr;
            case Found::kRefused: *error = damaged + why; return nullptr;
            case Found::kFits: break;
        }
    }
    if (n > fileBytes / kFileBytesPerFrame) {
        *error = damaged + TooMany("frames", n, "frames", fileBytes);
        return nullptr;
    }
    if (k < 1) {
        *error = damaged + "/temperature_lut: no table row";
        return nullptr;
    }
    if (k > fileBytes / kFileBytesPerTable) {
        *error = damaged + TooMany("temperature_lut", k, "table rows", fileBytes);
        return nullptr;
    }
    reader->tables_ = static_cast<int64_t>(k);
    // A writer that died (end_reason still "recording") may have been cut
    // short in the middle of a flush, leaving the per-frame datasets of
    // different lengths: its frames are the ones all of them hold. A file
    // that was closed must have them equal.
    std::string endReason;
    if (ReadText(f, "end_reason", &endReason, &why) == Found::kRefused) {
        *error = damaged + why;
        return nullptr;
    }
    const bool unfinished = endReason == "recording";
    const Kind* perFrameKinds[] = {&kUint64, &kUint64, &kUint32};
    for (size_t i = 0; unfinished && i < std::size(kPerFrameValues); ++i) {
        Id dataset;
        hsize_t rows = 0;
        if (!OpenPerFrame(f, kPerFrameValues[i], *perFrameKinds[i], &dataset, &rows, &why)) {
            *error = damaged + why;
            return nullptr;
        }
        n = std::min(n, rows);
    }
    const size_t frames = static_cast<size_t>(n);
    reader->frameNumbers_.resize(frames);
    reader->timestamps_.resize(frames);
    reader->lutIndex_.resize(frames);
    void* values[] = {reader->frameNumbers_.data(), reader->timestamps_.data(), reader->lutIndex_.data()};
    const hid_t memTypes[] = {H5T_NATIVE_UINT64, H5T_NATIVE_UINT64, H5T_NATIVE_UINT32};
    for (size_t i = 0; i < std::size(kPerFrameValues); ++i) {
        if (!ReadPerFrame(f, kPerFrameValues[i], *perFrameKinds[i], memTypes[i], frames, unfinished, values[i],
                          &why)) {
            *error = damaged + why;
            return nullptr;
        }
    }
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
            if (conditionRows != k) {
                *error = damaged + "/lut_conditions: " + std::to_string(conditionRows) +
                         " rows, not one per table row (" + std::to_string(k) + ")";
                return nullptr;
            }
            std::vector<ConditionsRecord> records(static_cast<size_t>(k));
            const Id type = ConditionsType();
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
        if (ReadNumbers(f, number.name, *number.kind, number.memType, number.count, number.value, &why) ==
            Found::kRefused) {
            *error = damaged + why;
            return nullptr;
        }
    }
    if (!reader->ReadMeasurement(unfinished, fileBytes, &why)) {
        *error = damaged + why;
        return nullptr;
    }
    return reader;
}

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
            if (regions > IRCAM_MAX_REGIONS) {
                *error =
                    "/regions: " + std::to_string(regions) + " regions, more than " + std::to_string(IRCAM_MAX_REGIONS);
                return false;
            }
            std::vector<RegionRecord> records(static_cast<size_t>(regions));
            if (!ReadRecords(dataset.get(), "regions", RegionKind(), regions, records.data(), error)) return false;
            for (size_t i = 0; i < records.size(); ++i) {
                const RegionRecord& r = records[i];
                if (r.shape < IRCAM_REGION_POINT || r.shape > IRCAM_REGION_POLYGON || r.pointCount < 1 ||
                    r.pointCount > IRCAM_REGION_MAX_POINTS) {
                    *error = "/regions: region " + std::to_string(i) + " has shape " + std::to_string(r.shape) +
                             " of " + std::to_string(r.pointCount) + " points, not a shape 0 to 4 of 1 to 64";
                    return false;
                }
                RecordedRegion out;
                out.name = NameOf(r.name);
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
                auto inside = [regions](int32_t region) { return region >= 0 && hsize_t(region) < regions; };
                if (!inside(r.region) || (r.kind == IRCAM_ALARM_DIFFERENCE && !inside(r.otherRegion))) {
                    *error = "/alarm_rules: rule " + std::to_string(i) + " names region " +
                             std::to_string(inside(r.region) ? r.otherRegion : r.region) + ", of " +
                             std::to_string(regions);
                    return false;
                }
                RecordedRule out;
                out.name = NameOf(records[i].name);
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
            if (!ReadRecords(dataset.get(), "alarm_events", EventKind(), events, events_.data(), error)) return false;
            for (size_t i = 0; i < events_.size(); ++i) {
                IrcamAlarmEvent& e = events_[i];
                e.size = sizeof e;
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
    auto perFrame = [&](const char* name, const Kind& kind, int rank, const hsize_t* row, Id* out, bool* present) {
        hsize_t rows = 0;
        switch (OpenDataset(f, name, kind, rank, row, "n", out, &rows, error)) {
            case Found::kRefused: return false;
            case Found::kAbsent: *present = false; return true;
            case Found::kFits: break;
        }
        *present = true;
        if (rows == n || (unfinished && rows < n)) {
            n = std::min(n, rows);
            return true;
        }
        if (unfinished) return true;
        *error = std::string("/") + name + ": " + std::to_string(rows) + " rows, not one per frame (" +
                 std::to_string(n) + ")";
        return false;
    };
    const hsize_t regionRow[1] = {regions}, ruleRow[1] = {rules};
    Id roomGray;
    bool hasRoomGray = false;
    if (!perFrame("room_gray", kUint16, 1, nullptr, &roomGray, &hasRoomGray) ||
        !perFrame("region_statistics", kStatisticsRecord, 2, regionRow, &files_->statistics, &hasStatistics_) ||
        !perFrame("alarm_states", kUint8, 2, ruleRow, &files_->alarmStates, &hasAlarmStates_))
        return false;
    if (hasStatistics_ != hasRoomGray) {
        *error = hasStatistics_ ? "no /room_gray for the frames' /region_statistics"
                                : "/room_gray without /region_statistics";
        return false;
    }
    if (hasStatistics_) {
        files_->statisticsType = RecordType(StatisticsKind(), false);
        roomGrays_.resize(static_cast<size_t>(n));
        if (!ReadPerFrame(f, "room_gray", kUint16, H5T_NATIVE_UINT16, static_cast<size_t>(n), true, roomGrays_.data(),
                          error))
            return false;
    }
    frameNumbers_.resize(static_cast<size_t>(n));
    timestamps_.resize(static_cast<size_t>(n));
    lutIndex_.resize(static_cast<size_t>(n));
    return true;
}

namespace {

// Reads row `index` of a dataset whose rows are `row` (rank - 1 sizes).
bool ReadRow(hid_t dataset, hid_t memType, int rank, const hsize_t* row, int64_t index, void* out,
             const std::string& what, std::string* error) {
    // index is not checked here; ReadFrame and ReadTable do that first. For frame 5 the selection
    // starts at {5, 0, 0} with count {1, 640, 512}, and out receives the row without gaps.
    Id space(H5Dget_space(dataset), H5Sclose);
    hsize_t start[3] = {static_cast<hsize_t>(index), 0, 0}, count[3] = {1, 0, 0};
    for (int k = 1; k < rank; ++k) count[k] = row[k - 1];
    H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr);
    Id memory(H5Screate_simple(rank, count, nullptr), H5Sclose);
    if (H5Dread(dataset, memType, memory.get(), space.get(), H5P_DEFAULT, out) < 0) {
        *error = "cannot read " + what + ": " + LastError();
        return false;
    }
    return true;
}

}  // namespace

// i must be a valid frame index; unlike ReadFrame, this does not check it.
const Conditions& RecordingReader::ConditionsOfFrame(int64_t i) const {
    const uint32_t row = lutIndex_[static_cast<size_t>(i)];
    return row < tableConditions_.size() ? tableConditions_[row] : metadata_.conditions;
}

bool RecordingReader::FrameInRange(int64_t i, std::string* error) const {
    if (i >= 0 && i < frames()) return true;
    *error = "frame " + std::to_string(i) + " is not in the recording (0 to " + std::to_string(frames() - 1) + ")";
    return false;
}

bool RecordingReader::ReadStatistics(int64_t i, IrcamRegionStatistics* statistics, std::string* error) const {
    if (!hasStatistics_) {
        *error = "the recording keeps no region statistics";
        return false;
    }
    if (!FrameInRange(i, error)) return false;
    const hsize_t row[1] = {regions_.size()};
    if (!ReadRow(files_->statistics.get(), files_->statisticsType.get(), 2, row, i, statistics,
                 "the statistics of frame " + std::to_string(i), error))
        return false;
    for (size_t k = 0; k < regions_.size(); ++k) statistics[k].size = sizeof(IrcamRegionStatistics);
    return true;
}

bool RecordingReader::ReadAlarmStates(int64_t i, int32_t* states, std::string* error) const {
    if (!hasAlarmStates_) {
        *error = "the recording keeps no alarm states";
        return false;
    }
    if (!FrameInRange(i, error)) return false;
    const hsize_t row[1] = {rules_.size()};
    return ReadRow(files_->alarmStates.get(), H5T_NATIVE_INT32, 2, row, i, states,
                   "the alarm states of frame " + std::to_string(i), error);
}

bool RecordingReader::ReadFrame(int64_t i, uint16_t* pixels, std::string* error) const {
    if (!FrameInRange(i, error)) return false;
    const hsize_t row[2] = {kRows, kColumns};
    return ReadRow(files_->frames.get(), H5T_NATIVE_UINT16, 3, row, i, pixels, "frame " + std::to_string(i), error);
}

// levels must have room for kLevels values; entry g is the temperature of gray level g.
bool RecordingReader::ReadTable(int64_t k, float* levels, std::string* error) const {
    if (k < 0 || k >= tables_) {
        *error = "table row " + std::to_string(k) + " is not in the recording";
        return false;
    }
    const hsize_t row[1] = {kLevels};
    return ReadRow(files_->lut.get(), H5T_NATIVE_FLOAT, 2, row, k, levels, "table row " + std::to_string(k), error);
}

// Looks each pixel up in the frame's table, keeping the last table read, so a run of frames under
// the same conditions reads it once. The method is const but changes that cache, so calls on one
// reader must not overlap.
bool RecordingReader::ReadTemperatures(int64_t i, float* temperatures, std::string* error) const {
    std::vector<uint16_t> pixels(kFramePixels);
    if (!ReadFrame(i, pixels.data(), error)) return false;
    const int64_t row = lutIndex_[static_cast<size_t>(i)];
    if (row != tableRow_) {
        table_.resize(kLevels);
        if (!ReadTable(row, table_.data(), error)) {
            // The failed read may have overwritten part of the cached table. No frame has row -1,
            // so the next call reads its table again.
            tableRow_ = -1;
            return false;
        }
        tableRow_ = row;
    }
    // Pixels are 16-bit and the table has an entry for each of the 65536 levels, so no index can
    // fall outside: a pixel of 30000 takes table_[30000].
    for (int p = 0; p < kFramePixels; ++p) temperatures[p] = table_[pixels[p]];
    return true;
}

}  // namespace ircam::record
