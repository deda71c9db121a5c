// render_test.cpp - the snapshot's picture.
#include "viewer_test_support.h"

namespace ircam::view {
namespace {

using namespace test;

// ---- The snapshot's colour bar ----------------------------------------------

TEST(ColourBar, TicksAreLinesAcrossTheBarWithNothingBetweenBarAndLabel) {
    // A dash drawn between the bar and its label reads as a minus sign
    // ("-20" for 20); the ceiling of a small negative number, -0, too.
    struct Case {
        double lo, hi;
        std::vector<std::string> labels;
    };
    const Case cases[] = {{-4, 40, {"0\xb0" "C", "5\xb0" "C", "10\xb0" "C", "15\xb0" "C", "20\xb0" "C", "25\xb0" "C", "30\xb0" "C",
                                      "35\xb0" "C", "40\xb0" "C"}},
                          {-25, -21, {"-25\xb0" "C", "-24\xb0" "C", "-23\xb0" "C", "-22\xb0" "C", "-21\xb0" "C"}}};
    for (const Case& c : cases) {
        std::vector<std::string> labels;
        for (const auto& t : capture::ColourBarTicks(c.lo, c.hi)) labels.push_back(t.label);
        EXPECT_EQ(labels, c.labels) << c.lo << " to " << c.hi;
    }
    const int w = 24, h = 300, x0 = 10;
    capture::Canvas canvas(200, h + 20, capture::Rgb{1, 2, 3});
    capture::DrawColourBar(canvas, x0, 10, w, h, -4, 40, capture::Palette::Iron);
    int lit = 0;
    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = x0 + w; x < x0 + w + capture::kColourBarLabelGap; ++x)
            ASSERT_EQ(canvas.Get(x, y), (capture::Rgb{1, 2, 3})) << "a mark between bar and label at " << x << ", " << y;
        lit += canvas.Get(x0 + w - 1, y) == capture::Rgb{235, 235, 235};
    }
    EXPECT_EQ(lit, 9 * 2);  // each of the nine ticks a line two pixels high across the bar
}

}  // namespace
}  // namespace ircam::view
