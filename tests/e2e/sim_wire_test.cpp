// The simulator as a camera on the wire, seen from a plain UDP socket: it
// waits for the start command on its own address's port 6351, streams
// frame datagrams of the exact layout (segments in order, rows where they
// belong) to whoever started it, and logs focus commands. And both tools
// refuse bad options with a one-line reason.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "sim.h"
#include "sim_harness.h"

namespace ircam::e2e {
namespace {

// The host end of the conversation: one UDP socket both sends the commands and receives the
// stream, because the simulator is told this socket's port. The object owns the descriptor and
// closes it in the destructor, so it must not be copied.
class HostSocket {
public:
    HostSocket() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        // Asks for 8 MiB, though the system may grant less. Frames wait here whenever the test is
        // slower than the sender, and a datagram that finds the buffer full is lost.
        int size = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in sa is still zero, so the system picks a free one. getsockname then reads it
        // back, in network byte order.
        bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~HostSocket() { close(fd_); }
    uint16_t port() const { return port_; }
    void SendTo(const std::vector<uint8_t>& d, const char* address, uint16_t port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, address, &sa.sin_addr);
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    // One datagram within timeoutMs, or an empty vector.
    std::vector<uint8_t> Receive(int timeoutMs, std::string* from = nullptr) {
        pollfd p{fd_, POLLIN, 0};
        // Zero means the time ran out and a negative value means an error. Callers see both as an
        // empty vector.
        if (poll(&p, 1, timeoutMs) <= 0) return {};
        // Larger than the biggest UDP payload, 65,507 bytes, so no datagram is cut short and its
        // length can be checked exactly.
        std::vector<uint8_t> buf(65536);
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
        if (n < 0) return {};
        // Shrinks the vector to what arrived, since the tests take size() as the datagram's
        // length.
        buf.resize(static_cast<size_t>(n));
        if (from) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
            *from = std::string(text) + ":" + std::to_string(ntohs(sa.sin_port));
        }
        return buf;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Runs the simulator as a separate process and goes through a whole session: start it, send a
// focus command during the stream, drain the stream, then check the layout, the picture and the
// log.
TEST(SimWire, AnswersTheStartCommandWithFramesAndLogsFocusCommands) {
    ASSERT_TRUE(CameraPortFree()) << kPortTaken;
    TempDir dir;
    HostSocket host;
    const int frames = 20;
    Process sim(ToolPath("ircam-sim"),
                {"--wait-for-start", "--source", "127.0.0.5", "--host-port", std::to_string(host.port()),
                 "--frames", std::to_string(frames), "--rate", "50", "--start-timeout", "10", "--noise", "2"},
                dir.File("sim.out"), dir.File("sim.err"));

    // Start the camera: repeat the start command until frames come (the
    // simulator may not have bound its port yet).
    const std::vector<uint8_t> start{0x00, 0x00, 0x01, 0x13, 0x01, 0x00, 0x12};
    std::vector<uint8_t> first;
    std::string from;
    // Up to 50 tries of 100 ms make about 5 seconds, which stays inside the simulator's start
    // timeout of 10. The datagram that ends the loop is already part of the stream and must be
    // kept.
    for (int attempt = 0; attempt < 50 && first.empty(); ++attempt) {
        host.SendTo(start, "127.0.0.5", 6351);
        first = host.Receive(100, &from);
    }
    ASSERT_FALSE(first.empty()) << "no frame datagram after the start command\n" << sim.Err();
    EXPECT_EQ(from, "127.0.0.5:6351") << "a camera answers from its own port 6351";
    // Focus, type 1, sequence 5.
    host.SendTo({0x05, 0x00, 0x01, 0x01, 0x01, 0x00, 0x03}, "127.0.0.5", 6351);

    // The list begins with the datagram the start loop took; without it the count would be 319
    // instead of 20 * 16 = 320.
    std::vector<std::vector<uint8_t>> got{first};
    for (;;) {
        // At 50 frames a second a new frame is due every 20 ms, so a full second of silence means
        // the stream has ended.
        auto d = host.Receive(1000);
        if (d.empty()) break;
        got.push_back(std::move(d));
    }
    ASSERT_EQ(sim.Wait(5000), 0) << sim.Err();
    // Fatal on a mismatch, because the checks below derive frame and segment from a datagram's
    // position, and one loss would shift all that follow.
    ASSERT_EQ(got.size(), static_cast<size_t>(frames * 16));

    std::vector<uint16_t> frame0(sim::kPixels);
    for (size_t k = 0; k < got.size(); ++k) {
        const auto& d = got[k];
        ASSERT_EQ(d.size(), static_cast<size_t>(sim::kDatagramBytes)) << k;
        EXPECT_EQ(d[2], 0x81);
        EXPECT_EQ(d[3], 0x02);
        EXPECT_EQ(d[10], 0x02);
        // Both numbers are stored low byte first. Datagram 37, for example, must carry segment 37
        // % 16 = 5 and frame counter 37 / 16 = 2.
        EXPECT_EQ(d[8] | (d[9] << 8), static_cast<int>(k % 16)) << "datagram " << k;
        EXPECT_EQ(d[0] | (d[1] << 8), static_cast<int>(k / 16)) << "frame counter of datagram " << k;
        // Only the first frame is rebuilt. Its values follow the 14-byte header, low byte first:
        // value 3 is read from bytes 20 and 21.
        if (k < 16)
            for (int v = 0; v < sim::kSegmentValues; ++v)
                frame0[k * sim::kSegmentValues + static_cast<size_t>(v)] =
                    static_cast<uint16_t>(d[14 + 2 * v] | (d[15 + 2 * v] << 8));
    }
    // Every row of the first frame is where the scene puts it: compare with
    // the noise-free raw values of the same sensor.
    sim::FrameMaker expected(sim::DefaultPolynomial(), sim::MakeCalibration(24.0, 1), sim::SensorOptions{}, 0);
    expected.SetScene(sim::SceneTemperatures(sim::SceneOptions{}));
    // A 512-row frame in 16 segments has 32 rows in each, so a step of 31 samples every segment at
    // least once.
    for (int r = 0; r < sim::kHeight; r += 31) {
        double diff = 0.0;
        for (int c = 0; c < sim::kWidth; ++c)
            diff += std::fabs(frame0[static_cast<size_t>(r * sim::kWidth + c)] - expected.Expected(r * sim::kWidth + c));
        // The simulator adds noise, so single values may differ; the bound is on the mean absolute
        // difference over the row.
        EXPECT_LT(diff / sim::kWidth, 4.0) << "row " << r;
    }
    // Read only after the process has exited, so that the log is complete.
    std::string out = sim.Out();
    EXPECT_NE(out.find("start command from 127.0.0.1"), std::string::npos) << out;
    EXPECT_NE(out.find("focus command (type 1)"), std::string::npos) << out;
    EXPECT_NE(out.find("(sequence 5)"), std::string::npos) << out;
}

// With no command sent, the tool must stop by itself after 0.3 seconds, well before the 5-second
// limit given to RunTool, and return 1.
TEST(SimWire, GivesUpWithoutAStartCommand) {
    ASSERT_TRUE(CameraPortFree()) << kPortTaken;
    TempDir dir;
    std::string out, err;
    EXPECT_EQ(RunTool(dir, "ircam-sim", {"--wait-for-start", "--source", "127.0.0.5", "--start-timeout", "0.3"},
                      &out, &err, 5000),
              1);
    EXPECT_NE(err.find("no start command"), std::string::npos) << err;
}

std::atomic<int> g_frames{0};
void IRCAM_CALL CountFrame(void*) { ++g_frames; }

// Port 6351 has two users in turn: first the recording process, then the library. Each must wait
// for its turn.
TEST(SimWire, WhatAHostReceivedIsRecordedAndReplaysIntoTheLibrary) {
    ASSERT_TRUE(CameraPortFree()) << kPortTaken;
    TempDir dir;
    const std::string record = dir.File("host.rec");
    // The host side takes port 6351 and records for a bounded time, counted
    // from its own start: long enough for the sender to start and finish on
    // a loaded machine.
    Process receiver(ToolPath("ircam-sim"), {"--receive", "--record", record, "--duration", "10"}, dir.File("rx.out"),
                     dir.File("rx.err"));
    // The port being taken shows that the receiver is listening. Datagrams sent earlier would be
    // missing from the record.
    ASSERT_TRUE(Eventually([] { return !CameraPortFree(); }, 20000)) << receiver.Err();
    std::string out, err;
    // Five frames of 16 segments less the dropped one give 5 * 16 - 1 = 79 datagrams.
    ASSERT_EQ(RunTool(dir, "ircam-sim", {"--frames", "5", "--rate", "100", "--fault", "drop:2:3"}, &out, &err), 0)
        << err;
    ASSERT_EQ(receiver.Wait(30000), 0) << receiver.Err();
    EXPECT_NE(receiver.Out().find("recorded 79 datagrams"), std::string::npos) << receiver.Out();

    sim::RecordReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(record, &error)) << error;
    sim::RecordEntry e;
    int count = 0;
    while (reader.Next(&e, &error)) {
        ++count;
        EXPECT_EQ(e.source, 0x7F000002u);
        EXPECT_EQ(e.data.size(), static_cast<size_t>(sim::kDatagramBytes));
    }
    EXPECT_EQ(count, 79);

