// The quarter turn clockwise into the host's buffer.
#include "correction/quarter_turn.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/frame.h"
#include "support/frames.h"
#include "support/random_tables.h"

namespace ircam::quarter_turn {
namespace {

TEST(QuarterTurn, CornersGoWhereTheQuarterTurnPutsThem) {
    // The frame is zero except at its corners and the output starts at 0xFFFF, so neither a
    // misplaced pixel nor an element left unwritten can pass for the values 1 to 4.
    std::vector<uint16_t> raw(kFramePixels, 0), out(kFramePixels, 0xFFFF);
    struct Corner {
        int column, row;
        size_t element;  // in the rotated frame
        uint16_t value;
    };
    // A pixel at column c, row r lands at element c * 512 + 511 - r: column 639, row 0 gives 639 *
    // 512 + 511 = 327679, the last element, and column 0, row 511 gives 0.
    const Corner corners[] = {
        {0, 0, 511, 1}, {639, 0, 327679, 2}, {0, 511, 0, 3}, {639, 511, 327168, 4}};
    for (const Corner& c : corners) raw[static_cast<size_t>(c.row) * 640 + c.column] = c.value;
    Turn(raw.data(), out.data());
    for (const Corner& c : corners) EXPECT_EQ(out[c.element], c.value) << "column " << c.column << " row " << c.row;
}

TEST(QuarterTurn, EveryElementMatchesTheRule) {
    std::vector<uint16_t> raw = test::TestFrame(7);
    // The buffers start with different fills, 0 and 1 here and 2 below, so elements that two
    // versions both skip do not compare equal.
    std::vector<uint16_t> out(kFramePixels, 0), reference(kFramePixels, 1);
    Turn(raw.data(), out.data());
    TurnReference(raw.data(), reference.data());
    EXPECT_TRUE(out == test::Rotated(raw));
    EXPECT_TRUE(reference == test::Rotated(raw));
    // Runs each available path explicitly against the reference result, which was itself compared
    // with test::Rotated just above.
    for (Path path : test::AvailablePaths()) {
        std::vector<uint16_t> turned(kFramePixels, 2);
        Turn(path, raw.data(), turned.data());
        EXPECT_TRUE(turned == reference) << gain_offset::Name(path);
    }
    // Column x, row y of the result holds column y, row 511 - x of the frame.
    for (int y : {0, 1, 317, 639})
        for (int x : {0, 1, 255, 511})
            EXPECT_EQ(out[static_cast<size_t>(y) * 512 + x], raw[static_cast<size_t>(511 - x) * 640 + y]);
}

}  // namespace
}  // namespace ircam::quarter_turn
