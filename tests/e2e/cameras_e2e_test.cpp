// End to end: four cameras on loopback addresses of their own (127.0.0.2 to
// 127.0.0.5) stream at once to the real libircam.so, each opened through the
// handle API with its own calibration folder; and the port held by another
// process is refused with its result.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "correction/gain_offset.h"
#include "e2e/loopback_camera.h"
#include "e2e/sim_harness.h"
#include "ircam.h"
#include "support/camera_port.h"
#include "support/frames.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tools/calset/calset.h"
#include "tools/common/ircam_api.h"

namespace {

using ircam::test::TempDir;

struct Stream {
    TempDir folder;
    std::string address;
    uint32_t source;
    float offset;
    std::unique_ptr<ircam::e2e::LoopbackCamera> sender;
    IrcamCamera* camera = nullptr;
    std::mutex mutex;
    std::vector<std::vector<uint16_t>> frames;  // every delivered frame
    std::atomic<int> delivered{0};
    std::atomic<int> foreign{0};
    uint64_t sent = 0;  // frames sent whole (the test's thread alone)

    static void IRCAM_CALL Take(IrcamCamera* camera, const IrcamFrame* frame, void* context) {
        auto* self = static_cast<Stream*>(context);
        if (camera != self->camera) ++self->foreign;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->frames.emplace_back(frame->pixels, frame->pixels + IRCAM_ROTATED_PIXELS);
        ++self->delivered;
    }
    // What this camera delivers for raw frame seed: its own correction, turned.
    std::vector<uint16_t> Expected(uint32_t seed) const {
        std::vector<uint16_t> raw = ircam::test::TestFrame(seed);
        for (uint16_t& v : raw) v = ircam::gain_offset::CorrectPixel(v, 1.0f, offset);
        return ircam::test::Rotated(raw);
    }
};

TEST(CamerasEndToEnd, FourCamerasOnLoopbackEachGetTheirOwnFrames) {
    ASSERT_TRUE(ircam::test::CameraPortFree()) << "UDP port 6351 is taken on this machine";
    ircam::tools::IrcamLibrary lib;
    std::string error;
    ASSERT_TRUE(lib.Load(IRCAM_LIBRARY_PATH, &error)) << error;
    ASSERT_TRUE(lib.HasHandleApi());
    lib.SetMessageHandler([](const char*, const char*, unsigned) {});

    std::vector<std::unique_ptr<Stream>> streams;
    for (int k = 0; k < 4; ++k) {
        auto s = std::make_unique<Stream>();
        s->address = "127.0.0." + std::to_string(2 + k);
        s->source = 0x7F000002u + static_cast<uint32_t>(k);
        s->offset = 50.0f * static_cast<float>(k + 1);
        ircam::calset::CalibrationSet set = ircam::calset::UniformSet(1.0f, s->offset);
        ircam::calset::SetCameraNumber(set, "LOOP0000" + std::to_string(k + 1));
        ASSERT_TRUE(ircam::calset::WriteCalibrationSet(s->folder.File("kivset240.kiv"), set));
        s->sender = std::make_unique<ircam::e2e::LoopbackCamera>(s->source);
        ASSERT_TRUE(s->sender->Bound()) << s->address;
        const std::string folder = s->folder.Path();
        IrcamCameraOptions options{};
        options.size = sizeof options;
        options.address = s->address.c_str();
        options.calibrationFolder = folder.c_str();
        options.callback = Stream::Take;
        options.context = s.get();
        ASSERT_EQ(IRCAM_OK, lib.IrcamOpen(&options, &s->camera)) << s->address;
        streams.push_back(std::move(s));
    }
    // The same address twice is refused.
    IrcamCameraOptions again{};
    again.size = sizeof again;
    again.address = "127.0.0.3";
    IrcamCamera* twice = nullptr;
    EXPECT_EQ(IRCAM_E_ADDRESS_IN_USE, lib.IrcamOpen(&again, &twice));

    // Rounds of one frame from every camera in turn, until each has
    // delivered `count` frames (or 20 s have passed).
    auto streamUntil = [&](const std::vector<Stream*>& to, int count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (uint32_t round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
            bool all = true;
            for (Stream* s : to) all = all && s->delivered.load() >= count;
            if (all) return true;
            for (Stream* s : to) {
                const bool whole = s->sender->SendFrame(s->source * 1000 + round % 8);
                EXPECT_TRUE(whole);
                if (whole) ++s->sent;
            }
            usleep(5000);
        }
        return false;
    };
    std::vector<Stream*> all;
    for (auto& s : streams) all.push_back(s.get());
    ASSERT_TRUE(streamUntil(all, 2));

    // Closing one leaves the others' counts running.
    ASSERT_EQ(IRCAM_OK, lib.IrcamClose(streams[1]->camera));
    const int closedCount = streams[1]->delivered.load();
    std::vector<Stream*> rest = {all[0], all[2], all[3]};
    for (Stream* s : rest) {
        const int before = s->delivered.load();
        ASSERT_TRUE(streamUntil({s}, before + 2)) << s->address;
    }
    EXPECT_EQ(streams[1]->delivered.load(), closedCount);

    for (auto& s : streams) {
        std::lock_guard<std::mutex> lock(s->mutex);
        EXPECT_EQ(s->foreign.load(), 0);
        for (const std::vector<uint16_t>& frame : s->frames) {
            bool own = false;
            for (uint32_t seed = 0; seed < 8 && !own; ++seed) own = frame == s->Expected(s->source * 1000 + seed);
            EXPECT_TRUE(own) << s->address << ": a frame that is not one of its own after its own correction";
        }
        if (s.get() == streams[1].get()) continue;
        IrcamStreamStats st{};
        // The last round's frames may still be on their way through the
        // receiver and the delivery thread, whose counters move one after
        // another: they are read once every datagram sent has arrived and
        // every frame handed over has been taken.
        ircam::test::WaitUntil(
            [&] {
                IrcamStreamStats now{};
                lib.IrcamGetStreamStatistics(s->camera, &now, sizeof now);
                return now.datagramsReceived >= 16 * s->sent &&
                       now.framesDelivered + now.handOversMerged == now.framesHandedOver &&
                       static_cast<uint64_t>(s->delivered.load()) == now.framesDelivered;
            },
            20000);
        ASSERT_EQ(static_cast<int32_t>(sizeof st), lib.IrcamGetStreamStatistics(s->camera, &st, sizeof st));
        // Its own datagrams only, each counted once: whole frames, and the
        // datagrams of frames lost on the way.
        EXPECT_EQ(st.ignoredForeignSource, 0u);
        EXPECT_GE(st.datagramsReceived, 16 * st.framesCompleted);
        EXPECT_LE(st.datagramsReceived, 16 * (st.framesCompleted + st.framesDropped + 1));
        EXPECT_EQ(st.framesHandedOver, (st.framesCompleted + 1) / 2);
        EXPECT_EQ(st.framesDelivered + st.handOversMerged, st.framesHandedOver);
        EXPECT_EQ(static_cast<uint64_t>(s->delivered.load()), st.framesDelivered);
        EXPECT_EQ(IRCAM_OK, lib.IrcamClose(s->camera));
    }
    EXPECT_TRUE(ircam::test::CameraPortFree()) << "the last close frees the port";
}

// The reproduction of a second close that closed another camera: open A,
// close A, open B until it takes A's place; A's close is refused then and B
// streams on (a handle was the camera's address, and a new camera often
// got the memory of the one closed before it).
TEST(CamerasEndToEnd, ASecondCloseNeverClosesTheCameraInItsPlace) {
    ASSERT_TRUE(ircam::test::CameraPortFree()) << "UDP port 6351 is taken on this machine";
    ircam::tools::IrcamLibrary lib;
    std::string error;
    ASSERT_TRUE(lib.Load(IRCAM_LIBRARY_PATH, &error)) << error;
    lib.SetMessageHandler([](const char*, const char*, unsigned) {});
    Stream s;
    s.address = "127.0.0.2";
    s.source = 0x7F000002u;
    s.offset = 50.0f;
    ASSERT_TRUE(ircam::calset::WriteCalibrationSet(s.folder.File("kivset240.kiv"),
                                                   ircam::calset::UniformSet(1.0f, s.offset)));
    const std::string folder = s.folder.Path();
    IrcamCameraOptions options{};
    options.size = sizeof options;
    options.address = s.address.c_str();
    options.calibrationFolder = folder.c_str();
    options.callback = Stream::Take;
    options.context = &s;
    IrcamCamera* a = nullptr;
    ASSERT_EQ(IRCAM_OK, lib.IrcamOpen(&options, &a));
    ASSERT_EQ(IRCAM_OK, lib.IrcamClose(a));
    IrcamCamera* previous = a;
    // More opens than the library has places for cameras: every place is taken again.
    for (int cycle = 0; cycle <= 2 * 64; ++cycle) {
        IrcamCamera* b = nullptr;
        ASSERT_EQ(IRCAM_OK, lib.IrcamOpen(&options, &b)) << cycle;
        EXPECT_NE(b, a) << cycle;
        EXPECT_NE(b, previous) << cycle;
        EXPECT_EQ(IRCAM_E_HANDLE, lib.IrcamClose(a)) << cycle;
        EXPECT_EQ(IRCAM_E_HANDLE, lib.IrcamClose(previous)) << cycle;
        IrcamStreamStats st{};
        ASSERT_EQ(static_cast<int32_t>(sizeof st), lib.IrcamGetStreamStatistics(b, &st, sizeof st)) << cycle;
        EXPECT_EQ(st.sessionOpen, 1) << cycle;
        s.camera = b;
        if (cycle < 2 * 64) {
            ASSERT_EQ(IRCAM_OK, lib.IrcamClose(b)) << cycle;
        }
        previous = b;
    }
    // The last B streams its frames.
    ircam::e2e::LoopbackCamera sender(s.source);
    ASSERT_TRUE(sender.Bound());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (uint32_t round = 0; s.delivered.load() < 2 && std::chrono::steady_clock::now() < deadline; ++round) {
        EXPECT_TRUE(sender.SendFrame(round % 8));
        usleep(5000);
    }
    EXPECT_GE(s.delivered.load(), 2);
    EXPECT_EQ(s.foreign.load(), 0);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (const std::vector<uint16_t>& frame : s.frames) {
            bool own = false;
            for (uint32_t seed = 0; seed < 8 && !own; ++seed) own = frame == s.Expected(seed);
            EXPECT_TRUE(own) << "a frame that is not the camera's own after its correction";
        }
    }
    EXPECT_EQ(IRCAM_OK, lib.IrcamClose(s.camera));
    EXPECT_EQ(IRCAM_E_HANDLE, lib.IrcamClose(s.camera));
    EXPECT_TRUE(ircam::test::CameraPortFree()) << "the last close frees the port";
}

