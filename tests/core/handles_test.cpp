// handles_test.cpp - the handles of the handle API over the fake platform: a
// closed camera's handle never comes to name the camera that takes its
// place, for every export that takes one; and a camera's own handle works
// from the first message and the first frame of its open on, while a failed
// open leaves nothing of it behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/frame_path.h"
#include "core/library.h"
#include "ircam.h"
#include "support/fake_fixture.h"
#include "support/frames.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tools/calset/calset.h"

namespace ircam {
namespace {

constexpr uint16_t kPort = 6351;
constexpr int kWaitMs = 10000;
constexpr int kCapacity = CameraRegistry::kCapacity;

// What one camera of the handle API keeps that a call with another handle
// could change, read through its own handle.
struct State {
    int32_t sessionOpen = -1;
    float room = 0;
    float ambient = 0;
    int32_t lensCapType = -1;
    int32_t lensCapDone = -1;
    double d = 0, e = 0;
    IrcamObjectParameters object{};

    static State Of(IrcamCamera* camera) {
        State s;
        IrcamStreamStats stats{};
        EXPECT_EQ(static_cast<int32_t>(sizeof stats), IrcamGetStreamStatistics(camera, &stats, sizeof stats));
        s.sessionOpen = stats.sessionOpen;
        EXPECT_EQ(IRCAM_OK, IrcamGetRoomTemperature(camera, &s.room));
        IrcamCalibrationStatus status{};
        EXPECT_EQ(static_cast<int32_t>(sizeof status), IrcamGetCalibrationStatus(camera, &status, sizeof status));
        s.ambient = status.ambientTemperature;
        EXPECT_EQ(IRCAM_OK, IrcamGetLensCapType(camera, &s.lensCapType));
        s.lensCapDone = IrcamIsLensCapDone(camera);
        EXPECT_EQ(IRCAM_OK, IrcamGetDAndE(camera, &s.d, &s.e));
        EXPECT_EQ(IRCAM_OK, IrcamGetObjectParameters(camera, &s.object, sizeof s.object));
        return s;
    }
    bool operator==(const State& o) const {
        return sessionOpen == o.sessionOpen && room == o.room && ambient == o.ambient &&
               lensCapType == o.lensCapType && lensCapDone == o.lensCapDone && d == o.d && e == o.e &&
               std::memcmp(&object, &o.object, sizeof object) == 0;
    }
};

// Every export that takes a handle, called with one that names no open
// camera: each refuses it with its bad-handle result and changes nothing.
void ExpectRefused(IrcamCamera* stale) {
    IrcamStreamStats stats{};
    IrcamCalibrationStatus status{};
    const uint16_t grays[2] = {8000, 9000};
    float temperatures[2] = {};
    float value = 0;
    char number[10] = {};
    CameraParams params{};
    double d = 0, e = 0;
    int32_t type = 0;
    IrcamObjectParameters object{0.5f, 30.0f, 30.0f, 0.5f};
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamGetStreamStatistics(stale, &stats, sizeof stats));
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamGetCalibrationStatus(stale, &status, sizeof status));
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamGetTemperatureMap(stale, grays, temperatures, 2, 8000));
    EXPECT_TRUE(std::isnan(IrcamGetTemperature(stale, 9000, 8000)));
    EXPECT_EQ(0, IrcamGetGrayValueByTemperature(stale, 30.0f, 24.0f, 8000));
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamSetRoomTemperature(stale, 31.0f));
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamGetRoomTemperature(stale, &value));
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamSelectAmbient(stale, 30.0f));
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamGetCameraNumber(stale, number, sizeof number));
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamGetCameraParameters(stale, &params, sizeof params));
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamGetDAndE(stale, &d, &e));
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamSetSlope(stale, 2.5));
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamGetEnvironmentTemperature(stale, 0, &value));
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamAutoFocus(stale, 1));
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamBeginLensCap(stale));
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamIsLensCapDone(stale));
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamSetLensCapType(stale, 7));
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamGetLensCapType(stale, &type));
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamSetObjectParameters(stale, &object, sizeof object));
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamGetObjectParameters(stale, &object, sizeof object));
    int32_t states[1] = {};
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamSetAlarmRules(stale, nullptr, 0));
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamGetAlarmStates(stale, states, 1));
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamClose(stale));
}

