// cameras_test.cpp - several cameras in one process over the fake platform:
// every datagram reaches the camera of its source address, each camera
// corrects with its own calibration and counts its own stream, the default
// camera and handle cameras run side by side, and bad handles and input
// give clear results. (Runs under Wine too, where a real loopback stream
// always comes from 127.0.0.1.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "correction/gain_offset.h"
#include "ircam.h"
#include "support/fake_fixture.h"
#include "support/frames.h"
#include "support/identity_calibration.h"
#include "support/process_resources.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tools/calset/calset.h"

namespace ircam {
namespace {

constexpr uint16_t kPort = 6351;
constexpr int kWaitMs = 10000;

// What a camera's callback saw: its frames, on its delivery thread.
struct Delivered {
    std::mutex mutex;
    std::vector<uint16_t> last;
    std::vector<uint64_t> numbers;
    IrcamCamera* camera = nullptr;
    std::atomic<int> frames{0};
    std::atomic<int> wrongCamera{0};

    static void IRCAM_CALL Take(IrcamCamera* camera, const IrcamFrame* frame, void* context) {
        auto* self = static_cast<Delivered*>(context);
        if (camera != self->camera || frame->size != static_cast<int32_t>(sizeof(IrcamFrame)) ||
            frame->width != IRCAM_ROTATED_WIDTH || frame->height != IRCAM_ROTATED_HEIGHT) {
            ++self->wrongCamera;
        }
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->last.assign(frame->pixels, frame->pixels + IRCAM_ROTATED_PIXELS);
            self->numbers.push_back(frame->frameNumber);
        }
        ++self->frames;
    }
};

// One camera of the handle API with a folder of its own: a calibration set
// for 24.0 degrees with gain 1, its own offset and camera number.
struct HandleCamera {
    test::TempDir folder;
    std::string address;
    float offset;
    std::string number;
    Delivered delivered;
    IrcamCamera* camera = nullptr;

    HandleCamera(int k) : address("127.0.0." + std::to_string(2 + k)), offset(100.0f * (k + 1)),
                          number("CAM00000" + std::to_string(k + 1)) {
        calset::CalibrationSet set = calset::UniformSet(1.0f, offset);
        calset::SetCameraNumber(set, number);
        EXPECT_TRUE(calset::WriteCalibrationSet(folder.File("kivset240.kiv"), set));
    }
    uint32_t Source() const { return platform::Os().ParseIpv4(address.c_str()); }
    int32_t Open() {
        IrcamCameraOptions options{};
        options.size = sizeof options;
        options.address = address.c_str();
        const std::string path = folder.Path();
        options.calibrationFolder = path.c_str();
        options.callback = Delivered::Take;
        options.context = &delivered;
        const int32_t result = IrcamOpen(&options, &camera);
        delivered.camera = camera;
        return result;
    }
    // The turned frame this camera delivers for raw frame seed.
    std::vector<uint16_t> Expected(uint32_t seed) const {
        std::vector<uint16_t> raw = test::TestFrame(seed);
        for (uint16_t& v : raw) v = gain_offset::CorrectPixel(v, 1.0f, offset);
        return test::Rotated(raw);
    }
};

class CamerasTest : public test::FakePlatformTest {
protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        IrcamSetMessageHandler(nullptr, nullptr);
    }
    void TearDown() override {
        for (auto& c : cameras)
            if (c->camera != nullptr) IrcamClose(c->camera);
        IrcamSetMessageHandler(nullptr, nullptr);
        FakePlatformTest::TearDown();
    }

