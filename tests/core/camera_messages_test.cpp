// camera_messages_test.cpp - each camera's messages over the fake platform:
// a camera opened with a message callback of its own gets its messages
// there and nowhere else, the others take the process-wide route (the
// camera handler, else the flat handler, else the platform's box), and once
// a camera is closed, or its open failed, its callback is never called again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/messages.h"
#include "ircam.h"
#include "platform/message_route.h"
#include "support/fake_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tools/calset/calset.h"

namespace ircam {
namespace {

constexpr uint16_t kPort = 6351;
constexpr int kWaitMs = 10000;

// The messages one callback received, with the camera each was about.
struct Received {
    std::mutex mutex;
    std::vector<IrcamCamera*> about;
    std::vector<std::string> texts;
    bool closeAtFirst = false;  // the callback closes the camera of its first message
    int32_t closed = 1;         // that IrcamClose's result

    static void IRCAM_CALL Take(IrcamCamera* camera, const char* text, const char*, unsigned, void* context) {
        auto* self = static_cast<Received*>(context);
        bool closeIt = false;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->about.push_back(camera);
            self->texts.emplace_back(text);
            closeIt = self->about.size() == 1 && self->closeAtFirst && camera != nullptr;
        }
        if (closeIt) self->closed = IrcamClose(camera);
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return about.size();
    }
    // How many of the messages were about camera and said text.
    int Of(IrcamCamera* camera, const char* text) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (size_t k = 0; k < about.size(); ++k) n += about[k] == camera && texts[k] == text;
        return n;
    }
};

// The flat handler's messages (it has no context).
std::atomic<int> g_flatMessages{0};
void IRCAM_CALL FlatTake(const char*, const char*, unsigned) { ++g_flatMessages; }

class CameraMessagesTest : public test::FakePlatformTest {
protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        IrcamSetMessageHandler(nullptr, nullptr);
        SetMessageHandler(nullptr);
        g_flatMessages = 0;
        calset::CalibrationSet set = calset::UniformSet(1.0f, 100.0f);
        calset::SetCameraNumber(set, "ROUTE0001");
        ASSERT_TRUE(calset::WriteCalibrationSet(folder.File("kivset240.kiv"), set));
        missing = parent.File("no-such-folder");
    }
    void TearDown() override {
        for (IrcamCamera* camera : opened) IrcamClose(camera);  // the closed ones refuse it
        IrcamSetMessageHandler(nullptr, nullptr);
        SetMessageHandler(nullptr);
        FakePlatformTest::TearDown();
    }

    // Opens address with the calibration folder (null: the test's own) and
    // own (null: no callback of its own); closed at the end of the test.
    int32_t Open(const char* address, IrcamCamera** camera, Received* own, const char* calibrationFolder = nullptr) {
        const std::string path = folder.Path();
        IrcamCameraOptions options{};
        options.size = sizeof options;
        options.address = address;
        options.calibrationFolder = calibrationFolder != nullptr ? calibrationFolder : path.c_str();
        if (own != nullptr) {
            options.messageCallback = Received::Take;
            options.messageContext = own;
        }
        const int32_t result = IrcamOpen(&options, camera);
        if (*camera != nullptr) opened.push_back(*camera);
        return result;
    }

    test::TempDir folder;
    test::TempDir parent;
    std::string missing;
    std::vector<IrcamCamera*> opened;
};

