// alarm_test.cpp - the alarm rules' state machine through the host's alarm
// sets (IrcamAlarmSet*, the evaluator the cameras use too): each kind and
// quantity above and below, pre-alarm and hysteresis at and around the
// levels, the delay both ways with targets that come and go within it, the
// rise's window and sample spacing, frames without a value, frames lost in
// between, and the refusal of bad rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ircam.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int N = IRCAM_ALARM_NORMAL;
constexpr int P = IRCAM_ALARM_PRE_ALARM;
constexpr int A = IRCAM_ALARM_ALARM;
constexpr uint64_t kMs = 1000000;

IrcamAlarmRule Rule(int kind, int quantity, int condition, float pre, float alarm, float hysteresis = 0.0f,
                    float delay = 0.0f, float window = 1.0f) {
    IrcamAlarmRule r{};
    r.size = sizeof r;
    r.kind = kind;
    r.quantity = quantity;
    r.region = 0;
    r.otherRegion = 1;
    r.condition = condition;
    r.preAlarmLevel = pre;
    r.alarmLevel = alarm;
    r.hysteresis = hysteresis;
    r.delaySeconds = delay;
    r.windowSeconds = window;
    return r;
}

IrcamRegionStatistics Stats(float minimum, float maximum, float mean) {
    IrcamRegionStatistics s{};
    s.size = sizeof s;
    s.pixelCount = std::isnan(mean) ? 0 : 1;
    s.minimum = minimum;
    s.maximum = maximum;
    s.mean = mean;
    return s;
}

// A set over two regions, fed one frame at a time.
class Set {
public:
    explicit Set(const std::vector<IrcamAlarmRule>& rules) {
        EXPECT_EQ(IrcamAlarmSetCreate(rules.data(), static_cast<int32_t>(rules.size()), 2, &set_), IRCAM_OK);
    }
    ~Set() { IrcamAlarmSetDestroy(set_); }
    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;

    // Region 0 carries v in the quantity q and, in the other quantities, a
    // value far on the other side of every level (a rule reading the wrong
    // one goes wrong); region 1 holds `other` everywhere.
    std::vector<IrcamAlarmEvent> Feed(uint64_t frame, uint64_t ns, int quantity, float v, float far = 1e6f,
                                      float other = 0.0f) {
        const float in[3] = {quantity == IRCAM_QUANTITY_MINIMUM ? v : far,
                             quantity == IRCAM_QUANTITY_MAXIMUM ? v : far,
                             quantity == IRCAM_QUANTITY_MEAN ? v : far};
        IrcamRegionStatistics s[2] = {Stats(in[0], in[1], in[2]), Stats(other, other, other)};
        IrcamAlarmEvent events[IRCAM_MAX_REGIONS];
        const int32_t n = IrcamAlarmSetEvaluate(set_, frame, ns, s, 2, events, IRCAM_MAX_REGIONS);
        EXPECT_GE(n, 0);
        return std::vector<IrcamAlarmEvent>(events, events + (n > 0 ? n : 0));
    }
    std::vector<int32_t> States() {
        int32_t states[IRCAM_MAX_REGIONS] = {};
        const int32_t n = IrcamAlarmSetStates(set_, states, IRCAM_MAX_REGIONS);
        EXPECT_GE(n, 0);
        std::vector<int32_t> out;
        for (int32_t i = 0; i < n && i < IRCAM_MAX_REGIONS; ++i) out.push_back(states[i]);
        return out;
    }
    int32_t State() {
        int32_t states[IRCAM_MAX_REGIONS] = {};
        EXPECT_GE(IrcamAlarmSetStates(set_, states, IRCAM_MAX_REGIONS), 1);
        return states[0];
    }
    IrcamAlarmSet* Raw() { return set_; }

private:
    IrcamAlarmSet* set_ = nullptr;
};

std::string Trace(const std::vector<int>& states) {
    std::string text;
    for (int s : states) text += "NPA"[s];
    return text;
}

// ---- levels, differences, hysteresis: the state after each frame -------
struct LevelCase {
    const char* name;
    IrcamAlarmRule rule;
    std::vector<float> values;
    const char* states;  // after each frame: N, P or A
};

