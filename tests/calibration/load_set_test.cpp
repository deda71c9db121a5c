// Tests of the calibration-set reader: what a load gives, what the file's
// shape (cut, markers, record counts) makes of it, and that a failed load
// changes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/messages.h"
#include "calibration/calib_data.h"
#include "measurement/camera_params.h"
#include "support/calib_test_util.h"
#include "support/fake_fixture.h"
#include "support/temp_dir.h"

namespace ircam::test {
namespace {

using calset::CalibrationSet;
using Slot = CCalibData::Slot;

// "数据格式不对"
const std::string kBadFormat = "\xca\xfd\xbe\xdd\xb8\xf1\xca\xbd\xb2\xbb\xb6\xd4";
// "該兩點數據格式爲老版本"
const std::string kOldFormat =
    "\xd4\x93\x83\xc9\xfc\x63\x94\xb5\x93\xfe\xb8\xf1\xca\xbd\xa0\x91\xc0\xcf\xb0\xe6\xb1\xbe";

// The message box a load is expected to show. It is independent of the result: an old-format file
// can still load, and a cut file can fail without a message.
enum class Message { None, BadFormat, OldFormat };

// Everything a load can change, as one snapshot.
struct StoreState {
    // The tables are copied into vectors, so a snapshot keeps its values when a later load changes
    // the store.
    std::vector<float> offset, gain;
    double d = 0, e = 0;
    int32_t header[4] = {};
    int32_t post = 0;
    std::string cameraNo;
    std::string lastPath;
    double paramsTag = 0;  // ReferenceTemperature of the live CameraParams block

    // Only the tables, D and E depend on the slot. The header, post value, camera number, path and
    // parameter block exist once per store and belong to the file read last, whichever slot it
    // went to.
    static StoreState Of(const CCalibData& store, Slot slot) {
        StoreState s;
        const CCalibData::Tables& t = store.SlotTables(slot);
        s.offset.assign(t.offset, t.offset + kFramePixels);
        s.gain.assign(t.gain, t.gain + kFramePixels);
        s.d = store.SlotD(slot);
        s.e = store.SlotE(slot);
        store.CopyHeader(s.header);
        s.post = store.PostTableValue();
        char number[10];
        store.CopyCameraNo(number);
        s.cameraNo = number;
        s.lastPath = store.LastPath();
        s.paramsTag = store.Scale().Params().Snapshot().ReferenceTemperature;
        return s;
    }
};

// The tables are compared as whole vectors inside EXPECT_TRUE, so a mismatch prints one short text
// instead of the table contents.
void ExpectSame(const StoreState& a, const StoreState& b) {
    EXPECT_TRUE(a.offset == b.offset) << "offset table changed";
    EXPECT_TRUE(a.gain == b.gain) << "gain table changed";
    EXPECT_EQ(a.d, b.d);
    EXPECT_EQ(a.e, b.e);
    EXPECT_EQ(0, std::memcmp(a.header, b.header, sizeof a.header));
    EXPECT_EQ(a.post, b.post);
    EXPECT_EQ(a.cameraNo, b.cameraNo);
    EXPECT_EQ(a.lastPath, b.lastPath);
    EXPECT_EQ(a.paramsTag, b.paramsTag);
}

// A set whose tables differ from pixel to pixel, to catch order and offset faults.
CalibrationSet RampSet(int tag) {
    // The offset rises by 1 per pixel and the gain falls by 0.5. A shift by one pixel or a swap of
    // the two tables therefore shows: pixel 1 has offset 1.25 and gain -0.5.
    CalibrationSet set = TaggedSet(tag, 0.0f);
    for (int i = 0; i < kFramePixels; ++i) {
        set.offset[static_cast<size_t>(i)] = static_cast<float>(i) + 0.25f;
        set.gain[static_cast<size_t>(i)] = static_cast<float>(i) * -0.5f;
    }
    return set;
}

// Every test starts with first.kiv (tag 1, offset 10, gain 2) in the current slot. A failed load
// thus has non-zero values to preserve, and values left over from it differ from those of the file
// under test.
class LoadSetTest : public FakePlatformTest {
protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        store = NewStore();
        first = folder.File("first.kiv");
        ASSERT_TRUE(calset::WriteCalibrationSet(first, TaggedSet(1, 10.0f, 2.0f)));
        ASSERT_TRUE(store->LoadSet(first.c_str(), Slot::Current));
        // The tests read the message list from its beginning, so it must be empty here for a later
        // message to belong to the load under test.
        ASSERT_TRUE(fake.Messages().empty());
    }

    std::vector<platform::FakePlatform::MessageRecord> Messages() { return fake.Messages(); }

