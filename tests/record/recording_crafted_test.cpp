// recording_crafted_test.cpp - recordings crafted not to fit the layout
// (crafted_recordings.h): each is refused when it is opened, from its file
// and from its image in memory, with the name of what does not fit, and
// the reader's memory untouched (the test command runs these under
// AddressSanitizer). Files that differ from the writers' but fit the
// layout are read.
#include <gtest/gtest.h>

#include <hdf5.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "crafted_recordings.h"
#include "recording.h"
#include "support/temp_dir.h"

namespace ircam::record {
namespace crafted {
// Shown by its name in the test list.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
}  // namespace crafted

namespace {

// The whole file, byte for byte. A file that cannot be opened gives an empty vector and no error.
std::vector<char> Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One test for each Case of crafted::Refused(); the fixture keeps no state of its own, so each
// case makes its file in a fresh TempDir.
class CraftedRecording : public testing::TestWithParam<crafted::Case> {};

TEST_P(CraftedRecording, IsRefusedWithTheNameOfWhatDoesNotFit) {
    const crafted::Case& c = GetParam();
    test::TempDir dir;
    const std::string path = dir.File(std::string(c.name) + ".h5");
    std::string error;
    ASSERT_TRUE(crafted::Write(path, c, &error)) << error;
    EXPECT_EQ(RecordingReader::Open(path, &error), nullptr);
    // rfind from position 0 matches at the very start or nowhere, so the message has to begin with
    // the path.
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.names), std::string::npos) << error;