// What a camera's callback saw and did on its delivery thread.
struct Seen {
    std::atomic<IrcamCamera*> camera{nullptr};
    std::atomic<int> frames{0};
    std::atomic<int32_t> statistics{1};  // IrcamGetStreamStatistics's result
    std::atomic<int32_t> number{1};      // IrcamGetCameraNumber's
    std::atomic<bool> temperature{false};  // IrcamGetTemperature gave a number
    std::atomic<int32_t> closed{1};      // IrcamClose's, when closeIt
    bool closeIt = false;

    static void IRCAM_CALL Take(IrcamCamera* camera, const IrcamFrame*, void* context) {
        auto* self = static_cast<Seen*>(context);
        if (self->frames.load() == 0) {
            self->camera = camera;
            IrcamStreamStats stats{};
            self->statistics = IrcamGetStreamStatistics(camera, &stats, sizeof stats);
            char number[10] = {};
            self->number = IrcamGetCameraNumber(camera, number, sizeof number);
            self->temperature = !std::isnan(IrcamGetTemperature(camera, 9000, 8000));
            if (self->closeIt) self->closed = IrcamClose(camera);
        }
        ++self->frames;
    }
};

class HandlesTest : public test::FakePlatformTest {
protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        IrcamSetMessageHandler(nullptr, nullptr);
        calset::CalibrationSet set = calset::UniformSet(1.0f, 100.0f);
        calset::SetCameraNumber(set, "HANDLE001");
        ASSERT_TRUE(calset::WriteCalibrationSet(folder.File("kivset240.kiv"), set));
    }
    void TearDown() override {
        fake.SetStartHook(nullptr);
        for (IrcamCamera* camera : opened) IrcamClose(camera);  // the closed ones refuse it
        IrcamSetMessageHandler(nullptr, nullptr);
        FakePlatformTest::TearDown();
    }

    // Opens the camera of address with folder (null: the test's), callback
    // and context; its handle is closed at the end of the test.
    int32_t Open(const char* address, IrcamCamera** camera, const char* calibrationFolder = nullptr,
                 IrcamFrameCallback callback = nullptr, void* context = nullptr) {
        const std::string path = folder.Path();
        IrcamCameraOptions options{};
        options.size = sizeof options;
        options.address = address;
        options.calibrationFolder = calibrationFolder != nullptr ? calibrationFolder : path.c_str();
        options.callback = callback;
        options.context = context;
        const int32_t result = IrcamOpen(&options, camera);
        if (*camera != nullptr) opened.push_back(*camera);
        return result;
    }
    void SendFrame(uint32_t source, uint32_t seed) {
        const std::vector<uint16_t> frame = test::TestFrame(seed);
        for (int s = 0; s < 16; ++s) {
            const std::vector<uint8_t> datagram = test::FrameDatagram(frame, s);
            ASSERT_TRUE(fake.InjectDatagram(kPort, source, datagram.data(), datagram.size()));
        }
    }
    // At the start of the delivery thread of the camera that is opening
    // (its open has not returned yet): its first frame arrives, and the open
    // goes on once the callback has taken it.
    void FirstFrameDuringTheOpen(Seen& seen) {
        fake.SetStartHook([this, &seen](void (*entry)(void*)) {
            if (entry != DeliveryThreadMain) return;
            SendFrame(test::kTestCamera, 1);
            EXPECT_TRUE(test::WaitUntil([&] { return seen.frames.load() > 0; }, kWaitMs));
        });
    }

    test::TempDir folder;
    std::vector<IrcamCamera*> opened;
};