    TempDir folder;
    std::unique_ptr<CCalibData> store;
    std::string first;
};

TEST_F(LoadSetTest, FreshStoreIsAllZero) {
    std::unique_ptr<CCalibData> fresh = NewStore();
    for (Slot slot : {Slot::Current, Slot::Lower, Slot::Upper}) {
        const CCalibData::Tables& t = fresh->SlotTables(slot);
        // Sampling every 997th pixel keeps the check short; 997 is prime, so the samples do not
        // all fall in the same image columns.
        for (int i = 0; i < kFramePixels; i += 997) {
            ASSERT_EQ(0.0f, t.offset[i]);
            ASSERT_EQ(0.0f, t.gain[i]);
        }
        EXPECT_EQ(0.0, fresh->SlotD(slot));
        EXPECT_EQ(0.0, fresh->SlotE(slot));
    }
    // The outputs start with values other than the expected ones, so a getter that writes nothing
    // fails the test.
    double d = -1, e = -1;
    fresh->GetDAndE(&d, &e);
    EXPECT_EQ(0.0, d);
    EXPECT_EQ(0.0, e);
    char number[10] = "xxxxxxxxx";
    fresh->CopyCameraNo(number);
    EXPECT_STREQ("", number);
    EXPECT_STREQ("", fresh->LastPath());
}

TEST_F(LoadSetTest, LoadsEveryFieldInPlace) {
    CalibrationSet set = RampSet(7);
    // TaggedSet gives E as the negated tag, here -7. A value unrelated to D shows that E is read
    // from its own place in the file.
    set.e = 2.5;
    const std::string path = folder.File("ramp.kiv");
    ASSERT_TRUE(calset::WriteCalibrationSet(path, set));
    ASSERT_TRUE(store->LoadSet(path.c_str(), Slot::Current));
    StoreState s = StoreState::Of(*store, Slot::Current);
    EXPECT_TRUE(s.offset == set.offset);
    EXPECT_TRUE(s.gain == set.gain);
    EXPECT_EQ(7.0, s.d);
    EXPECT_EQ(2.5, s.e);
    EXPECT_EQ(7, s.header[0]);
    EXPECT_EQ(10, s.header[3]);
    EXPECT_EQ(1007, s.post);
    EXPECT_EQ("CAM7", s.cameraNo);
    EXPECT_EQ(path, s.lastPath);
    EXPECT_EQ(7.0, s.paramsTag);
    double d = 0, e = 0;
    store->GetDAndE(&d, &e);
    EXPECT_EQ(7.0, d);
    EXPECT_EQ(2.5, e);
    // True because the file read last went into the current slot; a later load into another slot
    // turns it false.
    EXPECT_TRUE(store->CurrentFromLastPath());
    EXPECT_TRUE(Messages().empty());
}

// How the second file is shaped, and what loading it must give.
struct ShapeCase {
    // Also becomes part of the googletest name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    // Changes a valid set before it is written: a field value, the number of records, or where the
    // body or the whole file ends.
    std::function<void(CalibrationSet&)> shape;
    bool loads;
    Message message;
    bool takesParams;  // the CameraParams block comes from this file
};

// googletest finds this function by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class LoadShapeTest : public LoadSetTest, public ::testing::WithParamInterface<ShapeCase> {};

// P of a set with n records written.
long long P(const CalibrationSet& set) { return calset::ParamsOffset(set); }

// P is where the parameter block starts, after the records. From P come 116 bytes of parameters,
// doubles up to P + 140, the format marker and a float ending at P + 148. bodyBytes cuts the body,
// but the tail with camera number and end marker still follows, so a reader past the cut takes
// tail bytes for body fields. A file of exactly P bytes loads and keeps the old parameters; one
// that ends inside a field fails. totalBytes cuts the finished file, so the end marker is damaged
// too.
const ShapeCase kShapes[] = {
    {"complete", [](CalibrationSet&) {}, true, Message::None, true},
    {"wrong_end_marker", [](CalibrationSet& s) { s.endMarker = 1978; }, false, Message::BadFormat, false},
    {"shorter_than_end_marker", [](CalibrationSet& s) { s.totalBytes = 3; }, false, Message::BadFormat, false},
    {"end_marker_cut_off", [](CalibrationSet& s) { s.totalBytes = calset::FullBodyBytes(s) + 11; }, false,
     Message::BadFormat, false},
    {"negative_record_count_is_zero", [](CalibrationSet& s) { s.recordCountField = -5; s.recordsWritten = 0; },
     true, Message::None, true},
    {"some_records", [](CalibrationSet& s) { s.recordCountField = 37; }, true, Message::None, true},
    {"record_count_clamped", [](CalibrationSet& s) { s.recordCountField = 100000; s.recordsWritten = 76800; },
     true, Message::None, true},
    {"size_equal_to_P_keeps_params",
     [](CalibrationSet& s) { s.recordCountField = 5; s.bodyBytes = P(s) - calset::kTailBytes; }, true,
     Message::None, false},
    {"records_missing",
     [](CalibrationSet& s) { s.recordCountField = 100; s.recordsWritten = 50; s.bodyBytes = P(s); }, false,
     Message::None, false},
    {"cut_in_offset_table", [](CalibrationSet& s) { s.bodyBytes = 16 + 500000; }, false, Message::None, false},
    {"cut_in_gain_table", [](CalibrationSet& s) { s.bodyBytes = calset::kGainTableAt + 4; }, false,
     Message::None, false},
    {"cut_in_header", [](CalibrationSet& s) { s.bodyBytes = 6; }, false, Message::None, false},
    {"cut_in_D", [](CalibrationSet& s) { s.bodyBytes = calset::kDAt + 4; }, false, Message::None, false},
    {"cut_in_record_count", [](CalibrationSet& s) { s.bodyBytes = calset::kRecordCountAt + 2; }, false,
     Message::None, false},
    {"cut_in_params", [](CalibrationSet& s) { s.bodyBytes = P(s) + 50; }, false, Message::None, false},
    {"tail_after_params", [](CalibrationSet& s) { s.bodyBytes = P(s) + 116; }, true, Message::None, true},
    {"tail_after_first_double", [](CalibrationSet& s) { s.bodyBytes = P(s) + 124; }, true, Message::None, true},
    {"tail_after_doubles_marker_from_camera_number", [](CalibrationSet& s) { s.bodyBytes = P(s) + 140; }, true,
     Message::OldFormat, true},
    {"tail_after_doubles_camera_number_reads_as_marker",
     [](CalibrationSet& s) {
         s.bodyBytes = P(s) + 140;
         // The body ends at P + 140, so the format marker is read from the first four camera
         // number bytes. 'I', 'N', 0, 0 is 0x4E49 = 20041 in little-endian order, which passes
         // without the old-format message that 20040 brings. The camera number itself then reads
         // as "IN".
         s.cameraNumber = {'I', 'N', '\0', '\0', 'X', 'Y', 'Z', '1', '2'};
     },
     true, Message::None, true},
    {"marker_cut_short", [](CalibrationSet& s) { s.bodyBytes = P(s) + 128; }, false, Message::None, false},
    {"final_float_cut_short", [](CalibrationSet& s) { s.bodyBytes = P(s) + 132; }, false, Message::OldFormat,
     false},
    {"old_format_marker", [](CalibrationSet& s) { s.formatMarker = 20040; }, true, Message::OldFormat, true},
    {"bytes_after_the_final_float_ignored", [](CalibrationSet& s) { s.bodyBytes = P(s) + 148 + 100; }, true,
     Message::None, true},
};

// The file under test has tag 2 and the set already loaded has tag 1, so each checked value tells
// which of the two files it came from.
TEST_P(LoadShapeTest, GivesTheFileOrNothing) {
    const ShapeCase& c = GetParam();
    CalibrationSet set = RampSet(2);
    c.shape(set);
    const std::string path = folder.File("second.kiv");
    ASSERT_TRUE(calset::WriteCalibrationSet(path, set));
    const StoreState before = StoreState::Of(*store, Slot::Current);

    EXPECT_EQ(c.loads, store->LoadSet(path.c_str(), Slot::Current));

    const auto messages = Messages();
    if (c.message == Message::None) {
        // googletest evaluates the streamed text only when the check fails, so front() is not
        // called on an empty list.
        EXPECT_TRUE(messages.empty()) << messages.front().text;
    } else {
        // ASSERT is needed here because the checks below index the first message.
        ASSERT_EQ(1u, messages.size());
        if (c.message == Message::BadFormat) {
            EXPECT_EQ(kBadFormat, messages[0].text);
            EXPECT_EQ(std::string(kCaptionNotice), messages[0].caption);
            EXPECT_EQ(platform::kMessageOk | platform::kMessageIconWarning, messages[0].style);
        } else {
            EXPECT_EQ(kOldFormat, messages[0].text);
            EXPECT_EQ("", messages[0].caption);
            EXPECT_EQ(platform::kMessageOk, messages[0].style);
        }
    }

    const StoreState after = StoreState::Of(*store, Slot::Current);
    // A failed load must leave the whole snapshot as it was, even where a message was shown or
    // most of the file had already been read.
    if (!c.loads) {
        ExpectSame(before, after);
        return;
    }
    EXPECT_TRUE(after.offset == set.offset);
    EXPECT_TRUE(after.gain == set.gain);
    EXPECT_EQ(2.0, after.d);
    EXPECT_EQ(-2.0, after.e);
    EXPECT_EQ(2, after.header[0]);
    EXPECT_EQ(1002, after.post);
    EXPECT_EQ(path, after.lastPath);
    // A file that ends at P has no parameter block: the tables are replaced, but the block of
    // first.kiv with tag 1 stays live.
    EXPECT_EQ(c.takesParams ? 2.0 : 1.0, after.paramsTag);
    std::string number(set.cameraNumber.data(), 9);
    // c_str() ends the expected text at the first zero byte, as the store does, so the nine raw
    // bytes can hold zeros in the middle.
    EXPECT_EQ(number.c_str(), after.cameraNo);
}

INSTANTIATE_TEST_SUITE_P(Shapes, LoadShapeTest, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

TEST_F(LoadSetTest, RecordCountClampedStepsOverExactly614400Bytes) {
    // The block is taken from right after 76,800 records, whatever the count says.
    CalibrationSet set = TaggedSet(3, 0.0f);
    // The count is limited to 76,800 records of 8 bytes, which is 614,400 bytes. Stepping over
    // 100,000 records would skip 800,000 bytes and miss the block.
    set.recordCountField = 100000;
    set.recordsWritten = 76800;
    const std::string path = folder.File("many.kiv");
    ASSERT_TRUE(calset::WriteCalibrationSet(path, set));
    // Checks the test file itself: the block must really lie right after the 76,800 written
    // records, or the checks below would prove nothing.
    ASSERT_EQ(calset::kRecordsAt + 614400, calset::ParamsOffset(set));
    ASSERT_TRUE(store->LoadSet(path.c_str(), Slot::Current));
    EXPECT_EQ(3.0, store->Scale().Params().Snapshot().ReferenceTemperature);
    EXPECT_EQ(3.0, store->Scale().Params().Snapshot().Coefficients[0]);
}

TEST_F(LoadSetTest, CameraNumberEndsAtItsFirstZero) {
    CalibrationSet set = TaggedSet(4, 0.0f);
    set.cameraNumber = {'A', 'B', '\0', 'C', 'D', 'E', 'F', 'G', 'H'};
    const std::string path = folder.File("zero.kiv");
    ASSERT_TRUE(calset::WriteCalibrationSet(path, set));
    ASSERT_TRUE(store->LoadSet(path.c_str(), Slot::Current));
    char number[10];
    store->CopyCameraNo(number);
    EXPECT_STREQ("AB", number);

    // Nine characters fill the field in the file, so the terminator has to come from the store;
    // this is why callers pass a buffer of ten.
    calset::SetCameraNumber(set, "123456789");  // all nine, no terminator in the file
    ASSERT_TRUE(calset::WriteCalibrationSet(path, set));
    ASSERT_TRUE(store->LoadSet(path.c_str(), Slot::Current));
    store->CopyCameraNo(number);
    EXPECT_STREQ("123456789", number);
}

// None of these paths names a readable file, so there is no message. An existing regular file of
// three bytes does bring the bad-format message.
TEST_F(LoadSetTest, MissingOrUnfittingPathLoadsNothingSilently) {
    const StoreState before = StoreState::Of(*store, Slot::Current);
    EXPECT_FALSE(store->LoadSet(folder.File("absent.kiv").c_str(), Slot::Current));
    EXPECT_FALSE(store->LoadSet(folder.Path().c_str(), Slot::Current));  // a directory
    EXPECT_FALSE(store->LoadSet(nullptr, Slot::Current));
    // 1000 characters do not fit LastPath: the file is not loaded under a cut name.
    std::string longPath = folder.Path() + "/" + std::string(1000, 'a');
    EXPECT_FALSE(store->LoadSet(longPath.c_str(), Slot::Current));
    EXPECT_TRUE(Messages().empty());
    ExpectSame(before, StoreState::Of(*store, Slot::Current));
}

TEST_F(LoadSetTest, PathOf999CharactersFits) {
#ifdef _WIN32
    // GTEST_SKIP returns from the test body, so nothing below runs on Windows.
    GTEST_SKIP() << "the ANSI file functions of Windows take paths of at most 259 characters";
#endif
    // Most file systems limit one name to 255 bytes: reach 999 through directories.
    std::string path = folder.Path();
    // Each round adds 200 characters. The loop ends with 2 to 201 left, which leaves a slash and a
    // last name of 1 to 200 characters. A folder path of 30 grows to 830, and the last name gets
    // 168. The subtraction is unsigned, so the folder path must be shorter than 998 characters.
    while (999 - path.size() > 201) {
        path += "/" + std::string(199, 'd');
        std::filesystem::create_directory(path);
    }
    path += "/" + std::string(999 - path.size() - 1, 'k');
    ASSERT_EQ(999u, path.size());
    ASSERT_TRUE(calset::WriteCalibrationSet(path, TaggedSet(5, 0.0f)));
    ASSERT_TRUE(store->LoadSet(path.c_str(), Slot::Current));
    EXPECT_EQ(path, store->LastPath());
}

TEST_F(LoadSetTest, LowerAndUpperLoadsLeaveTheCurrentSet) {
    const StoreState current = StoreState::Of(*store, Slot::Current);
    const std::string lower = folder.File("lower.kiv");
    const std::string upper = folder.File("upper.kiv");
    ASSERT_TRUE(calset::WriteCalibrationSet(lower, TaggedSet(20, 100.0f, 3.0f)));
    ASSERT_TRUE(calset::WriteCalibrationSet(upper, TaggedSet(30, 200.0f, 5.0f)));
    ASSERT_TRUE(store->LoadSet(lower.c_str(), Slot::Lower));
    ASSERT_TRUE(store->LoadSet(upper.c_str(), Slot::Upper));

    const CCalibData::Tables& now = store->SlotTables(Slot::Current);
    // Only the tables, D and E are compared here, because the fields shared by the slots are
    // expected to change with each load.
    EXPECT_TRUE(std::equal(current.offset.begin(), current.offset.end(), now.offset));
    EXPECT_TRUE(std::equal(current.gain.begin(), current.gain.end(), now.gain));
    double d = 0, e = 0;
    store->GetDAndE(&d, &e);
    EXPECT_EQ(current.d, d);
    EXPECT_EQ(current.e, e);

    EXPECT_EQ(100.0f, store->SlotTables(Slot::Lower).offset[123]);
    EXPECT_EQ(3.0f, store->SlotTables(Slot::Lower).gain[123]);
    EXPECT_EQ(20.0, store->SlotD(Slot::Lower));
    EXPECT_EQ(-20.0, store->SlotE(Slot::Lower));
    EXPECT_EQ(200.0f, store->SlotTables(Slot::Upper).offset[kFramePixels - 1]);
    EXPECT_EQ(30.0, store->SlotD(Slot::Upper));

    // The shared fields hold what the file read last gave.
    StoreState shared = StoreState::Of(*store, Slot::Upper);
    EXPECT_EQ(30, shared.header[0]);
    EXPECT_EQ(1030, shared.post);
    EXPECT_EQ("CAM30", shared.cameraNo);
    EXPECT_EQ(upper, shared.lastPath);
    EXPECT_EQ(30.0, shared.paramsTag);
    // The last path now names upper.kiv, which is not the file the current set came from.
    EXPECT_FALSE(store->CurrentFromLastPath());
}

TEST_F(LoadSetTest, FailedLoadIntoAnotherSlotKeepsThatSlot) {
    const std::string lower = folder.File("lower.kiv");
    ASSERT_TRUE(calset::WriteCalibrationSet(lower, TaggedSet(20, 100.0f)));
    ASSERT_TRUE(store->LoadSet(lower.c_str(), Slot::Lower));
    CalibrationSet cut = TaggedSet(21, 111.0f);
    // The cut lies inside the gain table, so the offset table with its value 111 can be read
    // completely before the load fails. Reading straight into the slot would leave those offsets
    // behind.
    cut.bodyBytes = calset::kGainTableAt + 1000;
    const std::string broken = folder.File("broken.kiv");
    ASSERT_TRUE(calset::WriteCalibrationSet(broken, cut));
    const StoreState before = StoreState::Of(*store, Slot::Lower);
    EXPECT_FALSE(store->LoadSet(broken.c_str(), Slot::Lower));
    ExpectSame(before, StoreState::Of(*store, Slot::Lower));
    // And the spare table pair it used does not leak into the next good load.
    ASSERT_TRUE(store->LoadSet(first.c_str(), Slot::Upper));
    // The expected value is 10 from first.kiv; 111 would be left over from the broken file, and
    // 100 would belong to the lower slot.
    EXPECT_EQ(10.0f, store->SlotTables(Slot::Upper).offset[0]);
    EXPECT_EQ(100.0f, store->SlotTables(Slot::Lower).offset[0]);
}

}  // namespace
}  // namespace ircam::test
