// fuzz_calibration_set.cpp - the calibration-set reader over arbitrary
// contents and sizes.
//
// Each input describes one file around a valid calibration-set file: its
// size, its record count field, bytes laid over its start, over the fields
// after the tables and over its end (fuzz_calibration_set format below).
// The file is loaded into one slot of a calibration store. A model of the
// reader, written here from the file format, says whether the load must
// succeed and which messages it shows. Checked:
//  - a failed load changes nothing: the slot's tables, D and E, the header,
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
#include <vector>

#include "calibration/calib_data.h"
#include "calibration_file.h"
#include "fuzz_support.h"
#include "ircam.h"
#include "measurement/camera_params.h"
#include "support/message_texts.h"

namespace {

using namespace ircam;
using Slot = CCalibData::Slot;

int g_badFormat = 0;
int g_oldFormat = 0;
void IRCAM_CALL CountMessage(const char* text, const char*, unsigned) {
    (text == test::kBadFormat ? g_badFormat : g_oldFormat)++;
}

template <typename T>
T At(const std::vector<uint8_t>& f, long long offset) {
    T value;
    std::memcpy(&value, f.data() + offset, sizeof value);
    return value;
}

// What the reader must do with the file f.
struct Expectation {
    bool ok = false;
    bool badFormatMessage = false;
    bool oldFormatMessage = false;
    bool params = false;  // the file holds a parameter block
    long long p = 0;
};

Expectation Expect(const std::vector<uint8_t>& f) {
    Expectation x;
    const long long s = static_cast<long long>(f.size());
    if (s < 4 || At<int32_t>(f, s - 4) != calset::kEndMarker) {
        x.badFormatMessage = true;
        return x;
    }
    if (s < calset::kRecordsAt) return x;
    const long long n = std::clamp<long long>(At<int32_t>(f, calset::kRecordCountAt), 0, 76800);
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
    x.oldFormatMessage = At<int32_t>(f, p + 140) != calset::kFormatMarker;
    if (p + 144 < s && p + 148 > s) return x;  // the final float is cut
    x.ok = true;
    return x;
}

// What a load may change, copied before it.
struct Snapshot {
    std::vector<float> offset, gain;
    double d = 0, e = 0;
    int32_t header[4] = {};
    int32_t post = 0;
    char cameraNo[10] = {};
    CameraParams params{};
    std::string lastPath;
    double otherD[3] = {};

    void Take(const CCalibData& store, Slot slot) {
        const auto& t = store.SlotTables(slot);
        offset.assign(t.offset, t.offset + kFramePixels);
        gain.assign(t.gain, t.gain + kFramePixels);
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

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

CCalibData& Store() {
    static std::unique_ptr<CCalibData> store = std::make_unique<CCalibData>();
    return *store;
}

std::vector<uint8_t> g_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetMessageHandler(CountMessage);
    // Every slot starts with a file of its own, so an unwanted change shows.
    for (int k = 0; k < 3; ++k) {
        fuzz::BuildCalibrationFile(3, calset::kRecordsAt + 24 + 161, 100u + static_cast<uint32_t>(k), &g_file);
        const std::string path = fuzz::ScratchFolder() + "/kivset" + std::to_string(k) + ".kiv";
        FUZZ_CHECK(fuzz::WriteWholeFile(path, g_file));
        FUZZ_CHECK(Store().LoadSet(path.c_str(), static_cast<Slot>(k)));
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
    fuzz::BuildCalibrationFile(recordField, fileSize, serial, &g_file);
    fuzz::Overlay(&g_file, 0, head);
    fuzz::Overlay(&g_file, calset::kPostTableAt, middle);
    fuzz::Overlay(&g_file, fileSize - static_cast<long long>(tail.size()), tail);
    // Two names in turn, so a success always changes the last path.
    const std::string path = fuzz::ScratchFolder() + (serial % 2 ? "/kivset240.kiv" : "/kivset300.kiv");
    FUZZ_CHECK(fuzz::WriteWholeFile(path, g_file));

    const Expectation x = Expect(g_file);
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
        // Bit for bit: a table may hold not-a-number values.
        FUZZ_CHECK(std::memcmp(after.offset.data(), before.offset.data(), calset::kTableBytes) == 0);
        FUZZ_CHECK(std::memcmp(after.gain.data(), before.gain.data(), calset::kTableBytes) == 0);
        FUZZ_CHECK(SameBits(after.d, before.d) && SameBits(after.e, before.e));
        FUZZ_CHECK(std::memcmp(after.header, before.header, sizeof after.header) == 0);
        FUZZ_CHECK(after.post == before.post);
        FUZZ_CHECK(std::memcmp(after.cameraNo, before.cameraNo, sizeof after.cameraNo) == 0);
        FUZZ_CHECK(std::memcmp(&after.params, &before.params, sizeof after.params) == 0);
        FUZZ_CHECK(after.lastPath == before.lastPath);
        return 0;
    }
    const std::vector<uint8_t>& f = g_file;
    FUZZ_CHECK(std::memcmp(after.offset.data(), f.data() + calset::kOffsetTableAt, calset::kTableBytes) == 0);
    FUZZ_CHECK(std::memcmp(after.gain.data(), f.data() + calset::kGainTableAt, calset::kTableBytes) == 0);
    FUZZ_CHECK(SameBits(after.d, At<double>(f, calset::kDAt)) && SameBits(after.e, At<double>(f, calset::kEAt)));
    FUZZ_CHECK(std::memcmp(after.header, f.data(), sizeof after.header) == 0);
    FUZZ_CHECK(after.post == At<int32_t>(f, calset::kPostTableAt));
    char cameraNo[10] = {};
    std::memcpy(cameraNo, f.data() + f.size() - calset::kTailBytes, 9);
    FUZZ_CHECK(std::strcmp(after.cameraNo, cameraNo) == 0);
    if (x.params) {
        FUZZ_CHECK(std::memcmp(&after.params, f.data() + x.p, sizeof after.params) == 0);
    } else {
        FUZZ_CHECK(std::memcmp(&after.params, &before.params, sizeof after.params) == 0);
    }
    FUZZ_CHECK(after.lastPath == path);
    return 0;
}
