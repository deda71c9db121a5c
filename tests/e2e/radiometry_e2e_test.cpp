// The simulator's metal cup (emissivity 0.3 at 80 C, reflecting 24 C)
// through the library and the capture tool: the black-body reading is far
// too low, the one with the cup's parameters gives 80 C back; and a
// recording of it holds the delivered frames with a table whose every value
// is the library's IrcamGetTemperature under the same conditions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "sim.h"
#include "sim_harness.h"
#ifdef IRCAM_TEST_RECORDING
#include <hdf5.h>

#include "camera_recorder.h"
#include "recording.h"
#include "tools/common/frame.h"
#endif

namespace ircam::e2e {
namespace {

namespace fs = std::filesystem;

class Radiometry : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CameraPortFree()) << kPortTaken;
        ASSERT_TRUE(WriteSimFolder(dir_));
    }
    // The metal cup, no drift and no noise: every frame the same, and the
    // calibration files undo the rest.
    std::unique_ptr<Process> StartSim(const char* seconds = "30") {
        return StartSimWritingRaw(dir_, {"--rate", "50", "--duration", seconds, "--cup", "80", "--cup-emissivity",
                                         "0.3", "--reflected", "24", "--drift", "0", "--noise", "0"});
    }
    int Capture(const std::vector<std::string>& extra, std::string* out, std::string* err) {
        std::vector<std::string> args{"--library", dir_.File("libircam.so"), "--timeout", "5", "--png",
                                      dir_.File("capture.png"), "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunTool(dir_, "ircam-capture", args, out, err, 60000, dir_.Path());
    }
    double CupMean(const std::vector<float>& t) {
        double sum = 0;
        int n = 0;
        for (int y = sim::kCup.y - 5; y <= sim::kCup.y + 5; ++y)
            for (int x = sim::kCup.x - 5; x <= sim::kCup.x + 5; ++x, ++n) sum += t[size_t(y) * IRCAM_ROTATED_WIDTH + x];
        return sum / n;
    }
#ifdef IRCAM_TEST_RECORDING
    // A camera of the handle API over the simulator's files, its frames
    // unread; nullptr when it cannot be opened.
    IrcamCamera* OpenCamera(Library& lib, const char* address) {
        IrcamCameraOptions options{};
        options.size = sizeof options;
        options.address = address;
        const std::string folder = dir_.Path();
        options.calibrationFolder = folder.c_str();
        IrcamCamera* camera = nullptr;
        return lib.IrcamOpen(&options, &camera) == IRCAM_OK ? camera : nullptr;
    }
#endif

    TempDir dir_;
};

TEST_F(Radiometry, CaptureReadsTheMetalCupWithItsParameters) {
    auto sim = StartSim();
    std::string out, err;
    ASSERT_EQ(Capture({"--frames", "3", "--float", dir_.File("black.f32")}, &out, &err), 0) << out << err;
    ASSERT_EQ(Capture({"--frames", "3", "--float", dir_.File("plate.f32"), "--emissivity", "0.3", "--reflected", "24"},
                      &out, &err),
              0)
        << out << err;
    ASSERT_NE(Capture({"--emissivity", "0"}, &out, &err), 0);  // refused before anything runs
    sim->Signal(SIGTERM);
    EXPECT_EQ(sim->Wait(5000), 0) << sim->Err();
    const double black = CupMean(ReadFrameFloats(dir_.File("black.f32")));
    const double plate = CupMean(ReadFrameFloats(dir_.File("plate.f32")));
    EXPECT_LT(black, 50.0);
    EXPECT_NEAR(plate, 80.0, 0.2);
    // The wall is a black body: the same in both within the conversion.
    EXPECT_NEAR(ReadFrameFloats(dir_.File("black.f32"))[100 * IRCAM_ROTATED_WIDTH + 440], 24.0, 0.5);
}