    // Read after the refusal by path, so both ways of opening meet the same bytes.
    const std::vector<char> image = Bytes(path);
    ASSERT_FALSE(image.empty());
    // Cleared so that the message of the first refusal cannot satisfy the check of the second.
    error.clear();
    EXPECT_EQ(RecordingReader::OpenImage(image.data(), image.size(), "the image", &error), nullptr);
    EXPECT_NE(error.find(c.names), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Recording, CraftedRecording, testing::ValuesIn(crafted::Refused()),
                         [](const testing::TestParamInfo<crafted::Case>& info) {
                             // GoogleTest takes letters, digits and underscores here and wants
                             // each name once, so the name of a new Case has to keep to that; it
                             // is the file's name as well.
                             return std::string(info.param.name);
                         });

// Frames of 1000 in big-endian order.
bool BigEndianFrames(hid_t f) {
    // The old link has to go first: H5Dcreate2 fails when the name is taken.
    H5Ldelete(f, "frames", H5P_DEFAULT);
    const hsize_t dims[3] = {crafted::kValidFrames, kRows, kColumns};
    const hid_t space = H5Screate_simple(3, dims, nullptr);
    // Big-endian in the file, native in memory: HDF5 swaps the bytes in H5Dwrite, so 1000 (0x03E8)
    // is stored as 03 E8. The default properties make the dataset contiguous and uncompressed.
    const hid_t d = H5Dcreate2(f, "frames", H5T_STD_U16BE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    const std::vector<uint16_t> values(static_cast<size_t>(crafted::kValidFrames) * kFramePixels, 1000);
    const bool ok = d >= 0 && H5Dwrite(d, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) >= 0;
    H5Dclose(d);
    H5Sclose(space);
    return ok;
}

TEST(Recording, CraftedVariantsThatFitTheLayoutAreRead) {
    // craft changes the open file and tells whether that worked; check runs twice for each
    // variant, once on the reader from the path and once on the one from memory.
    struct Variant {
        const char* name;
        std::function<bool(hid_t)> craft;
        std::function<void(const RecordingReader&)> check;
    };
    const Variant variants[] = {
        {"as the writer made it", [](hid_t) { return true; },
         [](const RecordingReader& r) {
             EXPECT_EQ(r.metadata().cameraNumber, "CRAFT0001");
             EXPECT_EQ(r.endReason(), "stopped");
         }},
        {"one value as an array of one, big-endian",
         [](hid_t f) {
             const hsize_t one = 1;
             // The exponent bits 0x83 (131) give 2^4 and the mantissa is 1.96875: 16 * 1.96875 =
             // 31.5, which a float holds exactly, so the check may use equality.
             const unsigned char value[4] = {0x41, 0xfc, 0x00, 0x00};  // 31.5, the high byte first
             return crafted::SetAttribute(f, "room_temperature", H5T_IEEE_F32BE, 1, &one, value);
         },
         [](const RecordingReader& r) { EXPECT_EQ(r.metadata().conditions.roomTemperature, 31.5f); }},
        {"strings of fixed length and in ASCII",
         [](hid_t f) {
             // H5T_C_S1 itself cannot be changed, hence the copies. A fixed-length value is passed
             // as its bytes, 15 of them here, a variable-length one as the address of a char
             // pointer, hence &number below.
             const hid_t fixed = H5Tcopy(H5T_C_S1);
             H5Tset_size(fixed, 15);
             H5Tset_strpad(fixed, H5T_STR_NULLPAD);
             const hid_t ascii = H5Tcopy(H5T_C_S1);
             H5Tset_size(ascii, H5T_VARIABLE);
             const char* number = "ASCII0001";
             const bool ok = crafted::SetAttribute(f, "format", fixed, 0, nullptr, kFormatName) &&
                             crafted::SetAttribute(f, "camera_number", ascii, 0, nullptr, &number);
             H5Tclose(fixed);
             H5Tclose(ascii);
             return ok;
         },
         [](const RecordingReader& r) { EXPECT_EQ(r.metadata().cameraNumber, "ASCII0001"); }},
        {"metadata left out",
         [](hid_t f) { return H5Adelete(f, "frames_lost") >= 0 && H5Adelete(f, "camera_number") >= 0; },
         [](const RecordingReader& r) {
             EXPECT_EQ(r.framesLost(), 0u);
             EXPECT_EQ(r.metadata().cameraNumber, "");
         }},
        {"big-endian frames", BigEndianFrames, [](const RecordingReader&) {}},
        {"the measurement as the writer made it", [](hid_t) { return true; },
         [](const RecordingReader& r) {
             // A failing ASSERT leaves this lambda and not the test, so the loop below goes on to
             // the next reader.
             EXPECT_EQ(r.measurementVersion(), kMeasurementVersion);
             ASSERT_EQ(r.regions().size(), 2u);
             EXPECT_EQ(r.regions()[1].name, "box");
             ASSERT_EQ(r.rules().size(), 1u);
             EXPECT_EQ(r.rules()[0].rule.otherRegion, 1);
             ASSERT_EQ(r.alarmEvents().size(), 1u);
             EXPECT_EQ(r.roomGrays(), (std::vector<uint16_t>{8000, 8001, 8002}));
             IrcamRegionStatistics s[2];
             std::string error;
             ASSERT_TRUE(r.ReadStatistics(2, s, &error)) << error;
             EXPECT_EQ(s[1].pixelCount, 3);
         }},
        // A newer measurement is left out, and so is one without its
        // version; the frames read as before.
        {"a newer measurement",
         [](hid_t f) {
             // Derived from the constant, so the case stays a newer version when
             // kMeasurementVersion grows.
             const int32_t two = kMeasurementVersion + 1;
             return crafted::SetAttribute(f, "measurement_version", H5T_STD_I32LE, 0, nullptr, &two);
         },
         [](const RecordingReader& r) {
             // The version found in the file is still reported, although what it describes is left
             // out; a file without the attribute reports 0 in the next variant.
             EXPECT_EQ(r.measurementVersion(), kMeasurementVersion + 1);
             EXPECT_TRUE(r.regions().empty());
             EXPECT_FALSE(r.HasStatistics());
         }},
        {"no measurement_version", [](hid_t f) { return H5Adelete(f, "measurement_version") >= 0; },
         [](const RecordingReader& r) {
             EXPECT_EQ(r.measurementVersion(), 0);
             EXPECT_TRUE(r.rules().empty());
             EXPECT_TRUE(r.alarmEvents().empty());
         }},
    };
    test::TempDir dir;
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        const std::string path = dir.File("variant.h5");
        std::string error;
        ASSERT_TRUE(crafted::WriteValid(path, &error)) << error;
        const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
        ASSERT_GE(f, 0);
        const bool crafted = v.craft(f);
        // Closed before the craft's result is asserted, so a failed craft leaves no file open, and
        // the changes are in the file before Bytes reads it.
        ASSERT_GE(H5Fclose(f), 0);
        ASSERT_TRUE(crafted);
        // Declared before the readers and so destroyed after them: the bytes stay valid as long as
        // the reader made from them lives.
        const std::vector<char> image = Bytes(path);
        std::string imageError;
        const std::unique_ptr<RecordingReader> readers[] = {RecordingReader::Open(path, &error),
                                                            RecordingReader::OpenImage(image.data(), image.size(),
                                                                                       "the image", &imageError)};
        for (const auto& reader : readers) {
            ASSERT_NE(reader, nullptr) << error << imageError;
            ASSERT_EQ(reader->frames(), crafted::kValidFrames);
            std::vector<uint16_t> frame(kFramePixels);
            // The last frame, the furthest into the dataset. For the big-endian variant its pixels
            // also show that the bytes were swapped back: unswapped, 1000 would read as 0xE803,
            // 59395.
            ASSERT_TRUE(reader->ReadFrame(crafted::kValidFrames - 1, frame.data(), &error)) << error;
            EXPECT_EQ(frame, std::vector<uint16_t>(kFramePixels, 1000));
            v.check(*reader);
        }
    }
}

}  // namespace
}  // namespace ircam::record
