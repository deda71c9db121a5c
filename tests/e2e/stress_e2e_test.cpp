// Stress, end to end: more than 100,000 datagrams with seeded random loss,
// repeated, swapped, truncated, foreign and malformed datagrams, streamed
// over loopback into a fresh copy of the real libircam.so. The fault script
// is the simulator's own (sim::FaultPlan); the frames carry their number in
// every pixel. Checked:
//  - the library's socket received every datagram sent (the sender keeps
//    only a few datagrams in flight, so the socket buffer never overflows);
//  - the statistics equal those of a model of the receiver fed with the
//    same datagrams in the same order (tests/support/receiver_model.h);
//  - every delivered frame is, pixel for pixel after the calibration set's
//    gain and offset and the quarter turn, one frame that was sent whole
//    and in order, and the delivered frames are, in order, the frames the
//    model hands over less those merged into a newer one.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "calset.h"
#include "ircam.h"
#include "sim.h"
#include "support/camera_port.h"
#include "support/frames.h"
#include "support/receiver_model.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "fresh_library.h"

namespace {

using ircam::test::ReceiverModel;
using ircam::test::TempDir;

constexpr uint16_t kPort = 6351;
constexpr uint32_t kCamera = 0x7F000044u;   // 127.0.0.68
constexpr uint32_t kForeign = 0x7F000045u;  // 127.0.0.69
constexpr const char* kCameraText = "127.0.0.68";
constexpr int kPixels = 640 * 512;

// Frames sent: 6,600 are more than 100,000 datagrams. Under a sanitizer
// every 40 KB copy is checked byte range by byte range and the run takes
// minutes; there a third of them shows the same races and faults.
constexpr long long kFrames = ircam::test::Cycles(6600, 2200);
constexpr uint64_t kAtLeast = ircam::test::kUnderSanitizer ? 33000 : 100000;

// The calibration set in use: gains and offsets exact in binary, so the
// expected correction has no rounding of its own.
float Gain(int i) { return 1.0f + static_cast<float>(i % 7) / 8.0f; }
float Offset(int i) { return static_cast<float>(i % 101) - 50.0f; }

// FNV-1a over 16-bit values: the delivered picture's fingerprint.
struct Fingerprint {
    uint64_t h = 1469598103934665603ull;
    void Add(uint16_t v) {
        h = (h ^ (v & 0xFF)) * 1099511628211ull;
        h = (h ^ (v >> 8)) * 1099511628211ull;
    }
};

// The library's correction of one pixel: gain x raw + offset, truncated
// toward zero, its low 16 bits (the values here never leave the 32-bit range).
uint16_t Corrected(uint16_t raw, int i) {
    const double y = static_cast<double>(Gain(i)) * raw + Offset(i);
    return static_cast<uint16_t>(static_cast<int32_t>(y));
}

// The host's picture of a frame whose segment k came from sent frame tags[k] - 1.
uint64_t ExpectedPicture(const uint32_t tags[16]) {
    Fingerprint f;
    for (int y = 0; y < 640; ++y) {
        for (int x = 0; x < 512; ++x) {
            const int r = 511 - x, c = y, i = r * 640 + c;
            const uint16_t raw = ircam::test::TestPixel(tags[r / 32], r, c);
            f.Add(Corrected(raw, i));
        }
    }
    return f.h;
}

// A UDP socket bound to one loopback address, sending to the library's port.
class Sender {
public:
    explicit Sender(uint32_t address) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        int size = 1 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    ~Sender() {
        if (fd_ >= 0) close(fd_);
    }
    bool Bound() const { return bound_; }
    bool Send(const uint8_t* data, size_t length) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        to.sin_addr.s_addr = htonl(0x7F000001u);
        return sendto(fd_, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(length);
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// One datagram as sent: the source, the bytes, the tag for the model
// (frame number + 1 for the segment datagrams of a frame).
struct Sent {
    uint32_t source;
    int length;
    uint8_t header[14];
    uint32_t tag;
};

// Builds the datagrams of frame `frame` from the simulator's fault plan.
void BuildFrame(long long frame, const std::vector<ircam::sim::Send>& sends, std::vector<uint8_t>* buffer,
                std::vector<std::pair<Sent, std::vector<uint8_t>>>* out) {
    using Kind = ircam::sim::Send::Kind;
    const uint32_t tag = static_cast<uint32_t>(frame + 1);
    out->clear();
    for (const auto& send : sends) {
        const int segment = send.kind == Kind::BadSegment ? 16 : send.segment % 16;
        std::vector<uint8_t>& d = *buffer;
        d.assign(40974, 0);
        d[0] = static_cast<uint8_t>(frame);
        d[2] = send.kind == Kind::NotFrame ? 0x01 : 0x81;
        d[3] = 0x02;
        d[8] = static_cast<uint8_t>(segment);
        d[9] = 0;
        d[10] = 0x02;
        if (segment < 16) {
            for (int j = 0; j < 20480; ++j) {
                const int r = segment * 32 + j / 640, c = j % 640;
                const uint16_t v = ircam::test::TestPixel(tag, r, c);
                d[14 + 2 * static_cast<size_t>(j)] = static_cast<uint8_t>(v);
                d[15 + 2 * static_cast<size_t>(j)] = static_cast<uint8_t>(v >> 8);
            }
        }
        if (send.kind == Kind::Short) d.resize(1000);
        Sent s{};
        s.source = send.kind == Kind::Foreign ? kForeign : kCamera;
        s.length = static_cast<int>(d.size());
        std::memcpy(s.header, d.data(), 14);
        s.tag = tag;
        out->emplace_back(s, d);
    }
    // Now and then the largest datagram UDP carries: a failed receive.
    if (frame % 997 == 500) {
        std::vector<uint8_t> huge(65507, 0x81);
        Sent s{};
        s.source = kCamera;
        s.length = static_cast<int>(huge.size());
        std::memcpy(s.header, huge.data(), 14);
        s.tag = tag;
        out->emplace_back(s, huge);
    }
}

// The delivered pictures' fingerprints, taken in the callback.
struct Deliveries {
    std::vector<uint64_t> pictures;
    const uint16_t* host = nullptr;
    std::atomic<int> calls{0};
};

void IRCAM_CALL OnFrame(void* context) {
    auto* d = static_cast<Deliveries*>(context);
    Fingerprint f;
    for (int i = 0; i < kPixels; ++i) f.Add(d->host[i]);
    if (d->pictures.size() < d->pictures.capacity()) d->pictures.push_back(f.h);
    d->calls.fetch_add(1, std::memory_order_release);
}

TEST(StressEndToEnd, HundredThousandFaultyDatagramsDeliverOnlyWholeFramesTheModelPredicts) {
    ASSERT_TRUE(ircam::test::CameraPortFree()) << "UDP port 6351 is in use by another process";
    Sender camera(kCamera), foreign(kForeign);
    ASSERT_TRUE(camera.Bound() && foreign.Bound()) << "cannot bind the loopback addresses";
    TempDir folder;
    ircam::calset::CalibrationSet set = ircam::calset::UniformSet(1.0f, 0.0f);
    for (int i = 0; i < kPixels; ++i) {
        set.gain[static_cast<size_t>(i)] = Gain(i);
        set.offset[static_cast<size_t>(i)] = Offset(i);
    }
    ASSERT_TRUE(ircam::calset::WriteCalibrationSet(folder.File("kivset240.kiv"), set));
    ircam::e2e::FreshLibrary lib(folder);
    ASSERT_TRUE(lib.Loaded());

    // The fault script: random loss, and per frame with a small chance each
    // a repeated, a swapped, a truncated, a malformed, a bad-segment and
    // foreign datagrams (seeded, so every run sends the same).
    ircam::sim::FaultOptions options;
    options.dropRatio = 0.01;
    options.seed = 11;
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> percent(0, 99), segment(0, 14), count(1, 3);
    using FaultKind = ircam::sim::Fault::Kind;
    for (long long f = 0; f < kFrames; ++f) {
        for (FaultKind kind : {FaultKind::Repeat, FaultKind::Swap, FaultKind::Short, FaultKind::NotFrame,
                               FaultKind::BadSegment, FaultKind::Foreign}) {
            if (percent(rng) < 2) options.faults.push_back({kind, f, segment(rng), count(rng)});
        }
    }
    ircam::sim::FaultPlan plan(options);

    std::vector<uint16_t> host(IRCAM_ROTATED_PIXELS, 0);
    Deliveries deliveries;
    deliveries.host = host.data();
    deliveries.pictures.reserve(kFrames);
    lib.PutCameraIPAddress(kCameraText);
    ASSERT_EQ(lib.OpenDevice(&deliveries, 0, OnFrame, host.data()), 1);
    // The start command to the camera's port 6351 comes back to the
    // library's own socket (bound on every address) as one foreign datagram.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lib.Stats().datagramsReceived < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const IrcamStreamStats base = lib.Stats();
    ASSERT_EQ(base.datagramsReceived, 1u);

    ReceiverModel model(kCamera);
    model.stats.datagramsReceived = base.datagramsReceived;
    model.stats.ignoredForeignSource = base.ignoredForeignSource;
    std::vector<std::array<uint32_t, 16>> handedOver;  // in hand-over order
    std::set<uint32_t> whole;                          // frames sent whole and in order
    std::vector<uint8_t> buffer;
    std::vector<std::pair<Sent, std::vector<uint8_t>>> datagrams;
    uint64_t sent = 0, segmentsSent = 0;
    // At most this many datagrams wait in the library's socket: far below
    // what its receive buffer holds, so nothing is lost there.
    constexpr uint64_t kWindow = 16;
    const auto streamDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    for (long long f = 0; f < kFrames; ++f) {
        const std::vector<ircam::sim::Send> sends = plan.Frame(f);
        int next = 0;
        bool inOrder = true;
        for (const auto& s : sends) {
            if (s.kind != ircam::sim::Send::Kind::Segment) continue;
            ++segmentsSent;
            inOrder = inOrder && s.segment == next++;
        }
        if (inOrder && next == 16) whole.insert(static_cast<uint32_t>(f + 1));
        BuildFrame(f, sends, &buffer, &datagrams);
        for (const auto& [meta, bytes] : datagrams) {
            while (sent - (lib.Stats().datagramsReceived - base.datagramsReceived) >= kWindow) {
                ASSERT_LT(std::chrono::steady_clock::now(), streamDeadline) << "the library stopped receiving";
                std::this_thread::yield();
            }
            ASSERT_TRUE((meta.source == kForeign ? foreign : camera).Send(bytes.data(), bytes.size()));
            // A datagram the receive buffer cannot hold is never counted.
            if (meta.length <= ReceiverModel::kReceiveCapacity) ++sent;
            if (model.Feed(meta.length, meta.source, meta.header, meta.tag) == ReceiverModel::Outcome::HandOver) {
                std::array<uint32_t, 16> tags;
                std::memcpy(tags.data(), model.handedOver, sizeof model.handedOver);
                handedOver.push_back(tags);
            }
        }
    }
    // Wait until the library has taken everything and delivered what it will.
    IrcamStreamStats s{};
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        s = lib.Stats();
    } while ((s.datagramsReceived - base.datagramsReceived < sent ||
              s.framesDelivered + s.handOversMerged < s.framesHandedOver) &&
             std::chrono::steady_clock::now() < deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = lib.Stats();
    EXPECT_EQ(lib.CloseDevice(), 0);

    std::printf("[ stress   ] %llu datagrams sent (%llu frame segments), %llu frames completed, %llu dropped, "
                "%llu handed over, %llu delivered, %llu merged\n",
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(segmentsSent),
                static_cast<unsigned long long>(s.framesCompleted), static_cast<unsigned long long>(s.framesDropped),
                static_cast<unsigned long long>(s.framesHandedOver),
                static_cast<unsigned long long>(s.framesDelivered),
                static_cast<unsigned long long>(s.handOversMerged));
    EXPECT_GE(sent, kAtLeast);
    EXPECT_EQ(s.datagramsReceived - base.datagramsReceived, sent) << "the socket received every datagram";
    EXPECT_EQ(s.datagramsDroppedBySystem, 0u);
    // The statistics add up, and equal the model's.
    model.stats.framesDelivered = s.framesDelivered;  // the delivery's pace decides these two
    model.stats.handOversMerged = s.handOversMerged;
    EXPECT_TRUE(ircam::test::SameStreamCounters(s, model.stats))
        << "completed " << s.framesCompleted << "/" << model.stats.framesCompleted << ", dropped "
        << s.framesDropped << "/" << model.stats.framesDropped << ", handed over " << s.framesHandedOver << "/"
        << model.stats.framesHandedOver << ", foreign " << s.ignoredForeignSource << "/"
        << model.stats.ignoredForeignSource << ", not frame " << s.ignoredNotFrame << "/"
        << model.stats.ignoredNotFrame << ", short " << s.ignoredBadLength << "/" << model.stats.ignoredBadLength
        << ", bad segment " << s.ignoredBadSegment << "/" << model.stats.ignoredBadSegment;
    EXPECT_EQ(s.framesDelivered + s.handOversMerged, s.framesHandedOver);
    ASSERT_EQ(static_cast<uint64_t>(deliveries.calls.load(std::memory_order_acquire)), s.framesDelivered);
    ASSERT_EQ(deliveries.pictures.size(), s.framesDelivered);
    EXPECT_GT(s.framesDropped, 100u) << "the faults should have cost frames";

    // Every delivered picture is the next not-merged hand-over of the model,
    // and that frame was sent whole and in order.
    size_t at = 0;
    for (size_t k = 0; k < deliveries.pictures.size(); ++k) {
        bool found = false;
        while (!found && at < handedOver.size()) {
            const auto& tags = handedOver[at++];
            found = ExpectedPicture(tags.data()) == deliveries.pictures[k];
            if (found) {
                for (uint32_t t : tags) ASSERT_EQ(t, tags[0]) << "delivery " << k << " joins two frames";
                ASSERT_TRUE(whole.count(tags[0]) == 1) << "delivery " << k << ": frame " << tags[0] - 1
                                                        << " was not sent whole and in order";
            }
        }
        ASSERT_TRUE(found) << "delivery " << k << " is none of the frames the model hands over";
    }
}

}  // namespace
