// Tests of the calibration-set writer (library and command-line tool)
// against the documented byte layout, independently of the reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "calset.h"
#include "support/temp_dir.h"

namespace ircam::test {
namespace {

// Checks the bytes that the calibration-set writer and its command-line tool produce, by reading
// values back from a buffer at absolute offsets. The library tests fill a set, serialize it in
// memory and probe the result; the tool tests run the executable through the shell and probe the
// file it wrote. Both use one bounds-checked read that copies bytes, so unaligned fields are
// allowed. Past the end it records a failure and gives a zero value, so a short output fails the
// test without a read outside the buffer.
template <typename T>
T At(const std::vector<uint8_t>& bytes, long long offset) {
    T value{};
    EXPECT_LE(static_cast<size_t>(offset) + sizeof value, bytes.size()) << "offset " << offset;
    if (static_cast<size_t>(offset) + sizeof value <= bytes.size()) {
        std::memcpy(&value, bytes.data() + offset, sizeof value);
    }
    return value;
}

// A file that cannot be opened gives an empty vector, because its stream buffer reports end of
// file at the first read.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CalsetWriter, EveryFieldAtItsOffset) {
    // Uniform tables with one marked slot each: the probes of the first elements and of the marked
    // slots tell the two tables apart and show the offsets stored before the gains.
    calset::CalibrationSet set = calset::UniformSet(1.5f, -2.0f);
    set.offset[5] = 42.0f;
    set.gain[calset::kPixels - 1] = 7.0f;
    set.header = {11, 12, 13, 14};
    set.postTableValue = 77;
    set.d = 0.25;
    set.e = -8.5;
    set.recordCountField = 3;
    set.params.ReferenceTemperature = 25.5;
    set.params.TemperatureOffset = 0.75;
    set.doubles = {1.0, 2.0, 3.0};
    set.finalFloat = 9.5f;
    calset::SetCameraNumber(set, "AB12345678XYZ");  // only 9 characters are kept
    const std::vector<uint8_t> b = calset::Serialize(set);