#ifdef IRCAM_TEST_RECORDING
TEST_F(Radiometry, RecordingKeepsTheFramesAndTheLibrarysTemperatures) {
    auto sim = StartSim();
    std::string out, err;
    const std::string path = dir_.File("cup.h5");
    ASSERT_EQ(Capture({"--record", path, "--frames", "6", "--emissivity", "0.3", "--reflected", "24"}, &out, &err), 0)
        << out << err;
    sim->Signal(SIGTERM);
    EXPECT_EQ(sim->Wait(5000), 0) << sim->Err();

    std::string error;
    auto rec = record::RecordingReader::Open(path, &error);
    ASSERT_NE(rec, nullptr) << error;
    ASSERT_GE(rec->frames() + int64_t(rec->framesLost()), 6) << out;
    ASSERT_GE(rec->frames(), 1);
    EXPECT_EQ(rec->tables(), 1);
    EXPECT_EQ(rec->metadata().cameraNumber, "SIM000001");
    EXPECT_EQ(rec->metadata().cameraAddress, "127.0.0.2");
    EXPECT_EQ(rec->metadata().calibrationFiles, "kivset240.kiv");
    EXPECT_EQ(rec->metadata().conditions.emissivity, 0.3f);
    EXPECT_EQ(rec->endReason(), "stopped");
    for (int64_t i = 1; i < rec->frames(); ++i) {
        EXPECT_GT(rec->frameNumbers()[size_t(i)], rec->frameNumbers()[size_t(i - 1)]);
        EXPECT_GT(rec->timestampsNs()[size_t(i)], rec->timestampsNs()[size_t(i - 1)]);
    }
    // Noise-free: every delivered frame is the first one.
    std::vector<uint16_t> first(record::kFramePixels), frame(record::kFramePixels);
    ASSERT_TRUE(rec->ReadFrame(0, first.data(), &error)) << error;
    for (int64_t i = 1; i < rec->frames(); ++i) {
        ASSERT_TRUE(rec->ReadFrame(i, frame.data(), &error)) << error;
        EXPECT_EQ(frame, first) << "frame " << i;
    }
    std::vector<float> celsius(record::kFramePixels);
    ASSERT_TRUE(rec->ReadTemperatures(0, celsius.data(), &error)) << error;
    EXPECT_NEAR(CupMean(celsius), 80.0, 0.2);

    // The table is the library's: a camera of the same files with the same
    // conditions converts every level to the same bits.
    Library& lib = SharedLibrary();
    IrcamCamera* const camera = OpenCamera(lib, "127.0.0.7");
    ASSERT_NE(camera, nullptr);
    const record::Conditions& c = rec->tableConditions().at(0);
    const IrcamObjectParameters object{c.emissivity, c.reflectedTemperature, c.atmosphereTemperature,
                                       c.atmosphereTransmission};
    ASSERT_EQ(lib.IrcamSetObjectParameters(camera, &object, sizeof object), IRCAM_OK);
    ASSERT_EQ(lib.IrcamSetRoomTemperature(camera, c.roomTemperature), IRCAM_OK);
    CameraParams params{};
    ASSERT_EQ(lib.IrcamGetCameraParameters(camera, &params, sizeof params), int32_t(sizeof params));
    EXPECT_EQ(std::memcmp(&params, c.parameterBlock.data(), sizeof params), 0);
    std::vector<float> table(record::kLevels);
    ASSERT_TRUE(rec->ReadTable(0, table.data(), &error)) << error;
    int compared = 0;
    for (int g = 0; g < record::kLevels; g += 7) {
        const float library = lib.IrcamGetTemperature(camera, uint16_t(g), c.roomGray);
        ASSERT_TRUE(std::memcmp(&library, &table[size_t(g)], sizeof library) == 0 ||
                    (std::isnan(library) && std::isnan(table[size_t(g)])))
            << "level " << g << ": " << library << " vs " << table[size_t(g)];
        ++compared;
    }
    EXPECT_GT(compared, 9000);
    EXPECT_EQ(lib.IrcamClose(camera), IRCAM_OK);
}

// The frames /frames holds on the disk as a reader opening it now finds
// them, while the writer still has it open (HDF5's lock, which keeps
// readers out then, left aside); -1 while it does not open.
int64_t FramesOnDisk(const std::string& path) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
    H5Pset_file_locking(access, false, true);
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, access);
    H5Pclose(access);
    if (file < 0) return -1;
    int64_t frames = -1;
    const hid_t dataset = H5Dopen2(file, "frames", H5P_DEFAULT);
    if (dataset >= 0) {
        const hid_t space = H5Dget_space(dataset);
        hsize_t dims[3] = {0, 0, 0};
        if (space >= 0 && H5Sget_simple_extent_ndims(space) == 3 && H5Sget_simple_extent_dims(space, dims, nullptr) == 3)
            frames = int64_t(dims[0]);
        if (space >= 0) H5Sclose(space);
        H5Dclose(dataset);
    }
    H5Fclose(file);
    return frames;
}