TEST(AlarmSet, StatesFollowTheLevelsWithTheirHysteresis) {
    const float far = 1e6f;
    const LevelCase cases[] = {
        {"above, maximum: strictly beyond each level",
         Rule(IRCAM_ALARM_LEVEL, IRCAM_QUANTITY_MAXIMUM, IRCAM_ALARM_ABOVE, 50, 60),
         {40, 50, 50.01f, 60, 60.5f, 55, 50, 49}, "NNPPAPNN"},
        {"above, mean, hysteresis 2: both levels hold on within it (an alarm has passed the pre-alarm level)",
         Rule(IRCAM_ALARM_LEVEL, IRCAM_QUANTITY_MEAN, IRCAM_ALARM_ABOVE, 50, 60, 2),
         {61, 58.5f, 58, 48.5f, 48, 49.9f, 50.5f, 59.9f, 60.1f, 49}, "AAPPNNPPAP"},
        {"below, minimum, hysteresis 1",
         Rule(IRCAM_ALARM_LEVEL, IRCAM_QUANTITY_MINIMUM, IRCAM_ALARM_BELOW, 10, 5, 1),
         {12, 9.9f, 4.9f, 5.9f, 6, 10.9f, 11, 10}, "NPAAPPNN"},
        {"no pre-alarm (NaN): alarm or normal only",
         Rule(IRCAM_ALARM_LEVEL, IRCAM_QUANTITY_MAXIMUM, IRCAM_ALARM_ABOVE, kNaN, 60, 1),
         {59, 61, 59.5f, 59, 60, 60.01f}, "NAANNA"},
        {"pre-alarm at the alarm level: never pre-alarm",
         Rule(IRCAM_ALARM_LEVEL, IRCAM_QUANTITY_MAXIMUM, IRCAM_ALARM_ABOVE, 60, 60),
         {59, 61, 59}, "NAN"},
        {"straight from normal to alarm and back",
         Rule(IRCAM_ALARM_LEVEL, IRCAM_QUANTITY_MEAN, IRCAM_ALARM_ABOVE, 50, 60),
         {0, 100, 0}, "NAN"},
        {"negative levels below",
         Rule(IRCAM_ALARM_LEVEL, IRCAM_QUANTITY_MEAN, IRCAM_ALARM_BELOW, -10, -20, 0.5f),
         {0, -10.1f, -19.9f, -20.1f, -19.6f, -19.5f, -9.6f, -9.5f}, "NPPAAPPN"},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.name);
        Set set({c.rule});
        std::vector<int> trace;
        // The quantities not read sit far beyond the alarm level the other way.
        const float notRead = c.rule.condition == IRCAM_ALARM_ABOVE ? -far : far;
        for (size_t i = 0; i < c.values.size(); ++i) {
            set.Feed(i + 1, (i + 1) * 100 * kMs, c.rule.quantity, c.values[i], notRead);
            trace.push_back(set.State());
        }
        EXPECT_EQ(Trace(trace), c.states);
    }
}

TEST(AlarmSet, DifferenceIsTheRegionMinusTheOther) {
    // region 0 carries 20 + d in its maximum, region 1 carries 20: the
    // difference is d, and the reverse order would be -d.
    for (int condition : {IRCAM_ALARM_ABOVE, IRCAM_ALARM_BELOW}) {
        SCOPED_TRACE(condition);
        const float s = condition == IRCAM_ALARM_ABOVE ? 1.0f : -1.0f;
        Set set({Rule(IRCAM_ALARM_DIFFERENCE, IRCAM_QUANTITY_MAXIMUM, condition, 3 * s, 5 * s)});
        std::vector<int> trace;
        const float d[] = {0, 4 * s, 6 * s, -6 * s, 2 * s};
        for (int i = 0; i < 5; ++i) {
            set.Feed(i + 1, (i + 1) * 100 * kMs, IRCAM_QUANTITY_MAXIMUM, 20 + d[i], 20.0f, 20.0f);
            trace.push_back(set.State());
        }
        EXPECT_EQ(Trace(trace), "NPANN");
    }
}