TEST(CamerasEndToEnd, ThePortHeldByAnotherProcessIsRefused) {
    ASSERT_TRUE(ircam::test::CameraPortFree()) << "UDP port 6351 is taken on this machine";
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = ircam::e2e::BoundUdpSocket(0, 6351);
        const char said = fd >= 0 ? 'y' : 'n';
        (void)!write(ready[1], &said, 1);
        pause();  // until the test ends it
        _exit(0);
    }
    // The write end closed here first, so that a holder that died before
    // it wrote ends the read instead of leaving it waiting.
    close(ready[1]);
    char said = 0;
    const ssize_t got = read(ready[0], &said, 1);
    close(ready[0]);
    if (got != 1) {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
    ASSERT_EQ(1, got);
    ircam::tools::IrcamLibrary lib;
    std::string error;
    if (said == 'y' && lib.Load(IRCAM_LIBRARY_PATH, &error)) {
        IrcamCameraOptions options{};
        options.size = sizeof options;
        options.address = "127.0.0.2";
        IrcamCamera* camera = nullptr;
        EXPECT_EQ(IRCAM_E_PORT_TAKEN, lib.IrcamOpen(&options, &camera));
        EXPECT_EQ(camera, nullptr);
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(said, 'y') << "the other process could not bind the port";
    EXPECT_TRUE(error.empty()) << error;
}

}  // namespace