    // Played back through the same path, the library sees the same stream.
    Library& lib = SharedLibrary();
    ASSERT_TRUE(Eventually(CameraPortFree, 20000)) << kPortTaken;
    lib.PutCameraIPAddress("127.0.0.2");
    std::vector<uint16_t> buffer(IRCAM_ROTATED_PIXELS);
    g_frames = 0;
    ASSERT_EQ(lib.OpenDevice(nullptr, 0, CountFrame, buffer.data()), 1) << kPortTaken;
    // No starting counters are subtracted here, since only frame counters are compared and not the
    // number of datagrams.
    IrcamStreamStats s{};
    EXPECT_EQ(RunTool(dir, "ircam-sim", {"--replay", record, "--quiet"}, &out, &err), 0) << err;
    EXPECT_TRUE(Eventually(
        [&] {
            s = lib.Stats();
            // Frame 2 is lost, so four frames complete and every other one is handed over, (4 + 1)
            // / 2 = 2. The second may be merged with the first, so delivered and merged are added.
            return s.framesCompleted + s.framesDropped >= 5 && s.framesDelivered + s.handOversMerged >= 2;
        },
        5000));
    lib.CloseDevice();
    EXPECT_EQ(s.framesCompleted, 4u);
    EXPECT_EQ(s.framesDropped, 1u);
    EXPECT_EQ(s.framesHandedOver, 2u);
    EXPECT_EQ(static_cast<uint64_t>(g_frames.load()), s.framesDelivered);
}

struct BadOption {
    const char* tool;
    std::vector<std::string> args;
    const char* reason;  // part of the one line on standard error
};

// Bad options must give exit code 2, unlike the 1 for a missing start command.
TEST(ToolOptions, BadOptionsFailWithOneLineReason) {
    const BadOption cases[] = {
        {"ircam-sim", {"--rate", "fast"}, "--rate"},
        {"ircam-sim", {"--rate", "0"}, "--rate"},
        {"ircam-sim", {"--fault", "drop:1:16"}, "bad segment"},
        {"ircam-sim", {"--fault", "melt:1:2"}, "unknown fault"},
        {"ircam-sim", {"--source", "camera"}, "not a dotted IPv4 address"},
        {"ircam-sim", {"--no-such-option"}, "no-such-option"},
        {"ircam-capture", {"--palette", "rainbow"}, "--palette"},
        {"ircam-capture", {"--range", "50:10"}, "--range"},
        {"ircam-capture", {"--frames", "0"}, "--frames"},
        {"ircam-capture", {"--side-by-side", "x.png"}, "--raw-frame"},
        {"ircam-capture", {"--camera", "127.0.0.2", "--camera", "127.0.0.2"}, "given twice"},
        {"ircam-capture", {"--camera", "camera"}, "not a dotted-decimal IPv4 address"},
        {"ircam-capture", {"--camera", "127.0.0.2:"}, "no folder after the colon"},
        {"ircam-capture", {"--camera", "127.0.0.2", "--camera", "127.0.0.3", "--side-by-side", "x.png", "--raw-frame", "r"},
         "takes one camera"},
        {"ircam-capture", {"--camera", "127.0.0.2", "--camera", "127.0.0.3", "--record", "x.h5"}, "records one camera"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        std::string out, err;
        int rc = RunTool(dir, c.tool, c.args, &out, &err, 5000);
        std::string what = std::string(c.tool) + " " + ::testing::PrintToString(c.args);
        EXPECT_EQ(rc, 2) << what << "\n" << err;
        // Counting line ends makes sure the reason is not buried in usage text.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << what << "\n" << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << what << "\n" << err;
    }
}

TEST(ToolOptions, HelpListsEveryOptionWithItsDefault) {
    struct Help {
        const char* tool;
        // Pieces of text looked for separately, so an option and its default may have other words
        // between them.
        std::vector<const char*> shown;
    };
    const Help cases[] = {
        {"ircam-sim", {"--source TEXT=127.0.0.2", "--host TEXT=127.0.0.1", "=6351", "--rate", "=50", "--frames",
                       "--duration", "=10", "--fault", "--drop-ratio", "--record TEXT=none", "--replay TEXT=none",
                       "--write-calibration TEXT=none", "--uniform-first", "--wait-for-start"}},
        {"ircam-capture", {"--library TEXT=", "--camera TEXT=127.0.0.2", "--frames INT", "=10", "--palette TEXT",
                           "=iron", "--png TEXT=capture.png", "--range TEXT=auto", "--room-gray INT", "=auto",
                           "--lens-cap", "--csv TEXT=none"}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        std::string out, err;
        // Without a successful run there is no text to search, so this check is fatal, while those
        // below report each missing piece.
        ASSERT_EQ(RunTool(dir, c.tool, {"--help"}, &out, &err, 5000), 0) << err;
        for (const char* s : c.shown) EXPECT_NE(out.find(s), std::string::npos) << c.tool << ": " << s << "\n" << out;
    }
}

}  // namespace
}  // namespace ircam::e2e