TEST_F(CameraMessagesTest, EachCameraWithACallbackGetsItsOwnMessages) {
    // Three cameras without a calibration folder: a and b with callbacks of
    // their own, c without; each says so at its open, and then prompts for
    // its lens cap.
    Received processWide, ownA, ownB;
    IrcamSetMessageHandler(Received::Take, &processWide);
    IrcamCamera* a = nullptr;
    IrcamCamera* b = nullptr;
    IrcamCamera* c = nullptr;
    ASSERT_EQ(IRCAM_OK, Open("127.0.0.2", &a, &ownA, missing.c_str()));
    ASSERT_EQ(IRCAM_OK, Open("127.0.0.3", &b, &ownB, missing.c_str()));
    ASSERT_EQ(IRCAM_OK, Open("127.0.0.4", &c, nullptr, missing.c_str()));
    for (IrcamCamera* camera : {a, b, c}) ASSERT_EQ(IRCAM_OK, IrcamBeginLensCap(camera));

    EXPECT_EQ(ownA.Of(a, kTextNoFolder), 1) << "from within its open, with its handle";
    EXPECT_EQ(ownA.Of(a, kPromptCoverLens), 1);
    EXPECT_EQ(ownA.Count(), 2u) << "nothing of the others";
    EXPECT_EQ(ownB.Of(b, kTextNoFolder), 1);
    EXPECT_EQ(ownB.Of(b, kPromptCoverLens), 1);
    EXPECT_EQ(ownB.Count(), 2u);
    EXPECT_EQ(processWide.Of(c, kTextNoFolder), 1);
    EXPECT_EQ(processWide.Of(c, kPromptCoverLens), 1);
    EXPECT_EQ(processWide.Count(), 2u) << "nothing of the cameras with their own";
    EXPECT_EQ(g_flatMessages.load(), 0);
    EXPECT_TRUE(fake.Messages().empty());
}

TEST_F(CameraMessagesTest, TheOthersTakeTheRouteTheyTookBefore) {
    // A camera with a callback of its own beside one without, under each
    // process-wide route: the first's messages never leave its callback, the
    // second's go where they always went.
    enum class Route { CameraHandler, FlatHandler, Box };
    for (Route route : {Route::CameraHandler, Route::FlatHandler, Route::Box}) {
        SCOPED_TRACE(static_cast<int>(route));
        Received processWide, own;
        g_flatMessages = 0;
        const size_t boxed = fake.Messages().size();
        IrcamSetMessageHandler(route == Route::CameraHandler ? Received::Take : nullptr, &processWide);
        SetMessageHandler(route == Route::Box ? nullptr : FlatTake);
        IrcamCamera* mine = nullptr;
        IrcamCamera* other = nullptr;
        ASSERT_EQ(IRCAM_OK, Open("127.0.0.2", &mine, &own, missing.c_str()));
        ASSERT_EQ(IRCAM_OK, Open("127.0.0.3", &other, nullptr, missing.c_str()));
        EXPECT_EQ(own.Of(mine, kTextNoFolder), 1);
        EXPECT_EQ(own.Count(), 1u);
        EXPECT_EQ(processWide.Count(), route == Route::CameraHandler ? 1u : 0u);
        EXPECT_EQ(processWide.Of(other, kTextNoFolder), route == Route::CameraHandler ? 1 : 0);
        EXPECT_EQ(g_flatMessages.load(), route == Route::FlatHandler ? 1 : 0);
        EXPECT_EQ(fake.Messages().size() - boxed, route == Route::Box ? 1u : 0u);
        EXPECT_EQ(IRCAM_OK, IrcamClose(mine));
        EXPECT_EQ(IRCAM_OK, IrcamClose(other));
    }
}

TEST_F(CameraMessagesTest, AClosedCameraCallbackIsNeverCalledAgain) {
    Received processWide, own;
    IrcamSetMessageHandler(Received::Take, &processWide);
    IrcamCamera* camera = nullptr;
    ASSERT_EQ(IRCAM_OK, Open("127.0.0.2", &camera, &own));
    platform::ShowMessage(camera, kPromptCoverLens, kCaptionNotice, 0);
    ASSERT_EQ(own.Count(), 1u);
    ASSERT_EQ(IRCAM_OK, IrcamClose(camera));
    // A message about it that comes later (a thread of it still on its way
    // out) takes the process-wide route.
    platform::ShowMessage(camera, kPromptCoverLens, kCaptionNotice, 0);
    EXPECT_EQ(own.Count(), 1u);
    EXPECT_EQ(processWide.Of(camera, kPromptCoverLens), 1);
    // The camera that opens next, at its address, has nothing of it.
    IrcamCamera* next = nullptr;
    ASSERT_EQ(IRCAM_OK, Open("127.0.0.2", &next, nullptr, missing.c_str()));
    EXPECT_EQ(own.Count(), 1u);
    EXPECT_EQ(processWide.Of(next, kTextNoFolder), 1);
}

