// recording_format.h - the recording's layout as both the writer and the
// reader use it: the conditions of a table row and the compounds of the
// measurement (regions, rules, statistics, events), each a table of its
// fields with their names, kinds and units, from which the HDF5 types of
// the file and of memory are made.
#ifndef IRCAM_TOOLS_RECORD_RECORDING_FORMAT_H
#define IRCAM_TOOLS_RECORD_RECORDING_FORMAT_H

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "hdf5_handle.h"
#include "recording.h"

namespace ircam::record::internal {

// The conditions of a table row as the file stores them.
struct ConditionsRecord {
    float roomTemperature;
    uint16_t roomGray;
    float emissivity, reflectedTemperature, atmosphereTemperature, atmosphereTransmission;
    uint8_t parameterBlock[kParameterBlockBytes];
};

// The compound type of ConditionsRecord, the same in the file and in memory.
Id ConditionsType();
ConditionsRecord ToRecord(const Conditions& c);
Conditions FromRecord(const ConditionsRecord& r);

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

// A compound's fields and the units of those that have one (a string
// attribute "<field>_units" of its dataset).
struct RecordKind {
    const Field* fields;
    size_t count;
    size_t memoryBytes;
    std::vector<std::pair<const char*, const char*>> units;
};

const RecordKind& RegionKind();
const RecordKind& RuleKind();
const RecordKind& StatisticsKind();
const RecordKind& EventKind();

// Bytes of a field of this kind in the file.
size_t FieldBytes(FieldType type);
// The type of one field: in the file (little-endian, the name null-padded
// in kNameBytes) or in memory (native, the name null-terminated in one
// byte more, in the character set nameCset).
Id FieldTypeId(FieldType type, bool file, H5T_cset_t nameCset);
// The compound of kind, in the file or in memory.
Id RecordType(const RecordKind& kind, bool file, H5T_cset_t nameCset = H5T_CSET_ASCII);
// Writes the units of kind's fields as string attributes "<field>_units" of dataset.
bool WriteUnits(hid_t dataset, const RecordKind& kind);

// The codes of the fields that hold one, for readers without the header.
inline constexpr const char* kShapeCodes = "0 point, 1 line, 2 rectangle, 3 ellipse, 4 polygon";
inline constexpr const char* kStateCodes = "0 normal, 1 pre-alarm, 2 alarm";

RegionRecord ToRecord(const RecordedRegion& r);
RuleRecord ToRecord(const RecordedRule& r);

}  // namespace ircam::record::internal

#endif  // IRCAM_TOOLS_RECORD_RECORDING_FORMAT_H