    HandleCamera& Add() {
        cameras.push_back(std::make_unique<HandleCamera>(static_cast<int>(cameras.size())));
        return *cameras.back();
    }
    void Inject(uint32_t source, const std::vector<uint8_t>& datagram) {
        ASSERT_TRUE(fake.InjectDatagram(kPort, source, datagram.data(), datagram.size()));
    }
    // Frame seed(k) of every camera, their datagrams interleaved one by one:
    // no two datagrams in a row come from the same camera.
    void SendInterleaved(const std::vector<HandleCamera*>& to, uint32_t seed) {
        std::vector<std::vector<uint16_t>> frames;
        for (HandleCamera* c : to) frames.push_back(test::TestFrame(seed + c->Source()));
        for (int s = 0; s < 16; ++s) {
            for (size_t k = 0; k < to.size(); ++k) Inject(to[k]->Source(), test::FrameDatagram(frames[k], s));
        }
        ASSERT_TRUE(fake.WaitUntilDrained(kPort));
    }
    // Frame seed of one camera, its 16 datagrams in a row.
    void SendBurst(HandleCamera& c, uint32_t seed) {
        const std::vector<uint16_t> frame = test::TestFrame(seed + c.Source());
        for (int s = 0; s < 16; ++s) Inject(c.Source(), test::FrameDatagram(frame, s));
        ASSERT_TRUE(fake.WaitUntilDrained(kPort));
    }
    static IrcamStreamStats Stats(IrcamCamera* camera) {
        IrcamStreamStats s{};
        EXPECT_EQ(IrcamGetStreamStatistics(camera, &s, sizeof s), static_cast<int32_t>(sizeof s));
        return s;
    }

    std::vector<std::unique_ptr<HandleCamera>> cameras;
};

TEST_F(CamerasTest, EveryFrameIsItsOwnCamerasAfterItsOwnCorrection) {
    std::vector<HandleCamera*> all;
    for (int k = 0; k < 4; ++k) {
        HandleCamera& c = Add();
        ASSERT_EQ(IRCAM_OK, c.Open()) << c.address;
        all.push_back(&c);
    }
    ASSERT_TRUE(fake.IsBound(kPort));
    const uint64_t unroutedBefore = IrcamUnroutedDatagrams();
    // Frames 1 and 3 of each camera are handed over, 2 is not (every other
    // whole frame); the first interleaved, the others in bursts.
    SendInterleaved(all, 1);
    for (HandleCamera* c : all) {
        ASSERT_TRUE(test::WaitUntil([&] { return c->delivered.frames.load() == 1; }, kWaitMs)) << c->address;
        std::lock_guard<std::mutex> lock(c->delivered.mutex);
        EXPECT_TRUE(c->delivered.last == c->Expected(1 + c->Source())) << c->address;
    }
    for (HandleCamera* c : all) SendBurst(*c, 2);
    for (HandleCamera* c : all) SendBurst(*c, 3);
    for (HandleCamera* c : all) {
        ASSERT_TRUE(test::WaitUntil([&] { return c->delivered.frames.load() == 2; }, kWaitMs)) << c->address;
        std::lock_guard<std::mutex> lock(c->delivered.mutex);
        EXPECT_TRUE(c->delivered.last == c->Expected(3 + c->Source())) << c->address;
        EXPECT_EQ(c->delivered.numbers, (std::vector<uint64_t>{1, 3})) << c->address;
        EXPECT_EQ(c->delivered.wrongCamera.load(), 0) << c->address;
    }
    for (HandleCamera* c : all) {
        const IrcamStreamStats s = Stats(c->camera);
        EXPECT_EQ(s.datagramsReceived, 48u) << c->address;
        EXPECT_EQ(s.ignoredForeignSource, 0u) << c->address;
        EXPECT_EQ(s.framesCompleted, 3u) << c->address;
        EXPECT_EQ(s.framesDropped, 0u) << c->address;
        EXPECT_EQ(s.framesHandedOver, 2u) << c->address;
        EXPECT_EQ(s.framesDelivered, 2u) << c->address;
        EXPECT_EQ(s.sessionOpen, 1) << c->address;
        char number[10] = {};
        EXPECT_EQ(IRCAM_OK, IrcamGetCameraNumber(c->camera, number, sizeof number));
        EXPECT_EQ(c->number, number);
        IrcamCalibrationStatus status{};
        IrcamGetCalibrationStatus(c->camera, &status, sizeof status);
        EXPECT_EQ(status.source, IRCAM_CALIBRATION_FILE);
        EXPECT_STREQ(status.fileName[0], "kivset240.kiv");
    }
    EXPECT_EQ(IrcamUnroutedDatagrams(), unroutedBefore);
    // One from an address no camera has.
    Inject(platform::Os().ParseIpv4("127.0.0.99"), test::FrameDatagram(test::TestFrame(9), 0));
    ASSERT_TRUE(fake.WaitUntilDrained(kPort));
    EXPECT_TRUE(test::WaitUntil([&] { return IrcamUnroutedDatagrams() == unroutedBefore + 1; }, kWaitMs));
    for (HandleCamera* c : all) EXPECT_EQ(Stats(c->camera).datagramsReceived, 48u);
}

