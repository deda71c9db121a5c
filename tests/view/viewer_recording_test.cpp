// viewer_recording_test.cpp - the viewer's recordings and snapshots.
#include "viewer_test_support.h"

namespace ircam::view {
namespace {

using namespace test;

TEST_F(ViewerRecordings, RecordAndStopWriteTheCamerasFramesIntoAFileTheViewerNames) {
    std::string body;
    // Parameters that look like a path change nothing: the viewer names its files.
    ASSERT_EQ(Post("/record?file=../../escape.h5&path=/etc/x", &body), 200) << body;
    const std::string name = Text(body, "file");
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(ircam-FAKE00001-\d{8}-\d{6}\.h5)"))) << name;
    EXPECT_EQ(folder_.Files(), std::vector<std::string>{name});
    EXPECT_EQ(Post("/record", &body), 409);
    EXPECT_NE(body.find("records already into " + name), std::string::npos) << body;

    std::vector<uint16_t> frames[3];
    for (int k = 0; k < 3; ++k) {
        frames[k] = Uniform(static_cast<uint16_t>(2000 + k));
        frames[k][k * 1000] = 9000;
        Deliver(frames[k]);
    }
    ASSERT_TRUE(Eventually([&] { return Text(Get("/status"), "frames", "\"active\"") == "3"; }));
    const std::string status = Get("/status");
    EXPECT_EQ(Text(status, "file", "\"active\""), name);
    EXPECT_GT(std::atoll(Text(status, "bytes", "\"active\"").c_str()), 0);
    EXPECT_EQ(Text(status, "folder", "\"recording\""), folder_.path);
    // The camera's line, which the other cameras' pages show on its tile.
    EXPECT_EQ(Text(status, "recording", "\"cameras\""), name);

    ASSERT_EQ(Post("/record/stop", &body), 200) << body;
    EXPECT_EQ(Text(Get("/status"), "recording", "\"cameras\""), "null");
    EXPECT_EQ(Text(body, "frames"), "3");
    EXPECT_EQ(Text(body, "file"), name);
    EXPECT_EQ(Post("/record/stop", &body), 409);
    EXPECT_EQ(Text(Get("/status"), "file", "\"last\""), name);

    std::string error;
    auto reader = record::RecordingReader::Open(folder_.path + "/" + name, &error);
    ASSERT_TRUE(reader) << error;
    ASSERT_EQ(reader->frames(), 3);
    EXPECT_EQ(reader->frameNumbers(), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(reader->metadata().cameraNumber, "FAKE00001");
    std::vector<uint16_t> pixels(kPixels);
    std::vector<float> celsius(kPixels);
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(reader->ReadFrame(k, pixels.data(), &error)) << error;
        EXPECT_EQ(pixels, frames[k]) << "frame " << k;
    }
    // The table is the camera's own conversion: gray / 100.
    ASSERT_TRUE(reader->ReadTemperatures(2, celsius.data(), &error)) << error;
    EXPECT_EQ(celsius[2000], 90.0f);
    EXPECT_EQ(celsius[1], 20.02f);
}

TEST_F(ViewerRecordings, ASnapshotIsAOneFrameRecordingAndItsPicture) {
    std::string body;
    EXPECT_EQ(Post("/snapshot", &body), 409);
    EXPECT_NE(body.find("no frame of 127.0.0.2 to take yet"), std::string::npos) << body;
    EXPECT_TRUE(folder_.Files().empty());
    Deliver(Uniform(2500));
    Deliver(Uniform(2600));
    EXPECT_EQ(Post("/snapshot?palette=rainbow", &body), 400);
    ASSERT_EQ(Post("/snapshot?palette=gray", &body), 200) << body;
    const std::string name = Text(body, "file"), png = Text(body, "png");
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(ircam-FAKE00001-\d{8}-\d{6}-snapshot\.h5)"))) << name;
    EXPECT_EQ(png, name.substr(0, name.size() - 3) + ".png");
    EXPECT_EQ(Text(body, "frames"), "1");
    // A second one in the same second gets a name of its own.
    ASSERT_EQ(Post("/snapshot", &body), 200) << body;
    const std::string second = Text(body, "file");
    EXPECT_NE(second, name);
    EXPECT_EQ(folder_.Files().size(), 4u);

    std::string error;
    auto reader = record::RecordingReader::Open(folder_.path + "/" + name, &error);
    ASSERT_TRUE(reader) << error;
    ASSERT_EQ(reader->frames(), 1);
    std::vector<uint16_t> pixels(kPixels);
    ASSERT_TRUE(reader->ReadFrame(0, pixels.data(), &error)) << error;
    EXPECT_EQ(pixels, Uniform(2600));  // the newest frame
    EXPECT_EQ(reader->frameNumbers(), (std::vector<uint64_t>{2}));
    std::ifstream picture(folder_.path + "/" + png, std::ios::binary);
    char magic[8] = {};
    picture.read(magic, sizeof magic);
    EXPECT_EQ(std::string(magic, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST_F(ViewerRecordings, FileNamesKeepOnlyLettersAndDigitsOfTheCameraNumber) {
    StopViewer();
    fake_.number = "../a b/";  // from a calibration file: outside input
    StartRecordingViewer();
    std::string body;
    ASSERT_EQ(Post("/record", &body), 200) << body;
    const std::string name = Text(body, "file");
    EXPECT_EQ(name.rfind("ircam----a-b--", 0), 0u) << name;
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_EQ(folder_.Files(), std::vector<std::string>{name});
    // Stop ends the recording that runs.
    StopViewer();
    std::string error;
    auto reader = record::RecordingReader::Open(folder_.path + "/" + name, &error);
    ASSERT_TRUE(reader) << error;
    EXPECT_EQ(reader->endReason(), "stopped");
}

// A recording on a disk that fills up, in a process of its own: the files
// of the process may not grow beyond 3 MiB there. The free space the writer
// checks does not show such a limit, so a write fails half way and the
// file's close fails; the viewer then stops and the process exits as the
// tool does, which must not crash in HDF5's cleanup.
void RecordOntoAFullDisk(httplib::Client& client, const std::string& folder, const std::function<void(int)>& deliver) {
    rlimit small{};
    getrlimit(RLIMIT_FSIZE, &small);
    small.rlim_cur = 3u << 20;
    std::signal(SIGXFSZ, SIG_IGN);  // a write beyond it fails instead
    setrlimit(RLIMIT_FSIZE, &small);
    auto get = [&](const char* path) {
        auto r = client.Get(path);
        return r ? r->body : std::string();
    };
    auto post = [&](const char* path, std::string* body) {
        auto r = client.Post(path, "", "text/plain");
        if (body) *body = r ? r->body : "";
        return r ? r->status : -1;
    };
    std::string body;
    EXPECT_EQ(post("/record", &body), 200) << body;
    const std::string name = JsonField(body, "file");
    bool ended = false;
    for (int k = 0; k < 40 && !ended; ++k) {
        deliver(k);
        // Each frame written (or the recording ended) before the next, so that none is dropped.
        EXPECT_TRUE(Eventually([&] {
            const std::string s = get("/status");
            ended = JsonField(s, "active", "\"recording\"") == "null";
            return ended || JsonField(s, "frames", "\"active\"") == std::to_string(k + 1);
        }));
    }
    EXPECT_TRUE(ended) << "40 frames of 640 KiB fitted into 3 MiB";
    const std::string status = get("/status");
    EXPECT_EQ(JsonField(status, "failed", "\"last\""), "true") << status;
    EXPECT_EQ(JsonField(status, "file", "\"last\""), name);
    EXPECT_NE(JsonField(status, "message", "\"last\""), "\"\"") << status;
    EXPECT_EQ(post("/record/stop", nullptr), 409);  // it has ended
    // Another recording may start once room is made.
    std::error_code ignored;
    std::filesystem::remove(folder + "/" + name.substr(1, name.size() - 2), ignored);
    EXPECT_EQ(post("/record", &body), 200) << body;
    EXPECT_EQ(post("/record/stop", nullptr), 200);
}

TEST_F(ViewerRecordings, AFullDiskEndsTheRecordingWithItsReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Frames of noise, which no compression makes small.
            std::vector<uint16_t> frame(kPixels);
            uint32_t noise = 12345;
            RecordOntoAFullDisk(*client_, folder_.path, [&](int) {
                for (uint16_t& v : frame) v = static_cast<uint16_t>((noise = noise * 1664525u + 1013904223u) >> 16);
                Deliver(frame);
            });
            StopViewer();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ircam::view
