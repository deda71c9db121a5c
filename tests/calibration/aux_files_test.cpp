// Tests of adjtmp.dat (read when the store is built) and of the slope
// write-back into the calibration-set file loaded last.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "calibration/calib_data.h"
#include "core/library.h"
#include "ircam.h"
#include "support/calib_test_util.h"
#include "support/fake_fixture.h"
#include "support/temp_dir.h"

namespace ircam::test {
namespace {

using Slot = CCalibData::Slot;

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- adjtmp.dat

struct EnvCase {
    const char* name;
    bool present;
    int32_t magic;
    long long totalBytes;
    bool read;
    float expected[3];
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class EnvFileTest : public ::testing::TestWithParam<EnvCase> {};

const EnvCase kEnvCases[] = {
    {"complete", true, 21076, -1, true, {21.5f, 22.0f, 22.5f}},
    {"wrong_magic", true, 21077, -1, false, {0.0f, 0.0f, 0.0f}},
    {"absent", false, 21076, -1, false, {0.0f, 0.0f, 0.0f}},
    {"cut_in_magic", true, 21076, 3, false, {0.0f, 0.0f, 0.0f}},
    {"cut_in_unused_value", true, 21076, 6, false, {0.0f, 0.0f, 0.0f}},
    {"cut_after_first_value", true, 21076, 12, false, {21.5f, 0.0f, 0.0f}},
    {"cut_in_third_value", true, 21076, 19, false, {21.5f, 22.0f, 0.0f}},
};

TEST_P(EnvFileTest, ReadWhenTheStoreIsBuilt) {
    const EnvCase& c = GetParam();
    TempDir folder;
    if (c.present) {
        calset::EnvFile env;
        env.magic = c.magic;
        env.unused = 12345;
        env.values = {21.5f, 22.0f, 22.5f};
        env.totalBytes = c.totalBytes;
        ASSERT_TRUE(calset::WriteEnvFile(folder.File("adjtmp.dat"), env));
    }
    ScopedCurrentDirectory inside(folder.Path());
    std::unique_ptr<CCalibData> store = NewStore();
    for (int i = 0; i < 3; ++i) {
        float out = -99.0f;
        EXPECT_TRUE(store->GetEnvTemp(i, &out));
        EXPECT_EQ(c.expected[i], out) << "value " << i;
    }
    EXPECT_EQ(c.read, store->ReadEnvFile());
}

INSTANTIATE_TEST_SUITE_P(Files, EnvFileTest, ::testing::ValuesIn(kEnvCases),
                         [](const ::testing::TestParamInfo<EnvCase>& info) { return info.param.name; });

TEST(EnvFile, OnlyTheCurrentDirectoryAtConstructionCounts) {
    TempDir folder;
    ASSERT_TRUE(calset::WriteEnvFile(folder.File("adjtmp.dat"), 1.0f, 2.0f, 3.0f));
    std::unique_ptr<CCalibData> store = NewStore();  // built elsewhere
    float out = -1.0f;
    ASSERT_TRUE(store->GetEnvTemp(0, &out));
    EXPECT_EQ(0.0f, out);
}

TEST(EnvFile, ExportRefusesIndexesOutsideZeroToTwo) {
    for (int32_t index : {3, -1, 100, std::numeric_limits<int32_t>::min()}) {
        float out = 42.0f;
        EXPECT_EQ(0, GetEntironmentTemperature(&out, index)) << index;
        EXPECT_EQ(42.0f, out);
    }
    for (int32_t index : {0, 1, 2}) {
        float out = std::numeric_limits<float>::quiet_NaN();
        EXPECT_EQ(1, GetEntironmentTemperature(&out, index));
        EXPECT_FALSE(std::isnan(out));
    }
}

// ---- SetSlope

class SetSlopeTest : public FakePlatformTest {
protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        store = NewStore();
        path = folder.File("kivset240.kiv");
        calset::CalibrationSet set = TaggedSet(24, 3.0f, 1.5f);
        for (size_t i = 0; i < set.offset.size(); ++i) set.offset[i] = static_cast<float>(i % 977) * 0.5f;
        set.recordCountField = 3;
        ASSERT_TRUE(calset::WriteCalibrationSet(path, set));
        original = ReadAll(path);
    }

    // The file now differs from the original only in D, which holds d.
    void ExpectOnlyDChanged(const std::string& file, const std::vector<uint8_t>& before, double d) {
        std::vector<uint8_t> after = ReadAll(file);
        ASSERT_EQ(before.size(), after.size());
        constexpr size_t kD = static_cast<size_t>(calset::kDAt);
        for (size_t i = 0; i < after.size(); ++i) {
            if (i >= kD && i < kD + 8) continue;
            ASSERT_EQ(before[i], after[i]) << "byte " << i;
        }
        double stored = 0;
        std::memcpy(&stored, after.data() + kD, sizeof stored);
        EXPECT_EQ(d, stored);
    }