TEST(AlarmSet, EventsCarryRuleStatesValueFrameAndTime) {
    Set set({Rule(IRCAM_ALARM_LEVEL, IRCAM_QUANTITY_MAXIMUM, IRCAM_ALARM_ABOVE, kNaN, 1000),
             Rule(IRCAM_ALARM_LEVEL, IRCAM_QUANTITY_MAXIMUM, IRCAM_ALARM_ABOVE, 50, 60)});
    EXPECT_TRUE(set.Feed(7, 70 * kMs, IRCAM_QUANTITY_MAXIMUM, 10).empty());
    const std::vector<IrcamAlarmEvent> events = set.Feed(9, 90 * kMs, IRCAM_QUANTITY_MAXIMUM, 65.5f);
    ASSERT_EQ(events.size(), 1u);
    const IrcamAlarmEvent& e = events[0];
    EXPECT_EQ(e.size, static_cast<int32_t>(sizeof e));
    EXPECT_EQ(e.kind, IRCAM_EVENT_STATE);
    EXPECT_EQ(e.rule, 1);
    EXPECT_EQ(e.state, A);
    EXPECT_EQ(e.previousState, N);
    EXPECT_EQ(e.value, 65.5f);
    EXPECT_EQ(e.frameNumber, 9u);
    EXPECT_EQ(e.timestampNs, 90 * kMs);
    EXPECT_EQ(set.States(), (std::vector<int32_t>{N, A}));
    // A frame that changes nothing brings no event; one that changes both rules two.
    EXPECT_TRUE(set.Feed(10, 100 * kMs, IRCAM_QUANTITY_MAXIMUM, 66).empty());
    EXPECT_EQ(set.Feed(11, 110 * kMs, IRCAM_QUANTITY_MAXIMUM, 2000).size(), 1u);
    EXPECT_EQ(set.Feed(12, 120 * kMs, IRCAM_QUANTITY_MAXIMUM, 0).size(), 2u);
}

TEST(AlarmSet, CapacityBoundsTheEventsWrittenNotTheCount) {
    std::vector<IrcamAlarmRule> rules(3, Rule(IRCAM_ALARM_LEVEL, IRCAM_QUANTITY_MEAN, IRCAM_ALARM_ABOVE, kNaN, 0));
    Set set(rules);
    IrcamRegionStatistics s[2] = {Stats(5, 5, 5), Stats(5, 5, 5)};
    IrcamAlarmEvent events[2] = {};
    events[1].rule = 99;
    IrcamAlarmEvent* none = nullptr;
    EXPECT_EQ(IrcamAlarmSetEvaluate(set.Raw(), 1, 1, s, 2, events, 1), 3);
    EXPECT_EQ(events[0].rule, 0);
    EXPECT_EQ(events[1].rule, 99);  // beyond the capacity: untouched
    EXPECT_EQ(set.States(), (std::vector<int32_t>{A, A, A}));
    s[0] = Stats(-5, -5, -5);
    EXPECT_EQ(IrcamAlarmSetEvaluate(set.Raw(), 2, 2, s, 2, none, 0), 3);  // the rest are lost, the states move
    EXPECT_EQ(set.States(), (std::vector<int32_t>{N, N, N}));
}

// ---- the delay: frames by their timestamps -----------------------------
struct Step {
    double seconds;
    float value;
    int state;  // after the frame
};
struct DelayCase {
    const char* name;
    std::vector<Step> steps;
};

