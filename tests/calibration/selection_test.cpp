// Tests of the selection by ambient temperature: which files end up in
// which slot for a family of calibration-set files, the interpolation, the
// directories the names come from, and the deferral while the device runs.
// The selection works on a store, a file list and a directory of the test's
// own; the exports are tested over the process's objects.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/library_directory.h"
#include "calibration/calib_data.h"
#include "calibration/file_link.h"
#include "calibration/selection.h"
#include "core/library.h"
#include "ircam.h"
#include "support/calib_test_util.h"
#include "support/default_camera.h"
#include "support/fake_fixture.h"
#include "support/message_texts.h"
#include "support/temp_dir.h"

namespace ircam::test {
namespace {

using Slot = CCalibData::Slot;

constexpr int kSentinel = 9999;  // tag of what the slots hold before a selection
constexpr int kDefault = 7777;   // tag of kivset.kiv

struct NumberedFile {
    int number;
    float offset;
};

enum class Outcome { Exact, Pair, Default, Nothing };

struct SelectionCase {
    const char* name;
    float t;
    std::vector<NumberedFile> files;
    bool withDefault;
    Outcome outcome;
    int lower;  // Exact: the file loaded; Pair: the lower file
    int upper;  // Pair: the upper file
    float expectedOffset;  // Pair: the interpolated offset (NaN: not checked)
};

void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

// The interpolation as defined, for the expected D.
double Between(double low, double up, float t, float tl, float tu) {
    const double span = static_cast<double>(tu) - tl;
    return low + (up - low) / span * (static_cast<double>(t) - tl);
}

class SelectionTest : public FakePlatformTest {
protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        cwd = std::make_unique<ScopedCurrentDirectory>(folder.Path());
        if (UsesProcessObjects()) {
            store = &CalibStore();
            list = &SetList();
            directory = &ProcessLibraryDirectory();
            processDirectory = std::make_unique<ScopedLibraryDirectory>(folder.Path());
            TakeListBuildTurn();  // the tests build the list themselves
        } else {
            ownStore = NewStore();
            store = ownStore.get();
        }
        SetDirectory(folder.Path());
        list->Clear();
        // Every slot starts from a sentinel set that no selection loads.
        sentinelPath = elsewhere.File("sentinel.kiv");
        ASSERT_TRUE(calset::WriteCalibrationSet(sentinelPath, TaggedSet(kSentinel, -1.0f)));
        for (Slot slot : {Slot::Lower, Slot::Upper, Slot::Current}) {
            ASSERT_TRUE(store->LoadSet(sentinelPath.c_str(), slot));
        }
    }

    void TearDown() override {
        SetRunning(false);
        list->Clear();
        processDirectory.reset();
        cwd.reset();
        FakePlatformTest::TearDown();
    }

    // The exports work on the process's objects; everything else on the test's own.
    virtual bool UsesProcessObjects() const { return false; }

    void SetDirectory(const std::string& text) { ASSERT_TRUE(directory->Set(text.c_str(), text.size())); }
    void Build() { BuildSetList(*list); }
    void Ambient(float t) { ApplyAmbient(*store, *list, *directory, t); }

    static std::string Numbered(int k) { return "kivset" + std::to_string(k) + ".kiv"; }

    void WriteFiles(const std::vector<NumberedFile>& files, bool withDefault, const TempDir& where) {
        for (const NumberedFile& f : files) {
            ASSERT_TRUE(calset::WriteCalibrationSet(where.File(Numbered(f.number)), TaggedSet(f.number, f.offset)));
        }
        if (withDefault) {
            ASSERT_TRUE(calset::WriteCalibrationSet(where.File("kivset.kiv"), TaggedSet(kDefault, 0.5f)));
        }
    }

    // The current set is the file tagged tag, loaded as it is.
    void ExpectCurrentIs(int tag, const std::string& path) {
        double d = 0, e = 0;
        store->GetDAndE(&d, &e);
        EXPECT_EQ(tag, d);
        EXPECT_EQ(-tag, e);
        EXPECT_EQ(path, store->LastPath());
        EXPECT_EQ(kSentinel, store->SlotD(Slot::Lower));
        EXPECT_EQ(kSentinel, store->SlotD(Slot::Upper));
    }