TEST_F(CamerasTest, ClosingOneLeavesTheOthersStreaming) {
    std::vector<HandleCamera*> all;
    for (int k = 0; k < 3; ++k) {
        HandleCamera& c = Add();
        ASSERT_EQ(IRCAM_OK, c.Open());
        all.push_back(&c);
    }
    SendInterleaved(all, 1);
    for (HandleCamera* c : all) ASSERT_TRUE(test::WaitUntil([&] { return c->delivered.frames.load() == 1; }, kWaitMs));
    IrcamCamera* closed = all[1]->camera;
    ASSERT_EQ(IRCAM_OK, IrcamClose(closed));
    all[1]->camera = nullptr;
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamClose(closed)) << "closing twice";
    IrcamStreamStats s{};
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamGetStreamStatistics(closed, &s, sizeof s));
    EXPECT_TRUE(std::isnan(IrcamGetTemperature(closed, 8000, 8000)));
    ASSERT_TRUE(fake.IsBound(kPort)) << "the others still hold the port";

    const uint64_t unroutedBefore = IrcamUnroutedDatagrams();
    // Frames 2 and 3 to all three addresses: the closed one's count as unrouted.
    SendInterleaved(all, 2);
    SendInterleaved(all, 3);
    for (HandleCamera* c : {all[0], all[2]}) {
        ASSERT_TRUE(test::WaitUntil([&] { return c->delivered.frames.load() == 2; }, kWaitMs)) << c->address;
        std::lock_guard<std::mutex> lock(c->delivered.mutex);
        EXPECT_TRUE(c->delivered.last == c->Expected(3 + c->Source())) << c->address;
        EXPECT_EQ(Stats(c->camera).framesCompleted, 3u);
    }
    EXPECT_EQ(all[1]->delivered.frames.load(), 1);
    EXPECT_TRUE(test::WaitUntil([&] { return IrcamUnroutedDatagrams() == unroutedBefore + 32; }, kWaitMs));
    for (HandleCamera* c : {all[0], all[2]}) {
        ASSERT_EQ(IRCAM_OK, IrcamClose(c->camera));
        c->camera = nullptr;
    }
    EXPECT_FALSE(fake.IsBound(kPort)) << "the last close frees the port";
}

