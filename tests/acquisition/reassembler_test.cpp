// Reassembly of frames from segment datagrams, fed one at a time.
#include "acquisition/reassembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "acquisition/datagram.h"
#include "base/frame.h"
#include "support/frames.h"

namespace ircam {
namespace {

using Outcome = Reassembler::Outcome;
using test::kOtherHost;
using test::kTestCamera;

// One datagram of a scripted stream.
enum class Variant { Good, Foreign, KindCommand, BadCode, BadTag, Short, Long, Empty, Failed, Segment16, SegmentFFFF };
// A step names a segment by frame seed and number and says how to spoil it. The defaults let
// {seed, s} stand for an undamaged datagram, sent by the test camera with a drop count of 0.
struct Step {
    uint32_t frame;  // seed of the test frame the segment comes from
    int segment;
    Variant variant = Variant::Good;
    // A running total, not a number per datagram: only a rise while a frame is being filled drops
    // that frame. A rise from 2 to 3 between segments 8 and 9 does so; a rise from 0 to 16 that
    // segment 0 of the next frame already carries does not.
    uint32_t systemDrops = 0;  // the socket's drop count the datagram carries
};

// Segments 0 to 15 in sending order. The position in the result equals the segment number, which
// the cases that edit a step by index rely on.
std::vector<Step> WholeFrame(uint32_t seed) {
    std::vector<Step> steps;
    for (int s = 0; s < 16; ++s) steps.push_back({seed, s});
    return steps;
}

// Joins two scripts in order. The left side is taken by value, so a chain of + extends its own
// copy and the operands stay as they were.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Removes the first step with this segment number, so in a script of several frames only the
// earliest one loses it. A number that does not occur leaves the script unchanged.
std::vector<Step> Without(std::vector<Step> steps, int segment) {
    for (size_t i = 0; i < steps.size(); ++i)
        if (steps[i].segment == segment) {
            steps.erase(steps.begin() + static_cast<long>(i));
            break;
        }
    return steps;
}

// The segments first..last of frame seed, carrying the system's drop count drops.
std::vector<Step> Segments(uint32_t seed, int first, int last, uint32_t drops = 0) {
    std::vector<Step> steps;
    for (int s = first; s <= last; ++s) steps.push_back({seed, s, Variant::Good, drops});
    return steps;
}

// Places extra ahead of the first step with this segment number; without such a step the script
// comes back unchanged.
std::vector<Step> InsertBefore(std::vector<Step> steps, int segment, Step extra) {
    for (size_t i = 0; i < steps.size(); ++i)
        if (steps[i].segment == segment) {
            // The loop has to end after the insertion: the matching step has moved to i + 1 and
            // would match again on the next turn, and so on without end.
            steps.insert(steps.begin() + static_cast<long>(i), extra);
            break;
        }
    return steps;
}

// Feeds steps and records the outcome of every datagram that ended a frame
// (Dropped, Completed, HandOver) and the content of every handed-over frame.
struct StreamRun {
    std::vector<Outcome> endings;
    // Copies taken at the moment of the hand-over, because the frames that follow are built in the
    // same buffer.
    std::vector<std::vector<uint16_t>> handedOver;
    StreamCounters counters;
};

// How the datagrams reach the reassembler: whole (Feed), or as the receiver
// takes them, scattered with the payload received straight into the frame
// at the place of the expected segment (FeedInPlace).
enum class Path { Copied, Scattered };

// The receiver's scattered receive of d (length bytes of it): the header,
// then up to one segment into frame at the expected segment's place.
void ScatterInto(const std::vector<uint8_t>& d, int length, const Reassembler& reassembler, uint16_t* frame) {
    // Covers the empty datagram and the failed receive (length -1) too. The comparison is made in
    // int: as a size_t, -1 would become a huge length and pass.
    if (length <= static_cast<int>(kPayloadOffset)) return;
    // Limits the copy to one segment, so the surplus of an overlong datagram never runs into the
    // place of the next segment or past the end of the frame.
    const size_t body = std::min(static_cast<size_t>(length) - kPayloadOffset, kSegmentBytes);
    // The place depends on the segment that is expected, not on the number in the datagram, as the
    // header has not been checked yet. The offset is in bytes, hence the cast of the pixel
    // pointer.
    std::memcpy(reinterpret_cast<uint8_t*>(frame) + static_cast<size_t>(reassembler.ExpectedSegment()) * kSegmentBytes,
                d.data() + kPayloadOffset, body);
}

// Plays a script through a newly started reassembler, so each call begins with segment 0 expected
// and hands over its first whole frame. The results are added to run, whose counters the
// reassembler uses.
void Feed(const std::vector<Step>& steps, StreamRun& run, Path path = Path::Copied) {
    Reassembler reassembler(run.counters);
    reassembler.Start(kTestCamera);
    // One buffer serves the whole script and is not cleared between frames. The marker 0xEEEE
    // fills what no datagram has written yet.
    std::vector<uint16_t> buffer(kFramePixels, 0xEEEE);
    for (const Step& step : steps) {
        // The datagram is built valid and then spoiled below in a single respect. Segment numbers
        // out of range come from the variants Segment16 and SegmentFFFF, not from the step.
        std::vector<uint8_t> d = test::FrameDatagram(test::TestFrame(step.frame), step.segment % 16);
        uint32_t source = kTestCamera;
        int length = static_cast<int>(d.size());
        switch (step.variant) {
            case Variant::Good: break;
            case Variant::Foreign: source = kOtherHost; break;
            case Variant::KindCommand: d[2] = 0x01; break;
            case Variant::BadCode: d[3] = 0x13; break;
            case Variant::BadTag: d[10] = 0x03; break;
            // Only the reported length shrinks; the bytes behind it are still there, so the
            // rejection has to come from the length.
            case Variant::Short: length = static_cast<int>(kFrameDatagramBytes) - 1; break;
            case Variant::Long:
                // The bytes added behind the payload are 0x77, so that they would show up in the
                // frame comparison if they were copied.
                d.resize(kReceiveBufferBytes, 0x77);
                length = kReceiveBufferBytes;
                break;
            case Variant::Empty: length = 0; break;
            case Variant::Failed: length = -1; break;
            // The segment number is stored low byte first in bytes 8 and 9. Byte 9 is 0 for the
            // segments 0 to 15, so this gives exactly 16, the first number out of range.
            case Variant::Segment16: d[8] = 16; break;
            case Variant::SegmentFFFF: d[8] = d[9] = 0xFF; break;
        }
        Outcome outcome;
        if (path == Path::Copied) {
            outcome = reassembler.Feed(d.data(), length, source, buffer.data(), step.systemDrops);
        } else {
            // Must come before FeedInPlace, which moves the expected segment on. The payload is
            // written even for a datagram that is then ignored; the genuine segment later
            // overwrites it at the same place.
            ScatterInto(d, length, reassembler, buffer.data());
            outcome = reassembler.FeedInPlace(d.data(), length, source, buffer.data(), step.systemDrops);
        }
        // Segment and Ignored are left out, so the endings list holds one entry per frame end,
        // however many datagrams were fed.
        if (outcome == Outcome::Dropped || outcome == Outcome::Completed || outcome == Outcome::HandOver) {
            run.endings.push_back(outcome);
        }
        if (outcome == Outcome::HandOver) run.handedOver.push_back(buffer);
    }
}

struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<Outcome> endings;
    std::vector<uint32_t> handedOverSeeds;  // the frames handed over, in order
};

class ReassemblyCases : public ::testing::TestWithParam<Case> {};

// Runs each script over both receive paths and demands the same endings, the same frames and the
// same counters from them.
TEST_P(ReassemblyCases, EndsFramesAndHandsOverEveryOtherWholeOne) {
    const Case& c = GetParam();
    for (Path path : {Path::Copied, Path::Scattered}) {
        SCOPED_TRACE(path == Path::Copied ? "copied" : "scattered");
        StreamRun run;
        Feed(c.steps, run, path);
        EXPECT_EQ(run.endings, c.endings);
        // Has to stop the test on a mismatch, since the loop below indexes the expected seeds by
        // the position in handedOver.
        ASSERT_EQ(run.handedOver.size(), c.handedOverSeeds.size());
        for (size_t i = 0; i < run.handedOver.size(); ++i) {
            EXPECT_TRUE(run.handedOver[i] == test::TestFrame(c.handedOverSeeds[i]))
                << "handed-over frame " << i << " is not frame " << c.handedOverSeeds[i];
        }
        const IrcamStreamStats counted = run.counters.Snapshot();
        // A separate run over the copying path supplies the reference counters, so the cases need
        // not list counter values.
        StreamRun copied;
        Feed(c.steps, copied, Path::Copied);
        const IrcamStreamStats expected = copied.counters.Snapshot();
        // Compares the statistics as raw bytes, so every field takes part without being named
        // here.
        EXPECT_EQ(0, std::memcmp(&counted, &expected, sizeof counted)) << "the same counters either way";
    }
}

// A datagram received scattered that fails the checks, or carries another
// segment than the expected one, leaves the segments taken so far alone.
TEST(Reassembler, ScatteredDatagramsThatFailTheChecksLeaveTheFrameAsItWas) {
    const std::vector<uint16_t> frame = test::TestFrame(7);
    struct Bad {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t source;
        Outcome outcome;
    };
    // Carries the expected segment 3 of the right frame from the right camera; only the kind byte
    // speaks against it.
    auto wrongKind = test::FrameDatagram(frame, 3);
    wrongKind[2] = 0x01;
    const Bad cases[] = {
        {"foreign", test::FrameDatagramWithPayload(3, 0x1111), kOtherHost, Outcome::Ignored},
        {"not a frame", wrongKind, kTestCamera, Outcome::Ignored},
        {"segment 16", test::FrameDatagramWithPayload(16, 0x2222), kTestCamera, Outcome::Ignored},
        {"short", std::vector<uint8_t>(kFrameDatagramBytes - 1, 0x33), kTestCamera, Outcome::Ignored},
        {"repeated segment", test::FrameDatagramWithPayload(1, 0x4444), kTestCamera, Outcome::Segment},
    };
    for (const Bad& bad : cases) {
        SCOPED_TRACE(bad.name);
        StreamCounters counters;
        Reassembler reassembler(counters);
        reassembler.Start(kTestCamera);
        std::vector<uint16_t> buffer(kFramePixels, 0xEEEE);
        // Takes segments 0 to 2, so that segment 3 is expected and the payload of the bad datagram
        // lands in the place of segment 3.
        for (int s = 0; s < 3; ++s) {
            const auto d = test::FrameDatagram(frame, s);
            ScatterInto(d, static_cast<int>(d.size()), reassembler, buffer.data());
            ASSERT_EQ(reassembler.FeedInPlace(d.data(), static_cast<int>(d.size()), kTestCamera, buffer.data()),
                      Outcome::Segment);
        }
        // Segment sizes are in bytes and pixels have two, hence the division: 3 * 40960 / 2 =
        // 61440 pixels.
        const std::vector<uint16_t> taken(buffer.begin(), buffer.begin() + 3 * kSegmentBytes / 2);
        ScatterInto(bad.bytes, static_cast<int>(bad.bytes.size()), reassembler, buffer.data());
        EXPECT_EQ(reassembler.FeedInPlace(bad.bytes.data(), static_cast<int>(bad.bytes.size()), bad.source,
                                          buffer.data()),
                  bad.outcome);
        EXPECT_TRUE(std::equal(taken.begin(), taken.end(), buffer.begin())) << "segments 0..2 changed";
        // The repeated segment is left out here: it arrives out of order, so its frame can no
        // longer be completed whole.
        if (bad.outcome == Outcome::Ignored) {
            // The frame goes on: segments 3..15 complete it whole.
            EXPECT_EQ(reassembler.ExpectedSegment(), 3);
            Outcome last = Outcome::Ignored;
            for (int s = 3; s < 16; ++s) {
                const auto d = test::FrameDatagram(frame, s);
                ScatterInto(d, static_cast<int>(d.size()), reassembler, buffer.data());
                last = reassembler.FeedInPlace(d.data(), static_cast<int>(d.size()), kTestCamera, buffer.data());
            }
            EXPECT_EQ(last, Outcome::HandOver);
            // Also shows that the real segment 3 replaced the stray payload scattered into its
            // place.
            EXPECT_TRUE(buffer == frame);
        }
    }
}

// Whole frames alternate between H and C, starting with H after Start. A dropped frame does not
// count in this: in the sequence whole, damaged, whole, whole the endings are H, D, C, H.
const Outcome D = Outcome::Dropped, C = Outcome::Completed, H = Outcome::HandOver;

// A frame ends when a segment 15 is taken, and the expected endings follow from that. If frame 1
// loses its segment 15, nothing ends it; the first segment 15 is that of frame 2, so a single D
// stands for both frames and frame 3 is the first one handed over. A start at segment 9 likewise
// gives one D at segment 15.
INSTANTIATE_TEST_SUITE_P(
    Streams, ReassemblyCases,
    ::testing::Values(
        Case{"SixWholeFrames", WholeFrame(1) + WholeFrame(2) + WholeFrame(3) + WholeFrame(4) + WholeFrame(5) + WholeFrame(6),
             {H, C, H, C, H, C}, {1, 3, 5}},
        Case{"MissingMiddleSegmentDropsOnlyThatFrame", Without(WholeFrame(1), 7) + WholeFrame(2) + WholeFrame(3),
             {D, H, C}, {2}},
        Case{"StartInTheMiddleOfAFrame",
             std::vector<Step>{{1, 9}, {1, 10}, {1, 11}, {1, 12}, {1, 13}, {1, 14}, {1, 15}} + WholeFrame(2),
             {D, H}, {2}},
        Case{"LostLastSegmentAlsoDropsTheNextFrame", Without(WholeFrame(1), 15) + WholeFrame(2) + WholeFrame(3),
             {D, H}, {3}},
        Case{"RepeatedSegment", InsertBefore(WholeFrame(1), 6, {1, 5}) + WholeFrame(2), {D, H}, {2}},
        Case{"SwappedSegments",
             [] {
                 auto s = WholeFrame(1);
                 // Segment 5 now arrives while 4 is expected. That is already a gap, and the late
                 // segment 4 cannot repair it.
                 std::swap(s[4], s[5]);
                 return s;
             }() + WholeFrame(2),
             {D, H}, {2}},
        Case{"DropDoesNotChangeWhichFramesAreHandedOver",
             WholeFrame(1) + Without(WholeFrame(2), 3) + WholeFrame(3) + WholeFrame(4), {H, D, C, H}, {1, 4}},
        Case{"IgnoredDatagramsBetweenSegments",
             [] {
                 // The extra datagrams come from frame 9 and are built for the segment expected at
                 // that point, so only the spoiled part can get them rejected. Any payload of
                 // theirs left in the buffer would make the result differ from frame 1.
                 auto s = WholeFrame(1);
                 s = InsertBefore(s, 3, {9, 3, Variant::KindCommand});
                 s = InsertBefore(s, 4, {9, 4, Variant::BadCode});
                 s = InsertBefore(s, 5, {9, 5, Variant::BadTag});
                 s = InsertBefore(s, 6, {9, 6, Variant::Foreign});
                 s = InsertBefore(s, 7, {9, 7, Variant::Short});
                 s = InsertBefore(s, 8, {9, 8, Variant::Empty});
                 s = InsertBefore(s, 9, {9, 9, Variant::Failed});
                 s = InsertBefore(s, 10, {9, 10, Variant::Segment16});
                 s = InsertBefore(s, 11, {9, 11, Variant::SegmentFFFF});
                 s = InsertBefore(s, 15, {9, 15, Variant::Foreign});  // would end the frame
                 return s;
             }(),
             {H}, {1}},
        // The system dropped the second half of frame 1 and the first half
        // of frame 2: the halves would join into a frame that passes every
        // index check. The drop count that rose in between drops it.
        Case{"SystemDropsBetweenTwoHalvesDropTheJoinedFrame",
             Segments(1, 0, 7) + Segments(2, 8, 15, 16) + Segments(3, 0, 15, 16) + Segments(4, 0, 15, 16),
             {D, H, C}, {3}},
        Case{"SystemDropsDuringAFrameDropIt", Segments(1, 0, 8, 2) + Segments(1, 9, 15, 3) + Segments(2, 0, 15, 3),
             {D, H}, {2}},
        // Drops before a frame's segment 0 cost the frames they hit, not the next one.
        Case{"SystemDropsBeforeAFrameLeaveItWhole",
             WholeFrame(1) + Segments(2, 0, 15, 16) + Segments(3, 0, 15, 40), {H, C, H}, {1, 3}},
        Case{"LongerDatagramCarriesItsFirst40960PayloadBytes",
             [] {
                 auto s = WholeFrame(1);
                 s[12].variant = Variant::Long;
                 return s;
             }(),
             {H}, {1}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(Reassembler, GapZeroFillsMissingSegmentsAndSkipsTheLateOne) {
    StreamCounters counters;
    Reassembler reassembler(counters);
    reassembler.Start(kTestCamera);
    std::vector<uint16_t> buffer(kFramePixels, 0xEEEE);
    auto frame = test::TestFrame(4);
    // Segment 7 is left out, so 8 arrives while 7 is expected.
    for (int s : {0, 1, 2, 3, 4, 5, 6, 8}) {
        auto d = test::FrameDatagram(frame, s);
        reassembler.Feed(d.data(), static_cast<int>(d.size()), kTestCamera, buffer.data());
    }
    EXPECT_TRUE(reassembler.Lost());
    // The expected number goes on behind the segment that arrived, not behind the one that is
    // missing: 8 + 1 = 9.
    EXPECT_EQ(reassembler.ExpectedSegment(), 9);
    // Pixels per segment, as the buffer is indexed in pixels here.
    const size_t seg = kFramePixels / 16;
    for (size_t i = 0; i < seg; ++i) {
        ASSERT_EQ(buffer[6 * seg + i], frame[6 * seg + i]);
        ASSERT_EQ(buffer[7 * seg + i], 0) << "segment 7 is blanked";
        ASSERT_EQ(buffer[8 * seg + i], 0xEEEE) << "segment 8 arrived out of order and is not copied";
    }
    // A jump over several segments blanks all of them and nothing beyond.
    reassembler.Start(kTestCamera);
    // Puts the marker back, so that zeros left from the first half of the test cannot pass for
    // newly blanked segments.
    std::fill(buffer.begin(), buffer.end(), 0xEEEE);
    // First datagram after the start: segment 0 is expected and 9 arrives, so 0 to 8 are blanked,
    // while 9 itself is not copied.
    auto d = test::FrameDatagram(frame, 9);
    reassembler.Feed(d.data(), static_cast<int>(d.size()), kTestCamera, buffer.data());
    for (size_t i = 0; i < 9 * seg; ++i) ASSERT_EQ(buffer[i], 0);
    for (size_t i = 9 * seg; i < kFramePixels; ++i) ASSERT_EQ(buffer[i], 0xEEEE);
}

TEST(Reassembler, IgnoredDatagramsLeaveStateAndBufferAlone) {
    StreamCounters counters;
    Reassembler reassembler(counters);
    reassembler.Start(kTestCamera);
    std::vector<uint16_t> buffer(kFramePixels, 0xEEEE);
    // One accepted segment first, so that both the expected number and the buffer differ from
    // their state at the start and a reset would be noticed.
    auto good = test::FrameDatagram(test::TestFrame(1), 0);
    reassembler.Feed(good.data(), static_cast<int>(good.size()), kTestCamera, buffer.data());
    std::vector<uint16_t> before = buffer;

    auto bad16 = test::FrameDatagramWithPayload(16, 0x1111);
    auto badMax = test::FrameDatagramWithPayload(0xFFFF, 0x2222);
    // Kind, code and segment number 1 are those of a valid next segment. It is counted as not a
    // frame rather than as a bad length, because it has no tag to check.
    auto tiny = std::vector<uint8_t>{0, 0, 0x81, 0x02, 0, 0, 0, 0, 1, 0};  // ends before the tag
    EXPECT_EQ(reassembler.Feed(bad16.data(), static_cast<int>(bad16.size()), kTestCamera, buffer.data()),
              Outcome::Ignored);
    EXPECT_EQ(reassembler.Feed(badMax.data(), static_cast<int>(badMax.size()), kTestCamera, buffer.data()),
              Outcome::Ignored);
    EXPECT_EQ(reassembler.Feed(tiny.data(), static_cast<int>(tiny.size()), kTestCamera, buffer.data()),
              Outcome::Ignored);
    // Holds the segment expected next and serves twice: once with too short a length, once
    // complete but from another host.
    auto shortOne = test::FrameDatagram(test::TestFrame(1), 1);
    EXPECT_EQ(reassembler.Feed(shortOne.data(), 40973, kTestCamera, buffer.data()), Outcome::Ignored);
    EXPECT_EQ(reassembler.Feed(shortOne.data(), static_cast<int>(shortOne.size()), kOtherHost, buffer.data()),
              Outcome::Ignored);
    EXPECT_TRUE(buffer == before);
    EXPECT_EQ(reassembler.ExpectedSegment(), 1);
    EXPECT_FALSE(reassembler.Lost());

    IrcamStreamStats s = counters.Snapshot();
    // The accepted segment and the five ignored ones. Ignored datagrams count as received too, and
    // each adds to just one of the reasons below: 2 + 1 + 1 + 1 = 5.
    EXPECT_EQ(s.datagramsReceived, 6u);
    EXPECT_EQ(s.ignoredBadSegment, 2u);
    EXPECT_EQ(s.ignoredNotFrame, 1u);
    EXPECT_EQ(s.ignoredBadLength, 1u);
    EXPECT_EQ(s.ignoredForeignSource, 1u);
}

TEST(Reassembler, CountsFramesAndRestartsAfreshOnStart) {
    StreamCounters counters;
    Reassembler reassembler(counters);
    reassembler.Start(kTestCamera);
    std::vector<uint16_t> buffer(kFramePixels);
    // Unlike the free function Feed, this keeps one reassembler across calls, so the state that
    // Start has to reset carries over from one script to the next.
    auto feed = [&](const std::vector<Step>& steps) {
        std::vector<Outcome> endings;
        for (const Step& step : steps) {
            auto d = test::FrameDatagram(test::TestFrame(step.frame), step.segment);
            Outcome o = reassembler.Feed(d.data(), static_cast<int>(d.size()), kTestCamera, buffer.data());
            // Ignored would be recorded here as well, so the comparisons also prove that no
            // datagram was rejected.
            if (o != Outcome::Segment) endings.push_back(o);
        }
        return endings;
    };
    // Without its segment 0, frame 2 begins with segment 1 while 0 is expected and is dropped at
    // its end. Frame 3 is then the second whole frame and is completed without a hand-over.
    EXPECT_EQ(feed(WholeFrame(1) + Without(WholeFrame(2), 0) + WholeFrame(3)), (std::vector<Outcome>{H, D, C}));
    IrcamStreamStats s = counters.Snapshot();
    // Counts whole frames whether or not they are handed over: frames 1 and 3.
    EXPECT_EQ(s.framesCompleted, 2u);
    EXPECT_EQ(s.framesDropped, 1u);
    // A restarted receiver hands over its first whole frame again.
    reassembler.Start(kTestCamera);
    EXPECT_EQ(reassembler.CompletedFrames(), 0u);
    EXPECT_EQ(feed(WholeFrame(4)), (std::vector<Outcome>{H}));
}

}  // namespace
}  // namespace ircam
