// fuzz_calibration_set.cpp - the calibration-set reader over arbitrary
// contents and sizes.
//
// Each input describes one file around a valid calibration-set file: its
// size, its record count field, bytes laid over its start, over the fields
// after the tables and over its end (fuzz_calibration_set format below).
// The file is loaded into one slot of a calibration store, from memory
// (memory_files.h) through the test platform. A model of the
// reader, written here from the file format, says whether the load must
// succeed and which messages it shows. Checked:
//  - a failed load changes nothing: the slot's tables (still those of the
//    file loaded into it last), D and E, the header,
//    the value after the tables, the camera number, the parameter block and
//    the last path stay as they were, and so do the other slots;
//  - a successful load gives exactly the file's bytes: tables, D, E, header,
//    value after the tables, camera number, parameter block (when the file
//    holds one; otherwise the earlier block stays) and the path;
//  - the wrong-format and old-format messages appear exactly when the model
//    says.
//
// Input: byte 0 size mode, bytes 1-4 size argument, bytes 5-8 record count
// field, byte 9 slot, byte 10 head overlay length, the head overlay, byte
// middle overlay length (0..24, laid from the value after the tables on),
// the middle overlay, then the tail overlay (laid so it ends at the end).
//   size mode 0: size argument modulo 4,096 (files far too short)
//   size mode 1: P - 100 + argument modulo 400 (around the parameter block)
//   size mode 2: 2,621,416 + argument modulo 128 (around the record count)
//   size mode 3: argument modulo (largest file + 512)
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "calibration/calib_data.h"
#include "calibration_file.h"
#include "fuzz_support.h"
#include "ircam.h"
#include "measurement/camera_params.h"
#include "memory_files.h"
#include "platform/fake/fake_platform.h"
#include "support/message_texts.h"

namespace {

using namespace ircam;
using Slot = CCalibData::Slot;

int g_badFormat = 0;
int g_oldFormat = 0;
void IRCAM_CALL CountMessage(const char* text, const char*, unsigned) {
    (text == test::kBadFormat ? g_badFormat : g_oldFormat)++;
}

// What the reader must do with the file f.
struct Expectation {
    bool ok = false;
    bool badFormatMessage = false;
    bool oldFormatMessage = false;
    bool params = false;  // the file holds a parameter block
    long long p = 0;
};

Expectation Expect(const fuzz::LayeredBytes& f) {
    Expectation x;
    const long long s = f.Size();
    if (s < 4 || f.Get<int32_t>(s - 4) != calset::kEndMarker) {
        x.badFormatMessage = true;
        return x;
    }
    if (s < calset::kRecordsAt) return x;
    const long long n = std::clamp<long long>(f.Get<int32_t>(calset::kRecordCountAt), 0, 76800);
    x.p = calset::kRecordsAt + 8 * n;
    if (x.p > s) return x;
    if (x.p == s) {
        x.ok = true;
        return x;
    }
    const long long p = x.p;
    if (p + 116 > s) return x;
    x.params = true;
    // Up to three unused doubles; the file may stop within them.
    if (p + 124 > s || p + 124 >= s || p + 132 > s || p + 132 >= s || p + 140 > s || p + 140 >= s) {
        x.ok = true;
        return x;
    }
    if (p + 144 > s) return x;  // the marker is cut
    x.oldFormatMessage = f.Get<int32_t>(p + 140) != calset::kFormatMarker;
    if (p + 144 < s && p + 148 > s) return x;  // the final float is cut
    x.ok = true;
    return x;
}

// What a load may change besides the tables, copied before it.
struct Snapshot {
    const float* offset = nullptr;  // the slot's tables, where they are
    const float* gain = nullptr;
    double d = 0, e = 0;
    int32_t header[4] = {};
    int32_t post = 0;
    char cameraNo[10] = {};
    CameraParams params{};
    std::string lastPath;
    double otherD[3] = {};

