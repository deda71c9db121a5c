// A camera the station cannot open at start (here: another program holds
// the camera port, as at a boot where the network is not ready or another
// tool runs) is reported offline, tried again, and streams once it can be
// opened; the station never needs a restart for it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "monitor/broker.h"
#include "support/camera_port.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#ifdef IRCAM_SIM_TOOL
namespace {

using ircam::test::ChildProcess;
using ircam::test::Count;
using ircam::test::Eventually;
using ircam::test::TempDir;

TEST(MonitorStationOpen, CameraThatCannotBeOpenedIsTriedAgain) {
    if (!ircam::test::CameraPortFree()) GTEST_SKIP() << "UDP port 6351 is taken";
    TempDir dir;
    std::filesystem::create_directories(dir.File("cal"));
    ChildProcess writer({IRCAM_SIM_TOOL, "--write-calibration", dir.File("cal")}, dir.File("w.out"), dir.File("w.err"));
    ASSERT_EQ(writer.Wait(60000), 0) << ircam::test::ReadTextFile(dir.File("w.err"));
    // The camera port held on every address.
    const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // not in the children
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(6351);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    const std::string file = dir.File("station.yaml");
    ASSERT_TRUE(ircam::test::WriteTextFile(
        file, "station:\n  name: retry\nbroker:\n  host: 127.0.0.1\npublish:\n  statistics_interval_seconds: 0.1\n"
              "cameras:\n  - name: sim\n    address: 127.0.0.2\n    calibration: " +
                  dir.File("cal") + "\n    regions: [\"all=rect:0,0,511,639\"]\n"));
    ChildProcess monitor({IRCAM_MONITOR_TOOL, "--print", "--library", IRCAM_BUILD_LIBRARY, file}, dir.File("m.out"),
                         dir.File("m.err"));
    auto out = [&] { return ircam::test::ReadTextFile(dir.File("m.out")); };
    auto err = [&] { return ircam::test::ReadTextFile(dir.File("m.err")); };
    ASSERT_TRUE(Eventually([&] { return err().find("camera sim (127.0.0.2): cannot open: ") != std::string::npos; },
                           30000))
        << err();
    ASSERT_TRUE(Eventually([&] {
        return out().find("ircam/retry/camera/sim/status {\"state\":\"offline\"") != std::string::npos;
    }, 30000)) << out();
    EXPECT_NE(err().find("station retry: started"), std::string::npos) << err();

    // The port free again (and the camera streaming): the station opens it
    // by itself.
    close(holder);
    ChildProcess sim({IRCAM_SIM_TOOL, "--duration", "0", "--rate", "25"}, dir.File("sim.out"), dir.File("sim.err"));
    ASSERT_TRUE(Eventually([&] { return err().find("camera sim: offline -> online") != std::string::npos; }, 60000))
        << err();
    ASSERT_TRUE(Eventually([&] { return out().find("ircam/retry/camera/sim/region/all ") != std::string::npos; },
                           30000))
        << out();
    EXPECT_EQ(Count(err(), "camera sim (127.0.0.2): opened"), 1u) << err();
    // The same failure is logged once, however often it was tried.
    EXPECT_EQ(Count(err(), "cannot open"), 1u) << err();
    monitor.Signal(SIGTERM);
    EXPECT_EQ(monitor.Wait(30000), 0) << err();
}

}  // namespace
#endif
