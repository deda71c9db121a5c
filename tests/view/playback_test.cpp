// playback_test.cpp - a recording played back.
#include "viewer_test_support.h"

namespace ircam::view {
namespace {

using namespace test;

// ---- Playback of a recording -------------------------------------------------

// Three frames 40 ms apart; frame k is gray 1000 + k with one pixel at
// 5000, and the table row gives level / 100.

std::string WriteRecording(const std::string& path, int frames = 3) {
    // The table has one temperature for each gray level, so level 5000 reads 50.00 and level 1001
    // reads 10.01.
    std::vector<float> table(record::kLevels);
    for (int g = 0; g < record::kLevels; ++g) table[static_cast<size_t>(g)] = static_cast<float>(g) / 100.0f;
    record::Metadata m;
    m.cameraAddress = "127.0.0.9";
    m.cameraNumber = "REC000001";
    m.conditions.emissivity = 0.25f;
    std::string error;
    auto writer = record::RecordingWriter::Create(path, m, table.data(), record::WriterOptions{}, &error);
    // The helper returns the reason as text, and its callers take an empty string as success.
    if (!writer) return error;
    // With frames at 0 the loop is skipped and the file is finished without a picture, which the
    // refusal test uses.
    for (int k = 0; k < frames; ++k) {
        std::vector<uint16_t> frame = Uniform(static_cast<uint16_t>(1000 + k));
        // Pixels lie row by row, so this index is x 200, y 100, the place X-Max-At must name.
        frame[static_cast<size_t>(100 * kWidth + 200)] = 5000;
        // The recorded frame numbers start at 10 to keep them apart from the index, which starts
        // at 0. The last argument is the time in nanoseconds: 0, 40 and 80 ms for three frames.
        writer->AddFrame(frame.data(), 10 + static_cast<uint64_t>(k), 40000000ull * static_cast<uint64_t>(k));
    }
    const record::WriterStatus s = writer->Finish();
    return s.failed ? s.message : "";
}

TEST(Playback, FramesComeFromTheRecordingAndMoveAsTheUserAsks) {
    Folder folder;
    const std::string path = folder.path + "/run.h5";
    ASSERT_EQ(WriteRecording(path), "");
    std::string error;
    auto playback = Playback::Open(path, &error);
    ASSERT_TRUE(playback) << error;
    auto header = [](const Reply& r, const std::string& name) {
        for (const auto& [n, v] : r.headers)
            if (n == name) return v;
        return std::string("(none)");
    };
    // The frame id counts what has been shown, the index is the place in the recording and the
    // frame number is the recorded one, so the first picture carries 1, 0 and 10.
    Reply r = playback->Frame(0, 0ms, "");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "X-Frame-Id"), "1");
    EXPECT_EQ(header(r, "X-Recording-Index"), "0");
    EXPECT_EQ(header(r, "X-Recording-Frames"), "3");
    EXPECT_EQ(header(r, "X-Frame-Number"), "10");
    EXPECT_EQ(header(r, "X-Max"), "50.000");
    EXPECT_EQ(header(r, "X-Max-At"), "200,100");
    EXPECT_EQ(header(r, "X-Emissivity"), "0.250");
    EXPECT_EQ(playback->Frame(1, 20ms, "").status, 204);  // nothing new while paused