TEST(AlarmSet, DelayHoldsEachChangeBothWays) {
    // above: pre-alarm 50, alarm 60, delay 1 s
    const DelayCase cases[] = {
        {"the alarm after the target held for the delay, to the nanosecond",
         {{0, 70, N}, {0.5, 70, N}, {0.999999999, 70, N}, {1.0, 70, A}}},
        {"a target that goes within the delay starts again",
         {{0, 70, N}, {0.5, 40, N}, {0.8, 70, N}, {1.5, 70, N}, {1.8, 70, A}}},
        {"clearing waits the delay too",
         {{0, 70, N}, {1, 70, A}, {2, 40, A}, {2.9, 40, A}, {3.0, 40, N}}},
        {"a clear that comes and goes within the delay leaves the alarm",
         {{0, 70, N}, {1, 70, A}, {1.5, 40, A}, {1.9, 70, A}, {2.6, 40, A}, {3.5, 40, A}, {3.6, 40, N}}},
        {"a target that changes restarts the delay",
         {{0, 70, N}, {0.5, 55, N}, {1.4, 55, N}, {1.5, 55, P}, {2.0, 70, P}, {3.0, 70, A}}},
        {"a frame without a value neither starts, ends nor completes it",
         {{0, 70, N}, {0.5, kNaN, N}, {1.2, kNaN, N}, {1.3, 70, A}, {1.4, kNaN, A}, {1.5, 40, A}, {2.0, kNaN, A},
          {2.4, 40, A}, {2.5, 40, N}}},
        {"frames lost in between: the delay runs by the timestamps",
         {{0, 70, N}, {5, 70, A}, {5.1, 40, A}, {60, 40, N}}},
    };
    for (const DelayCase& c : cases) {
        SCOPED_TRACE(c.name);
        Set set({Rule(IRCAM_ALARM_LEVEL, IRCAM_QUANTITY_MAXIMUM, IRCAM_ALARM_ABOVE, 50, 60, 0, 1.0f)});
        std::string want, got;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const uint64_t ns = static_cast<uint64_t>(std::llround(c.steps[i].seconds * 1e9));
            set.Feed(i + 1, ns, IRCAM_QUANTITY_MAXIMUM, c.steps[i].value, -1e6f);
            want += "NPA"[c.steps[i].state];
            got += "NPA"[set.State()];
        }
        EXPECT_EQ(got, want);
    }
}

TEST(AlarmSet, LostFramesNeitherTripNorClear) {
    // A gap in the frame numbers, of a second or of an hour, changes no
    // state by itself: the first frame after it decides, as any frame.
    Set set({Rule(IRCAM_ALARM_LEVEL, IRCAM_QUANTITY_MEAN, IRCAM_ALARM_ABOVE, kNaN, 60)});
    set.Feed(1, 0, IRCAM_QUANTITY_MEAN, 70);
    ASSERT_EQ(set.State(), A);
    const std::vector<IrcamAlarmEvent> none = set.Feed(5000, 3600ull * 1000 * kMs, IRCAM_QUANTITY_MEAN, 65);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(set.State(), A);
    const std::vector<IrcamAlarmEvent> cleared = set.Feed(9000, 3601ull * 1000 * kMs, IRCAM_QUANTITY_MEAN, 10);
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared[0].frameNumber, 9000u);
}

// ---- the rise ------------------------------------------------------------
// Probes the rise at the frames of interest with rules at levels just
// below and above the value expected there: the first trips, the second not.
struct RiseProbe {
    uint64_t frameMs;  // frames every millisecond carry q = t^2 (t in seconds)
    double rise;       // NaN: no value yet
};

TEST(AlarmSet, RiseAgainstTheOldestKeptSampleInTheWindow) {
    // Window 0.5 s: a sample kept at most every 7.8125 ms (at 0, 8, 16 ...
    // ms here), a value from 250 ms on. With q = t^2 the rise against the
    // sample at t0 is t + t0: it shows which sample was the oldest.
    const RiseProbe probes[] = {
        {249, std::nan("")},   // nothing is half a window old yet
        {250, 0.250 + 0.0},    // the sample at 0 is just half a window old
        {500, 0.500 + 0.0},    // the sample at 0 is still within the window
        {501, 0.501 + 0.008},  // 0 has left it; 1 to 7 ms were never kept
        {1000, 1.000 + 0.504}, // 496 ms has left it
    };
    for (const RiseProbe& probe : probes) {
        SCOPED_TRACE(probe.frameMs);
        // The rise grows with t: the lower rule trips at the probe's frame
        // at the latest, the upper one not before it.
        const float eps = 1e-4f;
        const float level = std::isnan(probe.rise) ? -1e6f : static_cast<float>(probe.rise);
        Set set({Rule(IRCAM_ALARM_RISE, IRCAM_QUANTITY_MAXIMUM, IRCAM_ALARM_ABOVE, kNaN, level - eps, 0, 0, 0.5f),
                 Rule(IRCAM_ALARM_RISE, IRCAM_QUANTITY_MAXIMUM, IRCAM_ALARM_ABOVE, kNaN, level + eps, 0, 0, 0.5f)});
        for (uint64_t ms = 0; ms <= probe.frameMs; ++ms) {
            const double t = ms / 1000.0;
            set.Feed(ms + 1, ms * kMs, IRCAM_QUANTITY_MAXIMUM, static_cast<float>(t * t), -1e6f);
        }
        if (std::isnan(probe.rise)) {
            EXPECT_EQ(set.States(), (std::vector<int32_t>{N, N}));
        } else {
            EXPECT_EQ(set.States(), (std::vector<int32_t>{A, N}));
        }
    }
}