    // 16 header bytes, two tables of 1310720 bytes and 4 + 8 + 8 + 4 bytes of single fields make
    // 2621480; three records of 8 bytes follow, so p is 2621504.
    const long long p = 2621480 + 8 * 3;
    ASSERT_EQ(p, calset::ParamsOffset(set));
    ASSERT_EQ(static_cast<size_t>(p + 161), b.size());
    EXPECT_EQ(11, At<int32_t>(b, 0));
    EXPECT_EQ(14, At<int32_t>(b, 12));
    EXPECT_EQ(-2.0f, At<float>(b, 16));
    EXPECT_EQ(42.0f, At<float>(b, 16 + 4 * 5));
    EXPECT_EQ(1.5f, At<float>(b, 1310736));
    EXPECT_EQ(7.0f, At<float>(b, 1310736 + 4LL * (calset::kPixels - 1)));
    EXPECT_EQ(77, At<int32_t>(b, 2621456));
    EXPECT_EQ(0.25, At<double>(b, 2621460));
    EXPECT_EQ(-8.5, At<double>(b, 2621468));
    EXPECT_EQ(3, At<int32_t>(b, 2621476));
    EXPECT_EQ(2, At<int32_t>(b, 2621480 + 16));   // record 2: 2, -2
    EXPECT_EQ(-2, At<int32_t>(b, 2621480 + 20));
    EXPECT_EQ(25.5, At<double>(b, p + 80));
    EXPECT_EQ(0.75, At<double>(b, p + 108));
    // The doubles lie at p + 116, 124 and 132, so the last one also shows that the parameter block
    // is 116 bytes long.
    EXPECT_EQ(3.0, At<double>(b, p + 132));
    EXPECT_EQ(20041, At<int32_t>(b, p + 140));
    EXPECT_EQ(9.5f, At<float>(b, p + 144));
    // The camera number has no terminator: its nine bytes end at p + 157, where the end marker
    // starts.
    EXPECT_EQ(0, std::memcmp("AB1234567", b.data() + p + 148, 9));
    EXPECT_EQ(1979, At<int32_t>(b, p + 157));
}

TEST(CalsetWriter, CutsAndCounts) {
    calset::CalibrationSet set = calset::UniformSet(1.0f, 0.0f);
    set.recordCountField = 100000;  // clamped like the reader: 76,800 records
    EXPECT_EQ(2621480 + 614400, calset::ParamsOffset(set));
    set.recordCountField = -5;
    EXPECT_EQ(0, calset::RecordsWritten(set));
    // The field still holds -5 here, so an explicit number of records takes precedence over the
    // count derived from the field.
    set.recordsWritten = 2;  // written whatever the field says
    EXPECT_EQ(2, calset::RecordsWritten(set));

    set.recordsWritten = 0;
    // No records are written, the body is cut after the 116 bytes of parameters, and the tail of 9
    // + 4 bytes is still appended: 116 + 13 = 129.
    set.bodyBytes = 2621480 + 116;  // the tail right after the parameter block
    std::vector<uint8_t> b = calset::Serialize(set);
    ASSERT_EQ(static_cast<size_t>(2621480 + 129), b.size());
    EXPECT_EQ(1979, At<int32_t>(b, static_cast<long long>(b.size()) - 4));

    // bodyBytes is still set, so this length holds for the whole output, tail included.
    set.totalBytes = 100;
    EXPECT_EQ(100u, calset::Serialize(set).size());

    calset::EnvFile env;
    env.values = {21.5f, 22.0f, 22.5f};
    b = calset::Serialize(env);
    // Two 4-byte fields and three floats: 8 + 12 = 20 bytes, with the third value at 16.
    ASSERT_EQ(20u, b.size());
    EXPECT_EQ(21076, At<int32_t>(b, 0));
    EXPECT_EQ(22.5f, At<float>(b, 16));
    env.totalBytes = 9;
    EXPECT_EQ(9u, calset::Serialize(env).size());
}

// ---- the command-line tool

struct ToolRun {
    // The value of std::system as it came, not a decoded exit code; the tests compare it with zero
    // only.
    int status;
    std::string out, err;
};

// Blocks until the tool has ended, so both output files are complete when they are read. The paths
// built here are quoted, but arguments goes to the shell as it stands, so callers quote the paths
// inside it. Runs in the same directory overwrite each other's output files.
ToolRun RunTool(const TempDir& dir, const std::string& arguments) {
    const std::string tool = std::string(IRCAM_TOOLS_DIR) + "/calset/ircam-calset";
    const std::string out = dir.File("stdout.txt"), err = dir.File("stderr.txt");
    const std::string command = "'" + tool + "' " + arguments + " >'" + out + "' 2>'" + err + "'";
    const int status = std::system(command.c_str());
    auto text = [](const std::string& path) {
        std::vector<uint8_t> bytes = ReadAll(path);
        return std::string(bytes.begin(), bytes.end());
    };
    return {status, text(out), text(err)};
}

TEST(CalsetTool, HelpListsEveryOptionWithDefaults) {
    TempDir dir;
    const ToolRun run = RunTool(dir, "--help");
    EXPECT_EQ(0, run.status);
    for (const char* option : {"--out", "--kind", "--gain", "--offset", "--header", "--post-table", "--d", "--e",
                               "--record-count", "--records-written", "--coefficients", "--reference-temperature",
                               "--temperature-offset", "--doubles", "--format-marker", "--final-float",
                               "--camera-no", "--end-marker", "--body-bytes", "--total-bytes", "--env-magic",
                               "--env-unused", "--env-values", "=20041", "=1979", "=21076", "=-1"}) {
        EXPECT_NE(std::string::npos, run.out.find(option)) << option;
    }
}

TEST(CalsetTool, BadOptionsFailWithOneLine) {
    TempDir dir;
    // The last case has ten characters: the tool refuses it, whereas SetCameraNumber cuts a longer
    // number to nine.
    for (const char* arguments : {"--bogus", "", "-o x --header 1 2 3", "-o x --kind other", "-o x --gain abc",
                                  "-o x --camera-no 1234567890"}) {
        const ToolRun run = RunTool(dir, arguments);
        EXPECT_NE(0, run.status) << arguments;
        EXPECT_FALSE(run.err.empty()) << arguments;
        // The first line break must be the last character, which means exactly one line. On empty
        // text both sides would be npos and agree, hence the separate check above.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << arguments << ": " << run.err;
    }
}

TEST(CalsetTool, WritesTheFieldsGiven) {
    TempDir dir;
    const std::string kiv = dir.File("kivset240.kiv");
    ToolRun run = RunTool(dir, "-o '" + kiv + "' --gain 2 --offset -100 --d 0.5 --record-count 4 --camera-no CAM1 "
                               "--format-marker 7 --header 1 2 3 4 --reference-temperature 25.5 "
                               "--temperature-offset -0.5 --coefficients 1 2 3 4 5");
    ASSERT_EQ(0, run.status) << run.err;
    std::vector<uint8_t> b = ReadAll(kiv);
    const long long p = 2621480 + 32;
    ASSERT_EQ(static_cast<size_t>(p + 161), b.size());
    EXPECT_EQ(4, At<int32_t>(b, 12));
    EXPECT_EQ(-100.0f, At<float>(b, 16));
    EXPECT_EQ(2.0f, At<float>(b, 1310736));
    EXPECT_EQ(0.5, At<double>(b, 2621460));
    EXPECT_EQ(1.0, At<double>(b, p));
    EXPECT_EQ(5.0, At<double>(b, p + 32));
    EXPECT_EQ(25.5, At<double>(b, p + 80));
    EXPECT_EQ(-0.5, At<double>(b, p + 108));
    EXPECT_EQ(7, At<int32_t>(b, p + 140));
    // A short number is filled up with zero bytes: 4 letters and 5 zeros make the 9 bytes
    // compared.
    EXPECT_EQ(0, std::memcmp("CAM1\0\0\0\0\0", b.data() + p + 148, 9));

    const std::string env = dir.File("adjtmp.dat");
    run = RunTool(dir, "--kind env -o '" + env + "' --env-values 21.5 22 22.5 --env-magic 21077");
    ASSERT_EQ(0, run.status) << run.err;
    b = ReadAll(env);
    ASSERT_EQ(20u, b.size());
    EXPECT_EQ(21077, At<int32_t>(b, 0));
    // The values start at offset 8, so 12 holds the second of the three.
    EXPECT_EQ(22.0f, At<float>(b, 12));
}

}  // namespace
}  // namespace ircam::test