TEST_F(CameraMessagesTest, TheCloseWaitsForACallOnAnotherThreadForAWhile) {
    // The camera's prompt is held open on one thread while another closes
    // the camera. The close waits for the call as it waits for the
    // camera's delivery thread, at most a second: a prompt answered soon has
    // returned when the close returns (so the host may free its context),
    // and one left open does not hold the close for ever; the library's code
    // then stays loaded for the call to return into. Either way no call
    // begins once the close has returned.
    struct Held {
        std::mutex mutex;
        std::condition_variable changed;
        bool shown = false;
        bool closeReturned = false;
        bool returned = false;
        int calls = 0;
        bool untilReleased = false;  // else it returns by itself after a short while
        bool released = false;
    };
    auto prompt = [](IrcamCamera*, const char*, const char*, unsigned, void* context) {
        auto* h = static_cast<Held*>(context);
        std::unique_lock<std::mutex> lock(h->mutex);
        ++h->calls;
        h->shown = true;
        h->changed.notify_all();
        if (h->untilReleased) {
            h->changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [h] { return h->released; });
        } else {
            h->changed.wait_for(lock, std::chrono::milliseconds(100), [h] { return h->closeReturned; });
        }
        h->returned = true;
    };
    Received processWide;
    IrcamSetMessageHandler(Received::Take, &processWide);
    for (const bool untilReleased : {false, true}) {
        SCOPED_TRACE(untilReleased ? "left open" : "answered soon");
        Held held;
        held.untilReleased = untilReleased;
        IrcamCameraOptions options{};
        const std::string path = folder.Path();
        options.size = sizeof options;
        options.address = "127.0.0.2";
        options.calibrationFolder = path.c_str();
        options.messageCallback = prompt;
        options.messageContext = &held;
        IrcamCamera* camera = nullptr;
        ASSERT_EQ(IRCAM_OK, IrcamOpen(&options, &camera));
        std::future<int32_t> lensCap = std::async(std::launch::async, [&] { return IrcamBeginLensCap(camera); });
        {
            std::unique_lock<std::mutex> lock(held.mutex);
            ASSERT_TRUE(held.changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return held.shown; }));
        }
        const int pinnedBefore = fake.PinLibraryCalls();
        const auto closing = std::chrono::steady_clock::now();
        EXPECT_EQ(IRCAM_OK, IrcamClose(camera));
        const auto closed = std::chrono::steady_clock::now() - closing;
        const bool pinned = fake.PinLibraryCalls() > pinnedBefore;
        // The close gave the call its while (a lower bound: the call was
        // held throughout) before it went on.
        if (untilReleased) {
            EXPECT_GE(closed, std::chrono::milliseconds(900));
        }
        {
            std::lock_guard<std::mutex> lock(held.mutex);
            // A call still running after the close keeps the code loaded.
            EXPECT_TRUE(held.returned || pinned);
            if (untilReleased) {
                EXPECT_FALSE(held.returned) << "it was not released";
                EXPECT_TRUE(pinned);
            }
            held.closeReturned = true;
            held.released = true;
            held.changed.notify_all();
        }
        EXPECT_EQ(IRCAM_OK, lensCap.get());
        // A message about the closed camera now takes the process-wide route.
        platform::ShowMessage(camera, kCalibrationFinished, kCaptionNotice, 0);
        EXPECT_EQ(held.calls, 1);
        EXPECT_EQ(processWide.Of(camera, kCalibrationFinished), 1);
    }
}