TEST(AlarmSet, RiseFallsOutOfTheWindowAndStartsAgainAfterAGap) {
    // 3 degrees a second for 2 s, then flat; window 1 s, alarm above 2 /s.
    Set set({Rule(IRCAM_ALARM_RISE, IRCAM_QUANTITY_MEAN, IRCAM_ALARM_ABOVE, kNaN, 2.0f, 0, 0, 1.0f)});
    std::string got;
    uint64_t frame = 0;
    auto feed = [&](double t, float q) {
        set.Feed(++frame, static_cast<uint64_t>(std::llround(t * 1e9)), IRCAM_QUANTITY_MEAN, q, -1e6f);
        got += "NPA"[set.State()];
    };
    for (int i = 0; i <= 30; ++i) feed(i * 0.1, static_cast<float>(i <= 20 ? 0.3 * i : 6.0));
    // 0.0 .. 0.4: no value; 0.5 on: 3 /s; after 2.0 the rise over the last
    // second falls: 2.3 gives (6 - 3.9) / 1 = 2.1, 2.4 gives 1.8.
    EXPECT_EQ(got, "NNNNN" "AAAAAAAAAAAAAAAAAAA" "NNNNNNN");
    // A second of frames lost: nothing within the window is left, the
    // state stays until the rise has a value again.
    got.clear();
    feed(10.0, 100.0f);
    feed(10.4, 100.0f);
    feed(10.5, 200.0f);  // 100 over half a second
    EXPECT_EQ(got, "NNA");
}

TEST(AlarmSet, RiseThatStaysWithoutAValueKeepsTheState) {
    // An alarm in force stays while its rise has no value (time ran back:
    // another recording; a gap longer than the window).
    Set set({Rule(IRCAM_ALARM_RISE, IRCAM_QUANTITY_MEAN, IRCAM_ALARM_ABOVE, kNaN, 1.0f, 0, 0, 1.0f)});
    for (int i = 0; i <= 10; ++i) set.Feed(i + 1, i * 100 * kMs, IRCAM_QUANTITY_MEAN, 10.0f * i, -1e6f);
    ASSERT_EQ(set.State(), A);
    EXPECT_TRUE(set.Feed(20, 50 * kMs, IRCAM_QUANTITY_MEAN, 0.0f, -1e6f).empty());  // back in time
    EXPECT_TRUE(set.Feed(21, 5000 * kMs, IRCAM_QUANTITY_MEAN, 0.0f, -1e6f).empty());  // beyond the window
    EXPECT_EQ(set.State(), A);
}

TEST(AlarmSet, RegionWithoutPixelsChangesNothing) {
    Set set({Rule(IRCAM_ALARM_LEVEL, IRCAM_QUANTITY_MINIMUM, IRCAM_ALARM_BELOW, kNaN, 0),
             Rule(IRCAM_ALARM_DIFFERENCE, IRCAM_QUANTITY_MINIMUM, IRCAM_ALARM_BELOW, kNaN, 0)});
    set.Feed(1, 0, IRCAM_QUANTITY_MINIMUM, -5, 1e6f, 1.0f);
    ASSERT_EQ(set.States(), (std::vector<int32_t>{A, A}));
    // Region 0 empty: both rules have no value. Region 1 empty: the difference has none.
    EXPECT_TRUE(set.Feed(2, 1, IRCAM_QUANTITY_MINIMUM, kNaN, kNaN, 1.0f).empty());
    EXPECT_TRUE(set.Feed(3, 2, IRCAM_QUANTITY_MINIMUM, 5, 1e6f, kNaN).size() == 1u);
    EXPECT_EQ(set.States(), (std::vector<int32_t>{N, A}));
}

