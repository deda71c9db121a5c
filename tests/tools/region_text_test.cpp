// The text syntax of regions and alarm rules (tools/common/region_text.h):
// tables of good items with the structs they give, of bad items with the
// fault their error names, and formatting that reads back bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tools/common/region_text.h"

namespace {

using namespace ircam::tools;

// Compares bytes, not values: 0 and -0 differ, and two NANs with the same bits are equal, the
// opposite of == on both counts. On a struct it covers unused fields and any padding as well.
bool SameBits(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

// Builds the regions other tests start from. A bad list is reported with EXPECT because ASSERT
// returns without a value and so cannot be used in a function that returns one.
std::vector<NamedRegion> Regions(const std::string& list) {
    std::vector<NamedRegion> regions;
    std::string error;
    EXPECT_TRUE(ParseRegionList(list, &regions, &error)) << error;
    return regions;
}

TEST(RegionText, GoodRegions) {
    struct Case {
        const char* text;
        const char* name;
        int32_t shape;
        // Flat x, y pairs: four numbers are two points, and point i is at 2 * i and 2 * i + 1.
        std::vector<float> coordinates;
        // 1 as soon as the text sets any object parameter, else 0. The parameters it does not set
        // keep their defaults, so ";e=0.95" alone gives 0.95, 24, 24, 1.
        int32_t own;
        IrcamObjectParameters parameters;
    };
    const IrcamObjectParameters d = DefaultObjectParameters();
    // Besides each shape, the table covers spaces around every sign, number forms such as 3e2, +4,
    // .5 and 7., options in any order, and values exactly on the limits (-100000, 100000, 0.01,
    // 3000, -273.15), which are still allowed.
    const Case cases[] = {
        {"point:10,20", "r3", IRCAM_REGION_POINT, {10, 20}, 0, d},
        {"line:0,0,511,639", "r3", IRCAM_REGION_LINE, {0, 0, 511, 639}, 0, d},
        {"bearing=rect:100,120,180,200;e=0.95",
         "bearing",
         IRCAM_REGION_RECTANGLE,
         {100, 120, 180, 200},
         1,
         {0.95f, 24, 24, 1}},
        {"  hot.spot_2-a = ellipse : 1.5 , -2.25 , 3e2 , +4 ;transmission=0.5;reflected=-20 ",
         "hot.spot_2-a",
         IRCAM_REGION_ELLIPSE,
         {1.5f, -2.25f, 300, 4},
         1,
         {1, -20, 24, 0.5f}},
        {"polygon:1,1,5,1,3,4", "r3", IRCAM_REGION_POLYGON, {1, 1, 5, 1, 3, 4}, 1 - 1, d},
        {"p=point:-100000,100000;atmosphere=3000;e=1;transmission=0.01;reflected=-273.15",
         "p",
         IRCAM_REGION_POINT,
         {-100000, 100000},
         1,
         {1, -273.15f, 3000, 0.01f}},
        {"point:.5,7.", "r3", IRCAM_REGION_POINT, {0.5f, 7}, 0, d},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        NamedRegion r;
        std::string error;
        // The 3 is the item's position, from which an item without a name gets its default name,
        // r3.
        ASSERT_TRUE(ParseRegion(c.text, &r, &error, 3)) << error;
        EXPECT_EQ(r.name, c.name);
        EXPECT_EQ(r.region.size, static_cast<int32_t>(sizeof(IrcamRegion)));
        EXPECT_EQ(r.region.shape, c.shape);
        // An ASSERT, since the loops below rely on the count: the first reads the points in use
        // and the second starts where they end.
        ASSERT_EQ(r.region.pointCount, static_cast<int32_t>(c.coordinates.size() / 2));
        for (size_t i = 0; i < c.coordinates.size() / 2; ++i) {
            EXPECT_EQ(r.region.points[i].x, c.coordinates[2 * i]) << "point " << i;
            EXPECT_EQ(r.region.points[i].y, c.coordinates[2 * i + 1]) << "point " << i;
        }
        // Points past the count must be zero, not left over; the round trip further down compares
        // whole structs and depends on it.
        for (int i = r.region.pointCount; i < IRCAM_REGION_MAX_POINTS; ++i)
            EXPECT_TRUE(r.region.points[i].x == 0 && r.region.points[i].y == 0) << "unused point " << i;
        EXPECT_EQ(r.region.useObjectParameters, c.own);
        EXPECT_TRUE(SameBits(&r.region.objectParameters, &c.parameters, sizeof c.parameters));
    }
}

// Upper-case shapes, hex numbers, nan, inf and values too large for a float are all refused. For
// coordinates the count is checked before the numbers: "point:1,," has three fields and fails as
// an odd count, while "point:1," has two and fails on its empty y.
TEST(RegionText, BadRegionsNameTheirFault) {
    struct Case {
        const char* text;
        const char* fault;  // a part of the error
    };
    std::string polygon65 = "polygon:";
    // Writes 0,0,1,0,2,0 and so on up to 64,0: 65 points, one more than a polygon takes. The
    // string must outlive the table, which keeps only a pointer to its characters.
    for (int i = 0; i < 65; ++i) polygon65 += (i ? "," : "") + std::to_string(i) + ",0";
    const Case cases[] = {
        {"", "no ':'"},
        {"rect", "no ':'"},
        {"square:1,2,3,4", "unknown shape \"square\""},
        {"Rect:1,2,3,4", "unknown shape \"Rect\""},
        {"point:1", "odd count of coordinates"},
        {"point:1,2,3,4", "point takes 1 point, not 2"},
        {"line:1,2", "line takes 2 points, not 1"},
        {"rect:1,2,3,4,5,6", "rect takes 2 points, not 3"},
        {"ellipse:1,2", "ellipse takes 2 points, not 1"},
        {"polygon:1,2,3,4", "polygon takes 3 to 64 points, not 2"},
        {polygon65.c_str(), "polygon takes 3 to 64 points, not 65"},
        {"point:", "odd count"},
        {"point:1,", "y of point 1 \"\" is not a number"},
        {"point:1,,", "odd count"},
        {"point:1,2x", "y of point 1 \"2x\" is not a number"},
        {"point:nan,2", "x of point 1 \"nan\" is not a number"},
        {"point:inf,2", "not a number"},
        {"point:0x10,2", "not a number"},
        {"point:1e,2", "not a number"},
        {"point:1e99,2", "not a number"},
        {"point:1 2,3", "not a number"},
        {"point:100001,2", "x of point 1 100001 is outside -100000 to 100000"},
        {"line:1,2,3,-1e6", "y of point 2 -1e6 is outside"},
        {"rect:1,2,3,4;e=0", "e 0 is outside 0.01 to 1"},
        {"rect:1,2,3,4;e=1.5", "e 1.5 is outside"},
        {"rect:1,2,3,4;transmission=0.001", "transmission 0.001 is outside"},
        {"rect:1,2,3,4;reflected=-300", "reflected -300 is outside -273.15 to 3000"},
        {"rect:1,2,3,4;atmosphere=3001", "atmosphere 3001 is outside"},
        {"rect:1,2,3,4;emissivity=0.9", "unknown option \"emissivity\""},
        {"rect:1,2,3,4;e", "option \"e\" has no '=VALUE'"},
        {"rect:1,2,3,4;", "option \"\" has no '=VALUE'"},
        {"rect:1,2,3,4;e=0.9;e=0.8", "option e given twice"},
        {"rect:1,2,3,4;e=", "e \"\" is not a number"},
        {"=rect:1,2,3,4", "the name before '=' is empty"},
        {"a b=rect:1,2,3,4", "holds ' '"},
        {"a/b=rect:1,2,3,4", "holds '/'"},
        {"123=rect:1,2,3,4", "digits only"},
        {"abcdefghijklmnopqrstuvwxyz0123456=point:1,2", "longer than 32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        NamedRegion r;
        // A marker to show that a refused item leaves the caller's region alone, even if its name
        // was already read.
        r.name = "untouched";
        std::string error;
        EXPECT_FALSE(ParseRegion(c.text, &r, &error));
        EXPECT_NE(error.find(c.fault), std::string::npos) << error;
        // Only the start of the quoted item is compared, ten characters or the whole text if
        // shorter, so the test does not settle how a long item is quoted.
        EXPECT_EQ(error.find("region \"" + std::string(c.text).substr(0, 10)), 0u) << error;  // names the item
        EXPECT_EQ(r.name, "untouched");
    }
    // The longest name is taken.
    NamedRegion r;
    std::string error;
    // 32 characters pass here; the last name in the table above has 33 and is refused.
    EXPECT_TRUE(ParseRegion(std::string(32, 'n') + "=point:1,2", &r, &error)) << error;
}

TEST(RegionText, GoodRules) {
    // The order matters: a rule's text may give a region by name or by its position from 1, but
    // the struct holds an index from 0. Here min(2) means bay-3 and must give index 1.
    const std::vector<NamedRegion> regions = Regions("bearing=rect:100,120,180,200|bay-3=point:1,2|bay=point:3,4");
    struct Case {
        const char* text;
        const char* name;
        // The index in other is -1 unless the rule compares two regions; in a difference, region
        // is the one subtracted from.
        int32_t kind, quantity, region, other, condition;
        float alarm, pre, hysteresis, delay, window;
    };
    // A rule without a pre-alarm level holds NAN there, as 0 would be a valid level: "<-1/0" in
    // the table uses it.
    const float none = NAN;
    // A pre-alarm level equal to the alarm level is accepted ("<5/5"). The hyphen both joins names
    // and subtracts, so "bearing-bay-3" has to be tried at each hyphen; only bearing minus bay-3
    // names two regions. Windows of 0.1 and 3600 seconds and a delay of 86400 are the ends of
    // their ranges.
    const Case cases[] = {
        {"hot=max(bearing)>80/70;hysteresis=2;delay=5", "hot", IRCAM_ALARM_LEVEL, IRCAM_QUANTITY_MAXIMUM, 0, -1,
         IRCAM_ALARM_ABOVE, 80, 70, 2, 5, 0},
        {"min(2)<-10", "a4", IRCAM_ALARM_LEVEL, IRCAM_QUANTITY_MINIMUM, 1, -1, IRCAM_ALARM_BELOW, -10, none, 0, 0, 0},
        // A name goes before a name and a position (bay minus region 3).
        {"mean(bay-3)<5/5", "a4", IRCAM_ALARM_LEVEL, IRCAM_QUANTITY_MEAN, 1, -1, IRCAM_ALARM_BELOW, 5, 5, 0, 0, 0},
        {"d=max(bearing-bay-3)>4", "d", IRCAM_ALARM_DIFFERENCE, IRCAM_QUANTITY_MAXIMUM, 0, 1, IRCAM_ALARM_ABOVE, 4,
         none, 0, 0, 0},
        {"d=mean(bay - bearing)<-1/0;delay=86400", "d", IRCAM_ALARM_DIFFERENCE, IRCAM_QUANTITY_MEAN, 2, 0,
         IRCAM_ALARM_BELOW, -1, 0, 0, 86400, 0},
        {"max(3-bearing)>0", "a4", IRCAM_ALARM_DIFFERENCE, IRCAM_QUANTITY_MAXIMUM, 2, 0, IRCAM_ALARM_ABOVE, 0, none, 0,
         0, 0},
        {" up = rise( max(bearing) , 10 ) > 0.5/0.25 ; hysteresis = 0.1 ", "up", IRCAM_ALARM_RISE,
         IRCAM_QUANTITY_MAXIMUM, 0, -1, IRCAM_ALARM_ABOVE, 0.5f, 0.25f, 0.1f, 0, 10},
        {"rise(mean(bay),0.1)<-2", "a4", IRCAM_ALARM_RISE, IRCAM_QUANTITY_MEAN, 2, -1, IRCAM_ALARM_BELOW, -2, none, 0,
         0, 0.1f},
        {"rise(min(bay-3),3600)>1", "a4", IRCAM_ALARM_RISE, IRCAM_QUANTITY_MINIMUM, 1, -1, IRCAM_ALARM_ABOVE, 1, none,
         0, 0, 3600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        NamedRule r;
        std::string error;
        // The 4 gives rules without a name the default a4, in the same way as r3 for regions.
        ASSERT_TRUE(ParseRule(c.text, regions, &r, &error, 4)) << error;
        const IrcamAlarmRule& q = r.rule;
        EXPECT_EQ(r.name, c.name);
        EXPECT_EQ(q.size, static_cast<int32_t>(sizeof(IrcamAlarmRule)));
        EXPECT_EQ(q.kind, c.kind);
        EXPECT_EQ(q.quantity, c.quantity);
        EXPECT_EQ(q.region, c.region);
        EXPECT_EQ(q.otherRegion, c.other);
        EXPECT_EQ(q.condition, c.condition);
        EXPECT_EQ(q.alarmLevel, c.alarm);
        // NAN never equals itself, so EXPECT_EQ would fail for rules without a pre-alarm level.
        // Any NAN is accepted where one is expected; a real level must match in every bit.
        EXPECT_TRUE(SameBits(&q.preAlarmLevel, &c.pre, sizeof c.pre) ||
                    (std::isnan(c.pre) && std::isnan(q.preAlarmLevel)))
            << q.preAlarmLevel;
        EXPECT_EQ(q.hysteresis, c.hysteresis);
        EXPECT_EQ(q.delaySeconds, c.delay);
        EXPECT_EQ(q.windowSeconds, c.window);
    }
}

TEST(RegionText, BadRulesNameTheirFault) {
    // Names chosen to collide: with a, b, a-b, b-c and c present, a hyphen can be read as part of
    // a name or as a minus, and more than one reading finds its regions.
    const std::vector<NamedRegion> regions = Regions("a=point:1,2|b=point:3,4|a-b=point:5,6|b-c=point:1,1|c=point:0,0");
    struct Case {
        const char* text;
        const char* fault;
    };
    // A text with two readings by name is refused rather than settled silently. The pre-alarm
    // level must be reached before the alarm: for > it may not be higher (80/90 fails), for < it
    // may not be lower (10/5 fails). Numbers just past a limit, such as a delay of 86401 or a
    // window of 0.05, fail where the limit itself passes.
    const Case cases[] = {
        {"max(a)", "no '>' or '<'"},
        {"max(a)>1>2", "more than one '>' or '<'"},
        {"max(a)<>1", "more than one"},
        {"peak(a)>1", "unknown quantity \"peak\""},
        {"MAX(a)>1", "unknown quantity \"MAX\""},
        {"max a>1", "is not QUANTITY(REGION)"},
        {"max(a>1", "is not QUANTITY(REGION)"},
        {"max()>1", "names no region"},
        {"max(z)>1", "no region \"z\" (regions: a, b, a-b, b-c, c)"},
        {"max(0)>1", "no region \"0\""},
        {"max(6)>1", "no region \"6\""},
        {"max(a-z)>1", "no region \"a-z\""},
        {"max(a-b)>1", "more than one region or pair"},    // a-b the region, or a minus b
        {"max(a-b-c)>1", "more than one region or pair"},  // a-b minus c, or a minus b-c
        {"max(a)>", "the alarm level \"\" is not a number"},
        {"max(a)>hot", "the alarm level \"hot\" is not a number"},
        {"max(a)>nan", "not a number"},
        {"max(a)>80/", "the pre-alarm level \"\" is not a number"},
        {"max(a)>80/70/60", "more than one '/'"},
        {"max(a)>80/90", "the pre-alarm level 90 is beyond the alarm level 80"},
        {"min(a)<10/5", "the pre-alarm level 5 is beyond the alarm level 10"},
        {"max(a)>80;hysteresis=-1", "hysteresis -1 is outside 0 to"},
        {"max(a)>80;delay=86401", "delay 86401 is outside 0 to 86400"},
        {"max(a)>80;delay=-0.5", "delay -0.5 is outside"},
        {"max(a)>80;delay=1;delay=2", "option delay given twice"},
        {"max(a)>80;hold=1", "unknown option \"hold\" (hysteresis or delay)"},
        {"max(a)>80;delay", "option \"delay\" has no '=VALUE'"},
        {"rise(max(a))>1", "is not rise(QUANTITY(REGION),WINDOW_SECONDS)"},
        {"rise(max(a),10>1", "is not rise("},
        {"rise(max(a),0.05)>1", "the rise's window 0.05 is outside 0.1 to 3600"},
        {"rise(max(a),3601)>1", "outside 0.1 to 3600"},
        {"rise(max(a),x)>1", "the rise's window \"x\" is not a number"},
        {"rise(max(a-c),10)>1", "a rise is of one region, not a difference"},
        {"=max(a)>1", "the name before '=' is empty"},
        {"7=max(a)>1", "digits only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        NamedRule r;
        r.name = "untouched";
        std::string error;
        EXPECT_FALSE(ParseRule(c.text, regions, &r, &error));
        EXPECT_NE(error.find(c.fault), std::string::npos) << error;
        // The closing quote is left out of the comparison, so this checks that the error starts
        // with the rule's text and not what follows it.
        EXPECT_EQ(error.find("rule \"" + std::string(c.text)), 0u) << error;
        EXPECT_EQ(r.name, "untouched");
    }
    NamedRule r;
    std::string error;
    // With no regions at all the error says so, instead of listing an empty set of names as it
    // would for an unknown region.
    EXPECT_FALSE(ParseRule("max(1)>1", {}, &r, &error));
    EXPECT_NE(error.find("no regions are given"), std::string::npos) << error;
}

TEST(RegionText, ListsSplitNameAndRefuseAsAWhole) {
    std::vector<NamedRegion> regions;
    std::string error;
    // Blank lines and lines starting with # are skipped and do not count as items, a line may hold
    // several items split by |, and a line may end in \r\n. That leaves three regions.
    ASSERT_TRUE(
        ParseRegionList("# the kiln\n\n  a=point:1,2 | rect:0,0,5,5\r\n  # door\nline:1,1,2,2\n", &regions, &error))
        << error;
    ASSERT_EQ(regions.size(), 3u);
    // An empty item between bars is an item, and an error, named by position.
    ASSERT_FALSE(ParseRegionList("point:1,2|rect:0,0,5,5|", &regions, &error));
    // The bar at the end opens a third, empty item. A blank line is skipped, but an empty place
    // beside a bar is taken for a forgotten region.
    EXPECT_EQ(error, "region 3 \"\": no ':' after the shape (SHAPE:X,Y,...)");
    ASSERT_TRUE(ParseRegionList("a=point:1,2\nrect:0,0,5,5\nline:1,1,2,2", &regions, &error)) << error;
    ASSERT_EQ(regions.size(), 3u);
    EXPECT_EQ(regions[0].name, "a");
    EXPECT_EQ(regions[1].name, "r2");  // default names by position, counting named ones
    EXPECT_EQ(regions[2].name, "r3");

    // A failed list leaves the earlier list alone.
    EXPECT_FALSE(ParseRegionList("point:1,2\nline:1,2", &regions, &error));
    // The error counts items from 1 over the whole list, then quotes the item and gives the same
    // fault that parsing it alone would.
    EXPECT_EQ(error, "region 2 \"line:1,2\": line takes 2 points, not 1");
    EXPECT_EQ(regions.size(), 3u);

    // Names are unique, defaults included.
    EXPECT_FALSE(ParseRegionList("point:1,2|r1=point:3,4", &regions, &error));
    // The first item has no name and so takes r1 by its position, which the second then claims
    // openly. The error points at the later of the two.
    EXPECT_EQ(error, "region 2 \"r1=point:3,4\": the name \"r1\" is taken by region 1");
    std::string many;
    // Each line ends in a newline, and the last one does not open a further item, so this is
    // exactly the largest list. Equal shapes are fine; only names must differ, and here all are
    // defaults.
    for (int i = 0; i < IRCAM_MAX_REGIONS; ++i) many += "point:1,1\n";
    ASSERT_TRUE(ParseRegionList(many, &regions, &error)) << error;
    EXPECT_EQ(regions.size(), static_cast<size_t>(IRCAM_MAX_REGIONS));
    EXPECT_FALSE(ParseRegionList(many + "point:1,1", &regions, &error));
    // The limit is written out in the expected text, so this line must change together with
    // IRCAM_MAX_REGIONS.
    EXPECT_EQ(error, "65 regions, at most 64");

    regions = Regions("a=point:1,2|b=point:3,4");
    std::vector<NamedRule> rules;
    // The comment line does not use up a number, so the second rule is a2. With only a and b
    // defined, a-b has one reading, the difference.
    ASSERT_TRUE(ParseRuleList("max(a)>1\n# b too\nmin(b)<0|hot=mean(a-b)>2", regions, &rules, &error)) << error;
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].name, "a1");
    EXPECT_EQ(rules[1].name, "a2");
    EXPECT_EQ(rules[2].name, "hot");
    EXPECT_FALSE(ParseRuleList("max(a)>1|a1=min(b)<0", regions, &rules, &error));
    EXPECT_EQ(error, "rule 2 \"a1=min(b)<0\": the name \"a1\" is taken by rule 1");
    EXPECT_FALSE(ParseRuleList("max(a)>1|max(c)>1", regions, &rules, &error));
    EXPECT_EQ(error, "rule 2 \"max(c)>1\": no region \"c\" (regions: a, b)");
    // Still the three rules of the last good list: both failures had a valid first rule, and it
    // must not replace them.
    EXPECT_EQ(rules.size(), 3u);
}

// Formatting then parsing gives the same structs bit for bit: every field
// the text holds, and the defaults where it holds none.
TEST(RegionText, FormattedItemsReadBackBitForBit) {
    const std::vector<NamedRegion> regions =
        Regions("bearing=rect:100,120,180,200;e=0.95|point:0.1,-0.3|p=polygon:1,1,5.5,1,3,4.25;reflected=-7.3|"
                "line:511,639,0,0;transmission=0.77;atmosphere=31.4|ellipse:-0,3,1e-3,100000");
    std::vector<NamedRegion> back;
    std::string error;
    const std::string text = FormatRegionList(regions);
    ASSERT_TRUE(ParseRegionList(text, &back, &error)) << error << "\n" << text;
    ASSERT_EQ(back.size(), regions.size());
    for (size_t i = 0; i < regions.size(); ++i) {
        EXPECT_EQ(back[i].name, regions[i].name);
        // Covers the whole struct, so the unused points and the object parameters of regions that
        // do not use their own must come back equal too.
        EXPECT_TRUE(SameBits(&back[i].region, &regions[i].region, sizeof(IrcamRegion))) << FormatRegion(regions[i]);
    }
    // Only e was given, yet all four parameters are written once a region has its own, so the text
    // keeps its meaning whatever the defaults are. A region without its own, as in the next check,
    // gets none.
    EXPECT_EQ(FormatRegion(regions[0]),
              "bearing=rect:100,120,180,200;e=0.95;reflected=24;atmosphere=24;transmission=1");
    // A default name is written out, so the region keeps the name r2 even when the text is moved
    // to another position in a list.
    EXPECT_EQ(FormatRegion(regions[1]), "r2=point:0.1,-0.3");
    EXPECT_EQ(FormatRegionList(regions, "|").find('\n'), std::string::npos);

    // Built in a lambda so that the list can be const; inside it EXPECT is used, since ASSERT
    // cannot leave a function that returns a value.
    const std::vector<NamedRule> rules = [&] {
        std::vector<NamedRule> r;
        EXPECT_TRUE(ParseRuleList("hot=max(bearing)>80/70;hysteresis=2;delay=5|min(r2)<-0.1|mean(p-bearing)>1e-7|"
                                  "rise(max(4),7.7)<-0.3/-0.2;delay=0.01",
                                  regions, &r, &error))
            << error;
        return r;
    }();
    std::vector<NamedRule> rulesBack;
    // The formatter needs the regions because a rule stores only their indices, and it must be
    // given the list the rules were parsed with, or the names would be wrong.
    const std::string ruleText = FormatRuleList(rules, regions, "|");
    ASSERT_TRUE(ParseRuleList(ruleText, regions, &rulesBack, &error)) << error << "\n" << ruleText;
    ASSERT_EQ(rulesBack.size(), rules.size());
    for (size_t i = 0; i < rules.size(); ++i) {
        EXPECT_EQ(rulesBack[i].name, rules[i].name);
        // Two of these rules have no pre-alarm level, so the parser must produce the same NAN bits
        // each time for this to hold.
        EXPECT_TRUE(SameBits(&rulesBack[i].rule, &rules[i].rule, sizeof(IrcamAlarmRule)))
            << FormatRule(rules[i], regions);
    }
    EXPECT_EQ(FormatRule(rules[0], regions), "hot=max(bearing)>80/70;hysteresis=2;delay=5");
    // The region was given as position 4 and is written by its name, r4. An option that is 0 is
    // left out, so no hysteresis appears.
    EXPECT_EQ(FormatRule(rules[3], regions), "a4=rise(max(r4),7.7)<-0.3/-0.2;delay=0.01");

    // Floats of every size read back: random bit patterns, finite ones kept.
    std::mt19937 random(6351);
    int checked = 0;
    for (int i = 0; i < 200000; ++i) {
        uint32_t bits = static_cast<uint32_t>(random());
        float v;
        std::memcpy(&v, &bits, sizeof v);
        // Patterns with all exponent bits set are infinities or NANs, which the syntax refuses.
        // That is 1 in 256, about 780 of the 200000, so the count checked at the end leaves ample
        // room.
        if (!std::isfinite(v)) continue;
        float w = 0;
        const std::string s = FormatFloat(v);
        // ASSERT stops at the first bad value; otherwise one fault in the formatter could print
        // many thousands of failures.
        ASSERT_TRUE(ParseFloat(s, &w)) << s;
        ASSERT_TRUE(SameBits(&v, &w, sizeof v)) << s;
        ++checked;
    }
    EXPECT_GT(checked, 190000);
    // Edge values random patterns would hardly hit: both zeros, the smallest and the largest
    // positive float, and the normal float nearest zero on the negative side.
    for (float v : {0.0f, -0.0f, 1e-45f, 3.4028235e38f, -1.17549435e-38f, 0.1f, 1e-7f}) {
        // Starts at 1, which is not in the list, so a parse that reported success without storing
        // a result would not pass for 0.
        float w = 1;
        ASSERT_TRUE(ParseFloat(FormatFloat(v), &w)) << FormatFloat(v);
        EXPECT_TRUE(SameBits(&v, &w, sizeof v)) << FormatFloat(v);
    }
}

}  // namespace
