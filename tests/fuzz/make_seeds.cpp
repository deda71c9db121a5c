// make_seeds.cpp - writes the seed corpora of the fuzz targets, made with
// the simulator's fault script and the calibration-set writer:
//   make_seeds FOLDER  ->  FOLDER/datagrams, FOLDER/calibration_set, FOLDER/aux_files
// and FOLDER/recording (the changes to a valid recording of fuzz_recording.cpp).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "calset.h"
#include "sim.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first whatever the host's byte order: 1000 (0x03E8) is appended as E8 03.
void Put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// The low half goes first, so the four bytes are little-endian as well: 0x00012345 becomes 45 23
// 01 00.
void Put32(Bytes& b, uint32_t v) {
    Put16(b, static_cast<uint16_t>(v));
    Put16(b, static_cast<uint16_t>(v >> 16));
}

// Replaces a file left by an earlier run. When the open fails, the stream's fail state makes the
// write do nothing and the result false, so the caller needs no separate check.
bool Write(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// One datagram record of the datagram target (see fuzz_datagrams.cpp).
void Record(Bytes& b, uint8_t control, uint16_t segment, uint8_t damage, uint16_t argument) {
    // A record takes six bytes, in this order: control, segment (two), damage, argument (two).
    // Records follow each other without a separator, so a change in this length shifts every
    // record after the first.
    b.push_back(control);
    Put16(b, segment);
    b.push_back(damage);
    Put16(b, argument);
}

// The datagrams of `frames` frames of a fault script, one delivery step
// after every segment 15.
Bytes DatagramSeed(const std::vector<std::string>& faults, int frames, int startSegment, double dropRatio) {
    ircam::sim::FaultOptions options;
    for (const auto& text : faults) {
        ircam::sim::Fault f{};
        std::string error;
        // A fault text that does not parse ends the whole program with status 1, so no seed is
        // written from a partly understood script.
        if (!ircam::sim::ParseFault(text, &f, &error)) {
            std::fprintf(stderr, "bad fault %s: %s\n", text.c_str(), error.c_str());
            std::exit(1);
        }
        options.faults.push_back(f);
    }
    options.startSegment = startSegment;
    options.dropRatio = dropRatio;
    // A constant, so that the options do not differ from one run to the next.
    options.seed = 3;
    ircam::sim::FaultPlan plan(options);
    Bytes b;
    using Kind = ircam::sim::Send::Kind;
    for (int frame = 0; frame < frames; ++frame) {
        // The plan decides which datagrams a frame has and in what order; each send becomes one
        // record, in that order.
        for (const auto& send : plan.Frame(frame)) {
            switch (send.kind) {
                case Kind::Segment:
                    // Control 0x20 asks for the delivery step. It hangs on the send of segment 15,
                    // so a frame whose plan has no such send gets no delivery step of its own.
                    Record(b, send.segment == 15 ? 0x20 : 0x00, static_cast<uint16_t>(send.segment), 3, 0);
                    break;
                case Kind::Foreign: Record(b, 0x03, 4, 3, 0); break;
                // The kind byte sits above the low two bits of the damage byte, giving 0x04; the
                // other records set just those two bits (3).
                case Kind::NotFrame: Record(b, 0x10, 4, 0x01 << 2, 0); break;  // kind byte 0x01
                case Kind::Short: Record(b, 0x08, 4, 3, 1000); break;
                // 16 is one past segment 15, the last of a frame.
                case Kind::BadSegment: Record(b, 0x00, 16, 3, 0); break;
            }
        }
    }
    return b;
}

// A calibration-set seed: the file of set described as the reader target
// takes it (exact size, record count field, its first 16 bytes, the 24
// bytes from the value after the tables, its last bytes).
Bytes CalibrationSeed(const ircam::calset::CalibrationSet& set, uint8_t slot) {
    const Bytes file = ircam::calset::Serialize(set);
    Bytes b;
    b.push_back(3);  // size given exactly
    Put32(b, static_cast<uint32_t>(file.size()));
    // The cast keeps the bit pattern of a negative count: -5 is stored as FB FF FF FF.
    Put32(b, static_cast<uint32_t>(set.recordCountField));
    b.push_back(slot);
    // At most 16, so the length always fits the single byte written before the bytes.
    const size_t head = file.size() < 16 ? file.size() : 16;
    b.push_back(static_cast<uint8_t>(head));
    b.insert(b.end(), file.begin(), file.begin() + static_cast<long>(head));
    // The block is copied only from a file that reaches kRecordsAt, otherwise the iterators would
    // run past its end. A file that ends exactly there still has the whole block. The count 24
    // must equal kRecordsAt - kPostTableAt, because it announces the bytes that follow it.
    if (static_cast<long long>(file.size()) >= ircam::calset::kRecordsAt) {
        b.push_back(24);
        b.insert(b.end(), file.begin() + ircam::calset::kPostTableAt, file.begin() + ircam::calset::kRecordsAt);
    } else {
        // A shorter file still gets the length byte, as a zero, so that the tail begins where a
        // reader of the seed expects it.
        b.push_back(0);
    }
    // No length is written for the tail: it runs to the end of the seed and so has to come last. A
    // file under 200 bytes is given whole.
    const size_t tail = file.size() < 200 ? file.size() : 200;
    b.insert(b.end(), file.end() - static_cast<long>(tail), file.end());
    return b;
}

// Builds a seed of 19 bytes: the leading 1, flags, records (four), sizeMode, sizeArgument (four)
// and the slope (eight). The leading 1 sets it apart from the environment seeds in the same
// folder, which begin with 0.
Bytes SlopeSeed(uint8_t flags, uint32_t records, uint8_t sizeMode, uint32_t sizeArgument, double slope) {
    Bytes b{1, flags};
    Put32(b, records);
    b.push_back(sizeMode);
    Put32(b, sizeArgument);
    uint8_t s[8];
    // The slope's bytes are taken in the host's order, unlike the integers before it.
    std::memcpy(s, &slope, 8);
    b.insert(b.end(), s, s + 8);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path root(argv[1]);
    // Creates the root too when it is missing, and accepts folders that already exist. A failure
    // throws instead of clearing ok.
    for (const char* name : {"datagrams", "calibration_set", "aux_files"}) fs::create_directories(root / name);
    bool ok = true;

    struct DatagramCase {
        const char* name;
        std::vector<std::string> faults;
        int frames, start;
        double drop;
    };
    // The name becomes the file name, so it must be unique within the table or a later seed
    // replaces an earlier one.
    const DatagramCase datagrams[] = {
        {"clean", {}, 4, 0, 0.0},
        {"missing_segment", {"drop:1:7"}, 3, 0, 0.0},
        {"missing_last_segment", {"drop:1:15"}, 3, 0, 0.0},
        {"repeat_and_swap", {"repeat:0:3", "swap:2:4"}, 4, 0, 0.0},
        {"foreign_and_malformed", {"foreign:0:2", "notframe:1", "short:2", "badseg:3"}, 4, 0, 0.0},
        {"start_mid_frame", {}, 3, 9, 0.0},
        {"random_loss", {}, 8, 0, 0.05},
    };
    // Write stands to the left of && so that it runs even after an earlier failure; with ok first,
    // one failed file would skip all the rest.
    for (const auto& c : datagrams) ok = Write(root / "datagrams" / c.name, DatagramSeed(c.faults, c.frames, c.start, c.drop)) && ok;

    using ircam::calset::CalibrationSet;
    CalibrationSet valid = ircam::calset::UniformSet(1.0f, 0.0f);
    ircam::calset::SetCameraNumber(valid, "SEED00001");
    // Every variant below is copied from valid after the camera number is set and then changes a
    // single field, so each seed departs from the valid set in one respect.
    CalibrationSet records = valid;
    records.recordCountField = 5;
    CalibrationSet negative = valid;
    negative.recordCountField = -5;
    CalibrationSet oldFormat = valid;
    oldFormat.formatMarker = 20040;
    CalibrationSet badEnd = valid;
    badEnd.endMarker = 1978;
    CalibrationSet noParams = valid;
    noParams.bodyBytes = ircam::calset::kRecordsAt;
    CalibrationSet inDoubles = valid;
    inDoubles.bodyBytes = ircam::calset::kRecordsAt + 129;
    CalibrationSet cutTables = valid;
    cutTables.bodyBytes = 1000000;
    const std::pair<const char*, CalibrationSet*> sets[] = {
        {"valid", &valid},         {"records", &records},       {"negative_count", &negative},
        {"old_format", &oldFormat}, {"bad_end_marker", &badEnd}, {"no_params", &noParams},
        {"ends_in_doubles", &inDoubles}, {"cut_tables", &cutTables}};
    uint8_t slot = 0;
    // The slot cycles through 0, 1, 2 in table order: valid gets 0, negative_count 2, old_format 0
    // again. An entry inserted in the middle changes the slots of those after it.
    for (const auto& [name, set] : sets) ok = Write(root / "calibration_set" / name, CalibrationSeed(*set, slot++ % 3)) && ok;

    ircam::calset::EnvFile env;
    env.values = {21.5f, 22.0f, 22.5f};
    // The leading 0 marks an environment seed; the serialized file follows whole, without a
    // length.
    auto envSeed = [](const ircam::calset::EnvFile& e) {
        Bytes b{0};
        Bytes file = ircam::calset::Serialize(e);
        b.insert(b.end(), file.begin(), file.end());
        return b;
    };
    ok = Write(root / "aux_files" / "env_valid", envSeed(env)) && ok;
    ircam::calset::EnvFile badMagic = env;
    badMagic.magic = 21077;
    ok = Write(root / "aux_files" / "env_bad_magic", envSeed(badMagic)) && ok;
    ircam::calset::EnvFile cut = env;
    cut.totalBytes = 14;
    ok = Write(root / "aux_files" / "env_cut", envSeed(cut)) && ok;
    // The arguments are flags, records, sizeMode, sizeArgument and slope. This seed is 01 00, 02
    // 00 00 00, 00, 00 00 00 00, then the eight bytes of 0.75.
    ok = Write(root / "aux_files" / "slope_exact", SlopeSeed(0, 2, 0, 0, 0.75)) && ok;
    ok = Write(root / "aux_files" / "slope_interpolated", SlopeSeed(1, 0, 2, 100, -3.5)) && ok;
    ok = Write(root / "aux_files" / "slope_removed", SlopeSeed(2, 0, 0, 0, 1.0)) && ok;
    ok = Write(root / "aux_files" / "slope_shorter", SlopeSeed(0, 1, 1, 50, 2.0)) && ok;
    // The recording target's changes: the files of the reader's crafted
    // tests, and a few that keep the file a recording.
    const std::pair<const char*, Bytes> recordings[] = {
        {"unchanged", {1, 16}},                                  // frames_lost removed (optional)
        {"format_version_of_4096_values", {0, 1, 5, 1, 24, 0}},  // int32 [4096]
        {"format_of_4_strings",
         {0, 0, 14, 1, 4, 15, 'i', 'r', 'c', 'a', 'm', '-', 'r', 'e', 'c', 'o', 'r', 'd', 'i', 'n', 'g'}},
        {"parameter_block_of_60000_bytes", {0, 8, 0, 1, 26, 1, 7}},
        {"room_temperature_of_10000_values", {0, 9, 11, 1, 25, 4, 0, 0, 0xc0, 0x41}},
        {"frames_lost_a_float64", {0, 16, 13, 0, 8, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
        {"lut_conditions_of_3_dimensions", {2, 5, 17, 2, 1, 2, 2, 0, 1, 0}},
        {"frames_claiming_2_to_the_40", {2, 0, 2, 0x10, 31, 0, 1, 0}},
        {"temperature_lut_claiming_2_to_the_40", {2, 4, 11, 0x10, 31, 0, 1, 0}},
        {"frames_of_strings", {2, 0, 14, 0x10, 3, 0, 1, 0}},
        {"frames_in_a_raw_file", {2, 0, 2, 0x10, 3, 3, 1}},
        {"frames_in_another_file", {4, 0, 1, 4}},
        {"frame_number_of_2_values", {5, 1, 2}},
        {"lut_index_beyond_the_table", {6, 3, 0, 3, 4, 7, 0, 0, 0}},
        {"frame_rewritten", {6, 0, 1, 0, 2, 0x34, 0x12}},
        // The measurement's datasets: removed, extended, rewritten, or of
        // another compound; the version of another value.
        {"regions_removed", {3, 6}},
        {"region_statistics_extended", {5, 10, 5}},
        {"room_gray_cut", {5, 9, 1}},
        {"alarm_events_rewritten", {6, 8, 0, 0, 4, 0xff, 0xff, 0xff, 0x7f}},
        {"regions_rewritten", {6, 6, 0, 1, 8, 4, 0, 0, 0, 0x41, 0, 0, 0}},
        {"alarm_rules_of_statistics", {2, 7, 21, 3, 0x10, 1, 0, 1, 0}},
        {"measurement_version_2", {0, 18, 5, 0, 4, 2, 0, 0, 0}},
    };
    // Has to come before the loop, since opening a file for writing does not create its folder.
    fs::create_directories(root / "recording");
    for (const auto& [name, bytes] : recordings) ok = Write(root / "recording" / name, bytes) && ok;
    // Reached after every seed has been tried; a single failed write is enough for status 1, while
    // wrong usage gives 2.
    if (!ok) {
        std::fprintf(stderr, "cannot write the seeds under %s\n", argv[1]);
        return 1;
    }
    return 0;
}
