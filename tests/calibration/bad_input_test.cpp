// Calibration files that are not what their names say: a FIFO, a
// directory, a 200 MB file. Each gives its documented result without
// blocking and without touching the store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "calibration/calib_data.h"
#include "calibration/file_format.h"
#include "support/calib_test_util.h"
#include "support/fake_fixture.h"
#include "support/message_texts.h"
#include "support/temp_dir.h"

namespace ircam::test {
namespace {

using Slot = CCalibData::Slot;

class BadCalibrationFileTest : public FakePlatformTest {
protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        store = NewStore();
        good = folder.File("kivset200.kiv");
        ASSERT_TRUE(calset::WriteCalibrationSet(good, TaggedSet(20, 5.0f, 2.0f)));
        ASSERT_TRUE(store->LoadSet(good.c_str(), Slot::Current));
        seen = fake.Messages().size();
    }

    // The message texts shown since the last call.
    std::vector<std::string> NewMessages() {
        std::vector<std::string> texts;
        const auto all = fake.Messages();
        for (size_t i = seen; i < all.size(); ++i) texts.push_back(all[i].text);
        seen = all.size();
        return texts;
    }

    // The current set is still the one of kivset200.kiv.
    void ExpectStoreUnchanged() {
        EXPECT_EQ(5.0f, store->SlotTables(Slot::Current).offset[777]);
        EXPECT_EQ(2.0f, store->SlotTables(Slot::Current).gain[777]);
        EXPECT_EQ(20.0, store->SlotD(Slot::Current));
        EXPECT_EQ(good, store->LastPath());
    }

    TempDir folder;
    std::unique_ptr<CCalibData> store;
    std::string good;
    size_t seen = 0;
};

TEST_F(BadCalibrationFileTest, FifoOrDirectoryIsNoCalibrationSetAndNeverBlocks) {
    std::vector<std::string> paths;
    const std::string directory = folder.File("kivset300.kiv");
    std::filesystem::create_directory(directory);
    paths.push_back(directory);
#ifndef _WIN32
    const std::string fifo = folder.File("kivset240.kiv");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    paths.push_back(fifo);
#endif
    // Opening a FIFO without a writer would wait for one: the reader must
    // not get that far.
    for (const std::string& path : paths) {
        EXPECT_FALSE(store->LoadSet(path.c_str(), Slot::Current)) << path;
        EXPECT_FALSE(store->LoadSet(path.c_str(), Slot::Upper)) << path;
    }
    EXPECT_TRUE(NewMessages().empty()) << "a file that does not exist as one shows nothing";
    ExpectStoreUnchanged();
}

TEST_F(BadCalibrationFileTest, SlopeIntoAFileReplacedByAFifoOrADirectoryIsRefused) {
#ifdef _WIN32
    const bool kinds[] = {false};
#else
    const bool kinds[] = {true, false};
#endif
    for (bool fifo : kinds) {
        ASSERT_TRUE(store->LoadSet(good.c_str(), Slot::Current));
        std::filesystem::remove(good);
        if (fifo) {
#ifndef _WIN32
            ASSERT_EQ(0, ::mkfifo(good.c_str(), 0600));
#endif
        } else {
            std::filesystem::create_directory(good);
        }
        EXPECT_EQ(-1, store->SetSlope(0.75)) << (fifo ? "FIFO" : "directory");
        EXPECT_EQ(20.0, store->SlotD(Slot::Current));
        std::filesystem::remove(good);
        ASSERT_TRUE(calset::WriteCalibrationSet(good, TaggedSet(20, 5.0f, 2.0f)));
    }
}

// A sparse file of 200 MB named like a calibration set. The reader reads
// the end marker from its end and the fixed part from its start; it never
// reads the file as a whole.
TEST_F(BadCalibrationFileTest, TwoHundredMegabyteFileIsReadOnlyWhereTheFormatSays) {
    constexpr long long kSize = 200LL * 1024 * 1024;
    const std::string big = folder.File("kivset240.kiv");
    {
        std::ofstream out(big, std::ios::binary);
        ASSERT_TRUE(out);
    }
    std::filesystem::resize_file(big, kSize);  // all zero: end marker 0

    EXPECT_FALSE(store->LoadSet(big.c_str(), Slot::Current));
    EXPECT_EQ(std::vector<std::string>{kBadFormat}, NewMessages());
    ExpectStoreUnchanged();

    // The same size with the fixed part of a valid file at its start and
    // the end marker at its end: the parameter block, doubles and marker
    // come from the zeros after the fixed part, so the marker says old
    // format, and the load succeeds with the file's tables.
    calset::CalibrationSet set = TaggedSet(24, 9.0f, 3.0f);
    std::vector<uint8_t> bytes = calset::Serialize(set);
    bytes.resize(static_cast<size_t>(calfile::kRecordsAt));
    {
        std::fstream io(big, std::ios::binary | std::ios::in | std::ios::out);
        io.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        const int32_t endMarker = calfile::kEndMarker;
        io.seekp(kSize - 4);
        io.write(reinterpret_cast<const char*>(&endMarker), sizeof endMarker);
        ASSERT_TRUE(io);
    }
    EXPECT_TRUE(store->LoadSet(big.c_str(), Slot::Current));
    EXPECT_EQ(std::vector<std::string>{kOldFormat}, NewMessages());
    EXPECT_EQ(9.0f, store->SlotTables(Slot::Current).offset[kFramePixels - 1]);
    EXPECT_EQ(3.0f, store->SlotTables(Slot::Current).gain[0]);
    EXPECT_EQ(24.0, store->SlotD(Slot::Current));
    EXPECT_EQ(big, store->LastPath());
    EXPECT_EQ(kSize, static_cast<long long>(std::filesystem::file_size(big)));
}

}  // namespace
}  // namespace ircam::test