TEST_F(HandlesTest, AClosedHandleNeverNamesTheCameraThatTakesItsPlace) {
    // The fault as a host met it: open A, close A, open B until it has taken
    // A's place (its slot, or its memory), then close A again. Each B is
    // closed in turn, and the next takes its place as well: every slot is
    // taken again at least once, A's included.
    IrcamCamera* a = nullptr;
    ASSERT_EQ(IRCAM_OK, Open("127.0.0.2", &a));
    ASSERT_EQ(IRCAM_OK, IrcamClose(a));
    std::vector<IrcamCamera*> closed = {a};
    for (int cycle = 0; cycle < 2 * kCapacity; ++cycle) {
        IrcamCamera* b = nullptr;
        ASSERT_EQ(IRCAM_OK, Open("127.0.0.2", &b));
        EXPECT_EQ(std::count(closed.begin(), closed.end(), b), 0)
            << "cycle " << cycle << ": the new camera has the handle of one closed before";
        const State before = State::Of(b);
        EXPECT_EQ(1, before.sessionOpen);
        const size_t sent = fake.Sent().size();
        ExpectRefused(a);
        ExpectRefused(closed.back());
        EXPECT_TRUE(State::Of(b) == before) << "cycle " << cycle << ": a closed camera's calls reached the open one";
        EXPECT_EQ(sent, fake.Sent().size()) << "a closed camera's focus command was sent";
        ASSERT_EQ(IRCAM_OK, IrcamClose(b));
        closed.push_back(b);
    }
    // The last one's place taken once more: it streams, whatever the closed
    // handles were asked, and closes once.
    Seen seen;
    IrcamCamera* c = nullptr;
    ASSERT_EQ(IRCAM_OK, Open("127.0.0.2", &c, nullptr, Seen::Take, &seen));
    for (IrcamCamera* old : closed) ExpectRefused(old);
    SendFrame(test::kTestCamera, 1);
    ASSERT_TRUE(test::WaitUntil([&] { return seen.frames.load() == 1; }, kWaitMs));
    EXPECT_EQ(seen.camera.load(), c);
    EXPECT_EQ(IRCAM_OK, IrcamClose(c));
    EXPECT_EQ(IRCAM_E_HANDLE, IrcamClose(c));
    EXPECT_FALSE(fake.IsBound(kPort));
    // Handles that were never given are refused too, the default camera's
    // address plus one among them.
    ExpectRefused(reinterpret_cast<IrcamCamera*>(reinterpret_cast<uintptr_t>(IrcamDefaultCamera()) + 1));
    ExpectRefused(reinterpret_cast<IrcamCamera*>(uintptr_t{1}));
    ExpectRefused(reinterpret_cast<IrcamCamera*>(this));
}

TEST_F(HandlesTest, TheRegistryGivesEveryHandleOnceAndRefusesItWhenClosed) {
    // A registry whose slots each have three generations: 3 x 64 handles,
    // then no more.
    CameraRegistry registry(3);
    auto camera = std::make_shared<Camera>(SharedPort(), folder.Path().c_str(), nullptr);
    std::set<IrcamCamera*> given;
    std::vector<IrcamCamera*> closed;
    for (int k = 0; k < 3 * kCapacity; ++k) {
        IrcamCamera* handle = nullptr;
        const std::shared_ptr<Camera> added = registry.Add([&](IrcamCamera* h) {
            handle = h;
            EXPECT_EQ(nullptr, registry.Find(h)) << "found before it is built";
            EXPECT_EQ(nullptr, registry.Remove(h)) << "removed before it is built";
            return camera;
        });
        ASSERT_EQ(added, camera) << k;
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(1u, reinterpret_cast<uintptr_t>(handle) & 1u) << "a handle is never an aligned address";
        EXPECT_TRUE(given.insert(handle).second) << "handle given twice";
        EXPECT_EQ(camera, registry.Find(handle));
        for (IrcamCamera* old : closed) ASSERT_EQ(nullptr, registry.Find(old));
        EXPECT_EQ(camera, registry.Remove(handle));
        EXPECT_EQ(nullptr, registry.Remove(handle));
        EXPECT_EQ(nullptr, registry.Find(handle));
        closed.push_back(handle);
    }
    EXPECT_EQ(nullptr, registry.Add([&](IrcamCamera*) { return camera; })) << "every generation is used up";
    EXPECT_EQ(given.count(DefaultCamera().Handle()), 0u);

    // A camera that could not be built frees its slot, its handle unused.
    CameraRegistry fresh;
    IrcamCamera* thrown = nullptr;
    EXPECT_THROW(fresh.Add([&](IrcamCamera* h) -> std::shared_ptr<Camera> {
        thrown = h;
        throw std::runtime_error("not built");
    }), std::runtime_error);
    EXPECT_EQ(nullptr, fresh.Find(thrown));
    for (int k = 0; k < kCapacity; ++k) {
        IrcamCamera* handle = nullptr;
        ASSERT_EQ(camera, fresh.Add([&](IrcamCamera* h) {
            handle = h;
            return camera;
        })) << "slot " << k << " of " << kCapacity << " is free";
        EXPECT_NE(handle, thrown);
    }
    EXPECT_EQ(nullptr, fresh.Add([&](IrcamCamera*) { return camera; })) << "all taken";
}

