// recording_format.cpp - the recording's compounds and their HDF5 types.
#include "recording_format.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

namespace ircam::record::internal {

// Each member is placed by HOFFSET, so the type follows the struct with its padding: the float
// takes bytes 0 to 3, the uint16 bytes 4 and 5, and emissivity starts at 8 after two unused bytes.
// The total is sizeof the struct for the same reason. A member added to ConditionsRecord needs an
// insert here and a line in both ToRecord and FromRecord.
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
    const hsize_t blockBytes = kParameterBlockBytes;
    // H5Tinsert copies the member type it is given, so the array type may be closed when block
    // goes out of scope.
    Id block(H5Tarray_create2(H5T_NATIVE_UINT8, 1, &blockBytes), H5Tclose);
    H5Tinsert(type.get(), "parameter_block", HOFFSET(ConditionsRecord, parameterBlock), block.get());
    return type;
}

// The counterpart of FromRecord: a member handled in one and not in the other would be lost
// between writing and reading. c.parameterBlock must hold at least kParameterBlockBytes bytes, as
// the copy takes that many whatever its size.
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
// Undoes ToRecord for a row read back from /lut_conditions. A member of Conditions that the record
// lacks keeps its default.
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

// The order of these rows is the order of the members in the file, while the offsets count for the
// memory type alone. The nested objectParameters are flattened, so the file shows four plain
// floats beside the others. Names tie the file to memory: a renamed field would no longer be found
// in recordings already written.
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
// The offsets reach through the embedded rule, which lets HDF5 fill the library's struct in place.
// Its size member has no row here and so is not stored; the reader sets it after reading.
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
// Laid directly over the library's struct, without a record of its own, as there is no name to
// add. Ten fields of four bytes make 40 bytes per region and frame in the file. The struct's size
// member is left out, and ReadStatistics fills it in.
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
// Also laid over the library's struct, so the reader can read events straight into its own vector.
// As with the other library structs, size has no row and is set after reading.
constexpr Field kEventFields[] = {
    {"kind", offsetof(IrcamAlarmEvent, kind), FieldType::kInt32},
    {"rule", offsetof(IrcamAlarmEvent, rule), FieldType::kInt32},
    {"state", offsetof(IrcamAlarmEvent, state), FieldType::kInt32},
    {"previous_state", offsetof(IrcamAlarmEvent, previousState), FieldType::kInt32},
    {"value", offsetof(IrcamAlarmEvent, value), FieldType::kFloat32},
    {"frame_number", offsetof(IrcamAlarmEvent, frameNumber), FieldType::kUint64},
    {"timestamp_ns", offsetof(IrcamAlarmEvent, timestampNs), FieldType::kUint64},
};

constexpr const char* kCelsius = "degrees Celsius";
constexpr const char* kLevelUnits = "degrees Celsius (a rise: degrees Celsius per second)";

// The record is built at the first call and lives to the end of the program, so the reference
// stays valid; C++ makes that first construction happen once even with several threads. The names
// in the unit list must repeat those of the field table, since WriteUnits does not compare them.
// Emissivity and transmission are ratios and have no unit.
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
// An event's value takes the same unit text as the levels of a rule, because it too may be a
// temperature or a rise per second.
const RecordKind& EventKind() {
    static const RecordKind kind{kEventFields,
                                 std::size(kEventFields),
                                 sizeof(IrcamAlarmEvent),
                                 {{"value", kLevelUnits}, {"timestamp_ns", "nanoseconds"}}};
    return kind;
}

// These sizes must equal those of the types FieldTypeId makes for the file, since RecordType
// places the packed members by them; a size too small would make members overlap. A name counts
// kNameBytes here, one less than its array in memory. A new FieldType needs a case in both
// functions.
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

// The predefined HDF5 types cannot be closed, so each is copied first and the Id returned owns a
// type that it can close.
Id FieldTypeId(FieldType type, bool file, H5T_cset_t nameCset) {
    switch (type) {
        case FieldType::kInt32: return Id(H5Tcopy(file ? H5T_STD_I32LE : H5T_NATIVE_INT32), H5Tclose);
        case FieldType::kUint64: return Id(H5Tcopy(file ? H5T_STD_U64LE : H5T_NATIVE_UINT64), H5Tclose);
        case FieldType::kFloat32: return Id(H5Tcopy(file ? H5T_IEEE_F32LE : H5T_NATIVE_FLOAT), H5Tclose);
        case FieldType::kName: {
            Id t(H5Tcopy(H5T_C_S1), H5Tclose);
            // The extra byte in memory is for the terminator: a name that fills its kNameBytes in
            // the file would otherwise lose its last character in the conversion. The file's
            // null-padded form needs no terminator.
            H5Tset_size(t.get(), file ? kNameBytes : kNameBytes + 1);
            H5Tset_strpad(t.get(), file ? H5T_STR_NULLPAD : H5T_STR_NULLTERM);
            // HDF5 does not convert strings between character sets, so when reading, this must be
            // the set of the names in the file.
            H5Tset_cset(t.get(), nameCset);
            return t;
        }
        case FieldType::kPoints: {
            // One pair of floats per point, laid over the IrcamPoint array. That holds as long as
            // IrcamPoint is two floats with nothing between them.
            const hsize_t dims[2] = {IRCAM_REGION_MAX_POINTS, 2};
            return Id(H5Tarray_create2(file ? H5T_IEEE_F32LE : H5T_NATIVE_FLOAT, 2, dims), H5Tclose);
        }
    }
    return Id();
}

// The sizes are summed first because H5Tcreate needs the total before a member can be inserted. In
// the file each member follows the last without a gap: for an event, kind is at 0, rule at 4,
// value at 16, frame_number at 20 and timestamp_ns at 28. In memory the struct's own offsets and
// size apply, gaps included.
Id RecordType(const RecordKind& kind, bool file, H5T_cset_t nameCset) {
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

bool WriteUnits(hid_t dataset, const RecordKind& kind) {
    bool ok = true;
    // The call stands before "&& ok", so one failed attribute does not keep the later ones from
    // being written, yet the result is still false. For a region the first attribute is
    // points_units with the value "pixels".
    for (const auto& [field, unit] : kind.units)
        ok = WriteString(dataset, (std::string(field) + "_units").c_str(), unit) && ok;
    return ok;
}

// A name longer than kNameBytes is cut at that many bytes. The record starts zeroed and has one
// byte more, so a shorter name is padded with nulls and a cut one still ends in one.
RegionRecord ToRecord(const RecordedRegion& r) {
    RegionRecord out{};
    std::memcpy(out.name, r.name.data(), std::min<size_t>(r.name.size(), kNameBytes));
    out.shape = r.region.shape;
    out.pointCount = r.region.pointCount;
    // The whole array is copied, points beyond pointCount included, since the file keeps a fixed
    // number of points per region.
    std::memcpy(out.points, r.region.points, sizeof out.points);
    out.useObjectParameters = r.region.useObjectParameters;
    out.objectParameters = r.region.objectParameters;
    return out;
}
RuleRecord ToRecord(const RecordedRule& r) {
    RuleRecord out{};
    std::memcpy(out.name, r.name.data(), std::min<size_t>(r.name.size(), kNameBytes));
    // The rule is copied with its size member, which does not reach the file because kRuleFields
    // has no row for it.
    out.rule = r.rule;
    return out;
}

}  // namespace ircam::record::internal