    void Take(const CCalibData& store, Slot slot) {
        const auto& t = store.SlotTables(slot);
        offset = t.offset;
        gain = t.gain;
        d = store.SlotD(slot);
        e = store.SlotE(slot);
        store.CopyHeader(header);
        post = store.PostTableValue();
        store.CopyCameraNo(cameraNo);
        params = store.Scale().Params().Snapshot();
        lastPath = store.LastPath();
        for (int k = 0; k < 3; ++k) otherD[k] = store.SlotD(static_cast<Slot>(k));
    }
};

using fuzz::Files;
using fuzz::SameBits;
using fuzz::Store;

// The content of the file loaded last into each slot: what its tables must hold.
fuzz::LayeredBytes g_loaded[3];

bool TablesHold(const fuzz::LayeredBytes& f, const Snapshot& s) {
    return f.Equals(calset::kOffsetTableAt, s.offset, calset::kTableBytes) &&
           f.Equals(calset::kGainTableAt, s.gain, calset::kTableBytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static platform::FakePlatform fake(Files());
    platform::Install(&fake);
    SetMessageHandler(CountMessage);
    // Every slot starts with a file of its own, so an unwanted change shows.
    for (int k = 0; k < 3; ++k) {
        const std::string path = std::string(fuzz::MemoryFiles::Folder()) + "/kivset" + std::to_string(k) + ".kiv";
        fuzz::LayeredBytes& file = Files().File(path);
        fuzz::BuildCalibrationFile(3, calset::kRecordsAt + 24 + 161, 100u + static_cast<uint32_t>(k), &file);
        FUZZ_CHECK(Store().LoadSet(path.c_str(), static_cast<Slot>(k)));
        std::swap(g_loaded[k], file);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t mode = in.Byte();
    const uint32_t sizeArgument = in.U32();
    const int32_t recordField = static_cast<int32_t>(in.U32());
    const Slot slot = static_cast<Slot>(in.Byte() % 3);
    const std::vector<uint8_t> head = in.Bytes(in.Byte());
    const std::vector<uint8_t> middle = in.Bytes(in.Byte() % 25);
    const std::vector<uint8_t> tail = in.Rest();

    const long long p = calset::kRecordsAt + 8LL * std::clamp<long long>(recordField, 0, 76800);
    long long fileSize = 0;
    switch (mode % 4) {
        case 0: fileSize = sizeArgument % 4096; break;
        case 1: fileSize = std::max(0LL, p - 100 + sizeArgument % 400); break;
        case 2: fileSize = calset::kRecordsAt - 64 + sizeArgument % 128; break;
        default: fileSize = sizeArgument % (fuzz::kLargestFile + 512); break;
    }
    static uint32_t serial = 0;
    ++serial;
    // Two names in turn, so a success always changes the last path.
    const std::string path = std::string(fuzz::MemoryFiles::Folder()) + (serial % 2 ? "/kivset240.kiv" : "/kivset300.kiv");
    fuzz::LayeredBytes& file = Files().File(path);
    fuzz::BuildCalibrationFile(recordField, fileSize, serial, &file);
    fuzz::Overlay(&file, 0, head);
    fuzz::Overlay(&file, calset::kPostTableAt, middle);
    fuzz::Overlay(&file, fileSize - static_cast<long long>(tail.size()), tail);

    const Expectation x = Expect(file);
    CCalibData& store = Store();
    Snapshot before;
    before.Take(store, slot);
    g_badFormat = g_oldFormat = 0;
    const bool ok = store.LoadSet(path.c_str(), slot);
    Snapshot after;
    after.Take(store, slot);

    FUZZ_CHECK(ok == x.ok);
    FUZZ_CHECK(g_badFormat == (x.badFormatMessage ? 1 : 0));
    FUZZ_CHECK(g_oldFormat == (x.oldFormatMessage ? 1 : 0));
    for (int k = 0; k < 3; ++k) {
        if (static_cast<Slot>(k) != slot) FUZZ_CHECK(SameBits(after.otherD[k], before.otherD[k]));
    }
    if (!ok) {
        // Bit for bit (a table may hold not-a-number values), and in place.
        FUZZ_CHECK(after.offset == before.offset && after.gain == before.gain);
        FUZZ_CHECK(TablesHold(g_loaded[static_cast<int>(slot)], after));
        FUZZ_CHECK(SameBits(after.d, before.d) && SameBits(after.e, before.e));
        FUZZ_CHECK(std::memcmp(after.header, before.header, sizeof after.header) == 0);
        FUZZ_CHECK(after.post == before.post);
        FUZZ_CHECK(std::memcmp(after.cameraNo, before.cameraNo, sizeof after.cameraNo) == 0);
        FUZZ_CHECK(std::memcmp(&after.params, &before.params, sizeof after.params) == 0);
        FUZZ_CHECK(after.lastPath == before.lastPath);
        return 0;
    }
    const fuzz::LayeredBytes& f = file;
    FUZZ_CHECK(TablesHold(f, after));
    FUZZ_CHECK(SameBits(after.d, f.Get<double>(calset::kDAt)) && SameBits(after.e, f.Get<double>(calset::kEAt)));
    FUZZ_CHECK(f.Equals(0, after.header, sizeof after.header));
    FUZZ_CHECK(after.post == f.Get<int32_t>(calset::kPostTableAt));
    char cameraNo[10] = {};
    f.Read(f.Size() - calset::kTailBytes, cameraNo, 9);
    FUZZ_CHECK(std::strcmp(after.cameraNo, cameraNo) == 0);
    if (x.params) {
        FUZZ_CHECK(f.Equals(x.p, &after.params, sizeof after.params));
    } else {
        FUZZ_CHECK(std::memcmp(&after.params, &before.params, sizeof after.params) == 0);
    }
    FUZZ_CHECK(after.lastPath == path);
    std::swap(g_loaded[static_cast<int>(slot)], file);  // without a copy; the file is built anew next time
    return 0;
}