TEST_F(HandlesTest, TheFrameCallbackDuringTheOpenHasItsCamera) {
    Seen seen;
    FirstFrameDuringTheOpen(seen);
    IrcamCamera* camera = nullptr;
    ASSERT_EQ(IRCAM_OK, Open("127.0.0.2", &camera, nullptr, Seen::Take, &seen));
    ASSERT_EQ(seen.frames.load(), 1) << "the first frame came during the open";
    EXPECT_EQ(seen.camera.load(), camera);
    EXPECT_EQ(seen.statistics.load(), static_cast<int32_t>(sizeof(IrcamStreamStats)));
    EXPECT_EQ(seen.number.load(), IRCAM_OK);
    EXPECT_TRUE(seen.temperature.load());
    EXPECT_EQ(IRCAM_OK, IrcamClose(camera));
}

TEST_F(HandlesTest, TheFrameCallbackMayCloseItsCameraDuringTheOpen) {
    Seen seen;
    seen.closeIt = true;
    FirstFrameDuringTheOpen(seen);
    IrcamCamera* camera = nullptr;
    ASSERT_EQ(IRCAM_OK, Open("127.0.0.2", &camera, nullptr, Seen::Take, &seen));
    ASSERT_EQ(seen.frames.load(), 1);
    EXPECT_EQ(seen.camera.load(), camera);
    EXPECT_EQ(seen.closed.load(), IRCAM_OK) << "the callback closed its camera";
    // Nothing of it runs on: it left the port, and its handle is closed.
    EXPECT_FALSE(fake.IsBound(kPort));
    ExpectRefused(camera);
    fake.SetStartHook(nullptr);
    IrcamCamera* again = nullptr;
    EXPECT_EQ(IRCAM_OK, Open("127.0.0.2", &again)) << "its address is free";
    EXPECT_NE(again, camera);
}

TEST_F(HandlesTest, AMessageDuringAnOpenAsksTheCameraWithItsHandle) {
    // A calibration folder that does not exist: the message about it comes
    // during the open; its handler asks the camera through the handle.
    struct Asked {
        std::vector<IrcamCamera*> about;
        std::vector<int32_t> status;
        std::vector<int32_t> source;
    } asked;
    IrcamSetMessageHandler([](IrcamCamera* about, const char*, const char*, unsigned, void* context) {
        auto* a = static_cast<Asked*>(context);
        IrcamCalibrationStatus status{};
        a->about.push_back(about);
        a->status.push_back(IrcamGetCalibrationStatus(about, &status, sizeof status));
        a->source.push_back(status.source);
    }, &asked);
    test::TempDir parent;
    const std::string missing = parent.File("no-such-folder");

    // An open that succeeds, without calibration.
    IrcamCamera* camera = nullptr;
    ASSERT_EQ(IRCAM_OK, Open("127.0.0.2", &camera, missing.c_str()));
    ASSERT_EQ(asked.about.size(), 1u);
    EXPECT_EQ(asked.about[0], camera);
    EXPECT_EQ(asked.status[0], static_cast<int32_t>(sizeof(IrcamCalibrationStatus)));
    EXPECT_EQ(asked.source[0], IRCAM_CALIBRATION_NONE);
    ASSERT_EQ(IRCAM_OK, IrcamClose(camera));

    // An open that fails (the port is another program's): the handler could
    // ask the camera while it opened, and once the open has failed its
    // handle is refused.
    fake.SetPortTaken(kPort, true);
    ASSERT_EQ(IRCAM_E_PORT_TAKEN, Open("127.0.0.2", &camera, missing.c_str()));
    EXPECT_EQ(camera, nullptr);
    ASSERT_EQ(asked.about.size(), 2u);
    ASSERT_NE(asked.about[1], nullptr);
    EXPECT_EQ(asked.status[1], static_cast<int32_t>(sizeof(IrcamCalibrationStatus)));
    ExpectRefused(asked.about[1]);
}