    double D() {
        double d = 0, e = 0;
        store->GetDAndE(&d, &e);
        return d;
    }

    TempDir folder;
    std::unique_ptr<CCalibData> store;
    std::string path;
    std::vector<uint8_t> original;
};

TEST_F(SetSlopeTest, RewritesOnlyDOfTheFileLoadedIntoTheCurrentSet) {
    ASSERT_TRUE(store->LoadSet(path.c_str(), Slot::Current));
    EXPECT_EQ(1, store->SetSlope(0.75));
    EXPECT_EQ(0.75, D());
    ExpectOnlyDChanged(path, original, 0.75);

    // Loading the file again gives the same tables and the new D.
    std::vector<float> offsets(store->SlotTables(Slot::Current).offset,
                               store->SlotTables(Slot::Current).offset + kFramePixels);
    std::unique_ptr<CCalibData> again = NewStore();
    ASSERT_TRUE(again->LoadSet(path.c_str(), Slot::Current));
    EXPECT_TRUE(std::equal(offsets.begin(), offsets.end(), again->SlotTables(Slot::Current).offset));
    EXPECT_EQ(1.5f, again->SlotTables(Slot::Current).gain[4321]);
    double d = 0, e = 0;
    again->GetDAndE(&d, &e);
    EXPECT_EQ(0.75, d);
    EXPECT_EQ(-24.0, e);
}

TEST_F(SetSlopeTest, NothingLoadedYet) {
    EXPECT_EQ(-1, store->SetSlope(0.75));
    EXPECT_EQ(0.0, D());
}

TEST_F(SetSlopeTest, FileGoneOrNotWritable) {
    ASSERT_TRUE(store->LoadSet(path.c_str(), Slot::Current));
    fake.InjectFault({platform::FaultOp::OpenFile});  // the next open fails
    EXPECT_EQ(-1, store->SetSlope(0.75));
    EXPECT_EQ(1, fake.FaultHits(platform::FaultOp::OpenFile));
    EXPECT_EQ(24.0, D());
    EXPECT_TRUE(ReadAll(path) == original);

    std::filesystem::remove(path);
    EXPECT_EQ(-1, store->SetSlope(0.5));
    EXPECT_EQ(24.0, D());
}

// After an interpolation, or when the current set came from another file,
// the file loaded last gets its new D and keeps its own tables.
TEST_F(SetSlopeTest, ForeignCurrentTablesAreNeverWrittenIntoTheFile) {
    const std::string lower = folder.File("kivset200.kiv");
    ASSERT_TRUE(calset::WriteCalibrationSet(lower, TaggedSet(20, 100.0f)));
    const std::vector<uint8_t> lowerBefore = ReadAll(lower);

    // Interpolated: lower from kivset200, upper from kivset240 (LastPath).
    ASSERT_TRUE(store->LoadSet(lower.c_str(), Slot::Lower));
    ASSERT_TRUE(store->LoadSet(path.c_str(), Slot::Upper));
    store->Interpolate(22.0f, 20.0f, 24.0f);
    EXPECT_EQ(1, store->SetSlope(0.5));
    EXPECT_EQ(0.5, D());
    ExpectOnlyDChanged(path, original, 0.5);

    // Current from kivset240, then kivset200 read into the lower slot (LastPath).
    ASSERT_TRUE(store->LoadSet(path.c_str(), Slot::Current));
    ASSERT_TRUE(store->LoadSet(lower.c_str(), Slot::Lower));
    EXPECT_EQ(1, store->SetSlope(0.25));
    EXPECT_EQ(0.25, D());
    ExpectOnlyDChanged(lower, lowerBefore, 0.25);
}

TEST_F(SetSlopeTest, FileCutShortSinceItsLoadIsNotExtended) {
    const std::string lower = folder.File("kivset200.kiv");
    ASSERT_TRUE(calset::WriteCalibrationSet(lower, TaggedSet(20, 100.0f)));
    ASSERT_TRUE(store->LoadSet(lower.c_str(), Slot::Lower));
    ASSERT_TRUE(store->LoadSet(path.c_str(), Slot::Upper));
    store->Interpolate(22.0f, 20.0f, 24.0f);
    std::filesystem::resize_file(path, 1000);
    EXPECT_EQ(0, store->SetSlope(0.5));
    EXPECT_EQ(1000u, std::filesystem::file_size(path));

    // The same when the current set is the file's own: its tables are not
    // written into a file that no longer holds them.
    ASSERT_TRUE(calset::WriteCalibrationSet(path, TaggedSet(24, 3.0f)));
    ASSERT_TRUE(store->LoadSet(path.c_str(), Slot::Current));
    for (long long size : {0LL, 1000LL, calset::kDAt + 7}) {
        std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
        const std::vector<uint8_t> cut = ReadAll(path);
        EXPECT_EQ(0, store->SetSlope(0.5)) << size;
        EXPECT_TRUE(ReadAll(path) == cut) << "a file of " << size << " bytes is left as it was";
        EXPECT_EQ(24.0, D()) << size;
    }
}

// A load that fails part-way leaves LastPath and the current set as they
// were, so the write-back still writes the earlier file's own data.
TEST_F(SetSlopeTest, FailedLoadDoesNotMixAnotherFileIn) {
    ASSERT_TRUE(store->LoadSet(path.c_str(), Slot::Current));
    calset::CalibrationSet cut = TaggedSet(30, 999.0f, 9.0f);
    cut.bodyBytes = calset::kGainTableAt + 100;  // tail intact, gain table short
    const std::string broken = folder.File("kivset300.kiv");
    ASSERT_TRUE(calset::WriteCalibrationSet(broken, cut));
    const std::vector<uint8_t> brokenBefore = ReadAll(broken);
    ASSERT_FALSE(store->LoadSet(broken.c_str(), Slot::Current));
    EXPECT_EQ(1, store->SetSlope(0.125));
    ExpectOnlyDChanged(path, original, 0.125);
    EXPECT_TRUE(ReadAll(broken) == brokenBefore);
}

using platform::Fault;
using platform::FaultOp;

struct WriteFault {
    const char* name;
    Fault fault;   // armed after the load, before the write-back
    bool foreign;  // the current tables are not the file's own
    bool dChanges; // D in memory takes the new slope
};

void PrintTo(const WriteFault& f, std::ostream* os) { *os << f.name; }

class SetSlopeFaultTest : public SetSlopeTest, public ::testing::WithParamInterface<WriteFault> {};

// The write-back of the file's own set writes the four header values one by
// one, then the offset table, the gain table, the value after them and D
// (writes 0 to 7); of a foreign set only D (write 0). A failing write moves
// a few bytes, as a full disk does, and every later write fails too.
constexpr int kAll = Fault::kPersistent;
const WriteFault kFaults[] = {
    {"in_header", {FaultOp::Write, 1, kAll, 2}, false, false},
    {"in_offset_table", {FaultOp::Write, 4, kAll, 700000 - calset::kOffsetTableAt}, false, false},
    {"in_gain_table", {FaultOp::Write, 5, kAll, 2000000 - calset::kGainTableAt}, false, false},
    {"in_value_after_tables", {FaultOp::Write, 6, kAll, 1}, false, false},
    {"in_D", {FaultOp::Write, 7, kAll, 3}, false, true},
    {"in_D_only_write", {FaultOp::Write, 0, kAll, 5}, true, true},
    {"close", {FaultOp::Close, 0, 1}, false, true},
};

// A write that fails part-way, or a failed close, is reported as 0.
TEST_P(SetSlopeFaultTest, ReportsTheFailure) {
    const WriteFault& f = GetParam();
    if (f.foreign) {
        ASSERT_TRUE(store->LoadSet(path.c_str(), Slot::Upper));
        ASSERT_TRUE(store->LoadSet(path.c_str(), Slot::Lower));
        store->Interpolate(24.0f, 20.0f, 30.0f);
    } else {
        ASSERT_TRUE(store->LoadSet(path.c_str(), Slot::Current));
    }
    const double before = D();
    fake.InjectFault(f.fault);
    EXPECT_EQ(0, store->SetSlope(0.75));
    EXPECT_EQ(1, fake.FaultHits(f.fault.op)) << "nothing is written after the failure";
    EXPECT_EQ(f.dChanges ? 0.75 : before, D());
    EXPECT_EQ(original.size(), ReadAll(path).size());
}

INSTANTIATE_TEST_SUITE_P(Faults, SetSlopeFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<WriteFault>& info) { return info.param.name; });

// The exports, on the library's own store.
TEST_F(SetSlopeTest, ExportsReachTheLibraryStore) {
    ASSERT_TRUE(CalibStore().LoadSet(path.c_str(), Slot::Current));
    EXPECT_EQ(1, SetSlope(0.625));
    double d = 0, e = 0;
    GetDAndE(&d, &e);
    EXPECT_EQ(0.625, d);
    EXPECT_EQ(-24.0, e);
    ExpectOnlyDChanged(path, original, 0.625);
    GetDAndE(nullptr, &e);  // a null pointer is skipped
    EXPECT_EQ(-24.0, e);
}

}  // namespace
}  // namespace ircam::test
