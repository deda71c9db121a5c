// Isotherms (tools/common/isotherm.h): their text, good and bad, the band
// edges, and the colouring of a picture from temperatures and from gray
// values through a conversion table, which must colour the same pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tools/common/isotherm.h"

namespace {

using ircam::tools::ApplyIsotherms;
using ircam::tools::FormatIsotherm;
using ircam::tools::InIsotherm;
using ircam::tools::Isotherm;
using ircam::tools::IsothermTable;
using ircam::tools::ParseIsotherm;
using Band = Isotherm::Band;
using Rgb = std::array<uint8_t, 3>;

// Each text is parsed, checked field by field, formatted, and the formatted text parsed again. The
// formatted form spells out the colour, so a text without one is read the second time with an
// explicit colour.
TEST(Isotherm, GoodTexts) {
    struct Case {
        const char* text;
        Band band;
        // The bound a band does not use is expected to be 0: high for above, low for below. Only
        // within fills both.
        float low, high;
        Rgb colour;
        const char* formatted;
    };
    // A text without @RRGGBB gets green, 00FF00. Hex digits are read in either case and written in
    // capitals, so FF00Fe comes back as FF00FE, which is {255, 0, 254}.
    const Case cases[] = {
        {"above:60", Band::Above, 60, 0, {0, 255, 0}, "above:60@00FF00"},
        {"below:10@0000ff", Band::Below, 0, 10, {0, 0, 255}, "below:10@0000FF"},
        {"within:30:40@FF00Fe", Band::Within, 30, 40, {255, 0, 254}, "within:30:40@FF00FE"},
        {"within:-20.5:-0.25", Band::Within, -20.5f, -0.25f, {0, 255, 0}, "within:-20.5:-0.25@00FF00"},
        {"above:0.1@123456", Band::Above, 0.1f, 0, {0x12, 0x34, 0x56}, "above:0.1@123456"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Isotherm iso;
        std::string error;
        ASSERT_TRUE(ParseIsotherm(c.text, &iso, &error)) << error;
        EXPECT_EQ(iso.band, c.band);
        EXPECT_EQ(iso.low, c.low);
        EXPECT_EQ(iso.high, c.high);
        EXPECT_EQ(iso.colour, c.colour);
        EXPECT_EQ(FormatIsotherm(iso), c.formatted);
        Isotherm back;
        ASSERT_TRUE(ParseIsotherm(FormatIsotherm(iso), &back, &error)) << error;
        // Exact equality on the floats is meant: 0.1 must come back as the same float, not merely
        // a near one.
        EXPECT_TRUE(back.band == iso.band && back.low == iso.low && back.high == iso.high && back.colour == iso.colour);
    }
}

// Each error must open with the whole text in quotes and hold the fault somewhere after it, so a
// user who gave several isotherms can tell which one failed and why.
TEST(Isotherm, BadTextsNameTheirFault) {
    struct Case {
        const char* text;
        const char* fault;
    };
    const Case cases[] = {
        {"", "unknown band \"\""},
        {"over:60", "unknown band \"over\""},
        {"Above:60", "unknown band \"Above\""},
        {"above", "above takes one temperature"},
        {"above:", "the temperature \"\" is not a number"},
        {"above:60:70", "above takes one temperature"},
        {"below:hot", "the temperature \"hot\" is not a number"},
        {"below:nan", "not a number"},
        {"within:30", "within takes two temperatures, LOW:HIGH"},
        {"within:30:40:50", "within takes two"},
        {"within:40:30", "LOW 40 is not below HIGH 30"},
        {"within:30:30", "LOW 30 is not below HIGH 30"},
        {"above:60@", "the colour \"\" is not RRGGBB"},
        {"above:60@FF00", "the colour \"FF00\" is not RRGGBB"},
        {"above:60@GG0000", "the colour \"GG0000\" is not RRGGBB"},
        {"above:60@FF0000@00FF00", "is not RRGGBB"},
        {"above:60 ", "the temperature \"60 \" is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Isotherm iso;
        // 123 is a marker: a parse that fails must leave the caller's isotherm as it was, even
        // when the band and one number were already read, as in "above:60@GG0000".
        iso.low = 123;
        std::string error;
        EXPECT_FALSE(ParseIsotherm(c.text, &iso, &error));
        EXPECT_EQ(error.find("isotherm \"" + std::string(c.text) + "\": "), 0u) << error;
        EXPECT_NE(error.find(c.fault), std::string::npos) << error;
        EXPECT_EQ(iso.low, 123);
    }
}

// Above and below leave out their own limit, while within holds both of its limits. A pixel
// without a temperature (NAN) is in no band, but the infinities count as above and below.
TEST(Isotherm, BandEdgesAndPixelsWithoutATemperature) {
    Isotherm above, below, within;
    std::string error;
    ASSERT_TRUE(ParseIsotherm("above:60", &above, &error));
    ASSERT_TRUE(ParseIsotherm("below:10", &below, &error));
    ASSERT_TRUE(ParseIsotherm("within:30:40", &within, &error));
    struct Case {
        float t;
        bool above, below, within;
    };
    // The floats right next to the limits: one step past 60 must already be above, and one step
    // under 10 already below, so a comparison with a tolerance would fail here.
    const float next60 = std::nextafter(60.0f, 100.0f), before10 = std::nextafter(10.0f, 0.0f);
    const Case cases[] = {
        {60, false, false, false},
        {next60, true, false, false},
        {10, false, false, false},
        {before10, false, true, false},
        {30, false, false, true},
        {40, false, false, true},
        {std::nextafter(30.0f, 0.0f), false, false, false},
        {std::nextafter(40.0f, 50.0f), false, false, false},
        {NAN, false, false, false},
        {INFINITY, true, false, false},
        {-INFINITY, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(InIsotherm(above, c.t), c.above);
        EXPECT_EQ(InIsotherm(below, c.t), c.below);
        EXPECT_EQ(InIsotherm(within, c.t), c.within);
    }
}

// A picture in rows with padding: only the band's pixels change, to the
// colour of the last isotherm that holds them; the padding stays.
TEST(Isotherm, ColoursThePixelsInTheBandLastOverFirst) {
    constexpr int kW = 5, kH = 3;
    // A row takes 19 bytes, 15 of pixels and 4 of padding, so code that assumed packed rows would
    // colour the wrong pixels from the second row on.
    constexpr size_t kStride = kW * 3 + 4;
    const float t[kW * kH] = {0,  10, 20, 30,  40,  //
                              50, 60, 70, NAN, 35,  //
                              -5, 25, 45, 65,  80};
    std::vector<Isotherm> isotherms(2);
    std::string error;
    ASSERT_TRUE(ParseIsotherm("above:40@FF0000", &isotherms[0], &error));
    ASSERT_TRUE(ParseIsotherm("within:60:70@0000FF", &isotherms[1], &error));
    // The value 7 marks bytes nobody wrote; neither colour contains it, so an untouched pixel or
    // padding byte can be told from a coloured one.
    std::vector<uint8_t> rgb(kStride * kH, 7);
    ApplyIsotherms(isotherms, t, kW, kH, rgb.data(), kStride);
    const Rgb red{255, 0, 0}, blue{0, 0, 255}, none{7, 7, 7};
    // 60, 65 and 70 are in both bands and take the second colour, blue; 45, 50 and 80 are only
    // above 40 and turn red. The pixel at exactly 40 stays, as above leaves out its limit.
    const Rgb expected[kW * kH] = {none, none, none, none, none,  //
                                   red,  blue, blue, none, none,  //
                                   none, none, red,  blue, red};
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            const uint8_t* p = &rgb[y * kStride + 3 * x];
            EXPECT_EQ((Rgb{p[0], p[1], p[2]}), expected[y * kW + x]) << x << "," << y;
        }
        for (size_t pad = kW * 3; pad < kStride; ++pad) EXPECT_EQ(rgb[y * kStride + pad], 7) << "padding";
    }
}

// Through a conversion of all gray values: the table colours what the
// temperatures of the same conversion colour, pixel for pixel.
TEST(Isotherm, TheGrayTableColoursWhatTheTemperaturesColour) {
    // A conversion that is not monotonic, with values it gives no temperature.
    std::vector<float> ofGray(65536);
    for (size_t g = 0; g < ofGray.size(); ++g)
        ofGray[g] = g % 997 == 0 ? NAN : static_cast<float>(20.0 + 40.0 * std::sin(static_cast<double>(g) / 3000.0));
    std::vector<Isotherm> isotherms(3);
    std::string error;
    ASSERT_TRUE(ParseIsotherm("below:0@0000FF", &isotherms[0], &error));
    ASSERT_TRUE(ParseIsotherm("above:50@FF0000", &isotherms[1], &error));
    // This band lies wholly inside above:50, so the table too must let the last isotherm win; it
    // has no colour of its own and gets the default green.
    ASSERT_TRUE(ParseIsotherm("within:55:58", &isotherms[2], &error));
    IsothermTable table;
    EXPECT_TRUE(table.empty());
    table.Build(isotherms, ofGray.data());
    EXPECT_FALSE(table.empty());

    // 256 x 256 pixels are exactly 65536, so the picture holds each 16-bit gray once and the
    // comparison covers the whole table.
    constexpr int kW = 256, kH = 256;
    std::vector<uint16_t> grays(kW * kH);
    std::vector<float> t(kW * kH);
    for (size_t i = 0; i < grays.size(); ++i) {
        grays[i] = static_cast<uint16_t>(i);
        t[i] = ofGray[grays[i]];
    }
    std::vector<uint8_t> fromTemperatures(kW * kH * 3, 1), fromGrays(kW * kH * 3, 1);
    ApplyIsotherms(isotherms, t.data(), kW, kH, fromTemperatures.data(), kW * 3);
    table.Apply(grays.data(), kW, kH, fromGrays.data(), kW * 3);
    EXPECT_EQ(fromGrays, fromTemperatures);
    int coloured[4] = {};
    for (size_t i = 0; i < grays.size(); ++i) {
        const uint8_t* p = &fromGrays[3 * i];
        // Sorts pixels by their full channel: red is isotherm 1, blue 0, green 2, and the
        // untouched 1,1,1 goes to slot 3. Without these counts two pictures with nothing coloured
        // would also compare equal.
        coloured[p[0] == 255 ? 1 : p[2] == 255 ? 0 : p[1] == 255 ? 2 : 3]++;
    }
    for (int k = 0; k < 4; ++k) EXPECT_GT(coloured[k], 1000) << "band " << k;  // every band and the rest are there
}

}  // namespace