// A recording whose writer is killed keeps the frames it wrote before:
// once the file shows frames, the capture tool gets SIGKILL, and the
// reader opens what is left as an unfinished recording with at least
// those frames, whole.
TEST_F(Radiometry, RecordingKilledMidwayKeepsItsFrames) {
    auto sim = StartSim("300");  // beyond the wait below: the capture is recording when it is killed
    const std::string path = dir_.File("killed.h5");
    Process capture(ToolPath("ircam-capture"),
                    {"--library", dir_.File("libircam.so"), "--timeout", "20", "--quiet", "--record", path,
                     "--seconds", "120", "--emissivity", "0.3", "--reflected", "24"},
                    dir_.File("capture.out"), dir_.File("capture.err"), dir_.Path());
    // More than a second of the simulator's 50 frames a second.
    constexpr int64_t kSeen = 60;
    int64_t seen = -1;
    ASSERT_TRUE(Eventually([&] { return (seen = FramesOnDisk(path)) >= kSeen; }, 90000))
        << "the file shows " << seen << " frames; " << capture.Err();
    capture.Signal(SIGKILL);
    ASSERT_EQ(capture.Wait(10000), -1) << "the capture ended before it was killed: " << capture.Err();
    sim->Signal(SIGTERM);
    EXPECT_EQ(sim->Wait(5000), 0) << sim->Err();

    std::string error;
    auto rec = record::RecordingReader::Open(path, &error);
    ASSERT_NE(rec, nullptr) << error;
    EXPECT_EQ(rec->endReason(), "recording");
    ASSERT_GE(rec->frames(), seen);
    EXPECT_EQ(rec->tables(), 1);
    EXPECT_EQ(rec->metadata().cameraNumber, "SIM000001");
    // Noise-free: every frame kept is the first one, so none is a chunk
    // the writer had not finished.
    std::vector<uint16_t> first(record::kFramePixels), frame(record::kFramePixels);
    ASSERT_TRUE(rec->ReadFrame(0, first.data(), &error)) << error;
    for (int64_t i = 1; i < rec->frames(); ++i) {
        EXPECT_GT(rec->frameNumbers()[size_t(i)], rec->frameNumbers()[size_t(i - 1)]);
        ASSERT_TRUE(rec->ReadFrame(i, frame.data(), &error)) << error;
        ASSERT_EQ(frame, first) << "frame " << i;
    }
    std::vector<float> celsius(record::kFramePixels);
    ASSERT_TRUE(rec->ReadTemperatures(rec->frames() - 1, celsius.data(), &error)) << error;
    EXPECT_NEAR(CupMean(celsius), 80.0, 0.2);
}

// The recorder of a camera makes a new table row, with the library's own
// map, whenever the object parameters or the room temperature change, and
// files every frame under the row in force when it came.
TEST_F(Radiometry, ChangesOfConditionsGiveNewTableRows) {
    Library& lib = SharedLibrary();
    IrcamCamera* const camera = OpenCamera(lib, "127.0.0.8");
    ASSERT_NE(camera, nullptr);
    record::CameraRecorder::Options recording;
    recording.path = dir_.File("changes.h5");
    recording.address = "127.0.0.8";
    recording.roomGray = 8241;
    std::string error;
    auto recorder = record::CameraRecorder::Start(lib, camera, recording, &error);
    ASSERT_NE(recorder, nullptr) << error;
    std::vector<uint16_t> pixels(record::kFramePixels);
    auto frame = [&](uint64_t n) {
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint16_t>(8000 + (i + n) % 4000);
        recorder->OnFrame(tools::KeptFrame(pixels.data(), n, 1000 * n));
    };
    frame(2);
    frame(4);
    const IrcamObjectParameters plate{0.3f, 24.0f, 24.0f, 1.0f};
    ASSERT_EQ(lib.IrcamSetObjectParameters(camera, &plate, sizeof plate), IRCAM_OK);
    frame(6);
    frame(8);
    ASSERT_EQ(lib.IrcamSetRoomTemperature(camera, 26.5f), IRCAM_OK);
    frame(10);
    const record::WriterStatus status = recorder->Finish();
    ASSERT_FALSE(status.failed) << status.message;

    auto rec = record::RecordingReader::Open(recording.path, &error);
    ASSERT_NE(rec, nullptr) << error;
    ASSERT_EQ(rec->frames(), 5);
    ASSERT_EQ(rec->tables(), 3);
    EXPECT_EQ(rec->lutIndex(), (std::vector<uint32_t>{0, 0, 1, 1, 2}));
    EXPECT_EQ(rec->frameNumbers(), (std::vector<uint64_t>{2, 4, 6, 8, 10}));
    ASSERT_EQ(rec->tableConditions().size(), 3u);
    EXPECT_EQ(rec->tableConditions()[0].emissivity, 1.0f);
    EXPECT_EQ(rec->tableConditions()[1].emissivity, 0.3f);
    EXPECT_EQ(rec->tableConditions()[2].roomTemperature, 26.5f);
    // The last row is what the camera converts now.
    std::vector<float> table(record::kLevels);
    ASSERT_TRUE(rec->ReadTable(2, table.data(), &error)) << error;
    for (int g = 0; g < record::kLevels; g += 13) {
        const float library = lib.IrcamGetTemperature(camera, uint16_t(g), recording.roomGray);
        ASSERT_TRUE(std::memcmp(&library, &table[size_t(g)], sizeof library) == 0 ||
                    (std::isnan(library) && std::isnan(table[size_t(g)])))
            << "level " << g;
    }
    std::vector<uint16_t> back(record::kFramePixels);
    ASSERT_TRUE(rec->ReadFrame(4, back.data(), &error)) << error;
    EXPECT_EQ(back, pixels);
    EXPECT_EQ(lib.IrcamClose(camera), IRCAM_OK);
}
#endif

}  // namespace
}  // namespace ircam::e2e