TEST_F(CameraMessagesTest, EveryWayOutFreesTheCameraCallback) {
    // More opens than there are callbacks to keep, each with a callback of
    // its own and a message at its open, and each ended one of three ways:
    // closed afterwards, closed by its own callback from within the open,
    // or failed (the port is another program's). A callback kept after any
    // of them would use up the room, and a later open would fail.
    enum class End { Close, CloseFromItsCallback, FailedOpen };
    Received processWide;
    IrcamSetMessageHandler(Received::Take, &processWide);
    const End ends[] = {End::Close, End::CloseFromItsCallback, End::FailedOpen};
    for (int k = 0; k < platform::kMessageSubjects + 3; ++k) {
        const End end = ends[k % 3];
        SCOPED_TRACE(std::to_string(k));
        Received own;
        IrcamCamera* camera = nullptr;
        fake.SetPortTaken(kPort, end == End::FailedOpen);
        own.closeAtFirst = end == End::CloseFromItsCallback;
        IrcamCameraOptions options{};
        options.size = sizeof options;
        options.address = "127.0.0.2";
        options.calibrationFolder = missing.c_str();
        options.messageCallback = Received::Take;
        options.messageContext = &own;
        const int32_t result = IrcamOpen(&options, &camera);
        fake.SetPortTaken(kPort, false);
        ASSERT_EQ(result, end == End::FailedOpen ? IRCAM_E_PORT_TAKEN : IRCAM_OK);
        ASSERT_EQ(own.Count(), 1u);
        IrcamCamera* about = own.about[0];
        ASSERT_NE(about, nullptr);
        if (end == End::Close) {
            EXPECT_EQ(IRCAM_OK, IrcamClose(camera));
        }
        if (end == End::CloseFromItsCallback) {
            EXPECT_EQ(own.closed, IRCAM_OK);
        }
        // Whatever is said about it now takes the process-wide route.
        platform::ShowMessage(about, kPromptCoverLens, kCaptionNotice, 0);
        EXPECT_EQ(own.Count(), 1u);
        EXPECT_EQ(processWide.Of(about, kPromptCoverLens), 1);
    }
    EXPECT_EQ(processWide.Count(), static_cast<size_t>(platform::kMessageSubjects + 3));
}

TEST_F(CameraMessagesTest, OlderStructSizesOpenAndASizeBetweenIsRefused) {
    // A host built before the message callback ends its struct at
    // streamTimeoutMs, one before the alarms at context: whatever lies
    // after in its memory is no callback, and its messages take the
    // process-wide route. Any size between those and the whole struct's is
    // none of them.
    Received processWide, own;
    IrcamSetMessageHandler(Received::Take, &processWide);
    struct Case {
        int32_t size;
        int32_t result;
        bool own;  // its messages reach the callback in the struct
    };
    const int32_t full = sizeof(IrcamCameraOptions);
    const int32_t beforeMessages = offsetof(IrcamCameraOptions, messageCallback);
    const int32_t beforeAlarms = offsetof(IrcamCameraOptions, alarmCallback);
    const Case cases[] = {
        {full, IRCAM_OK, true},
        {full + 8, IRCAM_OK, true},  // a later host's larger struct
        {beforeMessages, IRCAM_OK, false},
        {beforeAlarms, IRCAM_OK, false},
        {beforeMessages + 1, IRCAM_E_SIZE, false},
        {static_cast<int32_t>(offsetof(IrcamCameraOptions, messageContext)), IRCAM_E_SIZE, false},
        {full - 1, IRCAM_E_SIZE, false},
        {beforeAlarms + 1, IRCAM_E_SIZE, false},
        {beforeAlarms - 1, IRCAM_E_SIZE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size));
        struct {
            IrcamCameraOptions options;
            void* after[2];
        } host{};
        host.options.size = c.size;
        host.options.address = "127.0.0.2";
        host.options.calibrationFolder = missing.c_str();
        host.options.messageCallback = Received::Take;
        host.options.messageContext = &own;
        const size_t ownBefore = own.Count();
        const size_t processWideBefore = processWide.Count();
        IrcamCamera* camera = reinterpret_cast<IrcamCamera*>(&host);
        ASSERT_EQ(IrcamOpen(&host.options, &camera), c.result);
        if (c.result != IRCAM_OK) {
            EXPECT_EQ(camera, nullptr);
            EXPECT_EQ(own.Count() + processWide.Count(), ownBefore + processWideBefore) << "before any message";
            continue;
        }
        EXPECT_EQ(own.Count() - ownBefore, c.own ? 1u : 0u);
        EXPECT_EQ(processWide.Count() - processWideBefore, c.own ? 0u : 1u);
        EXPECT_EQ(IRCAM_OK, IrcamClose(camera));
    }
}

}  // namespace
}  // namespace ircam
