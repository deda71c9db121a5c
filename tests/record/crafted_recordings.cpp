// crafted_recordings.cpp - the crafted recordings of crafted_recordings.h.
#include "crafted_recordings.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "recording.h"

namespace ircam::record::crafted {

namespace {

// Makes recordings with one thing wrong in each, to be refused by whatever reads them. Write has
// WriteValid produce a good file through RecordingWriter, opens it again with HDF5 and runs the
// craft function of one Case on it. The craft functions replace or remove a single attribute,
// dataset or link, mostly through SetAttribute and SetDataset, and leave the rest as the writer
// made it. Refused lists the cases, and RefusedCase finds one by name. HDF5 ids are held in Handle
// together with their close function.
constexpr hsize_t kHuge = hsize_t(1) << 40;

// A name that is not there is left alone and is no error. It removes the link, whatever the link
// leads to, so it serves for datasets, groups and soft or external links alike.
void Unlink(hid_t file, const char* name) {
    if (H5Lexists(file, name, H5P_DEFAULT) > 0) H5Ldelete(file, name, H5P_DEFAULT);
}

// Replaces dataset name by one of type and extent dims, its values never
// written (HDF5 gives the fill value): chunked as chunk, growing in its
// first dimension, or contiguous where chunk is null.
bool SetDataset(hid_t file, const char* name, hid_t type, int rank, const hsize_t* dims,
                const hsize_t* chunk = nullptr) {
    // HDF5 does not create a dataset under a name in use, so the old link goes first. A type taken
    // from the old dataset must be fetched before this call.
    Unlink(file, name);
    hsize_t maxdims[H5S_MAX_RANK];
    // Only a chunked dataset may grow in HDF5, so a contiguous one gets its present extent as its
    // limit. The unlimited first dimension also allows a chunk longer than the rows there are.
    for (int k = 0; k < rank; ++k) maxdims[k] = k == 0 && chunk != nullptr ? H5S_UNLIMITED : dims[k];
    Handle space{H5Screate_simple(rank, dims, maxdims), H5Sclose};
    Handle create{H5Pcreate(H5P_DATASET_CREATE), H5Pclose};
    if (chunk != nullptr) H5Pset_chunk(create.id, rank, chunk);
    // Chunks take space only once they are written, so even an extent of 2 to the 40 rows leaves
    // the file small.
    Handle dataset{H5Dcreate2(file, name, type, space.id, H5P_DEFAULT, create.id, H5P_DEFAULT), H5Dclose};
    return dataset.id >= 0;
}

// The file type of dataset name (the caller closes it).
hid_t TypeOf(hid_t file, const char* name) {
    Handle dataset{H5Dopen2(file, name, H5P_DEFAULT), H5Dclose};
    // The type has an id of its own, which stays valid after the dataset is closed here.
    return H5Dget_type(dataset.id);
}

// Returns a new type that the caller must close. An element of it is a pointer to text, so a value
// is passed as the address of a char pointer.
hid_t VariableString() {
    const hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, H5T_VARIABLE);
    H5Tset_cset(type, H5T_CSET_UTF8);
    return type;
}

bool StringArray(hid_t file, const char* name) {
    Handle type{VariableString(), H5Tclose};
    // The right text in each place, so that only the number of values is wrong.
    const char* values[4] = {kFormatName, kFormatName, kFormatName, kFormatName};
    const hsize_t count = 4;
    return SetAttribute(file, name, type.id, 1, &count, values);
}

// Passes no values, so SetAttribute fills in count zeros.
bool Values(hid_t file, const char* name, hid_t type, hsize_t count) {
    return SetAttribute(file, name, type, 1, &count);
}

// The conditions record without its parameter block.
bool ConditionsWithoutBlock(hid_t file) {
    Handle type{H5Tcreate(H5T_COMPOUND, 24), H5Tclose};
    const char* names[] = {"room_temperature", "emissivity", "reflected_temperature", "atmosphere_temperature",
                           "atmosphere_transmission"};
    // Five 4-byte floats take offsets 0 to 16 and room_gray bytes 20 and 21; the last 2 of the 24
    // bytes are unused.
    for (size_t i = 0; i < 5; ++i) H5Tinsert(type.id, names[i], 4 * i, H5T_IEEE_F32LE);
    H5Tinsert(type.id, "room_gray", 20, H5T_STD_U16LE);
    // One row, matching the single temperature table, so that only the missing field is wrong.
    const hsize_t rows = 1, chunk = 16;
    return SetDataset(file, "lut_conditions", type.id, 1, &rows, &chunk);
}

// Keeps the record type and changes only the extent, for a rank of 1 to 3.
bool Conditions(hid_t file, int rank, const hsize_t* dims) {
    Handle type{TypeOf(file, "lut_conditions"), H5Tclose};
    // HDF5 reads as many entries as the rank, so the one array serves the three ranks.
    const hsize_t chunk[3] = {16, 2, 2};
    return SetDataset(file, "lut_conditions", type.id, rank, dims, chunk);
}

bool Frames(hid_t file, hid_t type, const hsize_t* dims, const hsize_t* chunk) {
    return SetDataset(file, "frames", type, 3, dims, chunk);
}

const hsize_t kFrameDims[3] = {kValidFrames, kRows, kColumns};
// One frame to a chunk.
const hsize_t kFrameChunk[3] = {1, kRows, kColumns};

bool FramesOfStrings(hid_t file) {
    // The extent and chunks stay as they should be; only the kind of value differs.
    Handle type{VariableString(), H5Tclose};
    return Frames(file, type.id, kFrameDims, kFrameChunk);
}

// The frames' values in a raw file beside the recording, named by it.
bool FramesInARawFile(hid_t file) {
    Unlink(file, "frames");
    Handle space{H5Screate_simple(3, kFrameDims, nullptr), H5Sclose};
    // Set up here and not through SetDataset, which has no way to name an external file. HDF5
    // allows external storage only for contiguous data, the layout used when no chunk is set.
    Handle create{H5Pcreate(H5P_DATASET_CREATE), H5Pclose};
    // The space set aside must hold the whole dataset: 2 bytes for each pixel of each frame. The
    // raw file need not exist for the dataset to be created.
    H5Pset_external(create.id, "frames.raw", 0, sizeof(uint16_t) * kValidFrames * kFramePixels);
    Handle dataset{H5Dcreate2(file, "frames", H5T_STD_U16LE, space.id, H5P_DEFAULT, create.id, H5P_DEFAULT), H5Dclose};
    return dataset.id >= 0;
}

// A dataset of the measurement as the writer made it, with other rows.
bool MeasurementRows(hid_t file, const char* name, int rank, const hsize_t* dims) {
    Handle type{TypeOf(file, name), H5Tclose};
    // Rank 1 uses the first entry only. With rank 2 a chunk is one full row, such as the regions
    // of one frame.
    const hsize_t chunk[2] = {1, rank > 1 ? dims[1] : 1};
    return SetDataset(file, name, type.id, rank, dims, chunk);
}

// The one event, made an event of rule 5 (there is one rule): its rule
// field is the second int32 of the file's packed record.
bool EventOfRule5(hid_t file) {
    Handle dataset{H5Dopen2(file, "alarm_events", H5P_DEFAULT), H5Dclose};
    Handle type{H5Dget_type(dataset.id), H5Tclose};
    // Room for one record. The read below takes the whole dataset, so there must be exactly one
    // event, as WriteValid leaves it.
    std::vector<uint8_t> record(H5Tget_size(type.id), 0);
    // Reading with the file's own type copies the record without conversion, so its offsets in
    // memory are those in the file.
    if (H5Dread(dataset.id, type.id, H5S_ALL, H5S_ALL, H5P_DEFAULT, record.data()) < 0) return false;
    const int32_t rule = 5;
    // Bytes 4 to 7, just past the first int32. The other fields go back as they were read.
    std::memcpy(record.data() + 4, &rule, sizeof rule);
    return H5Dwrite(dataset.id, type.id, H5S_ALL, H5S_ALL, H5P_DEFAULT, record.data()) >= 0;
}

// The regions as a compound without their points.
bool RegionsWithoutPoints(hid_t file) {
    Handle type{H5Tcreate(H5T_COMPOUND, 8), H5Tclose};
    H5Tinsert(type.id, "shape", 0, H5T_STD_I32LE);
    H5Tinsert(type.id, "point_count", 4, H5T_STD_I32LE);
    // Two rows, as many as the regions WriteValid records, so the count gives no cause for
    // refusal.
    const hsize_t rows = 2;
    return SetDataset(file, "regions", type.id, 1, &rows);
}

bool LutIndexBeyondTheTable(hid_t file) {
    Handle dataset{H5Dopen2(file, "lut_index", H5P_DEFAULT), H5Dclose};
    // Overwrites the values in place. The file has one table, whose index is 0, so the 7 points
    // past it.
    const uint32_t rows[kValidFrames] = {0, 0, 7};
    return H5Dwrite(dataset.id, H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, rows) >= 0;
}

}  // namespace

