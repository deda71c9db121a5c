// fuzz_recording.cpp - the recording reader over HDF5 file images in memory
// (RecordingReader::OpenImage, HDF5's core driver).
//
// The input is not the image itself but a list of changes to a small valid
// recording (crafted_recordings.h), made with HDF5's own API to a copy of
// its file: attributes and datasets replaced by others of any type,
// extent, layout, chunking, filters and values, removed, turned into
// groups or links, extended, or written. The changed file's image then
// goes to the reader. So the reader meets every shape a file can give it,
// while HDF5 parses only files it wrote itself: on images mutated byte by
// byte the library (Debian's 1.10, not instrumented) fails in its own code
// within a second (a memcpy of a damaged global-heap object's length in
// H5HG_read, leaks on the error paths of its object-header decoding),
// which no reader can guard against.
//
// Whatever the changes, the reader either refuses the image with a reason
// or gives a recording whose counts fit the image and whose frames, table
// rows and temperatures read into places of the documented sizes
// (AddressSanitizer watches them).
//
// Input: up to 16 changes, each a byte whose value modulo 8 picks one:
//   0 attribute A := type T, space S, values V     1 attribute A removed
//   2 dataset D := type T, shape, layout, values V  3 dataset D removed
//   4 D := a link or a group (kind byte, other D)   5 D extended (first dimension)
//   6 rows of D written (start, count, V)           7 attribute A written (V)
// A, D: a byte (modulo the names below); T: a byte (modulo the types of
// MakeType; a fixed string then its size and padding bytes); a dimension:
// a byte (below 16 itself, else one of kDimensions); V: a length byte and
// that many bytes, repeated over the values (none: the fill value). The
// seeds are made by make_seeds.cpp.
#include <hdf5.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crafted_recordings.h"
#include "fuzz_support.h"
#include "recording.h"

using namespace ircam;
using record::RecordingReader;
using record::crafted::Handle;

