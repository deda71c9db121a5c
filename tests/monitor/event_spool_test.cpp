// The event spool on its own: what a restart reads back, a line cut short
// by a crash, the lock of the state folder, the file cut back.
#include <gtest/gtest.h>

#include <fstream>

#include "monitor/event_spool.h"
#include "support/temp_dir.h"

namespace ircam::monitor {
namespace {

using test::TempDir;

TEST(EventSpool, KeepsUnacknowledgedEventsInOrderAcrossReopening) {
    TempDir dir;
    std::string error;
    {
        // The inner block destroys this spool, which releases the folder before the second one
        // opens it.
        EventSpool spool;
        ASSERT_TRUE(spool.Open(dir.Path() + "/state", &error)) << error;
        EXPECT_EQ(spool.NextSeq(), 1u);
        for (uint64_t seq = 1; seq <= 5; ++seq)
            ASSERT_TRUE(spool.Append(seq, "{\"seq\":" + std::to_string(seq) + "}", &error)) << error;
        ASSERT_TRUE(spool.Acknowledge(1, &error));
        // Acknowledged out of order: 2 is still waiting, so the spool has to track single numbers
        // and not just the highest one. Left over are 2, 4 and 5.
        ASSERT_TRUE(spool.Acknowledge(3, &error));
        ASSERT_TRUE(spool.Acknowledge(3, &error));  // a repeated acknowledgement
    }
    EventSpool spool;
    ASSERT_TRUE(spool.Open(dir.Path() + "/state", &error)) << error;
    const auto pending = spool.Pending();
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].seq, 2u);
    EXPECT_EQ(pending[1].seq, 4u);
    EXPECT_EQ(pending[2].seq, 5u);
    EXPECT_EQ(pending[2].payload, "{\"seq\":5}");
    EXPECT_EQ(spool.NextSeq(), 6u);
    // All delivered: the next number still survives the next opening.
    for (uint64_t seq : {2, 4, 5}) ASSERT_TRUE(spool.Acknowledge(seq, &error));
    spool.Close();
    ASSERT_TRUE(spool.Open(dir.Path() + "/state", &error)) << error;
    EXPECT_TRUE(spool.Pending().empty());
    // With nothing pending there is no event to count on from, yet the number must not fall back
    // to 1.
    EXPECT_EQ(spool.NextSeq(), 6u);
}

TEST(EventSpool, IgnoresALineCutShortAndForeignLines) {
    TempDir dir;
    {
        std::ofstream out(dir.File("events.spool"), std::ios::binary);
        // Read in order: event 3 is written and later acknowledged, "X junk" and "E nine" are
        // skipped without an error, 4 stays pending, and 5 does not count because its line has no
        // end.
        out << "N 3\nE 3 {\"a\":1}\nX junk\nE nine {}\nA 3\nE 4 {\"b\":2}\nE 5 {\"c\"";
    }
    EventSpool spool;
    std::string error;
    ASSERT_TRUE(spool.Open(dir.Path(), &error)) << error;
    const auto pending = spool.Pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].seq, 4u);
    EXPECT_EQ(spool.NextSeq(), 5u);  // 5 was never written whole
    uint64_t seq = spool.NextSeq();
    // The file ended in the middle of a line. If the fragment stayed, this event would be glued to
    // it and lost at the next opening, so the test opens again and expects both 4 and the new 5.
    ASSERT_TRUE(spool.Append(seq, "{\"d\":3}", &error)) << error;
    spool.Close();
    ASSERT_TRUE(spool.Open(dir.Path(), &error)) << error;
    ASSERT_EQ(spool.Pending().size(), 2u);
    EXPECT_EQ(spool.Pending()[1].payload, "{\"d\":3}");
}

TEST(EventSpool, OneStationAtATimePerStateFolder) {
    TempDir dir;
    EventSpool first, second;
    std::string error;
    ASSERT_TRUE(first.Open(dir.Path(), &error)) << error;
    // The lock also holds between two objects of the same process, and closing the first is enough
    // to free it.
    EXPECT_FALSE(second.Open(dir.Path(), &error));
    EXPECT_NE(error.find("in use by another station"), std::string::npos) << error;
    first.Close();
    EXPECT_TRUE(second.Open(dir.Path(), &error)) << error;
}

TEST(EventSpool, CutsTheFileBackOnceAllIsDelivered) {
    TempDir dir;
    EventSpool spool;
    std::string error;
    ASSERT_TRUE(spool.Open(dir.Path(), &error)) << error;
    // A thousand payloads of 200 bytes are 200,000 bytes, well above the limit of 71,680 checked
    // below, so the file must have been cut back on the way.
    const std::string payload(200, 'x');
    for (uint64_t seq = 1; seq <= 1000; ++seq) {
        ASSERT_TRUE(spool.Append(seq, payload, &error)) << error;
        ASSERT_TRUE(spool.Acknowledge(seq, &error)) << error;
    }
    std::ifstream in(dir.File("events.spool"), std::ios::binary | std::ios::ate);
    EXPECT_LT(static_cast<long>(in.tellg()), 70 * 1024);
    spool.Close();
    ASSERT_TRUE(spool.Open(dir.Path(), &error)) << error;
    // Cutting the file back must keep the count, or old numbers would be given out again.
    EXPECT_EQ(spool.NextSeq(), 1001u);
    EXPECT_TRUE(spool.Pending().empty());
}

TEST(EventSpool, RefusesAPayloadWithALineBreak) {
    TempDir dir;
    EventSpool spool;
    std::string error;
    ASSERT_TRUE(spool.Open(dir.Path(), &error)) << error;
    // Events are stored one per line, so this payload would put a second line into the file that
    // reads as event 9.
    EXPECT_FALSE(spool.Append(1, "a\nE 9 forged", &error));
    spool.Close();
    ASSERT_TRUE(spool.Open(dir.Path(), &error)) << error;
    for (const auto& e : spool.Pending()) EXPECT_NE(e.seq, 9u);
}

}  // namespace
}  // namespace ircam::monitor
