// recording_checks.h - what the reader takes from a file that may have
// been made by anyone: each attribute and dataset checked against the
// recording's layout (its kind of values, rank and extent, where its
// values are kept) before a value of it is read, and refused with a reason
// that names it.
#ifndef IRCAM_TOOLS_RECORD_RECORDING_CHECKS_H
#define IRCAM_TOOLS_RECORD_RECORDING_CHECKS_H

#include <hdf5.h>

#include <cstddef>
#include <string>

#include "hdf5_handle.h"
#include "recording_format.h"

namespace ircam::record::internal {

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
inline constexpr Kind kUint8{H5T_INTEGER, 1, false, "uint8"};
inline constexpr Kind kUint16{H5T_INTEGER, 2, false, "uint16"};
inline constexpr Kind kInt32{H5T_INTEGER, 4, true, "int32"};
inline constexpr Kind kUint32{H5T_INTEGER, 4, false, "uint32"};
inline constexpr Kind kUint64{H5T_INTEGER, 8, false, "uint64"};
inline constexpr Kind kFloat32{H5T_FLOAT, 4, false, "float32"};
inline constexpr Kind kString{H5T_STRING, 0, false, "string"};
inline constexpr Kind kConditions{H5T_COMPOUND, 0, false, "conditions compound"};
inline constexpr Kind kRegionRecord{H5T_COMPOUND, 0, false, "region compound", RegionKind};
inline constexpr Kind kRuleRecord{H5T_COMPOUND, 0, false, "alarm rule compound", RuleKind};
inline constexpr Kind kStatisticsRecord{H5T_COMPOUND, 0, false, "statistics compound", StatisticsKind};
inline constexpr Kind kEventRecord{H5T_COMPOUND, 0, false, "alarm event compound", EventKind};

// type is of kind: its class and, for numbers, their size and sign; a
// compound with every member of the record (HDF5 converts by name).
bool IsKind(hid_t type, const Kind& kind);
bool FitsConditions(hid_t type);
bool FitsRecord(hid_t type, const RecordKind& kind);
// A type in words, for the reasons.
std::string TypeName(hid_t type);

// The extent of a dataspace: rank 0 for a scalar, -1 for a null space.
struct Shape {
    int rank = -1;
    hsize_t dims[H5S_MAX_RANK] = {};
};
Shape ShapeOf(hid_t space);
// "[a, b, c]", the first dimension named first when given.
std::string Dimensions(int rank, const hsize_t* dims, const char* first = nullptr);
// "uint16 [3, 640, 512]", "one float32", ...
std::string Described(hid_t type, const Shape& shape);

enum class Found { kAbsent, kFits, kRefused };

// Opens attribute `name` of object when it holds count values of kind
// (count 1: one value, a scalar or of extent [1]).
Found OpenAttribute(hid_t object, const char* name, const Kind& kind, hsize_t count, Id* attribute, Id* type,
                    std::string* error);
// Reads attribute `name`, count values of kind, into value as memType;
// leaves value as it was when the attribute is absent.
Found ReadNumbers(hid_t object, const char* name, const Kind& kind, hid_t memType, hsize_t count, void* value,
                  std::string* error);
// Reads the string attribute `name` (of fixed or variable length).
Found ReadText(hid_t object, const char* name, std::string* value, std::string* error);
// Opens dataset `name` of the root group when it is a dataset of this file
// of values of kind, of rank dimensions of which those after the first are
// row, in chunks of a bounded size; *rows is its first dimension.
Found OpenDataset(hid_t file, const char* name, const Kind& kind, int rank, const hsize_t* row, const char* first,
                  Id* dataset, hsize_t* rows, std::string* error);

}  // namespace ircam::record::internal

#endif  // IRCAM_TOOLS_RECORD_RECORDING_CHECKS_H
