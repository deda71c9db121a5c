// recording_checks.cpp - the reader's checks of a file against the layout.
#include "recording_checks.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace ircam::record::internal {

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

std::string Dimensions(int rank, const hsize_t* dims, const char* first) {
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

}  // namespace ircam::record::internal
