// The simulator as the camera on a network namespace of its own, where it
// can bind port 6351 at its address: the library's start command starts the
// stream and its focus command reaches the camera. Needs root and `ip
// netns`; without them the test is skipped with the reason.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "sim_harness.h"

namespace ircam::e2e {
namespace {

std::atomic<int> g_frames{0};
void IRCAM_CALL CountFrame(void*) { ++g_frames; }

// A namespace joined to this one by a veth pair: this side .1, the camera .2
// of a /30 that exists only on the pair.
class CameraNamespace {
public:
    CameraNamespace() {
        const std::string id = std::to_string(getpid() % 100000);
        name_ = "ircam-cam-" + id;
        host_ = "ircv" + id + "h";
        const int net = static_cast<int>(getpid() % 250) + 1;
        hostAddress_ = "10.213." + std::to_string(net) + ".1";
        cameraAddress_ = "10.213." + std::to_string(net) + ".2";
        const std::string cam = "ircv" + id + "c";
        made_ = Run("ip netns add " + name_);
        ok_ = made_ && Run("ip link add " + host_ + " type veth peer name " + cam) &&
              Run("ip link set " + cam + " netns " + name_) &&
              Run("ip addr add " + hostAddress_ + "/30 dev " + host_) && Run("ip link set " + host_ + " up") &&
              Run("ip netns exec " + name_ + " ip addr add " + cameraAddress_ + "/30 dev " + cam) &&
              Run("ip netns exec " + name_ + " ip link set " + cam + " up") &&
              Run("ip netns exec " + name_ + " ip link set lo up");
    }
    ~CameraNamespace() {
        Run("ip link del " + host_ + " 2>/dev/null");
        Run("ip netns del " + name_ + " 2>/dev/null");
    }
    // False where named namespaces cannot be made: a root that is root only
    // in a user namespace of its own (unshare -r) may not mount /run/netns.
    bool made() const { return made_; }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    const std::string& cameraAddress() const { return cameraAddress_; }
    const std::string& hostAddress() const { return hostAddress_; }

private:
    static bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
    std::string name_, host_, hostAddress_, cameraAddress_;
    bool made_ = false;
    bool ok_ = false;
};

TEST(SimNamespace, StartCommandStartsTheStreamAndFocusReachesTheCamera) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    if (std::system("ip netns list >/dev/null 2>&1") != 0) GTEST_SKIP() << "no `ip netns` (iproute2) on this machine";
    ASSERT_TRUE(CameraPortFree()) << kPortTaken;
    CameraNamespace ns;
    if (!ns.made()) GTEST_SKIP() << "`ip netns add` is refused here (root in a user namespace of its own?)";
    ASSERT_TRUE(ns.ok()) << "could not set up the namespace " << ns.name();

    TempDir dir;
    const std::string ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
    Process sim(ip,
                {"netns", "exec", ns.name(), ToolPath("ircam-sim"), "--wait-for-start", "--source",
                 ns.cameraAddress(), "--frames", "40", "--rate", "50", "--start-timeout", "10"},
                dir.File("sim.out"), dir.File("sim.err"));
    ASSERT_TRUE(Eventually([&] { return sim.Out().find("waiting for the start command") != std::string::npos; },
                           5000))
        << sim.Err();

    Library& lib = SharedLibrary();
    lib.PutCameraIPAddress(ns.cameraAddress().c_str());
    std::vector<uint16_t> buffer(IRCAM_ROTATED_PIXELS);
    g_frames = 0;
    ASSERT_EQ(lib.OpenDevice(nullptr, 0, CountFrame, buffer.data()), 1) << kPortTaken;
    // Frames flow only because the camera received the start command.
    EXPECT_TRUE(Eventually([] { return g_frames.load() >= 3; }, 5000)) << sim.Out() << sim.Err();
    EXPECT_NE(lib.AutoFocus(2), 0) << "the focus command could not be sent";
    EXPECT_EQ(sim.Wait(10000), 0) << sim.Err();
    IrcamStreamStats s = lib.Stats();
    lib.CloseDevice();

    std::string out = sim.Out();
    EXPECT_NE(out.find("start command from " + ns.hostAddress() + ":6351"), std::string::npos) << out;
    EXPECT_NE(out.find("focus command (type 2)"), std::string::npos) << out;
    EXPECT_EQ(s.framesCompleted, 40u);
    EXPECT_EQ(s.framesDropped, 0u);
    EXPECT_EQ(s.framesHandedOver, 20u);
    EXPECT_EQ(s.ignoredForeignSource, 0u) << "the start command went to the camera, not back to the library";
}

}  // namespace
}  // namespace ircam::e2e
