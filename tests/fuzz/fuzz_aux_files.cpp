// fuzz_aux_files.cpp - adjtmp.dat and the slope write-back over arbitrary files.
//
// Byte 0 of the input picks the case (even: adjtmp.dat, odd: SetSlope).
//
// adjtmp.dat: the rest of the input is the file. A model written from the
// file format says which environment values it gives; the values read
// before must stay where the file gives none, and the reader's result must
// say whether all three came.
//
// The files live in memory (memory_files.h), reached through the test
// platform.
//
// SetSlope: a valid calibration-set file is loaded (into the current set,
// or as the upper file of an interpolation), then changed on disk as the
// input says (new size, bytes overwritten, or removed), then SetSlope runs.
// The load and the interpolation do not depend on the input beyond which
// of the two it is: each case has a store of its own that loads once and
// keeps what it loaded (SetSlope changes only D in memory, which is read
// before it runs), and the file is built anew for every input.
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
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "calibration/calib_data.h"
#include "calibration_file.h"
#include "fuzz_support.h"
#include "memory_files.h"
#include "platform/fake/fake_platform.h"

namespace {

using namespace ircam;
using Slot = CCalibData::Slot;

using fuzz::Files;
using fuzz::SameBits;
using fuzz::Store;

std::string InFolder(const char* name) { return std::string(fuzz::MemoryFiles::Folder()) + "/" + name; }


void FuzzEnvFile(fuzz::Input& in) {
    const std::vector<uint8_t> file = in.Rest();
    fuzz::LayeredBytes& content = Files().File(InFolder("adjtmp.dat"));
    content.Clear();
    content.Put(0, file.data(), static_cast<long long>(file.size()));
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

// The store of each case: the exact file as the current set, or the
// interpolation of the lower and upper files; loaded at its first use.
CCalibData& SetSlopeStore(bool interpolated, const std::string& exact, const std::string& lower,
                          const std::string& upper) {
    static std::unique_ptr<CCalibData> stores[2];
    std::unique_ptr<CCalibData>& store = stores[interpolated ? 1 : 0];
    if (store == nullptr) {
        store = std::make_unique<CCalibData>();
        if (interpolated) {
            FUZZ_CHECK(store->LoadSet(lower.c_str(), Slot::Lower) && store->LoadSet(upper.c_str(), Slot::Upper));
            store->Interpolate(24.0f, 20.0f, 30.0f);
        } else {
            FUZZ_CHECK(store->LoadSet(exact.c_str(), Slot::Current));
        }
    }
    return *store;
}

fuzz::LayeredBytes g_expected;

void FuzzSetSlope(fuzz::Input& in) {
    const uint8_t flags = in.Byte();
    const int32_t records = static_cast<int32_t>(in.U32() % 64);
    const uint8_t sizeMode = in.Byte();
    const uint32_t sizeArgument = in.U32();
    double slope = 0.0;
    const std::vector<uint8_t> slopeBytes = in.Bytes(8);
    if (!slopeBytes.empty()) std::memcpy(&slope, slopeBytes.data(), slopeBytes.size());

    const std::string lower = InFolder("kivset200.kiv"), upper = InFolder("kivset300.kiv"),
                      exact = InFolder("kivset240.kiv");
    const long long written = calset::kRecordsAt + 8LL * records + 161;
    const bool interpolated = (flags & 1) != 0;
    const std::string target = interpolated ? upper : exact;
    const uint32_t tag = interpolated ? 30 : 24;
    fuzz::LayeredBytes& file = Files().File(target);
    fuzz::BuildCalibrationFile(records, written, tag, &file);
    if (interpolated) fuzz::BuildCalibrationFile(records, written, 20, &Files().File(lower));
    CCalibData& store = SetSlopeStore(interpolated, exact, lower, upper);
    FUZZ_CHECK(store.LastPath() == target);

    // The file changes on disk after the load.
    long long size = written;
    switch (sizeMode % 4) {
        case 0: break;
        case 1: size = written - static_cast<long long>(sizeArgument % static_cast<uint32_t>(written + 1)); break;
        case 2: size = written + sizeArgument % 4096; break;
        default: size = sizeArgument % static_cast<uint32_t>(written + 1); break;
    }
    // The same changes to the file and to the content expected afterwards.
    fuzz::BuildCalibrationFile(records, written, tag, &g_expected);
    for (fuzz::LayeredBytes* f : {&file, &g_expected}) f->Resize(size, 0x5A);
    while (in.Left() >= 5) {
        const uint32_t offset = in.U32();
        const uint8_t value = in.Byte();
        if (size > 0) {
            for (fuzz::LayeredBytes* f : {&file, &g_expected}) f->PutByte(offset % static_cast<uint64_t>(size), value);
        }
    }
    const bool removed = (flags & 2) != 0;
    if (removed) Files().Remove(target);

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
    FUZZ_CHECK(Files().FileExists(target));
    const fuzz::LayeredBytes& now = Files().File(target);
    FUZZ_CHECK(now.Size() == size);  // never cut nor extended
    const bool fits = size >= calset::kDAt + 8;
    FUZZ_CHECK(result == (fits ? 1 : 0));
    if (!fits) {
        FUZZ_CHECK(now == g_expected && SameBits(dAfter, dBefore));
        return;
    }
    FUZZ_CHECK(SameBits(dAfter, slope));
    g_expected.Put(calset::kDAt, &slope, sizeof slope);
    if (!interpolated) {
        // The current set is the file's own: it goes back as it was read.
        const auto& tables = store.SlotTables(Slot::Current);
        const int32_t post = store.PostTableValue();
        g_expected.Put(0, header, sizeof header);
        g_expected.PutShared(calset::kOffsetTableAt, reinterpret_cast<const uint8_t*>(tables.offset),
                             calset::kTableBytes);
        g_expected.PutShared(calset::kGainTableAt, reinterpret_cast<const uint8_t*>(tables.gain),
                             calset::kTableBytes);
        g_expected.Put(calset::kPostTableAt, &post, sizeof post);
    }
    FUZZ_CHECK(now == g_expected);
    g_expected.Clear();  // it referred to the store's tables
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // adjtmp.dat is read from the current directory, the memory's folder.
    static platform::FakePlatform fake(Files());
    platform::Install(&fake);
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