// Replaces an attribute of a file or other object. Rank 0 makes a single value and ignores dims;
// without values the attribute is filled with zeros. The values must be laid out as type says,
// which serves both for the file and for memory.
bool SetAttribute(hid_t object, const char* name, hid_t type, int rank, const hsize_t* dims, const void* values) {
    // An attribute cannot be created while its name is in use, nor can an existing one change its
    // type or extent.
    if (H5Aexists(object, name) > 0) H5Adelete(object, name);
    Handle space{rank == 0 ? H5Screate(H5S_SCALAR) : H5Screate_simple(rank, dims, nullptr), H5Sclose};
    Handle attribute{H5Acreate2(object, name, type, space.id, H5P_DEFAULT, H5P_DEFAULT), H5Aclose};
    // Declared outside the branch because values points into it until the write below.
    std::vector<uint8_t> zeros;
    if (values == nullptr) {
        // Number of values times the size of one: 4096 values of int32 take 16,384 bytes, and a
        // single value counts as 1.
        zeros.resize(static_cast<size_t>(H5Sget_simple_extent_npoints(space.id)) * H5Tget_size(type));
        values = zeros.data();
    }
    return attribute.id >= 0 && H5Awrite(attribute.id, type, values) >= 0;
}

// Writes the recording the cases start from: one table, two regions, one rule, kValidFrames frames
// and one event. Returns false with the reason in *error when the writer cannot be created, a
// frame is dropped or finishing fails.
bool WriteValid(const std::string& path, std::string* error) {
    const std::vector<float> table(kLevels, 24.0f);
    Metadata m;
    m.cameraAddress = "127.0.0.2";
    m.cameraNumber = "CRAFT0001";
    m.calibrationKind = "file";
    m.libraryVersion = "0.1.0";
    // Two regions and a rule on them, their statistics in every frame and
    // the rule's events.
    RecordedRegion spot{"spot", {}}, box{"box", {}};
    spot.region.size = box.region.size = sizeof(IrcamRegion);
    spot.region.shape = IRCAM_REGION_POINT;
    spot.region.pointCount = 1;
    spot.region.points[0] = {256, 320};
    box.region.shape = IRCAM_REGION_RECTANGLE;
    box.region.pointCount = 2;
    box.region.points[0] = {10, 20};
    box.region.points[1] = {30, 40};
    m.regions = {spot, box};
    RecordedRule hot{"hot", {}};
    hot.rule.size = sizeof(IrcamAlarmRule);
    hot.rule.kind = IRCAM_ALARM_DIFFERENCE;
    // Regions are named by their index in m.regions: 0 is the spot, 1 the box.
    hot.rule.region = 0;
    hot.rule.otherRegion = 1;
    hot.rule.preAlarmLevel = NAN;
    hot.rule.alarmLevel = 5;
    m.rules = {hot};
    auto writer = RecordingWriter::Create(path, m, table.data(), WriterOptions{}, error);
    // Create has been given error for the reason, so nothing is added here.
    if (writer == nullptr) return false;
    const std::vector<uint16_t> frame(kFramePixels, 1000);
    for (int k = 0; k < kValidFrames; ++k) {
        IrcamRegionStatistics statistics[2] = {};
        for (IrcamRegionStatistics& s : statistics) {
            s.size = sizeof s;
            // Differs from frame to frame: 1, 2, 3 and so on.
            s.pixelCount = 1 + k;
            s.minimum = s.maximum = s.mean = 24.0f;
        }
        // Only frame 2 is in alarm, which agrees with the event added for it below.
        const int32_t states[1] = {k == 2 ? IRCAM_ALARM_ALARM : IRCAM_ALARM_NORMAL};
        RecordingWriter::Measured measured;
        measured.roomGray = 8000 + k;
        measured.regionCount = 2;
        // Points to arrays of this turn of the loop, which stay valid through the AddFrame call.
        measured.statistics = statistics;
        measured.alarmCount = 1;
        measured.alarmStates = states;
        if (k == 2) {
            // The braces set the remaining fields to 0, and the value 6 lies above the rule's
            // alarm level of 5.
            IrcamAlarmEvent event{};
            event.size = sizeof event;
            event.state = IRCAM_ALARM_ALARM;
            event.value = 6.0f;
            event.frameNumber = 2;
            writer->AddEvent(event);
        }
        // Frames are 40,000,000 ns apart, so the first three stand at 0, 40 and 80 ms. The product
        // is formed in 64 bits.
        if (!writer->AddFrame(frame.data(), static_cast<uint64_t>(k), 40000000ull * static_cast<uint64_t>(k),
                              measured)) {
            *error = "frame " + std::to_string(k) + " was dropped";
            return false;
        }
    }
    const WriterStatus status = writer->Finish();
    // *error is written only on failure; after a success it is not touched here.
    if (status.failed) *error = status.message;
    return !status.failed;
}