TEST_F(CamerasTest, DefaultCameraAndHandleCamerasTogether) {
    test::TempDir flat;
    std::vector<uint16_t> host(IRCAM_ROTATED_PIXELS, 0);
    static std::atomic<int> flatFrames;
    flatFrames = 0;
    test::LoadIdentityCalibration();  // gain 1, offset 0: the default camera's frames arrive as sent
    PutCameraIPAddress("127.0.0.2");
    ASSERT_EQ(1, OpenDevice(nullptr, 0, [](void*) { ++flatFrames; }, host.data()));
    cameras.push_back(std::make_unique<HandleCamera>(1));  // 127.0.0.3
    HandleCamera& c = *cameras.back();
    ASSERT_EQ(IRCAM_OK, c.Open());

    HandleCamera same(0);  // 127.0.0.2, the default camera's
    EXPECT_EQ(IRCAM_E_ADDRESS_IN_USE, same.Open());
    EXPECT_EQ(same.camera, nullptr);
    EXPECT_EQ(IRCAM_E_ARGUMENT, IrcamClose(IrcamDefaultCamera())) << "the default camera closes by CloseDevice only";

    const uint32_t defaultSource = platform::Os().ParseIpv4("127.0.0.2");
    const std::vector<uint16_t> flatFrame = test::TestFrame(77);
    for (int s = 0; s < 16; ++s) {
        Inject(defaultSource, test::FrameDatagram(flatFrame, s));
        Inject(c.Source(), test::FrameDatagram(test::TestFrame(1 + c.Source()), s));
    }
    Inject(platform::Os().ParseIpv4("127.0.0.99"), test::FrameDatagram(flatFrame, 0));
    ASSERT_TRUE(fake.WaitUntilDrained(kPort));
    ASSERT_TRUE(test::WaitUntil([&] { return flatFrames.load() == 1 && c.delivered.frames.load() == 1; }, kWaitMs));
    {
        std::lock_guard<std::mutex> lock(c.delivered.mutex);
        EXPECT_TRUE(c.delivered.last == c.Expected(1 + c.Source()));
    }
    EXPECT_EQ(test::Rotated(flatFrame), host) << "the flat buffer holds the default camera's frame";
    IrcamStreamStats flatStats{};
    GetStreamStatistics(&flatStats, sizeof flatStats);
    IrcamStreamStats viaHandle = Stats(IrcamDefaultCamera());
    EXPECT_EQ(0, std::memcmp(&flatStats, &viaHandle, sizeof flatStats)) << "one camera, two ways to read it";
    // The start command from the default camera is the only one sent to .2; the foreign datagram is its.
    EXPECT_EQ(flatStats.datagramsReceived, 17u);
    EXPECT_EQ(flatStats.ignoredForeignSource, 1u) << "a datagram of no camera's address counts as foreign there";
    EXPECT_EQ(Stats(c.camera).datagramsReceived, 16u);
    EXPECT_EQ(Stats(c.camera).ignoredForeignSource, 0u);
    // The flat and the handle conversions of the default camera are one.
    EXPECT_EQ(IrcamGetTemperature(IrcamDefaultCamera(), 9000, 8000), GetTemperature(9000, 8000));

    EXPECT_EQ(0, CloseDevice());
    EXPECT_TRUE(fake.IsBound(kPort)) << "the handle camera keeps the port";
    for (int s = 0; s < 16; ++s) Inject(c.Source(), test::FrameDatagram(test::TestFrame(2), s));
    for (int s = 0; s < 16; ++s) Inject(c.Source(), test::FrameDatagram(test::TestFrame(3 + c.Source()), s));
    ASSERT_TRUE(test::WaitUntil([&] { return c.delivered.frames.load() == 2; }, kWaitMs));
    ASSERT_EQ(IRCAM_OK, IrcamClose(c.camera));
    c.camera = nullptr;
    EXPECT_FALSE(fake.IsBound(kPort));
}