TEST_F(HandlesTest, AFailedOpenLeavesNoEntryBehind) {
    // More failed opens than the registry has slots, of four kinds, each
    // with its own result: an entry left behind by each would fill the
    // registry, and the later opens would fail for want of a slot instead
    // (IRCAM_E_RESOURCES, before any message).
    std::vector<IrcamCamera*> about;
    IrcamSetMessageHandler([](IrcamCamera* camera, const char*, const char*, unsigned, void* context) {
        static_cast<std::vector<IrcamCamera*>*>(context)->push_back(camera);
    }, &about);
    test::TempDir parent;
    const std::string missing = parent.File("no-such-folder");
    const int each = kCapacity / 4 + 1;
    IrcamCamera* camera = nullptr;
    for (int k = 0; k < each; ++k) {
        fake.SetPortTaken(kPort, true);
        ASSERT_EQ(IRCAM_E_PORT_TAKEN, Open("127.0.0.2", &camera, missing.c_str())) << k;
        fake.SetPortTaken(kPort, false);
        fake.SetNetworkStartupResult(false);
        ASSERT_EQ(IRCAM_E_NETWORK, Open("127.0.0.2", &camera, missing.c_str())) << k;
        fake.SetNetworkStartupResult(true);
    }
    IrcamCamera* holder = nullptr;
    ASSERT_EQ(IRCAM_OK, Open("127.0.0.3", &holder));
    for (int k = 0; k < each; ++k) {
        ASSERT_EQ(IRCAM_E_ADDRESS_IN_USE, Open("127.0.0.3", &camera, missing.c_str())) << k;
        // The port is bound already: the thread that fails is the delivery thread.
        fake.FailThreadStartsFrom(0);
        ASSERT_EQ(IRCAM_E_RESOURCES, Open("127.0.0.2", &camera, missing.c_str())) << k;
        fake.FailThreadStartsFrom(-1);
    }
    EXPECT_EQ(camera, nullptr);
    ASSERT_EQ(about.size(), static_cast<size_t>(4 * each));
    for (IrcamCamera* failed : about) {
        ASSERT_NE(failed, nullptr);
        ExpectRefused(failed);
    }
    EXPECT_EQ(std::set<IrcamCamera*>(about.begin(), about.end()).size(), about.size());
    IrcamCamera* after = nullptr;
    ASSERT_EQ(IRCAM_OK, Open("127.0.0.2", &after));
    EXPECT_EQ(std::count(about.begin(), about.end(), after), 0);
    EXPECT_EQ(IRCAM_OK, IrcamClose(after));
    EXPECT_EQ(IRCAM_OK, IrcamClose(holder));
}

TEST_F(HandlesTest, OpensAndClosesOnManyThreadsNeverShareAHandle) {
    // Four hosts open and close cameras of their own at once and try the
    // handles every one of them closed: each handle is given once, and a
    // closed one is refused for good, whatever opened since.
    constexpr int kThreads = 4;
    const int cycles = test::Cycles(200, 20);
    std::mutex mutex;
    std::set<IrcamCamera*> given;
    std::vector<IrcamCamera*> closed;
    std::atomic<int> failures{0};
    auto host = [&](int k) {
        const std::string address = "127.0.0." + std::to_string(10 + k);
        const std::string path = folder.Path();
        IrcamCameraOptions options{};
        options.size = sizeof options;
        options.address = address.c_str();
        options.calibrationFolder = path.c_str();
        for (int i = 0; i < cycles; ++i) {
            IrcamCamera* camera = nullptr;
            if (IrcamOpen(&options, &camera) != IRCAM_OK) {
                ++failures;
                return;
            }
            std::vector<IrcamCamera*> old;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!given.insert(camera).second) ++failures;
                old = closed;
            }
            IrcamStreamStats stats{};
            for (IrcamCamera* c : old) {
                if (IrcamGetStreamStatistics(c, &stats, sizeof stats) != IRCAM_E_HANDLE) ++failures;
                if (IrcamClose(c) != IRCAM_E_HANDLE) ++failures;
            }
            if (IrcamGetStreamStatistics(camera, &stats, sizeof stats) != static_cast<int32_t>(sizeof stats) ||
                stats.sessionOpen != 1) {
                ++failures;
            }
            if (IrcamClose(camera) != IRCAM_OK) ++failures;
            std::lock_guard<std::mutex> lock(mutex);
            closed.push_back(camera);
            // The last hundred are enough to try, and keep the run short.
            if (closed.size() > 100) closed.erase(closed.begin());
        }
    };
    std::vector<std::thread> hosts;
    for (int k = 0; k < kThreads; ++k) hosts.emplace_back(host, k);
    for (std::thread& t : hosts) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(given.size(), static_cast<size_t>(kThreads * cycles));
    EXPECT_FALSE(fake.IsBound(kPort));
}

}  // namespace
}  // namespace ircam
