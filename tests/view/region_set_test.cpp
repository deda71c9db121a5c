// region_set_test.cpp - the regions and rules as the page and the file give them.
#include "viewer_test_support.h"

namespace ircam::view {
namespace {

using namespace test;

// ---- Regions and alarm rules ------------------------------------------------

TEST(RegionSet, TheJsonFormReadsBackAsWrittenAndNamesWhatIsWrong) {
    // The text mixes the ways to leave a value out: object is null, given and absent, and preAlarm
    // is null, a number and absent.
    const std::string good =
        R"({"regions":[{"name":"bearing","shape":"rectangle","points":[[10,20],[30.5,40]],"object":null},)"
        R"({"name":"cup","shape":"polygon","points":[[1,1],[9,1],[5,7]],)"
        R"("object":{"emissivity":0.3,"reflected":24,"atmosphere":20,"transmission":0.9}},)"
        R"({"name":"spot","shape":"point","points":[[5,6]]}],)"
        R"("rules":[{"name":"hot","region":0,"kind":"level","quantity":"maximum","condition":"above",)"
        R"("preAlarm":null,"alarm":60,"hysteresis":1,"delay":2},)"
        R"({"name":"gap","region":1,"kind":"difference","otherRegion":0,"quantity":"mean","condition":"below",)"
        R"("preAlarm":-4,"alarm":-5},)"
        R"({"name":"fast","region":2,"kind":"rise","quantity":"maximum","condition":"above","alarm":0.5,"window":30}]})";
    JsonValue doc;
    std::string error;
    ASSERT_TRUE(JsonValue::Parse(good, &doc, &error)) << error;
    RegionSet set;
    ASSERT_TRUE(ParseRegionSet(doc, &set, &error)) << error;
    ASSERT_EQ(set.regions.size(), 3u);
    ASSERT_EQ(set.rules.size(), 3u);
    EXPECT_EQ(set.regions[0].region.shape, IRCAM_REGION_RECTANGLE);
    // 30.5 has an exact float form, so plain equality is enough here.
    EXPECT_EQ(set.regions[0].region.points[1].x, 30.5f);
    // The parser fills in the struct's own size; the page never sends it.
    EXPECT_EQ(set.regions[0].region.size, static_cast<int32_t>(sizeof(IrcamRegion)));
    // Giving an object block switches on the region's own parameters.
    EXPECT_EQ(set.regions[1].region.useObjectParameters, 1);
    EXPECT_EQ(set.regions[1].region.objectParameters.atmosphereTransmission, 0.9f);
    // A pre-alarm of null is kept as NaN, since every ordinary number, 0 included, could be a real
    // level.
    EXPECT_TRUE(std::isnan(set.rules[0].rule.preAlarmLevel));
    EXPECT_EQ(set.rules[0].rule.delaySeconds, 2.0f);
    EXPECT_EQ(set.rules[1].rule.kind, IRCAM_ALARM_DIFFERENCE);
    // Rules refer to regions by their place in the list counted from 0, so the rule gap compares
    // cup with bearing.
    EXPECT_EQ(set.rules[1].rule.otherRegion, 0);
    EXPECT_EQ(set.rules[2].rule.windowSeconds, 30.0f);
    // Written and read again: the same structs, bit for bit.
    RegionSet again;
    ASSERT_TRUE(JsonValue::Parse(RegionSetJson(set), &doc, &error)) << error;
    ASSERT_TRUE(ParseRegionSet(doc, &again, &error)) << error;
    ASSERT_EQ(again.regions.size(), set.regions.size());
    for (size_t k = 0; k < set.regions.size(); ++k) {
        EXPECT_EQ(again.regions[k].name, set.regions[k].name);
        // The comparison covers the whole struct, including points the shape does not use and any
        // padding. The parser must therefore leave those bytes the same on each run, not just the
        // fields it reads.
        EXPECT_EQ(std::memcmp(&again.regions[k].region, &set.regions[k].region, sizeof(IrcamRegion)), 0) << k;
    }
    for (size_t k = 0; k < set.rules.size(); ++k) {
        // Copies are taken because the next line may change the pre-alarm level.
        IrcamAlarmRule a = again.rules[k].rule, b = set.rules[k].rule;
        // Two NaN values can differ in their bits, so a pair of them is set to 0 before the bytes
        // are compared. If only one side is NaN nothing is replaced and the comparison fails, as
        // it must.
        if (std::isnan(a.preAlarmLevel) && std::isnan(b.preAlarmLevel)) a.preAlarmLevel = b.preAlarmLevel = 0;
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << k;
    }

    struct Case {
        const char* text;
        const char* reason;
    };
    // These texts are all valid JSON, so the refusal has to come from ParseRegionSet. Its messages
    // count regions, points and rules from 1, while the region field inside a rule counts from 0;
    // that is why region 0 is already beyond an empty list.
    const Case bad[] = {
        {R"({"regions":[{"name":"a","shape":"star","points":[[1,1]]}]})", "shape must be point, line"},
        {R"({"regions":[{"name":"a","shape":"line","points":[[1,1]]}]})", "a line has two points, not 1"},
        {R"({"regions":[{"name":"a","shape":"polygon","points":[[1,1],[2,2]]}]})", "3 to 64 points"},
        {R"({"regions":[{"name":"a","shape":"point","points":[[1,"x"]]}]})", "point 1 is not [x, y]"},
        {R"({"regions":[{"shape":"point","points":[[1,1]]}]})", "region 1: name must be"},
        {R"({"regions":[{"name":"a","shape":"point","points":[[1,1]]},{"name":"a","shape":"point","points":[[2,2]]}]})",
         "region 2: the name a is taken"},
        {R"({"regions":[{"name":"a","shape":"point","points":[[1,1]],"object":{"emissivity":"high"}}]})",
         "object must be null or"},
        {R"({"regions":[],"rules":[{"name":"r","region":0,"kind":"level","quantity":"maximum","condition":"above","alarm":1}]})",
         "rule 1 (r): it names a region beyond the 0 there are"},
        {R"({"regions":[{"name":"a","shape":"point","points":[[1,1]]}],"rules":[{"name":"r","region":0,"kind":"level",)"
         R"("quantity":"maximum","condition":"above"}]})",
         "alarm must be the alarm level"},
        {R"({"regions":[{"name":"a","shape":"point","points":[[1,1]]}],"rules":[{"name":"r","region":0,)"
         R"("kind":"difference","quantity":"maximum","condition":"above","alarm":1}]})",
         "a difference needs otherRegion"},
        {R"([1,2])", "must be a JSON object"},
    };
    for (const Case& c : bad) {
        ASSERT_TRUE(JsonValue::Parse(c.text, &doc, &error)) << c.text << ": " << error;
        EXPECT_FALSE(ParseRegionSet(doc, &set, &error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
    }
    // Here the JSON itself is broken: cut short, a trailing comma, a missing comma, half a
    // surrogate pair, a leading zero, text after the number, and nothing at all. Even the empty
    // text must be answered with a byte position.
    for (const char* text : {"{\"regions\":[", "{\"a\":1,}", "[1 2]", "\"\\ud800\"", "01", "1x", ""}) {
        EXPECT_FALSE(JsonValue::Parse(text, &doc, &error)) << text;
        EXPECT_NE(error.find("at byte"), std::string::npos) << text << ": " << error;
    }
    ASSERT_TRUE(JsonValue::Parse(R"(["\u00b0C \ud83d\ude00", -1.5e2, true, null])", &doc, &error)) << error;
    // The pair d83d de00 must join into one character of four UTF-8 bytes. The literal is split
    // before the C because C is a hex digit and would be read as part of the escape.
    EXPECT_EQ(doc.array()[0].string(), "\xc2\xb0" "C \xf0\x9f\x98\x80");
    EXPECT_EQ(doc.array()[1].number(), -150.0);
}

}  // namespace
}  // namespace ircam::view