// Each case has a name, the text that names the attribute or dataset at fault, and the function
// that spoils it. The table is built on the first call and lives until the program ends, so
// references into it stay good.
const std::vector<Case>& Refused() {
    static const std::vector<Case> cases = {
        // Attributes of more values than the place they are read into.
        {"format_version_of_4096_values",
         "attribute format_version:", [](hid_t f) { return Values(f, "format_version", H5T_STD_I32LE, 4096); }},
        {"format_of_4_strings", "attribute format:", [](hid_t f) { return StringArray(f, "format"); }},
        {"end_reason_of_4_strings", "attribute end_reason:", [](hid_t f) { return StringArray(f, "end_reason"); }},
        {"parameter_block_of_60000_bytes",
         "attribute parameter_block:", [](hid_t f) { return Values(f, "parameter_block", H5T_STD_U8LE, 60000); }},
        {"parameter_block_of_100_bytes",
         "attribute parameter_block:", [](hid_t f) { return Values(f, "parameter_block", H5T_STD_U8LE, 100); }},
        {"room_temperature_of_10000_values",
         "attribute room_temperature:", [](hid_t f) { return Values(f, "room_temperature", H5T_IEEE_F32LE, 10000); }},
        // Attributes of another kind of value.
        {"format_version_a_string", "attribute format_version:",
         [](hid_t f) {
             Handle type{VariableString(), H5Tclose};
             const char* one = "1";
             // The address of the pointer, not the text itself, is what a variable-length string
             // takes as its value.
             return SetAttribute(f, "format_version", type.id, 0, nullptr, &one);
         }},
        {"room_gray_a_float",
         "attribute room_gray:", [](hid_t f) { return SetAttribute(f, "room_gray", H5T_IEEE_F32LE, 0, nullptr); }},
        {"frames_lost_a_float64",
         "attribute frames_lost:", [](hid_t f) { return SetAttribute(f, "frames_lost", H5T_IEEE_F64LE, 0, nullptr); }},
        {"camera_number_a_number", "attribute camera_number:",
         [](hid_t f) { return SetAttribute(f, "camera_number", H5T_STD_I32LE, 0, nullptr); }},
        {"start_time_utc_of_70000_characters", "attribute start_time_utc:",
         [](hid_t f) {
             Handle type{VariableString(), H5Tclose};
             const std::string text(70000, '2');
             // Points into text, which must therefore live until SetAttribute has returned.
             const char* value = text.c_str();
             return SetAttribute(f, "start_time_utc", type.id, 0, nullptr, &value);
         }},
        // The conditions per table row.
        {"lut_conditions_of_3_dimensions", "/lut_conditions:",
         [](hid_t f) {
             // One row along the first dimension, as there should be; the two further dimensions
             // are what is wrong.
             const hsize_t dims[3] = {1, 2, 2};
             return Conditions(f, 3, dims);
         }},
        {"lut_conditions_of_2_rows_for_1_table", "/lut_conditions:",
         [](hid_t f) {
             // The valid file has a single temperature table, so the second row belongs to none.
             const hsize_t rows = 2;
             return Conditions(f, 1, &rows);
         }},
        {"lut_conditions_without_parameter_block", "/lut_conditions:", ConditionsWithoutBlock},
        // Counts beyond what the file holds, read before anything is sized by them.
        {"frames_claiming_2_to_the_40", "/frames:",
         [](hid_t f) {
             // 2 to the 40 frames are claimed, but none of their chunks is written.
             const hsize_t dims[3] = {kHuge, kRows, kColumns};
             return Frames(f, H5T_STD_U16LE, dims, kFrameChunk);
         }},
        {"temperature_lut_claiming_2_to_the_40", "/temperature_lut:",
         [](hid_t f) {
             const hsize_t dims[2] = {kHuge, kLevels}, chunk[2] = {1, kLevels};
             return SetDataset(f, "temperature_lut", H5T_IEEE_F32LE, 2, dims, chunk);
         }},
        {"frame_number_claiming_2_to_the_40", "/frame_number:",
         [](hid_t f) {
             const hsize_t rows = kHuge, chunk = 1024;
             return SetDataset(f, "frame_number", H5T_STD_U64LE, 1, &rows, &chunk);
         }},
        // Frames of another kind, shape or place.
        {"frames_of_strings", "/frames:", FramesOfStrings},
        {"frames_of_float64", "/frames:", [](hid_t f) { return Frames(f, H5T_IEEE_F64LE, kFrameDims, kFrameChunk); }},
        {"frames_of_int16", "/frames:", [](hid_t f) { return Frames(f, H5T_STD_I16LE, kFrameDims, kFrameChunk); }},
        {"frames_of_512_rows_of_640", "/frames:",
         [](hid_t f) {
             // Rows and columns change places. The number of pixels stays the same, so a check of
             // the total size would not notice.
             const hsize_t dims[3] = {kValidFrames, kColumns, kRows}, chunk[3] = {1, kColumns, kRows};
             return Frames(f, H5T_STD_U16LE, dims, chunk);
         }},
        {"frames_a_group", "/frames:",
         [](hid_t f) {
             Unlink(f, "frames");
             // The name still exists but leads to a group, which has no type or extent to read.
             Handle group{H5Gcreate2(f, "frames", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose};
             return group.id >= 0;
         }},
        {"frames_in_another_file", "/frames:",
         [](hid_t f) {
             Unlink(f, "frames");
             // HDF5 does not look for the target when it makes the link, so other.h5 need not
             // exist.
             return H5Lcreate_external("other.h5", "/frames", f, "frames", H5P_DEFAULT, H5P_DEFAULT) >= 0;
         }},
        {"frames_a_soft_link", "/frames:",
         [](hid_t f) {
             Unlink(f, "frames");
             // The link can be followed, as its target is a dataset of the same file. A reader
             // that only opens the name gets a dataset without an error.
             return H5Lcreate_soft("/temperature_lut", f, "frames", H5P_DEFAULT, H5P_DEFAULT) >= 0;
         }},
        {"frames_in_a_raw_file", "/frames:", FramesInARawFile},
        {"frames_in_chunks_of_128", "/frames:",
         [](hid_t f) {
             // The type and extent are right, but reading a single frame would mean loading a
             // chunk of 128.
             const hsize_t chunk[3] = {128, kRows, kColumns};
             return Frames(f, H5T_STD_U16LE, kFrameDims, chunk);
         }},
        // The per-frame datasets.
        {"frame_number_of_2_dimensions", "/frame_number:",
         [](hid_t f) {
             // The first dimension matches the frames, so a check of the row count alone would
             // pass.
             const hsize_t dims[2] = {kValidFrames, 2};
             return SetDataset(f, "frame_number", H5T_STD_U64LE, 2, dims);
         }},
        {"timestamp_ns_of_2_values", "/timestamp_ns:",
         [](hid_t f) {
             const hsize_t rows = 2;
             return SetDataset(f, "timestamp_ns", H5T_STD_U64LE, 1, &rows);
         }},
        {"lut_index_of_uint64", "/lut_index:",
         [](hid_t f) {
             // One row per frame as required; only the width of the integer is wrong.
             const hsize_t rows = kValidFrames;
             return SetDataset(f, "lut_index", H5T_STD_U64LE, 1, &rows);
         }},
        {"lut_index_beyond_the_table", "/lut_index:", LutIndexBeyondTheTable},
        {"no_lut_index", "/lut_index", [](hid_t f) { return H5Ldelete(f, "lut_index", H5P_DEFAULT) >= 0; }},
        // The measurement: regions and rules of more than a camera holds or
        // of no shape, rules and events naming what is not there, per-frame
        // rows of other regions or frames, counts beyond the file.
        {"measurement_version_a_string", "attribute measurement_version:",
         [](hid_t f) {
             Handle type{VariableString(), H5Tclose};
             const char* one = "1";
             return SetAttribute(f, "measurement_version", type.id, 0, nullptr, &one);
         }},
        {"measurement_version_0", "attribute measurement_version:",
         [](hid_t f) { return SetAttribute(f, "measurement_version", H5T_STD_I32LE, 0, nullptr); }},
        {"regions_of_65_rows", "/regions:",
         [](hid_t f) {
             const hsize_t rows = 65;
             return MeasurementRows(f, "regions", 1, &rows);
         }},
        {"regions_of_no_points", "/regions:",
         [](hid_t f) {
             // The right number of regions, but their values are not written. HDF5 returns zeros
             // for them, so their point_count is 0.
             const hsize_t rows = 2;
             return MeasurementRows(f, "regions", 1, &rows);
         }},
        {"regions_without_points", "/regions:", RegionsWithoutPoints},
        {"alarm_rules_naming_a_region_not_there",
         "/alarm_rules:", [](hid_t f) { return H5Ldelete(f, "regions", H5P_DEFAULT) >= 0; }},
        {"alarm_event_of_rule_5", "/alarm_events:", EventOfRule5},
        {"alarm_events_claiming_2_to_the_40", "/alarm_events:",
         [](hid_t f) {
             const hsize_t rows = kHuge;
             return MeasurementRows(f, "alarm_events", 1, &rows);
         }},
        {"region_statistics_of_3_regions", "/region_statistics:",
         [](hid_t f) {
             // The file describes two regions, so the third column has none to belong to.
             const hsize_t dims[2] = {kValidFrames, 3};
             return MeasurementRows(f, "region_statistics", 2, dims);
         }},
        {"region_statistics_of_2_frames", "/region_statistics:",
         [](hid_t f) {
             const hsize_t dims[2] = {2, 2};
             return MeasurementRows(f, "region_statistics", 2, dims);
         }},
        {"region_statistics_of_float32", "/region_statistics:",
         [](hid_t f) {
             // The extent fits the frames and regions, but plain floats stand in place of the
             // statistics records.
             const hsize_t dims[2] = {kValidFrames, 2};
             return SetDataset(f, "region_statistics", H5T_IEEE_F32LE, 2, dims);
         }},
        {"no_room_gray", "/room_gray", [](hid_t f) { return H5Ldelete(f, "room_gray", H5P_DEFAULT) >= 0; }},
        {"alarm_states_of_int32", "/alarm_states:",
         [](hid_t f) {
             // The extent fits the frames and the one rule; only the type differs.
             const hsize_t dims[2] = {kValidFrames, 1};
             return SetDataset(f, "alarm_states", H5T_STD_I32LE, 2, dims);
         }},
    };
    return cases;
}

const Case& RefusedCase(const std::string& name) {
    for (const Case& c : Refused())
        if (name == c.name) return c;
    // An unknown name gives a case whose craft function fails, so Write reports that it cannot
    // craft "none" instead of leaving a valid file to pass as a bad one.
    static const Case none{"none", "", [](hid_t) { return false; }};
    return none;
}

// Returns true only when the file was written, changed and closed. After a failure while crafting,
// the file stays at path, so callers must go by the result and not by its presence.
bool Write(const std::string& path, const Case& c, std::string* error) {
    if (!WriteValid(path, error)) return false;
    // WriteValid has finished its writer and let it go by now, so the file can be opened for
    // changes.
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    if (file < 0) {
        *error = "cannot open " + path + " again";
        return false;
    }
    const bool crafted = c.craft(file);
    // The close comes first in the condition, so the file is closed even when crafting failed. A
    // failed close counts as a failure too, since the changes may not have reached the file.
    if (H5Fclose(file) < 0 || !crafted) {
        *error = std::string("cannot craft ") + c.name + " in " + path;
        return false;
    }
    return true;
}

}  // namespace ircam::record::crafted