// ---- refusals ------------------------------------------------------------
struct BadRule {
    const char* name;
    void (*spoil)(IrcamAlarmRule&);
    int32_t result;
};

TEST(AlarmSet, RefusesBadRulesAndCreatesNothing) {
    const BadRule cases[] = {
        {"size short", [](IrcamAlarmRule& r) { r.size = sizeof r - 1; }, IRCAM_E_SIZE},
        {"kind", [](IrcamAlarmRule& r) { r.kind = 3; }, IRCAM_E_ARGUMENT},
        {"kind negative", [](IrcamAlarmRule& r) { r.kind = -1; }, IRCAM_E_ARGUMENT},
        {"quantity", [](IrcamAlarmRule& r) { r.quantity = 3; }, IRCAM_E_ARGUMENT},
        {"condition", [](IrcamAlarmRule& r) { r.condition = 2; }, IRCAM_E_ARGUMENT},
        {"region beyond", [](IrcamAlarmRule& r) { r.region = 2; }, IRCAM_E_ARGUMENT},
        {"region negative", [](IrcamAlarmRule& r) { r.region = -1; }, IRCAM_E_ARGUMENT},
        {"other region of a difference",
         [](IrcamAlarmRule& r) {
             r.kind = IRCAM_ALARM_DIFFERENCE;
             r.otherRegion = 2;
         },
         IRCAM_E_ARGUMENT},
        {"alarm level NaN", [](IrcamAlarmRule& r) { r.alarmLevel = std::nanf(""); }, IRCAM_E_RANGE},
        {"alarm level infinite", [](IrcamAlarmRule& r) { r.alarmLevel = std::numeric_limits<float>::infinity(); }, IRCAM_E_RANGE},
        {"pre-alarm infinite", [](IrcamAlarmRule& r) { r.preAlarmLevel = -std::numeric_limits<float>::infinity(); }, IRCAM_E_RANGE},
        {"pre-alarm beyond the alarm (above)", [](IrcamAlarmRule& r) { r.preAlarmLevel = 60.5f; }, IRCAM_E_RANGE},
        {"pre-alarm beyond the alarm (below)",
         [](IrcamAlarmRule& r) {
             r.condition = IRCAM_ALARM_BELOW;
             r.preAlarmLevel = 59.5f;
         },
         IRCAM_E_RANGE},
        {"hysteresis negative", [](IrcamAlarmRule& r) { r.hysteresis = -0.1f; }, IRCAM_E_RANGE},
        {"hysteresis NaN", [](IrcamAlarmRule& r) { r.hysteresis = std::nanf(""); }, IRCAM_E_RANGE},
        {"hysteresis infinite", [](IrcamAlarmRule& r) { r.hysteresis = std::numeric_limits<float>::infinity(); }, IRCAM_E_RANGE},
        {"delay negative", [](IrcamAlarmRule& r) { r.delaySeconds = -1; }, IRCAM_E_RANGE},
        {"delay beyond a day", [](IrcamAlarmRule& r) { r.delaySeconds = 86400.5f; }, IRCAM_E_RANGE},
        {"delay NaN", [](IrcamAlarmRule& r) { r.delaySeconds = std::nanf(""); }, IRCAM_E_RANGE},
        {"rise window short",
         [](IrcamAlarmRule& r) {
             r.kind = IRCAM_ALARM_RISE;
             r.windowSeconds = 0.09f;
         },
         IRCAM_E_RANGE},
        {"rise window long",
         [](IrcamAlarmRule& r) {
             r.kind = IRCAM_ALARM_RISE;
             r.windowSeconds = 3600.5f;
         },
         IRCAM_E_RANGE},
        {"rise window NaN",
         [](IrcamAlarmRule& r) {
             r.kind = IRCAM_ALARM_RISE;
             r.windowSeconds = std::nanf("");
         },
         IRCAM_E_RANGE},
    };
    const IrcamAlarmRule good = Rule(IRCAM_ALARM_LEVEL, IRCAM_QUANTITY_MEAN, IRCAM_ALARM_ABOVE, 50, 60, 1, 2, 0);
    for (const BadRule& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad rule second: the first one's being good changes nothing.
        IrcamAlarmRule rules[2] = {good, good};
        c.spoil(rules[1]);
        IrcamAlarmSet* set = reinterpret_cast<IrcamAlarmSet*>(&rules[0]);
        EXPECT_EQ(IrcamAlarmSetCreate(rules, 2, 2, &set), c.result);
        EXPECT_EQ(set, nullptr);
    }
    // The edges that are allowed.
    IrcamAlarmRule edges[4] = {good, good, good, good};
    edges[0].delaySeconds = 86400;
    edges[0].preAlarmLevel = edges[0].alarmLevel;
    edges[1].kind = IRCAM_ALARM_RISE;
    edges[1].windowSeconds = 0.1f;
    edges[2].kind = IRCAM_ALARM_RISE;
    edges[2].windowSeconds = 3600;
    edges[2].region = 1;
    edges[3].otherRegion = 7;  // ignored but by a difference
    IrcamAlarmSet* set = nullptr;
    ASSERT_EQ(IrcamAlarmSetCreate(edges, 4, 2, &set), IRCAM_OK);
    IrcamAlarmSetDestroy(set);

    IrcamAlarmRule many[IRCAM_MAX_REGIONS + 1];
    for (IrcamAlarmRule& r : many) r = good;
    EXPECT_EQ(IrcamAlarmSetCreate(many, IRCAM_MAX_REGIONS, 2, &set), IRCAM_OK);
    IrcamAlarmSetDestroy(set);
    EXPECT_EQ(IrcamAlarmSetCreate(many, IRCAM_MAX_REGIONS + 1, 2, &set), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamAlarmSetCreate(many, -1, 2, &set), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamAlarmSetCreate(nullptr, 1, 2, &set), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamAlarmSetCreate(many, 1, 2, nullptr), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamAlarmSetCreate(many, 1, 0, &set), IRCAM_E_ARGUMENT);  // no region to name
    EXPECT_EQ(IrcamAlarmSetCreate(many, 1, IRCAM_MAX_REGIONS + 1, &set), IRCAM_E_ARGUMENT);
    // No rules is a set that never changes.
    ASSERT_EQ(IrcamAlarmSetCreate(nullptr, 0, 0, &set), IRCAM_OK);
    EXPECT_EQ(IrcamAlarmSetStates(set, nullptr, 0), 0);
    EXPECT_EQ(IrcamAlarmSetEvaluate(set, 1, 1, nullptr, 0, nullptr, 0), 0);
    IrcamAlarmSetDestroy(set);
    IrcamAlarmSetDestroy(nullptr);
}