    void ExpectNothingSelected() {
        ExpectCurrentIs(kSentinel, sentinelPath);
        EXPECT_EQ(-1.0f, store->SlotTables(Slot::Current).offset[0]);
    }

    TempDir folder;     // the current directory and the library directory
    TempDir elsewhere;  // for files that must not be found
    std::string sentinelPath;
    std::unique_ptr<ScopedCurrentDirectory> cwd;
    std::unique_ptr<ScopedLibraryDirectory> processDirectory;
    std::unique_ptr<CCalibData> ownStore;
    CFileLink ownList;
    LibraryDirectory ownDirectory;
    CCalibData* store = nullptr;
    CFileLink* list = &ownList;
    LibraryDirectory* directory = &ownDirectory;
};

class ProcessSelectionTest : public SelectionTest {
protected:
    bool UsesProcessObjects() const override { return true; }
};

class SelectionTableTest : public SelectionTest, public ::testing::WithParamInterface<SelectionCase> {};

const float kUnchecked = std::numeric_limits<float>::quiet_NaN();

const SelectionCase kCases[] = {
    {"exact", 24.0f, {{240, 5.0f}, {200, 1.0f}, {300, 2.0f}}, true, Outcome::Exact, 240, 0, kUnchecked},
    {"pair_around", 24.0f, {{200, 100.0f}, {300, 200.0f}}, true, Outcome::Pair, 200, 300, 140.0f},
    {"two_above_extrapolate", 24.0f, {{300, 100.0f}, {350, 200.0f}}, true, Outcome::Pair, 300, 350, -20.0f},
    {"two_below_extrapolate", 24.0f, {{100, 100.0f}, {150, 200.0f}}, true, Outcome::Pair, 100, 150, 380.0f},
    {"nearest_above_pair", 24.0f, {{250, 100.0f}, {260, 200.0f}, {390, 0.0f}}, false, Outcome::Pair, 250, 260,
     0.0f},
    {"nearest_below_pair", 24.0f, {{200, 100.0f}, {210, 200.0f}, {60, 0.0f}}, false, Outcome::Pair, 200, 210,
     500.0f},
    {"nearest_on_each_side", 24.0f, {{100, 0.0f}, {230, 100.0f}, {250, 200.0f}, {390, 0.0f}}, false,
     Outcome::Pair, 230, 250, 150.0f},
    {"one_above_only", 24.0f, {{300, 2.0f}}, true, Outcome::Exact, 300, 0, kUnchecked},
    {"one_below_only", 24.0f, {{100, 2.0f}}, true, Outcome::Exact, 100, 0, kUnchecked},
    {"downward_search_stops_at_51", 5.5f, {{50, 1.0f}, {60, 2.0f}}, true, Outcome::Exact, 60, 0, kUnchecked},
    {"51_is_searched", 5.5f, {{51, 1.0f}}, true, Outcome::Exact, 51, 0, kUnchecked},
    {"50_only_exactly", 5.0f, {{50, 1.0f}, {60, 2.0f}}, true, Outcome::Exact, 50, 0, kUnchecked},
    {"50_below_5_1", 5.09f, {{50, 1.0f}}, true, Outcome::Exact, 50, 0, kUnchecked},
    {"50_never_a_neighbour", 5.5f, {{50, 1.0f}}, true, Outcome::Default, 0, 0, kUnchecked},
    {"400_exactly", 40.0f, {{400, 1.0f}, {390, 2.0f}}, true, Outcome::Exact, 400, 0, kUnchecked},
    {"above_400_nothing_searched", 40.0f, {{380, 100.0f}, {390, 200.0f}}, true, Outcome::Pair, 380, 390, 300.0f},
    {"400_never_an_upper_neighbour", 39.0f, {{380, 1.0f}, {400, 2.0f}}, true, Outcome::Exact, 380, 0, kUnchecked},
    {"399_is_searched", 24.0f, {{399, 1.0f}}, true, Outcome::Exact, 399, 0, kUnchecked},
    {"400_alone_not_found_below_it", 24.0f, {{400, 1.0f}}, true, Outcome::Default, 0, 0, kUnchecked},
    {"uses_t_itself_not_tenths", 23.45f, {{200, 100.0f}, {300, 200.0f}}, true, Outcome::Pair, 200, 300,
     kUnchecked},
    {"no_numbered_file_default", 24.0f, {}, true, Outcome::Default, 0, 0, kUnchecked},
    {"no_file_at_all", 24.0f, {}, false, Outcome::Nothing, 0, 0, kUnchecked},
    {"below_range", 4.99f, {{50, 1.0f}, {240, 1.0f}}, true, Outcome::Nothing, 0, 0, kUnchecked},
    {"above_range", 40.01f, {{400, 1.0f}}, true, Outcome::Nothing, 0, 0, kUnchecked},
    {"not_a_number", std::numeric_limits<float>::quiet_NaN(), {{240, 1.0f}}, true, Outcome::Nothing, 0, 0,
     kUnchecked},
    {"infinity", std::numeric_limits<float>::infinity(), {{240, 1.0f}}, true, Outcome::Nothing, 0, 0, kUnchecked},
};

TEST_P(SelectionTableTest, LoadsTheRightFilesIntoTheRightSlots) {
    const SelectionCase& c = GetParam();
    WriteFiles(c.files, c.withDefault, folder);
    Build();
    Ambient(c.t);

    switch (c.outcome) {
        case Outcome::Exact:
            ExpectCurrentIs(c.lower, folder.File(Numbered(c.lower)));
            break;
        case Outcome::Default:
            ExpectCurrentIs(kDefault, folder.File("kivset.kiv"));
            EXPECT_EQ(0.5f, store->SlotTables(Slot::Current).offset[0]);
            break;
        case Outcome::Nothing:
            ExpectNothingSelected();
            break;
        case Outcome::Pair: {
            EXPECT_EQ(c.lower, store->SlotD(Slot::Lower));
            EXPECT_EQ(c.upper, store->SlotD(Slot::Upper));
            // The shared fields hold what the upper file gave.
            EXPECT_EQ(folder.File(Numbered(c.upper)), store->LastPath());
            const float t = static_cast<float>(static_cast<double>(static_cast<float>(c.t * 10.0)) / 10.0);
            const float tl = static_cast<float>(c.lower / 10.0);
            const float tu = static_cast<float>(c.upper / 10.0);
            float lowOffset = 0, upOffset = 0;
            for (const NumberedFile& f : c.files) {
                if (f.number == c.lower) lowOffset = f.offset;
                if (f.number == c.upper) upOffset = f.offset;
            }
            const float expected = static_cast<float>(Between(lowOffset, upOffset, t, tl, tu));
            if (!std::isnan(c.expectedOffset)) {
                EXPECT_NEAR(c.expectedOffset, expected, 1e-3);
            }
            const CCalibData::Tables& current = store->SlotTables(Slot::Current);
            EXPECT_EQ(expected, current.offset[0]);
            EXPECT_EQ(expected, current.offset[kFramePixels - 1]);
            EXPECT_EQ(1.0f, current.gain[77]);
            double d = 0, e = 0;
            store->GetDAndE(&d, &e);
            EXPECT_EQ(Between(c.lower, c.upper, t, tl, tu), d);
            EXPECT_EQ(Between(-c.lower, -c.upper, t, tl, tu), e);
            EXPECT_FALSE(store->CurrentFromLastPath());
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Family, SelectionTableTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SelectionCase>& info) { return info.param.name; });

struct StatusCase {
    const char* name;
    float t;
    std::vector<NumberedFile> files;
    bool withDefault;
    int32_t source;
    std::vector<std::string> names;  // expected file names, lower first
    std::vector<float> temperatures;
    const char* cameraNo;            // of the file read last
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class CalibrationStatusTest : public SelectionTest, public ::testing::WithParamInterface<StatusCase> {};

const StatusCase kStatusCases[] = {
    {"one_file", 24.0f, {{200, 1.0f}, {240, 1.0f}, {300, 1.0f}}, true, IRCAM_CALIBRATION_FILE,
     {"kivset240.kiv"}, {24.0f}, "CAM240"},
    {"interpolated", 23.5f, {{200, 1.0f}, {300, 1.0f}}, true, IRCAM_CALIBRATION_INTERPOLATED,
     {"kivset200.kiv", "kivset300.kiv"}, {20.0f, 30.0f}, "CAM300"},
    {"extrapolated", 24.0f, {{300, 1.0f}, {355, 1.0f}}, false, IRCAM_CALIBRATION_INTERPOLATED,
     {"kivset300.kiv", "kivset355.kiv"}, {30.0f, 35.5f}, "CAM355"},
    {"default_file", 24.0f, {}, true, IRCAM_CALIBRATION_DEFAULT_FILE, {"kivset.kiv"}, {0.0f}, "CAM7777"},
    // Nothing found: the set loaded before stays, and so does its record.
    {"nothing_found", 24.0f, {}, false, IRCAM_CALIBRATION_DEFAULT_FILE, {"sentinel.kiv"}, {0.0f}, "CAM9999"},
};

TEST_P(CalibrationStatusTest, NamesTheFilesTheCurrentSetCameFrom) {
    const StatusCase& c = GetParam();
    WriteFiles(c.files, c.withDefault, folder);
    Build();
    Ambient(c.t);

    const IrcamCalibrationStatus status = store->Status();
    EXPECT_EQ(c.source, status.source);
    EXPECT_EQ(c.t, status.ambientTemperature);
    ASSERT_EQ(static_cast<int32_t>(c.names.size()), status.fileCount);
    for (size_t k = 0; k < c.names.size(); ++k) {
        EXPECT_EQ(c.names[k], std::string(status.fileName[k])) << k;
        EXPECT_EQ(c.temperatures[k], status.fileTemperature[k]) << k;
    }
    for (size_t k = c.names.size(); k < 2; ++k) {
        EXPECT_EQ('\0', status.fileName[k][0]) << "unused names are empty";
        EXPECT_EQ(0.0f, status.fileTemperature[k]);
    }
    EXPECT_STREQ(c.cameraNo, status.cameraNo);
}

INSTANTIATE_TEST_SUITE_P(Sources, CalibrationStatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

TEST_F(ProcessSelectionTest, CalibrationStatusCopiesAtMostTheBytesAsked) {
    WriteFiles({{240, 1.0f}}, false, folder);
    Build();
    ChangeTheDatFile(24.0f);
    EXPECT_EQ(-1, GetCalibrationStatus(nullptr, sizeof(IrcamCalibrationStatus)));
    unsigned char raw[sizeof(IrcamCalibrationStatus) + 8];
    std::memset(raw, 0xCC, sizeof raw);
    auto* status = reinterpret_cast<IrcamCalibrationStatus*>(raw);
    EXPECT_EQ(-1, GetCalibrationStatus(status, -1));
    EXPECT_EQ(0, GetCalibrationStatus(status, 0));
    EXPECT_EQ(0xCC, raw[0]);
    EXPECT_EQ(4, GetCalibrationStatus(status, 4));
    EXPECT_EQ(IRCAM_CALIBRATION_FILE, status->source);
    EXPECT_EQ(0xCC, raw[4]);
    EXPECT_EQ(static_cast<int32_t>(sizeof(IrcamCalibrationStatus)), GetCalibrationStatus(status, sizeof raw));
    EXPECT_EQ(0xCC, raw[sizeof(IrcamCalibrationStatus)]);
}

TEST(CalibrationStatus, NothingLoadedInAFreshStore) {
    const IrcamCalibrationStatus status = NewStore()->Status();
    EXPECT_EQ(IRCAM_CALIBRATION_NONE, status.source);
    EXPECT_EQ(0, status.fileCount);
    EXPECT_EQ(0.0f, status.ambientTemperature);
    EXPECT_STREQ("", status.fileName[0]);
    EXPECT_STREQ("", status.cameraNo);
}

TEST_F(SelectionTest, InterpolationUses23Point45Itself) {
    WriteFiles({{200, 100.0f}, {300, 200.0f}}, false, folder);
    Build();
    Ambient(23.45f);
    // 23.45 gives 134.5; 23.4 would give 134.
    EXPECT_NEAR(134.5f, store->SlotTables(Slot::Current).offset[0], 1e-3);
}

TEST_F(SelectionTest, DifferentDirectoriesLoadTheDefaultFromTheLibraryDirectory) {
    TempDir library;
    WriteFiles({{240, 1.0f}}, true, folder);
    WriteFiles({{240, 1.0f}}, true, library);
    SetDirectory(library.Path());
    Build();  // lists the current directory's files
    for (float t : {24.0f, 20.0f, 35.5f}) {
        Ambient(t);
        ExpectCurrentIs(kDefault, library.File("kivset.kiv"));
    }
}

TEST_F(SelectionTest, DirectoriesDifferingInCaseNeverMatch) {
    WriteFiles({{240, 1.0f}}, true, folder);
    std::string upper = folder.Path();
    const size_t letter = upper.find_first_of("abcdefghijklmnopqrstuvwxyz");
    ASSERT_NE(std::string::npos, letter);
    upper[letter] = static_cast<char>(upper[letter] - 'a' + 'A');
    SetDirectory(upper);
    Build();
    Ambient(24.0f);
    // The numbered file is never found: the list's names begin with the
    // other spelling. The default is looked for under that spelling, which
    // the file system of Windows takes for the same folder and Linux's
    // keeps apart.
#ifdef _WIN32
    ExpectCurrentIs(kDefault, upper + kPathSeparator + "kivset.kiv");
#else
    ExpectNothingSelected();
#endif
}

TEST_F(SelectionTest, UpperCaseFileIsListedButNeverMatches) {
    ASSERT_TRUE(calset::WriteCalibrationSet(folder.File("KIVSET240.KIV"), TaggedSet(240, 1.0f)));
    WriteFiles({}, true, folder);
    Build();
    EXPECT_TRUE(list->Contains(folder.File("KIVSET240.KIV").c_str()));
    Ambient(24.0f);
    ExpectCurrentIs(kDefault, folder.File("kivset.kiv"));
}

TEST_F(SelectionTest, PrefixMatchProbesAFileThatIsNotThere) {
    // "kivset240.kiv.kiv" fits the pattern and begins with the probe for 240:
    // the probe matches, its load fails, and nothing else is tried.
    ASSERT_TRUE(calset::WriteCalibrationSet(folder.File("kivset240.kiv.kiv"), TaggedSet(240, 1.0f)));
    WriteFiles({{300, 1.0f}}, true, folder);
    Build();
    Ambient(24.0f);
    ExpectNothingSelected();
}

TEST_F(SelectionTest, EmptyLibraryDirectoryTakesTheCurrentDirectory) {
    WriteFiles({{240, 1.0f}}, false, folder);
    SetDirectory("");
    Build();
    Ambient(24.0f);
    EXPECT_EQ(folder.Path(), std::string(directory->Text()));
    ExpectCurrentIs(240, folder.File(Numbered(240)));
}

TEST_F(SelectionTest, NamesThatWouldNotFitAreNeverProbed) {
    WriteFiles({{240, 1.0f}}, true, folder);
    Build();
    // With 990 characters of directory no name fits in 1000: nothing is
    // probed or loaded, and nothing is cut into another name.
    SetDirectory(std::string(990, 'x'));
    Ambient(24.0f);
    ExpectNothingSelected();
}

TEST_F(SelectionTest, ListLeavesOutNamesLongerThan259) {
    // A current directory of 240 characters: kivset240.kiv fits, a longer name does not.
    std::string deep = folder.Path();
    while (deep.size() < 240) {
        deep += kPathSeparator + std::string(std::min<size_t>(100, 240 - deep.size() - 1), 'q');
        ASSERT_TRUE(std::filesystem::create_directory(deep));
    }
    ASSERT_EQ(240u, deep.size());
    ScopedCurrentDirectory inside(deep);
    ASSERT_TRUE(calset::WriteCalibrationSet(deep + kPathSeparator + "kivset240.kiv", TaggedSet(240, 1.0f)));
    ASSERT_TRUE(calset::WriteCalibrationSet(deep + kPathSeparator + "kivset240000000.kiv", TaggedSet(241, 1.0f)));
    Build();
    EXPECT_EQ(1, list->Count());
    EXPECT_TRUE(list->Contains((deep + kPathSeparator + "kivset240.kiv").c_str()));
    SetDirectory(deep);
    Ambient(24.0f);
    ExpectCurrentIs(240, deep + kPathSeparator + "kivset240.kiv");
}

TEST_F(SelectionTest, ListIsKeptWhenTheDirectoryHasNoMatch) {
    WriteFiles({{240, 1.0f}}, false, folder);
    Build();
    ASSERT_EQ(1, list->Count());
    {
        TempDir empty;
        ScopedCurrentDirectory inside(empty.Path());
        Build();
    }
    EXPECT_EQ(1, list->Count());
}

TEST_F(ProcessSelectionTest, WhileRunningTheTemperatureWaitsForSetDatCompensateMode) {
    WriteFiles({{240, 1.0f}, {300, 2.0f}}, true, folder);
    Build();
    SetRunning(true);
    ChangeTheDatFile(30.0f);
    ExpectNothingSelected();
    EXPECT_EQ(30.0f, DeferredTemp());
    SetDatCompensateMode(5);
    ExpectCurrentIs(300, folder.File(Numbered(300)));
    SetRunning(false);

    // Not running: at once, and the recorded temperature stays.
    ChangeTheDatFile(24.0f);
    ExpectCurrentIs(240, folder.File(Numbered(240)));
    EXPECT_EQ(30.0f, DeferredTemp());
    SetDatCompensateMode(0);  // selects for the recorded 30.0 again
    ExpectCurrentIs(300, folder.File(Numbered(300)));
}

TEST_F(ProcessSelectionTest, DeferredOutOfRangeSelectsNothing) {
    WriteFiles({{240, 1.0f}}, true, folder);
    Build();
    SetRunning(true);
    ChangeTheDatFile(0.0f);  // as DeferredTemp is at load
    SetRunning(false);
    SetDatCompensateMode(0);
    ExpectNothingSelected();
}

}  // namespace
}  // namespace ircam::test

namespace ircam::test {
namespace {

// A pair whose one file fails to load: the current set stays as it was
// (interpolating with what the failed slot holds would give a set that
// matches no file), whichever of the two fails, and the reader's message
// is the one the user sees.
TEST_F(SelectionTest, AFailedLoadOfThePairLeavesTheCurrentSet) {
    for (int damaged : {300, 240}) {
        calset::CalibrationSet good = TaggedSet(damaged == 300 ? 240 : 300, 100.0f);
        calset::CalibrationSet bad = TaggedSet(damaged, 200.0f);
        bad.endMarker = 1978;
        ASSERT_TRUE(calset::WriteCalibrationSet(folder.File(Numbered(damaged == 300 ? 240 : 300)), good));
        ASSERT_TRUE(calset::WriteCalibrationSet(folder.File(Numbered(damaged)), bad));
        list->Clear();
        Build();
        const size_t messagesBefore = fake.Messages().size();
        Ambient(27.0f);
        double d = 0, e = 0;
        store->GetDAndE(&d, &e);
        EXPECT_EQ(kSentinel, d) << "kivset" << damaged << ".kiv damaged";
        EXPECT_EQ(-1.0f, store->SlotTables(Slot::Current).offset[0]) << "kivset" << damaged << ".kiv damaged";
        const auto messages = fake.Messages();
        ASSERT_EQ(messagesBefore + 1, messages.size());
        EXPECT_EQ(kBadFormat, messages.back().text);
    }
    // Both whole again: the pair is interpolated.
    ASSERT_TRUE(calset::WriteCalibrationSet(folder.File(Numbered(240)), TaggedSet(240, 100.0f)));
    ASSERT_TRUE(calset::WriteCalibrationSet(folder.File(Numbered(300)), TaggedSet(300, 200.0f)));
    Ambient(27.0f);
    EXPECT_NEAR(150.0f, store->SlotTables(Slot::Current).offset[0], 1e-3);
}

// The first listing fails (no descriptor left, say): it is not taken for an
// empty folder for the life of the process; the next call lists again.
TEST_F(ProcessSelectionTest, AFailedListingIsTriedAgainAtTheNextCall) {
    WriteFiles({{240, 5.0f}}, false, folder);
    ReturnListBuildTurn();  // as if no call had built the list yet
    fake.InjectFault({platform::FaultOp::FindFiles, 0, 1});
    ChangeTheDatFile(24.0f);
    EXPECT_EQ(1, fake.FaultHits(platform::FaultOp::FindFiles));
    ExpectNothingSelected();
    ChangeTheDatFile(24.0f);
    ExpectCurrentIs(240, folder.File(Numbered(240)));
    EXPECT_EQ(5.0f, store->SlotTables(Slot::Current).offset[0]);
    // Built now: no further listing.
    const int listings = fake.Calls(platform::FaultOp::FindFiles);
    ChangeTheDatFile(24.0f);
    EXPECT_EQ(listings, fake.Calls(platform::FaultOp::FindFiles));
}

}  // namespace
}  // namespace ircam::test