namespace {

// ircam-sim --cameras 2: two cameras with their own folders and numbers,
// and scenes that differ (the second's cup is warmer).
TEST(CamerasEndToEnd, TheSimulatorPlaysSeveralCameras) {
    ASSERT_TRUE(ircam::test::CameraPortFree()) << "UDP port 6351 is taken on this machine";
    TempDir dir;
    const std::string folders = dir.File("cal");
    std::string out, err;
    ASSERT_EQ(0, ircam::e2e::RunTool(dir, "ircam-sim", {"--cameras", "2", "--write-calibration", folders, "--quiet"},
                                     &out, &err))
        << err;
    ircam::tools::IrcamLibrary lib;
    std::string error;
    ASSERT_TRUE(lib.Load(IRCAM_LIBRARY_PATH, &error)) << error;
    lib.SetMessageHandler([](const char*, const char*, unsigned) {});

    struct Hottest {
        IrcamCamera* camera = nullptr;
        std::atomic<int> frames{0};
        std::atomic<uint16_t> peak{0};
        static void IRCAM_CALL Take(IrcamCamera*, const IrcamFrame* frame, void* context) {
            auto* self = static_cast<Hottest*>(context);
            uint16_t peak = 0;
            for (int i = 0; i < IRCAM_ROTATED_PIXELS; ++i) peak = std::max(peak, frame->pixels[i]);
            self->peak = peak;
            ++self->frames;
        }
    } seen[2];
    for (int k = 0; k < 2; ++k) {
        const std::string address = "127.0.0." + std::to_string(2 + k);
        const std::string folder = folders + "/camera" + std::to_string(k + 1);
        IrcamCameraOptions options{};
        options.size = sizeof options;
        options.address = address.c_str();
        options.calibrationFolder = folder.c_str();
        options.callback = Hottest::Take;
        options.context = &seen[k];
        ASSERT_EQ(IRCAM_OK, lib.IrcamOpen(&options, &seen[k].camera)) << address;
        char number[10] = {};
        ASSERT_EQ(IRCAM_OK, lib.IrcamGetCameraNumber(seen[k].camera, number, sizeof number));
        EXPECT_EQ(std::string("SIM00000") + std::to_string(k + 1), number);
    }
    ircam::e2e::Process sim(ircam::e2e::ToolPath("ircam-sim"),
                            {"--cameras", "2", "--frames", "30", "--rate", "50", "--quiet"}, dir.File("sim.out"),
                            dir.File("sim.err"));
    EXPECT_TRUE(ircam::e2e::Eventually([&] { return seen[0].frames.load() >= 3 && seen[1].frames.load() >= 3; },
                                       20000));
    EXPECT_EQ(sim.Wait(20000), 0);
    // Each camera's hottest spot through its own calibration: the second's cup is 8 C warmer.
    float hottest[2];
    for (int k = 0; k < 2; ++k) {
        float room = 0;
        lib.IrcamGetRoomTemperature(seen[k].camera, &room);
        const uint16_t roomGray = lib.IrcamGetGrayValueByTemperature(seen[k].camera, room, room, 8000);
        hottest[k] = lib.IrcamGetTemperature(seen[k].camera, seen[k].peak.load(), roomGray);
    }
    EXPECT_GT(hottest[1] - hottest[0], 4.0f) << hottest[0] << " C and " << hottest[1] << " C";
    for (Hottest& h : seen) EXPECT_EQ(IRCAM_OK, lib.IrcamClose(h.camera));
}

}  // namespace