    struct Move {
        const char* name;
        Reply (*act)(Playback&);
        int status;
        const char* index;
    };
    // The moves run in this order and each starts where the last one ended: 0 to 1, back to 0, to
    // 2, and then held at 2. Step is clamped to the ends of the recording, while Seek refuses an
    // index outside it and leaves the position alone.
    const Move moves[] = {
        {"step on", [](Playback& p) { return p.Step(1); }, 200, "1"},
        {"step back beyond the start", [](Playback& p) { return p.Step(-5); }, 200, "0"},
        {"seek the last", [](Playback& p) { return p.Seek(2); }, 200, "2"},
        {"step beyond the end", [](Playback& p) { return p.Step(3); }, 200, "2"},
        {"seek past the end", [](Playback& p) { return p.Seek(3); }, 404, "2"},
    };
    // The id last seen is passed to the next request, so a reply of 200 proves that the move
    // produced a new one.
    uint64_t shown = 1;
    for (const Move& m : moves) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(m.act(*playback).status, m.status);
        r = playback->Frame(shown, 0ms, "");
        if (m.status == 200) {
            // This holds even for the step beyond the end, which stays on index 2 but still gets a
            // new id.
            ASSERT_EQ(r.status, 200);  // every move shows the frame anew
            shown = std::stoull(header(r, "X-Frame-Id"));
            EXPECT_EQ(header(r, "X-Recording-Index"), m.index);
        } else {
            EXPECT_EQ(r.status, 204);
        }
    }
    // The readout takes the index it is given and not the current position, which is 2 here.
    EXPECT_EQ(playback->Temperature(1, 200, 100).body,
              "{\"index\":1,\"x\":200,\"y\":100,\"celsius\":50.0000,\"object\":{\"emissivity\":0.250,\"reflected\":"
              "24.00,\"atmosphere\":24.00,\"transmission\":1.000}}");
    // Gray 1001 belongs to frame 1 alone; frames 0 and 2 would read 10.00 and 10.02.
    EXPECT_NE(playback->Temperature(1, 0, 0).body.find("\"celsius\":10.0100"), std::string::npos);
    EXPECT_EQ(playback->Temperature(3, 0, 0).status, 404);
    EXPECT_EQ(playback->Temperature(0, 512, 0).status, 400);

    // Played from the end it starts over and stops by itself at the last frame.
    EXPECT_NE(playback->Play().body.find("\"index\":0,\"playing\":true"), std::string::npos);
    // Playback advances while the test polls. Index and playing state are matched in one body, so
    // they come from the same answer.
    ASSERT_TRUE(Eventually([&] { return playback->Status().body.find("\"index\":2,\"playing\":false") !=
                                        std::string::npos; }));
    // The duration runs from the first frame to the last, two gaps of 40 ms, hence 80.0 and not
    // 120.
    const std::string status = playback->Status().body;
    for (const char* part : {"\"mode\":\"playback\"", "\"camera\":\"127.0.0.9\"", "\"cameraNumber\":\"REC000001\"",
                             "\"file\":\"run.h5\"", "\"frames\":3", "\"durationMs\":80.0", "\"endReason\":\"stopped\""})
        EXPECT_NE(status.find(part), std::string::npos) << part << " in " << status;
    playback->Stop();
}

TEST(Playback, AFileThatIsNoRecordingIsRefusedWithAReason) {
    Folder folder;
    {
        // The inner block closes the stream, so the text is on disk before Open reads the file.
        std::ofstream text(folder.path + "/notes.h5");
        text << "not a recording";
    }
    ASSERT_EQ(WriteRecording(folder.path + "/empty.h5", 0), "");
    // Frames that are strings: refused here, not answered with 500 for every frame.
    std::string crafting;
    ASSERT_TRUE(record::crafted::Write(folder.path + "/strings.h5", record::crafted::RefusedCase("frames_of_strings"),
                                       &crafting))
        << crafting;
    struct Case {
        const char* file;
        const char* reason;
    };
    // Each file fails for a different cause, and the error must name that cause, so a general
    // failure message would not pass.
    for (const Case& c : {Case{"missing.h5", "No such file"}, Case{"notes.h5", "not an HDF5 file"},
                          Case{"empty.h5", "holds no frame"}, Case{"strings.h5", "/frames: string"}}) {
        std::string error;
        EXPECT_FALSE(Playback::Open(folder.path + "/" + c.file, &error)) << c.file;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.file << ": " << error;
    }
}

}  // namespace
}  // namespace ircam::view