TEST_F(CamerasTest, BadInputGivesClearResults) {
    IrcamCamera* camera = reinterpret_cast<IrcamCamera*>(this);
    EXPECT_EQ(IRCAM_E_ARGUMENT, IrcamOpen(nullptr, &camera));
    EXPECT_EQ(camera, nullptr) << "a failed open leaves no handle behind";
    IrcamCameraOptions options{};
    options.size = sizeof options;
    options.address = "127.0.0.2";
    EXPECT_EQ(IRCAM_E_ARGUMENT, IrcamOpen(&options, nullptr));
    // The struct as it first ended (at context) is the smallest accepted.
    options.size = static_cast<int32_t>(offsetof(IrcamCameraOptions, alarmCallback)) - 1;
    EXPECT_EQ(IRCAM_E_SIZE, IrcamOpen(&options, &camera));
    options.size = sizeof options;
    options.address = nullptr;
    EXPECT_EQ(IRCAM_E_ARGUMENT, IrcamOpen(&options, &camera));
    for (const char* address : {"", "1", "127.0.0", "127.0.0.256", "127.0.0.1.", "127.0.0.1 ", " 127.0.0.1",
                                "0x7f.0.0.1", "127.0.0.0001", "127..0.1", "camera", "0.0.0.0", "255.255.255.255"}) {
        options.address = address;
        EXPECT_EQ(IRCAM_E_ADDRESS, IrcamOpen(&options, &camera)) << "'" << address << "'";
    }
    EXPECT_FALSE(fake.IsBound(kPort)) << "nothing was opened";

    // A handle that was never opened, and null.
    for (IrcamCamera* bad : {reinterpret_cast<IrcamCamera*>(&options), static_cast<IrcamCamera*>(nullptr)}) {
        const int32_t expected = bad == nullptr ? IRCAM_E_ARGUMENT : IRCAM_E_HANDLE;
        IrcamStreamStats s{};
        float value = 0;
        char number[10];
        EXPECT_EQ(expected, IrcamClose(bad));
        EXPECT_EQ(expected, IrcamGetStreamStatistics(bad, &s, sizeof s));
        EXPECT_EQ(expected, IrcamSelectAmbient(bad, 24.0f));
        EXPECT_EQ(expected, IrcamGetCameraNumber(bad, number, sizeof number));
        EXPECT_EQ(expected, IrcamGetRoomTemperature(bad, &value));
        EXPECT_EQ(expected, IrcamBeginLensCap(bad));
        EXPECT_EQ(expected, IrcamAutoFocus(bad, 0));
        EXPECT_TRUE(std::isnan(IrcamGetTemperature(bad, 8000, 8000)));
        EXPECT_EQ(0, IrcamGetGrayValueByTemperature(bad, 30.0f, 24.0f, 8000));
    }
    EXPECT_EQ(IRCAM_E_NOT_OPEN, IrcamBeginLensCap(IrcamDefaultCamera()));
    EXPECT_EQ(IRCAM_E_NOT_OPEN, IrcamAutoFocus(IrcamDefaultCamera(), 1));
    EXPECT_STREQ("unknown result", IrcamResultText(12345));
    EXPECT_STREQ("not an open camera", IrcamResultText(IRCAM_E_HANDLE));

    // A folder that does not exist: the camera opens without calibration,
    // and a message about that camera says so.
    struct Said {
        std::vector<IrcamCamera*> about;
    } said;
    IrcamSetMessageHandler([](IrcamCamera* about, const char*, const char*, unsigned, void* context) {
        static_cast<Said*>(context)->about.push_back(about);
    }, &said);
    test::TempDir parent;
    const std::string missing = parent.File("no-such-folder");
    options.address = "127.0.0.7";
    options.calibrationFolder = missing.c_str();
    ASSERT_EQ(IRCAM_OK, IrcamOpen(&options, &camera));
    IrcamCalibrationStatus status{};
    EXPECT_EQ(static_cast<int32_t>(sizeof status), IrcamGetCalibrationStatus(camera, &status, sizeof status));
    EXPECT_EQ(status.source, IRCAM_CALIBRATION_NONE);
    ASSERT_FALSE(said.about.empty());
    EXPECT_EQ(said.about[0], camera);
    EXPECT_TRUE(fake.Messages().empty()) << "the camera handler took it, not the box";
    // Size and range checks of an open camera.
    char shortBuffer[9];
    EXPECT_EQ(IRCAM_E_SIZE, IrcamGetCameraNumber(camera, shortBuffer, sizeof shortBuffer));
    EXPECT_EQ(IRCAM_E_RANGE, IrcamSelectAmbient(camera, 41.0f));
    EXPECT_EQ(IRCAM_E_RANGE, IrcamSelectAmbient(camera, std::nanf("")));
    EXPECT_EQ(IRCAM_E_RANGE, IrcamAutoFocus(camera, 3));
    EXPECT_EQ(IRCAM_E_RANGE, IrcamSetLensCapType(camera, 256));
    float environment = 0;
    EXPECT_EQ(IRCAM_E_RANGE, IrcamGetEnvironmentTemperature(camera, 3, &environment));
    EXPECT_EQ(IRCAM_E_NO_CALIBRATION, IrcamSetSlope(camera, 1.5));
    IrcamStreamStats stats{};
    EXPECT_EQ(IRCAM_E_SIZE, IrcamGetStreamStatistics(camera, &stats, -1));
    EXPECT_EQ(IRCAM_E_ARGUMENT, IrcamGetStreamStatistics(camera, nullptr, sizeof stats));
    EXPECT_EQ(IRCAM_OK, IrcamClose(camera));
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamClose(camera));
}

TEST_F(CamerasTest, ThePortTakenByAnotherSocketIsRefused) {
    fake.SetPortTaken(kPort, true);
    HandleCamera& c = Add();
    EXPECT_EQ(IRCAM_E_PORT_TAKEN, c.Open());
    EXPECT_EQ(c.camera, nullptr);
    EXPECT_EQ(0, OpenDevice(nullptr, 0, nullptr, nullptr)) << "the flat open fails as it always did";
    fake.SetPortTaken(kPort, false);
    EXPECT_EQ(IRCAM_OK, c.Open());
}

