// port_test.cpp - the shared port over the fake platform: what its receiver
// thread may keep of a camera's stream once the camera has left.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "acquisition/frame_path.h"
#include "acquisition/port.h"
#include "core/library.h"
#include "support/fake_fixture.h"
#include "support/frames.h"
#include "support/wait.h"

namespace ircam {
namespace {

constexpr uint16_t kPort = 6351;
constexpr int kWaitMs = 10000;

class PortTest : public test::FakePlatformTest {
protected:
    // A stream for address whose owner (what a handle camera's stream keeps
    // alive: the camera) says when and on which thread it was destroyed.
    std::shared_ptr<FramePath> Stream(const char* address) {
        std::shared_ptr<void> owner(new int(0), [this](int* p) {
            destroyedOnTestThread = std::this_thread::get_id() == testThread;
            destroyed.fetch_add(1);
            delete p;
        });
        auto path = std::make_shared<FramePath>(CalibStore(), LensCalib(), running, std::move(owner));
        path->cameraAddress = platform::Os().ParseIpv4(address);
        path->frameReady = platform::Os().NewEvent();
        path->reassembler.Start(path->cameraAddress);
        return path;
    }
    // One datagram from path's camera, taken by the receiver.
    void SendOne(FramePath& path) {
        const std::vector<uint8_t> datagram = test::FrameDatagram(test::TestFrame(1), 0);
        const uint64_t before = path.counters->datagramsReceived.load();
        ASSERT_TRUE(fake.InjectDatagram(kPort, path.cameraAddress, datagram.data(), datagram.size()));
        ASSERT_TRUE(test::WaitUntil([&] { return path.counters->datagramsReceived.load() == before + 1; }, kWaitMs));
    }

    std::atomic<bool> running{true};
    const std::thread::id testThread = std::this_thread::get_id();
    std::atomic<int> destroyed{0};
    std::atomic<bool> destroyedOnTestThread{false};
};

// The receiver holds the stream of the last datagram (it receives the next
// one straight into it) while another camera keeps the port open: the
// stream's camera leaving gets it back, and dropping the last reference
// destroys it there and then, not on the receiver thread at some later
// datagram.
TEST_F(PortTest, AStreamLeftIsDestroyedByItsCamerasSideAtOnce) {
    Port port;
    std::shared_ptr<FramePath> leaving = Stream("127.0.0.2");
    std::shared_ptr<FramePath> staying = Stream("127.0.0.3");
    ASSERT_EQ(Port::JoinResult::Joined, port.Join(leaving.get(), false));
    ASSERT_EQ(Port::JoinResult::Joined, port.Join(staying.get(), false));
    ASSERT_NO_FATAL_FAILURE(SendOne(*leaving));

    port.Leave(leaving.get());
    leaving.reset();
    EXPECT_EQ(destroyed.load(), 1) << "the receiver still holds the stream of a camera that left";
    EXPECT_TRUE(destroyedOnTestThread.load());

    // The receiver goes on with the other camera.
    ASSERT_NO_FATAL_FAILURE(SendOne(*staying));
    EXPECT_EQ(destroyed.load(), 1);
    port.Leave(staying.get());
    EXPECT_FALSE(fake.IsBound(kPort));
    staying.reset();
    EXPECT_EQ(destroyed.load(), 2);
}

// A leave that finds the receiver holding its stream waits for the
// receiver's word that it has let go, not in rounds of sleep: on the fake
// platform such a round returns at once (and is recorded), so every round
// spins and grows the record while the receiver is off the processor, and
// on a real one each round is at least a millisecond (Windows' tick is
// 15.6 ms) added to the close.
TEST_F(PortTest, ALeaveWaitsForTheReceiverWithoutSleeping) {
    Port port;
    std::shared_ptr<FramePath> leaving = Stream("127.0.0.2");
    std::shared_ptr<FramePath> staying = Stream("127.0.0.3");
    ASSERT_EQ(Port::JoinResult::Joined, port.Join(leaving.get(), false));
    ASSERT_EQ(Port::JoinResult::Joined, port.Join(staying.get(), false));
    ASSERT_NO_FATAL_FAILURE(SendOne(*leaving));  // now held, the receiver waiting for the next

    port.Leave(leaving.get());
    EXPECT_EQ(fake.Sleeps().size(), 0u) << "the leave slept while it waited";
    leaving.reset();
    EXPECT_EQ(destroyed.load(), 1);

    // A datagram of the other camera and a second leave: the same again.
    ASSERT_NO_FATAL_FAILURE(SendOne(*staying));
    port.Leave(staying.get());
    EXPECT_EQ(fake.Sleeps().size(), 0u);
    EXPECT_FALSE(fake.IsBound(kPort));
}

}  // namespace
}  // namespace ircam