TEST(AlarmSet, EvaluateRefusesStatisticsThatDoNotFit) {
    Set set({Rule(IRCAM_ALARM_LEVEL, IRCAM_QUANTITY_MEAN, IRCAM_ALARM_ABOVE, kNaN, 0)});
    IrcamRegionStatistics s[2] = {Stats(5, 5, 5), Stats(5, 5, 5)};
    IrcamAlarmEvent e[1];
    EXPECT_EQ(IrcamAlarmSetEvaluate(nullptr, 1, 1, s, 2, e, 1), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamAlarmSetEvaluate(set.Raw(), 1, 1, s, 1, e, 1), IRCAM_E_ARGUMENT);  // fewer than the set's
    EXPECT_EQ(IrcamAlarmSetEvaluate(set.Raw(), 1, 1, nullptr, 2, e, 1), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamAlarmSetEvaluate(set.Raw(), 1, 1, s, 2, nullptr, 1), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamAlarmSetEvaluate(set.Raw(), 1, 1, s, 2, e, -1), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamAlarmSetStates(set.Raw(), nullptr, 1), IRCAM_E_ARGUMENT);
    EXPECT_EQ(IrcamAlarmSetStates(nullptr, nullptr, 0), IRCAM_E_ARGUMENT);
    EXPECT_EQ(set.State(), N);  // the refused frames changed nothing
    EXPECT_EQ(IrcamAlarmSetEvaluate(set.Raw(), 1, 1, s, 2, e, 1), 1);
}

}  // namespace
