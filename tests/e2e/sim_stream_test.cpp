// The real library fed by the simulator over loopback: its stream
// statistics must account for every datagram and frame the simulator sent,
// under each scripted fault, with a random loss ratio and through record
// and replay.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "sim.h"
#include "sim_harness.h"

namespace ircam::e2e {
namespace {

std::atomic<int> g_callbacks{0};
void IRCAM_CALL CountCallback(void*) { ++g_callbacks; }

class SimStream : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CameraPortFree()) << kPortTaken;
        lib_ = &SharedLibrary();
        lib_->PutCameraIPAddress("127.0.0.2");
        g_callbacks = 0;
        Open();
    }
    void Open() {
        ASSERT_EQ(lib_->OpenDevice(nullptr, 0, CountCallback, buffer_.data()), 1) << kPortTaken;
        open_ = true;
        // The start command goes to 127.0.0.2:6351, which on this machine is
        // the library's own socket: it comes back as one ignored datagram.
        // The counters are taken once it is in, or it would count among the
        // simulator's datagrams.
        ASSERT_TRUE(Eventually([&] { return lib_->Stats().datagramsReceived >= 1; }, 20000))
            << "the start command did not come back";
        base_ = lib_->Stats();
    }
    void TearDown() override {
        if (open_) lib_->CloseDevice();
    }

    // Streams with the simulator (100 frames a second, datagrams spread over
    // each frame, gentle enough for a receive buffer of the system's
    // default size) and waits until the library has taken
    // `datagrams` datagrams and delivered what it handed over.
    IrcamStreamStats Stream(const std::vector<std::string>& args, uint64_t datagrams) {
        std::vector<std::string> all{"--rate", "100", "--quiet"};
        all.insert(all.end(), args.begin(), args.end());
        std::string out, err;
        EXPECT_EQ(RunTool(dir_, "ircam-sim", all, &out, &err), 0) << err;
        return Settle(datagrams);
    }
    IrcamStreamStats Settle(uint64_t datagrams) {
        IrcamStreamStats s{};
        bool settled = Eventually(
            [&] {
                s = Since();
                return s.datagramsReceived >= datagrams &&
                       s.framesDelivered + s.handOversMerged == s.framesHandedOver;
            },
            5000);
        EXPECT_TRUE(settled) << "received " << s.datagramsReceived << " of " << datagrams << " datagrams";
        // Nothing more may trickle in after the last expected datagram.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return Since();
    }
    // The counters since the session opened, without the start command.
    IrcamStreamStats Since() const {
        IrcamStreamStats s = lib_->Stats();
        s.datagramsReceived -= base_.datagramsReceived;
        s.ignoredForeignSource -= base_.ignoredForeignSource;
        s.ignoredNotFrame -= base_.ignoredNotFrame;
        s.ignoredBadLength -= base_.ignoredBadLength;
        s.ignoredBadSegment -= base_.ignoredBadSegment;
        return s;
    }

    Library* lib_ = nullptr;
    bool open_ = false;
    IrcamStreamStats base_{};
    TempDir dir_;
    std::vector<uint16_t> buffer_ = std::vector<uint16_t>(IRCAM_ROTATED_PIXELS);
};

struct FaultCase {
    const char* name;
    std::vector<std::string> args;  // besides --frames 12
    uint64_t datagrams;
    uint64_t completed, dropped;
    uint64_t foreign, notFrame, badLength, badSegment;
};