TEST_F(CamerasTest, LensCapMessagesNameTheirCamera) {
    HandleCamera& c = Add();
    ASSERT_EQ(IRCAM_OK, c.Open());
    static IrcamCamera* about;
    about = nullptr;
    IrcamSetMessageHandler([](IrcamCamera* camera, const char*, const char*, unsigned, void*) { about = camera; },
                           nullptr);
    EXPECT_EQ(IRCAM_OK, IrcamBeginLensCap(c.camera));
    EXPECT_EQ(about, c.camera);
    EXPECT_EQ(IRCAM_E_BUSY, IrcamBeginLensCap(c.camera)) << "its frames have not taken the first request yet";
    EXPECT_EQ(0, IrcamIsLensCapDone(c.camera));
}

// The first of two requests at once is held in its prompt, after the
// library checked that no calibration was under way and before it recorded
// the request: the second, made meanwhile, is refused, without a prompt of
// its own.
TEST_F(CamerasTest, TwoLensCapRequestsAtOnceMakeOneCalibration) {
    HandleCamera& c = Add();
    ASSERT_EQ(IRCAM_OK, c.Open());
    struct Prompts {
        std::mutex mutex;
        std::condition_variable changed;
        int shown = 0;
        bool dismiss = false;
    };
    static Prompts* prompts;
    Prompts held;
    prompts = &held;
    IrcamSetMessageHandler(
        [](IrcamCamera*, const char*, const char*, unsigned, void*) {
            std::unique_lock<std::mutex> lock(prompts->mutex);
            // The first prompt stays open until the test dismisses it (bounded,
            // so that a failing test still ends); any later one closes at once.
            if (++prompts->shown > 1) return;
            prompts->changed.notify_all();
            prompts->changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [] { return prompts->dismiss; });
        },
        nullptr);
    std::future<int32_t> first = std::async(std::launch::async, [&] { return IrcamBeginLensCap(c.camera); });
    {
        std::unique_lock<std::mutex> lock(held.mutex);
        ASSERT_TRUE(held.changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return held.shown == 1; }));
    }
    const int32_t second = IrcamBeginLensCap(c.camera);
    {
        std::lock_guard<std::mutex> lock(held.mutex);
        held.dismiss = true;
        held.changed.notify_all();
    }
    EXPECT_EQ(IRCAM_OK, first.get());
    EXPECT_EQ(IRCAM_E_BUSY, second) << "the first request was being made";
    std::lock_guard<std::mutex> lock(held.mutex);
    EXPECT_EQ(held.shown, 1) << "one prompt";
}

TEST_F(CamerasTest, OpenCloseCyclesLeaveNothingBehind) {
    // Under a sanitizer every open costs ten to fifty times as much (the
    // shadow of a camera's 14 MiB is mapped and written at each
    // allocation): there fifty cycles show the same threads and
    // descriptors left behind, and resident memory means nothing.
    constexpr int kCycles = test::Cycles(1000, 50);
    for (int k = 0; k < 3; ++k) Add();
    auto cycle = [&] {
        for (auto& c : cameras) ASSERT_EQ(IRCAM_OK, c->Open());
        for (auto& c : cameras) {
            ASSERT_EQ(IRCAM_OK, IrcamClose(c->camera));
            c->camera = nullptr;
        }
    };
    // What the first opens of a process set up once, and the memory the
    // allocator keeps for the next camera after a close.
    for (int i = 0; i < kCycles / 50; ++i) cycle();
    const test::ProcessResources before = test::ProcessResources::Now();
    test::ProcessResources middle;
    for (int i = 0; i < kCycles && !HasFailure(); ++i) {
        cycle();
        if (i == kCycles / 2) middle = test::ProcessResources::Now();
    }
    EXPECT_FALSE(fake.IsBound(kPort));
    const test::ProcessResources after = test::ProcessResources::Now();
    EXPECT_TRUE(test::WaitUntil([&] { return test::ProcessResources::Now().threads <= before.threads; }, kWaitMs));
    EXPECT_LE(after.descriptors, before.descriptors);
    // A camera is about 14 MiB, and the allocator may keep the last cycle's
    // for the next one; growth by one camera per hundred cycles would show
    // between the middle and the end.
    if (test::kResidentMemoryMeaningful) {
        EXPECT_LT(after.residentKiB - middle.residentKiB, 8 * 1024)
            << "before " << before.residentKiB << " KiB, middle " << middle.residentKiB << " KiB";
    }
}

}  // namespace
}  // namespace ircam
