// fuzz_aux_files.cpp - adjtmp.dat and the slope write-back over arbitrary files.
//
// Byte 0 of the input picks the case (even: adjtmp.dat, odd: SetSlope).
//
// adjtmp.dat: the rest of the input is the file. A model written from the
// file format says which environment values it gives; the values read
// before must stay where the file gives none, and the reader's result must
// say whether all three came.
//
// SetSlope: a valid calibration-set file is loaded (into the current set,
// or as the upper file of an interpolation), then changed on disk as the
// input says (new size, bytes overwritten, or removed), then SetSlope runs.
// Checked: the file differs afterwards only where the write-back writes
// (header, tables and the value after them when the current set is the
// file's own; the 8 bytes of D at 2,621,460 always), its size stays, and D
// in memory is the new slope exactly when the write-back happened; a file
// that is gone gives -1 and no change.
//
// SetSlope input: byte 1 flags (bit 0 interpolated, bit 1 remove the file),
// bytes 2-5 record count (modulo 64), byte 6 size mode (0 as written, 1
// shorter by argument, 2 longer by argument modulo 4,096, 3 argument
// modulo the written size), bytes 7-10 size argument, bytes 11-18 the
// slope, then pairs of (4-byte offset, byte) overwritten in the file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "calibration/calib_data.h"
#include "calibration_file.h"
#include "fuzz_support.h"

namespace {

using namespace ircam;
using Slot = CCalibData::Slot;

CCalibData& Store() {
    static std::unique_ptr<CCalibData> store = std::make_unique<CCalibData>();
    return *store;
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void FuzzEnvFile(fuzz::Input& in) {
    const std::vector<uint8_t> file = in.Rest();
    FUZZ_CHECK(fuzz::WriteWholeFile(fuzz::ScratchFolder() + "/adjtmp.dat", file));
    CCalibData& store = Store();
    float before[3], after[3];
    for (int i = 0; i < 3; ++i) FUZZ_CHECK(store.GetEnvTemp(i, &before[i]));
    const bool ok = store.ReadEnvFile();
    for (int i = 0; i < 3; ++i) FUZZ_CHECK(store.GetEnvTemp(i, &after[i]));

    int32_t magic = 0;
    if (file.size() >= 4) std::memcpy(&magic, file.data(), 4);
    const bool magicOk = file.size() >= 4 && magic == calset::kEnvMagic;
    FUZZ_CHECK(ok == (magicOk && file.size() >= 20));
    for (int i = 0; i < 3; ++i) {
        const size_t at = 8 + 4 * static_cast<size_t>(i);
        float expected = before[i];
        if (magicOk && file.size() >= at + 4) std::memcpy(&expected, file.data() + at, 4);
        FUZZ_CHECK(SameBits(after[i], expected));
    }
    // Out-of-range indexes leave the float alone.
    float untouched = 1.5f;
    FUZZ_CHECK(!store.GetEnvTemp(3, &untouched) && !store.GetEnvTemp(-1, &untouched) && untouched == 1.5f);
}

std::vector<uint8_t> g_file;

void FuzzSetSlope(fuzz::Input& in) {
    const uint8_t flags = in.Byte();
    const int32_t records = static_cast<int32_t>(in.U32() % 64);
    const uint8_t sizeMode = in.Byte();
    const uint32_t sizeArgument = in.U32();
    double slope = 0.0;
    const std::vector<uint8_t> slopeBytes = in.Bytes(8);
    if (!slopeBytes.empty()) std::memcpy(&slope, slopeBytes.data(), slopeBytes.size());

    const std::string folder = fuzz::ScratchFolder();
    const std::string lower = folder + "/kivset200.kiv", upper = folder + "/kivset300.kiv",
                      exact = folder + "/kivset240.kiv";
    const long long written = calset::kRecordsAt + 8LL * records + 161;
    CCalibData& store = Store();
    const bool interpolated = (flags & 1) != 0;
    std::string target;
    if (interpolated) {
        fuzz::BuildCalibrationFile(records, written, 20, &g_file);
        FUZZ_CHECK(fuzz::WriteWholeFile(lower, g_file));
        fuzz::BuildCalibrationFile(records, written, 30, &g_file);
        FUZZ_CHECK(fuzz::WriteWholeFile(upper, g_file));
        FUZZ_CHECK(store.LoadSet(lower.c_str(), Slot::Lower) && store.LoadSet(upper.c_str(), Slot::Upper));
        store.Interpolate(24.0f, 20.0f, 30.0f);
        target = upper;
    } else {
        fuzz::BuildCalibrationFile(records, written, 24, &g_file);
        FUZZ_CHECK(fuzz::WriteWholeFile(exact, g_file));
        FUZZ_CHECK(store.LoadSet(exact.c_str(), Slot::Current));
        target = exact;
    }
    FUZZ_CHECK(store.LastPath() == target);

    // The file changes on disk after the load.
    long long size = written;
    switch (sizeMode % 4) {
        case 0: break;
        case 1: size = written - static_cast<long long>(sizeArgument % static_cast<uint32_t>(written + 1)); break;
        case 2: size = written + sizeArgument % 4096; break;
        default: size = sizeArgument % static_cast<uint32_t>(written + 1); break;
    }
    g_file.resize(static_cast<size_t>(size), 0x5A);
    while (in.Left() >= 5) {
        const uint32_t offset = in.U32();
        const uint8_t value = in.Byte();
        if (size > 0) g_file[offset % static_cast<uint64_t>(size)] = value;
    }
    const bool removed = (flags & 2) != 0;
    if (removed) {
        FUZZ_CHECK(::unlink(target.c_str()) == 0);
    } else {
        FUZZ_CHECK(fuzz::WriteWholeFile(target, g_file));
    }

    double dBefore = 0.0, e = 0.0;
    store.GetDAndE(&dBefore, &e);
    int32_t header[4];
    store.CopyHeader(header);
    const int32_t result = store.SetSlope(slope);
    double dAfter = 0.0;
    store.GetDAndE(&dAfter, &e);

    if (removed) {
        FUZZ_CHECK(result == -1 && SameBits(dAfter, dBefore));
        return;
    }
    std::vector<uint8_t> now;
    FUZZ_CHECK(fuzz::ReadWholeFile(target, &now));
    FUZZ_CHECK(now.size() == g_file.size());  // never cut nor extended
    const bool fits = size >= calset::kDAt + 8;
    FUZZ_CHECK(result == (fits ? 1 : 0));
    if (!fits) {
        FUZZ_CHECK(now == g_file && SameBits(dAfter, dBefore));
        return;
    }
    FUZZ_CHECK(SameBits(dAfter, slope));
    std::vector<uint8_t> expected = g_file;
    std::memcpy(expected.data() + calset::kDAt, &slope, sizeof slope);
    if (!interpolated) {
        // The current set is the file's own: it goes back as it was read.
        const auto& tables = store.SlotTables(Slot::Current);
        const int32_t post = store.PostTableValue();
        std::memcpy(expected.data(), header, sizeof header);
        std::memcpy(expected.data() + calset::kOffsetTableAt, tables.offset, calset::kTableBytes);
        std::memcpy(expected.data() + calset::kGainTableAt, tables.gain, calset::kTableBytes);
        std::memcpy(expected.data() + calset::kPostTableAt, &post, sizeof post);
    }
    FUZZ_CHECK(now == expected);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // adjtmp.dat is read from the current directory.
    FUZZ_CHECK(::chdir(fuzz::ScratchFolder().c_str()) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    if (in.Byte() % 2 == 0) {
        FuzzEnvFile(in);
    } else {
        FuzzSetSlope(in);
    }
    return 0;
}