// Twelve frames of 16 segments each, with one fault or a few at a time.
const FaultCase kFaultCases[] = {
    {"clean", {}, 192, 12, 0, 0, 0, 0, 0},
    {"missing_segment", {"--fault", "drop:3:7"}, 191, 11, 1, 0, 0, 0, 0},
    // Without its segment 15 a frame never ends; the next one then starts
    // out of order and is lost with it: two frames, one drop.
    {"missing_last_segment", {"--fault", "drop:3:15"}, 191, 10, 1, 0, 0, 0, 0},
    {"missing_first_segment", {"--fault", "drop:0:0"}, 191, 11, 1, 0, 0, 0, 0},
    {"repeated_segment", {"--fault", "repeat:5:4"}, 193, 11, 1, 0, 0, 0, 0},
    {"swapped_segments", {"--fault", "swap:2:4"}, 192, 11, 1, 0, 0, 0, 0},
    {"two_faulty_frames", {"--fault", "drop:1:2", "--fault", "swap:6:9"}, 191, 10, 2, 0, 0, 0, 0},
    // Segment 15 before 14 ends frame 9 early; the late 14 then opens a
    // frame that frame 10's segment 0 steps back into: three drops.
    {"last_two_swapped", {"--fault", "drop:1:2", "--fault", "swap:9:14"}, 191, 9, 3, 0, 0, 0, 0},
    {"start_mid_frame", {"--start-segment", "9"}, 183, 11, 1, 0, 0, 0, 0},
    {"every_frame_faulty", {"--fault", "drop:*:0"}, 180, 0, 12, 0, 0, 0, 0},
    // Datagrams that are not the camera's frame segments are ignored and
    // leave their frames whole.
    {"foreign_and_malformed",
     {"--fault", "foreign:4:3", "--fault", "notframe:6:2", "--fault", "short:8", "--fault", "badseg:9"},
     199, 12, 0, 3, 2, 1, 1},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SimFaults : public SimStream, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SimFaults, StatisticsAccountForWhatWasSent) {
    const FaultCase& c = GetParam();
    std::vector<std::string> args{"--frames", "12"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    IrcamStreamStats s = Stream(args, c.datagrams);

    EXPECT_EQ(s.datagramsReceived, c.datagrams);
    EXPECT_EQ(s.framesCompleted, c.completed);
    EXPECT_EQ(s.framesDropped, c.dropped);
    EXPECT_EQ(s.ignoredForeignSource, c.foreign);
    EXPECT_EQ(s.ignoredNotFrame, c.notFrame);
    EXPECT_EQ(s.ignoredBadLength, c.badLength);
    EXPECT_EQ(s.ignoredBadSegment, c.badSegment);
    // Every other completed frame, the first one included, is handed over.
    EXPECT_EQ(s.framesHandedOver, (c.completed + 1) / 2);
    EXPECT_EQ(s.framesDelivered + s.handOversMerged, s.framesHandedOver);
    EXPECT_EQ(static_cast<uint64_t>(g_callbacks.load()), s.framesDelivered);
    EXPECT_EQ(s.sessionOpen, 1);
}

INSTANTIATE_TEST_SUITE_P(Faults, SimFaults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The frames a receiver completes and drops, worked out from the recorded
// datagrams alone: a frame is complete when its segments 0 to 15 arrive in
// order, each once, and the frame before it ended with its segment 15.
struct Outcome {
    uint64_t datagrams = 0, completed = 0, dropped = 0;
};
Outcome FromRecord(const std::string& path) {
    sim::RecordReader reader;
    std::string error;
    EXPECT_TRUE(reader.Open(path, &error)) << error;
    Outcome o;
    int expected = 0;
    bool lost = false;
    sim::RecordEntry e;
    while (reader.Next(&e, &error)) {
        ++o.datagrams;
        int s = e.data[8] | (e.data[9] << 8);
        if (s != expected) lost = true;
        expected = s + 1;
        if (s == 15) {
            (lost ? o.dropped : o.completed) += 1;
            expected = 0;
            lost = false;
        }
    }
    EXPECT_EQ(error, "");
    return o;
}

TEST_F(SimStream, RandomLossMatchesTheRecordedDatagrams) {
    std::string record = dir_.File("loss.rec");
    // About one frame in four loses a datagram at this ratio.
    IrcamStreamStats s{};
    Outcome expected;
    {
        std::vector<std::string> args{"--frames", "60", "--drop-ratio", "0.02", "--fault-seed", "7",
                                      "--record", record, "--rate", "100", "--quiet"};
        std::string out, err;
        ASSERT_EQ(RunTool(dir_, "ircam-sim", args, &out, &err), 0) << err;
        expected = FromRecord(record);
        s = Settle(expected.datagrams);
    }
    ASSERT_GT(expected.dropped, 0u) << "the seed should lose some frames";
    ASSERT_GT(expected.completed, 0u);
    EXPECT_EQ(s.datagramsReceived, expected.datagrams);
    EXPECT_EQ(s.framesCompleted, expected.completed);
    EXPECT_EQ(s.framesDropped, expected.dropped);
    EXPECT_EQ(s.framesHandedOver, (expected.completed + 1) / 2);
}

TEST_F(SimStream, ReplayOfARecordGivesTheSameStatistics) {
    std::string record = dir_.File("faults.rec");
    std::vector<std::string> faults{"--frames", "10", "--fault", "drop:2:5", "--fault", "foreign:3:2",
                                    "--fault", "repeat:6:0", "--record", record};
    IrcamStreamStats first = Stream(faults, 10 * 16 - 1 + 2 + 1);
    lib_->CloseDevice();
    open_ = false;

    ASSERT_TRUE(Eventually(CameraPortFree, 20000)) << kPortTaken;
    g_callbacks = 0;
    Open();
    IrcamStreamStats again = Stream({"--replay", record}, first.datagramsReceived);

    EXPECT_EQ(again.datagramsReceived, first.datagramsReceived);
    EXPECT_EQ(again.ignoredForeignSource, 2u);
    EXPECT_EQ(again.ignoredForeignSource, first.ignoredForeignSource);
    EXPECT_EQ(again.framesCompleted, first.framesCompleted);
    EXPECT_EQ(again.framesDropped, first.framesDropped);
    EXPECT_EQ(again.framesHandedOver, first.framesHandedOver);
    EXPECT_EQ(first.framesCompleted, 8u);
}

}  // namespace
}  // namespace ircam::e2e