namespace {

const char* const kAttributes[] = {"format",
                                   "format_version",
                                   "start_time_utc",
                                   "camera_address",
                                   "camera_number",
                                   "calibration_kind",
                                   "calibration_files",
                                   "calibration_ambient",
                                   "parameter_block",
                                   "room_temperature",
                                   "room_gray",
                                   "emissivity",
                                   "reflected_temperature",
                                   "atmosphere_temperature",
                                   "atmosphere_transmission",
                                   "library_version",
                                   "frames_lost",
                                   "end_reason",
                                   "measurement_version"};
const char* const kDatasets[] = {"frames",          "frame_number",   "timestamp_ns",      "lut_index",
                                 "temperature_lut", "lut_conditions", "regions",           "alarm_rules",
                                 "alarm_events",    "room_gray",      "region_statistics", "alarm_states"};
// The dimensions after the first of each dataset, as the layout has them
// (the base recording has 2 regions and 1 rule).
const std::vector<hsize_t> kRowShapes[] = {{640, 512}, {}, {}, {}, {65536}, {}, {}, {}, {}, {}, {2}, {1}};
// The compounds of the base recording, whose types the changes reuse.
const char* const kCompounds[] = {"lut_conditions", "regions", "alarm_rules", "alarm_events", "region_statistics"};
const hsize_t kDimensions[] = {1,
                               2,
                               3,
                               16,
                               116,
                               512,
                               640,
                               1024,
                               4096,
                               10000,
                               60000,
                               65536,
                               hsize_t(1) << 20,
                               hsize_t(1) << 24,
                               hsize_t(1) << 32,
                               hsize_t(1) << 40};

// Values written at once stay below this (HDF5 holds them in memory), in
// no more chunks than this.
constexpr uint64_t kMaxWriteBytes = 1u << 20;
constexpr uint64_t kMaxChunksWritten = 256;
constexpr uint64_t kMaxChunkBytesWritten = 8u << 20;

struct Base {
    std::vector<uint8_t> image;                   // the valid recording
    hid_t compounds[std::size(kCompounds)] = {};  // its compound types
};

Base& TheBase() {
    static Base base;
    return base;
}

hsize_t Dimension(fuzz::Input& in) {
    const uint8_t b = in.Byte();
    return b < 16 ? b : kDimensions[(b - 16) % 16];
}

// a * b, or UINT64_MAX when it overflows.
uint64_t Times(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

hid_t MakeType(fuzz::Input& in) {
    const hid_t numbers[] = {H5T_STD_U8LE,  H5T_STD_I8LE,   H5T_STD_U16LE,  H5T_STD_U16BE, H5T_STD_I16LE,
                             H5T_STD_I32LE, H5T_STD_I32BE,  H5T_STD_U32LE,  H5T_STD_I64LE, H5T_STD_U64LE,
                             H5T_STD_U64BE, H5T_IEEE_F32LE, H5T_IEEE_F32BE, H5T_IEEE_F64LE};
    const size_t n = std::size(numbers);
    const size_t pick = in.Byte() % (n + 8);
    if (pick < n) return H5Tcopy(numbers[pick]);
    switch (pick - n) {
        case 0:
        case 1: {  // strings of variable length, UTF-8 or ASCII
            const hid_t t = H5Tcopy(H5T_C_S1);
            H5Tset_size(t, H5T_VARIABLE);
            H5Tset_cset(t, pick == n ? H5T_CSET_UTF8 : H5T_CSET_ASCII);
            return t;
        }
        case 2: {  // a fixed string
            const hid_t t = H5Tcopy(H5T_C_S1);
            H5Tset_size(t, std::max<size_t>(1, in.Byte()));
            H5Tset_strpad(t, static_cast<H5T_str_t>(in.Byte() % 3));
            return t;
        }
        case 3: return H5Tcopy(TheBase().compounds[0]);
        case 7: return H5Tcopy(TheBase().compounds[1 + in.Byte() % (std::size(kCompounds) - 1)]);
        case 4: {  // a compound of some of the conditions' members
            const hid_t t = H5Tcreate(H5T_COMPOUND, 16);
            const char* names[] = {"room_temperature", "room_gray", "emissivity", "parameter_block"};
            const uint8_t members = in.Byte();
            for (size_t k = 0; k < 4; ++k)
                if (members & (1u << k))
                    H5Tinsert(t, names[k], 4 * k, (members & 0x10) ? H5T_STD_U16LE : H5T_IEEE_F32LE);
            return t;
        }
        case 5: {  // an array of bytes
            const hsize_t size = Dimension(in);
            return H5Tarray_create2(H5T_STD_U8LE, 1, &size);
        }
        case 6: return H5Tvlen_create(H5T_STD_U8LE);
        default: return H5Tcopy(H5T_STD_U8LE);
    }
}

// Strings of variable length count (HDF5 keeps them as sequences).
bool HasVariableLength(hid_t type) { return H5Tdetect_class(type, H5T_VLEN) > 0; }

// count values of type from V: its bytes repeated; for strings of variable
// length, strings of those bytes. Empty when V is empty.
struct Values {
    std::vector<uint8_t> bytes;
    std::vector<std::string> texts;
    std::vector<const char*> pointers;
    const void* data() const { return pointers.empty() ? static_cast<const void*>(bytes.data()) : pointers.data(); }
};

bool MakeValues(fuzz::Input& in, hid_t type, uint64_t count, Values* values) {
    const std::vector<uint8_t> pattern = in.Bytes(in.Byte());
    if (pattern.empty() || count == 0) return false;
    if (H5Tis_variable_str(type) > 0) {
        if (Times(count, sizeof(char*)) > kMaxWriteBytes) return false;
        const std::string text(pattern.begin(), pattern.end());
        values->texts.assign(1, text.c_str());  // up to its first zero byte
        values->pointers.assign(static_cast<size_t>(count), values->texts[0].c_str());
        return true;
    }
    if (HasVariableLength(type)) return false;
    const uint64_t bytes = Times(count, H5Tget_size(type));
    if (bytes > kMaxWriteBytes) return false;
    // The pattern, then what is filled so far copied after itself (few
    // steps for the coverage tracing to follow).
    std::vector<uint8_t>& out = values->bytes;
    out.resize(static_cast<size_t>(bytes));
    size_t filled = std::min(pattern.size(), out.size());
    std::memcpy(out.data(), pattern.data(), filled);
    while (filled < out.size()) {
        const size_t step = std::min(filled, out.size() - filled);
        std::memcpy(out.data() + filled, out.data(), step);
        filled += step;
    }
    return true;
}

void SetAttribute(hid_t file, fuzz::Input& in) {
    const char* name = kAttributes[in.Byte() % std::size(kAttributes)];
    Handle type(MakeType(in), H5Tclose);
    const uint8_t rank = in.Byte() % 6;
    hsize_t dims[3] = {1, 1, 1};
    for (int k = 0; k < rank && k < 3; ++k) dims[k] = Dimension(in);
    Handle space(rank == 0   ? H5Screate(H5S_SCALAR)
                 : rank == 4 ? H5Screate(H5S_NULL)
                             : H5Screate_simple(rank == 5 ? 1 : rank, dims, nullptr),
                 H5Sclose);
    if (type.id < 0 || space.id < 0) return;
    const hssize_t points = H5Sget_simple_extent_npoints(space.id);
    // HDF5 keeps an attribute's values in its object header, 64 KiB at most.
    if (points < 0 || Times(static_cast<uint64_t>(points), H5Tget_size(type.id)) > 65536) return;
    if (H5Aexists(file, name) > 0) H5Adelete(file, name);
    Handle attribute(H5Acreate2(file, name, type.id, space.id, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    Values values;
    if (attribute.id >= 0 && MakeValues(in, type.id, static_cast<uint64_t>(points), &values))
        H5Awrite(attribute.id, type.id, values.data());
}

void WriteAttribute(hid_t file, fuzz::Input& in) {
    const char* name = kAttributes[in.Byte() % std::size(kAttributes)];
    if (H5Aexists(file, name) <= 0) return;
    Handle attribute(H5Aopen(file, name, H5P_DEFAULT), H5Aclose);
    Handle type(H5Aget_type(attribute.id), H5Tclose);
    Handle space(H5Aget_space(attribute.id), H5Sclose);
    const hssize_t points = H5Sget_simple_extent_npoints(space.id);
    Values values;
    if (points > 0 && MakeValues(in, type.id, static_cast<uint64_t>(points), &values))
        H5Awrite(attribute.id, type.id, values.data());
}

void Unlink(hid_t file, const char* name) {
    if (H5Lexists(file, name, H5P_DEFAULT) > 0) H5Ldelete(file, name, H5P_DEFAULT);
}

// Writes rows [start, start + count) of dataset from V, where they exist
// and fit kMaxWriteBytes.
void WriteRows(hid_t dataset, uint64_t start, uint64_t count, fuzz::Input& in) {
    Handle type(H5Dget_type(dataset), H5Tclose);
    Handle space(H5Dget_space(dataset), H5Sclose);
    const int rank = H5Sget_simple_extent_ndims(space.id);
    hsize_t dims[H5S_MAX_RANK];
    if (rank < 1 || H5Sget_simple_extent_dims(space.id, dims, nullptr) != rank || start >= dims[0]) return;
    hsize_t first[H5S_MAX_RANK] = {start}, counts[H5S_MAX_RANK];
    counts[0] = std::min<hsize_t>(count, dims[0] - start);
    uint64_t points = counts[0];
    for (int k = 1; k < rank; ++k) {
        first[k] = 0;
        counts[k] = dims[k];
        points = Times(points, dims[k]);
    }
    // HDF5 fills, filters and indexes every chunk written whole: few and small ones.
    Handle create(H5Dget_create_plist(dataset), H5Pclose);
    hsize_t chunk[H5S_MAX_RANK];
    if (H5Pget_layout(create.id) == H5D_CHUNKED) {
        if (H5Pget_chunk(create.id, H5S_MAX_RANK, chunk) != rank) return;
        uint64_t chunks = 1, bytes = H5Tget_size(type.id);
        for (int k = 0; k < rank; ++k) {
            chunks = Times(chunks, (counts[k] + chunk[k] - 1) / chunk[k]);
            bytes = Times(bytes, chunk[k]);
        }
        if (chunks > kMaxChunksWritten || Times(chunks, bytes) > kMaxChunkBytesWritten) return;
    }
    Values values;
    if (!MakeValues(in, type.id, points, &values)) return;
    H5Sselect_hyperslab(space.id, H5S_SELECT_SET, first, nullptr, counts, nullptr);
    Handle memory(H5Screate_simple(rank, counts, nullptr), H5Sclose);
    H5Dwrite(dataset, type.id, memory.id, space.id, H5P_DEFAULT, values.data());
}

void SetDataset(hid_t file, fuzz::Input& in) {
    const size_t which = in.Byte() % std::size(kDatasets);
    const char* name = kDatasets[which];
    Handle type(MakeType(in), H5Tclose);
    const uint8_t shape = in.Byte();
    const std::vector<hsize_t>& row = kRowShapes[which];
    int rank = 1 + shape % 4;
    hsize_t dims[4] = {Dimension(in), 1, 1, 1}, maxdims[4], chunk[4];
    if (shape & 0x10) {  // the documented rows
        rank = 1 + static_cast<int>(row.size());
        std::copy(row.begin(), row.end(), dims + 1);
    } else {
        for (int k = 1; k < rank; ++k) dims[k] = Dimension(in);
    }
    const uint8_t layout = in.Byte();
    const uint8_t chunking = in.Byte();
    Handle create(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    for (int k = 0; k < rank; ++k) {
        maxdims[k] = dims[k];
        chunk[k] = (chunking & 1) ? (k == 0 ? 1 : dims[k]) : std::max<hsize_t>(1, Dimension(in));
    }
    switch (layout % 5) {
        case 0:  // chunked, growing
            maxdims[0] = H5S_UNLIMITED;
            H5Pset_chunk(create.id, rank, chunk);
            if (chunking & 2) H5Pset_shuffle(create.id);
            if (chunking & 4) H5Pset_deflate(create.id, 1);
            if (chunking & 8) H5Pset_fletcher32(create.id);
            break;
        case 1: H5Pset_layout(create.id, H5D_CONTIGUOUS); break;
        case 2: H5Pset_layout(create.id, H5D_COMPACT); break;
        case 3: H5Pset_external(create.id, "values.raw", 0, H5F_UNLIMITED); break;
        default: {  // virtual: the values of another file's dataset
            Handle source(H5Screate_simple(rank, dims, nullptr), H5Sclose);
            Handle mapped(H5Screate_simple(rank, dims, nullptr), H5Sclose);
            H5Pset_virtual(create.id, mapped.id, "other.h5", "/frames", source.id);
            break;
        }
    }
    Handle space(H5Screate_simple(rank, dims, maxdims), H5Sclose);
    if (type.id < 0 || space.id < 0) return;
    Unlink(file, name);
    Handle dataset(H5Dcreate2(file, name, type.id, space.id, H5P_DEFAULT, create.id, H5P_DEFAULT), H5Dclose);
    // Values for the first rows of chunked or contiguous data in this file,
    // where the whole of it stays small.
    if (dataset.id < 0 || layout % 5 >= 3) return;
    uint64_t chunkBytes = H5Tget_size(type.id), rowBytes = H5Tget_size(type.id);
    for (int k = 0; k < rank; ++k) chunkBytes = Times(chunkBytes, chunk[k]);
    for (int k = 1; k < rank; ++k) rowBytes = Times(rowBytes, dims[k]);
    const uint64_t total = Times(rowBytes, dims[0]);
    if ((layout % 5 == 0 && chunkBytes <= kMaxWriteBytes) || total <= kMaxWriteBytes) WriteRows(dataset.id, 0, 4, in);
}

void Link(hid_t file, fuzz::Input& in) {
    const char* name = kDatasets[in.Byte() % std::size(kDatasets)];
    const uint8_t kind = in.Byte();
    const char* other = kDatasets[in.Byte() % std::size(kDatasets)];
    if (name == other) return;
    Unlink(file, name);
    switch (kind % 4) {
        case 0: H5Lcreate_soft((std::string("/") + other).c_str(), file, name, H5P_DEFAULT, H5P_DEFAULT); break;
        case 1: H5Lcreate_external("other.h5", other, file, name, H5P_DEFAULT, H5P_DEFAULT); break;
        case 2: H5Gclose(H5Gcreate2(file, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT)); break;
        default: H5Lcreate_hard(file, other, file, name, H5P_DEFAULT, H5P_DEFAULT); break;
    }
}

// The dataset name as a dataset of this file, or an invalid identifier.
hid_t OpenHard(hid_t file, const char* name) {
    H5L_info_t link{};
    if (H5Lexists(file, name, H5P_DEFAULT) <= 0 || H5Lget_info(file, name, &link, H5P_DEFAULT) < 0 ||
        link.type != H5L_TYPE_HARD)
        return H5I_INVALID_HID;
    hid_t object = H5Oopen(file, name, H5P_DEFAULT);
    if (object >= 0 && H5Iget_type(object) != H5I_DATASET) {
        H5Oclose(object);
        object = H5I_INVALID_HID;
    }
    return object;
}

void Extend(hid_t file, fuzz::Input& in) {
    Handle dataset(OpenHard(file, kDatasets[in.Byte() % std::size(kDatasets)]), H5Oclose);
    const hsize_t rows = Dimension(in);
    if (dataset.id < 0) return;
    Handle space(H5Dget_space(dataset.id), H5Sclose);
    hsize_t dims[H5S_MAX_RANK];
    const int rank = H5Sget_simple_extent_ndims(space.id);
    if (rank < 1 || H5Sget_simple_extent_dims(space.id, dims, nullptr) != rank) return;
    // HDF5 visits every chunk place of the rows it cuts off: from few rows only.
    if (rows < dims[0] && dims[0] > 65536) return;
    dims[0] = rows;
    H5Dset_extent(dataset.id, dims);
}

void Write(hid_t file, fuzz::Input& in) {
    Handle dataset(OpenHard(file, kDatasets[in.Byte() % std::size(kDatasets)]), H5Oclose);
    const hsize_t start = Dimension(in), count = 1 + in.Byte() % 4;
    if (dataset.id < 0) return;
    // Not into contiguous data beyond kMaxWriteBytes: HDF5 would make room for all of it.
    Handle create(H5Dget_create_plist(dataset.id), H5Pclose);
    Handle type(H5Dget_type(dataset.id), H5Tclose);
    Handle space(H5Dget_space(dataset.id), H5Sclose);
    const hssize_t points = H5Sget_simple_extent_npoints(space.id);
    if (H5Pget_layout(create.id) != H5D_CHUNKED &&
        (points < 0 || Times(static_cast<uint64_t>(points), H5Tget_size(type.id)) > kMaxWriteBytes))
        return;
    if (H5Pget_layout(create.id) == H5D_CHUNKED) {
        hsize_t chunk[H5S_MAX_RANK];
        const int rank = H5Pget_chunk(create.id, H5S_MAX_RANK, chunk);
        uint64_t bytes = H5Tget_size(type.id);
        for (int k = 0; k < rank; ++k) bytes = Times(bytes, chunk[k]);
        if (rank < 1 || bytes > kMaxWriteBytes) return;
    }
    if (H5Pget_external_count(create.id) != 0 || H5Pget_layout(create.id) == H5D_VIRTUAL) return;
    WriteRows(dataset.id, start, count, in);
}

std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) bytes.clear();
    return bytes;
}

// The base recording with the input's changes, as the bytes of its file;
// empty when HDF5 cannot make it. The changes are made to a copy in the
// scratch folder: HDF5 1.10.8 gives the image of a file open for writing
// in memory (H5Fget_file_image) with its superblock's checksum stale.
std::vector<uint8_t> Changed(fuzz::Input& in) {
    static const std::string path = fuzz::ScratchFolder() + "/changed.h5";
    const Base& base = TheBase();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(base.image.data()), static_cast<std::streamsize>(base.image.size()));
        if (!out) return {};
    }
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    if (file < 0) return {};
    for (int change = 0; change < 16 && !in.Empty(); ++change) {
        switch (in.Byte() % 8) {
            case 0: SetAttribute(file, in); break;
            case 1: H5Adelete(file, kAttributes[in.Byte() % std::size(kAttributes)]); break;
            case 2: SetDataset(file, in); break;
            case 3: Unlink(file, kDatasets[in.Byte() % std::size(kDatasets)]); break;
            case 4: Link(file, in); break;
            case 5: Extend(file, in); break;
            case 6: Write(file, in); break;
            default: WriteAttribute(file, in); break;
        }
    }
    if (H5Fclose(file) < 0) return {};
    return FileBytes(path);
}

// The first frame, the temperatures of the last (its frame and table row)
// and the last table row: each a chunk to decompress, most of an execution.
void ReadFrames(const RecordingReader& reader) {
    static std::vector<uint16_t> pixels(record::kFramePixels);
    static std::vector<float> celsius(record::kFramePixels), levels(record::kLevels);
    std::string error;
    const int64_t n = reader.frames(), k = reader.tables();
    if (n > 0) {
        reader.ReadFrame(0, pixels.data(), &error);
        reader.ReadTemperatures(n - 1, celsius.data(), &error);
        (void)reader.ConditionsOfFrame(n - 1);
        if (reader.lutIndex()[static_cast<size_t>(n - 1)] != k - 1) reader.ReadTable(k - 1, levels.data(), &error);
    }
    FUZZ_CHECK(!reader.ReadFrame(n, pixels.data(), &error));
    FUZZ_CHECK(!reader.ReadFrame(-1, pixels.data(), &error));
    FUZZ_CHECK(!reader.ReadTable(k, levels.data(), &error));
    // The measurement of the last frame, into places of the sizes it claims.
    std::vector<IrcamRegionStatistics> statistics(reader.regions().size());
    std::vector<int32_t> states(reader.rules().size());
    if (n > 0 && reader.HasStatistics()) reader.ReadStatistics(n - 1, statistics.data(), &error);
    if (n > 0 && reader.HasAlarmStates()) reader.ReadAlarmStates(n - 1, states.data(), &error);
    FUZZ_CHECK(!reader.ReadStatistics(n, statistics.data(), &error));
    FUZZ_CHECK(!reader.ReadAlarmStates(-1, states.data(), &error));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    Base& base = TheBase();
    const std::string path = fuzz::ScratchFolder() + "/valid.h5";
    std::string error;
    FUZZ_CHECK(record::crafted::WriteValid(path, &error));
    base.image = FileBytes(path);
    FUZZ_CHECK(!base.image.empty());
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    for (size_t k = 0; k < std::size(kCompounds); ++k) {
        const hid_t dataset = H5Dopen2(file, kCompounds[k], H5P_DEFAULT);
        base.compounds[k] = H5Dget_type(dataset);
        FUZZ_CHECK(base.compounds[k] >= 0);
        H5Dclose(dataset);
    }
    H5Fclose(file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const std::vector<uint8_t> image = Changed(in);
    if (image.empty()) return 0;
    std::string error;
    const auto reader = RecordingReader::OpenImage(image.data(), image.size(), "image", &error);
    if (reader == nullptr) {
        FUZZ_CHECK(error.rfind("image: ", 0) == 0);
        return 0;
    }
    // What Open keeps is bounded by the image: 20 bytes of it a frame at least.
    const int64_t n = reader->frames();
    FUZZ_CHECK(n >= 0 && static_cast<uint64_t>(n) <= image.size() / 20);
    FUZZ_CHECK(reader->tables() >= 1);
    FUZZ_CHECK(reader->frameNumbers().size() == static_cast<size_t>(n));
    FUZZ_CHECK(reader->timestampsNs().size() == static_cast<size_t>(n));
    FUZZ_CHECK(reader->lutIndex().size() == static_cast<size_t>(n));
    for (uint32_t row : reader->lutIndex()) FUZZ_CHECK(row < reader->tables());
    const size_t rows = reader->tableConditions().size();
    FUZZ_CHECK(rows == 0 || rows == static_cast<size_t>(reader->tables()));
    const record::Metadata& m = reader->metadata();
    for (const std::string* text : {&m.startTimeUtc, &m.cameraAddress, &m.cameraNumber, &m.calibrationKind,
                                    &m.calibrationFiles, &m.libraryVersion, &reader->endReason()})
        FUZZ_CHECK(text->size() <= 65536);
    FUZZ_CHECK(reader->formatVersion() == record::kFormatVersion);
    // The measurement: no more regions and rules than a camera holds, rules
    // and events of those, 32 bytes of the image an event at least.
    const size_t regions = reader->regions().size(), rules = reader->rules().size();
    FUZZ_CHECK(regions <= IRCAM_MAX_REGIONS && rules <= IRCAM_MAX_REGIONS);
    for (const record::RecordedRule& r : reader->rules())
        FUZZ_CHECK(r.rule.region >= 0 && static_cast<size_t>(r.rule.region) < regions && r.name.size() <= 32);
    for (const record::RecordedRegion& r : reader->regions())
        FUZZ_CHECK(r.region.pointCount >= 1 && r.region.pointCount <= IRCAM_REGION_MAX_POINTS);
    FUZZ_CHECK(reader->alarmEvents().size() <= image.size() / 32);
    for (const IrcamAlarmEvent& e : reader->alarmEvents())
        FUZZ_CHECK(e.rule >= -1 && (e.rule < 0 || static_cast<size_t>(e.rule) < rules));
    FUZZ_CHECK(reader->roomGrays().size() == (reader->HasStatistics() ? static_cast<size_t>(n) : 0u));
    ReadFrames(*reader);
    return 0;
}
