// alarm.cpp - the alarm rules' state machine.
#include "measurement/alarm.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace ircam {

namespace {

// Stands for "no value this frame": Value returns it and Evaluate skips the rule on it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// One day. CheckRule holds delays to it, which also keeps Nanoseconds far inside the 64-bit range:
// 86400 s is 8.64e13 ns.
constexpr float kMaxDelaySeconds = 86400.0f;
constexpr float kMinWindowSeconds = 0.1f;
constexpr float kMaxWindowSeconds = 3600.0f;

bool InRegions(int32_t index, int32_t regionCount) { return index >= 0 && index < regionCount; }

// The size is tested first, because a smaller struct may not hold the fields read after it. The
// other region is checked for a difference alone, so other kinds may leave anything in it.
int32_t CheckRule(const IrcamAlarmRule& rule, int32_t regionCount) {
    if (rule.size < static_cast<int32_t>(sizeof(IrcamAlarmRule))) return IRCAM_E_SIZE;
    if (rule.kind < IRCAM_ALARM_LEVEL || rule.kind > IRCAM_ALARM_RISE) return IRCAM_E_ARGUMENT;
    if (rule.quantity < IRCAM_QUANTITY_MAXIMUM || rule.quantity > IRCAM_QUANTITY_MEAN) return IRCAM_E_ARGUMENT;
    if (rule.condition != IRCAM_ALARM_ABOVE && rule.condition != IRCAM_ALARM_BELOW) return IRCAM_E_ARGUMENT;
    if (!InRegions(rule.region, regionCount)) return IRCAM_E_ARGUMENT;
    if (rule.kind == IRCAM_ALARM_DIFFERENCE && !InRegions(rule.otherRegion, regionCount)) return IRCAM_E_ARGUMENT;
    if (!std::isfinite(rule.alarmLevel)) return IRCAM_E_RANGE;
    // NaN means the rule has no pre-alarm; an infinite level is refused.
    if (!std::isnan(rule.preAlarmLevel)) {
        if (!std::isfinite(rule.preAlarmLevel)) return IRCAM_E_RANGE;
        // The pre-alarm comes first on the way to the alarm: short of its level.
        const bool beyond = rule.condition == IRCAM_ALARM_ABOVE ? rule.preAlarmLevel > rule.alarmLevel
                                                                : rule.preAlarmLevel < rule.alarmLevel;
        // Equal levels pass. With ABOVE and an alarm level of 80, a pre-alarm at 70 is accepted
        // and one at 85 refused.
        if (beyond) return IRCAM_E_RANGE;
    }
    // The comparisons also refuse what is not a number.
    if (!(rule.hysteresis >= 0.0f && std::isfinite(rule.hysteresis))) return IRCAM_E_RANGE;
    if (!(rule.delaySeconds >= 0.0f && rule.delaySeconds <= kMaxDelaySeconds)) return IRCAM_E_RANGE;
    if (rule.kind == IRCAM_ALARM_RISE &&
        !(rule.windowSeconds >= kMinWindowSeconds && rule.windowSeconds <= kMaxWindowSeconds)) {
        return IRCAM_E_RANGE;
    }
    return IRCAM_OK;
}

// Widens to double before scaling, since a float's 24-bit mantissa would lose whole nanoseconds.
// Needs a non-negative, finite input, which CheckRule ensures: 0.5 gives 500000000.
uint64_t Nanoseconds(float seconds) { return static_cast<uint64_t>(std::llround(static_cast<double>(seconds) * 1e9)); }

double Quantity(const IrcamRegionStatistics& s, int32_t quantity) {
    switch (quantity) {
        case IRCAM_QUANTITY_MAXIMUM: return s.maximum;
        case IRCAM_QUANTITY_MINIMUM: return s.minimum;
        default: return s.mean;
    }
}

// Does the level hold for value? Once the state has reached the level,
// it holds on within the hysteresis.
bool Holds(int32_t condition, double level, double hysteresis, bool reached, double value) {
    // Both comparisons are strict. With level 80 and hysteresis 2, ABOVE begins to hold over 80
    // and, once reached, stops at 78 exactly.
    if (condition == IRCAM_ALARM_ABOVE) return value > (reached ? level - hysteresis : level);
    return value < (reached ? level + hysteresis : level);
}

}  // namespace

int32_t CheckAlarmRules(const IrcamAlarmRule* rules, int32_t count, int32_t regionCount) {
    if (count < 0 || count > kMaxAlarmRules) return IRCAM_E_ARGUMENT;
    // Null rules are fine with a count of zero, which is how a rule set is emptied.
    if (count > 0 && rules == nullptr) return IRCAM_E_ARGUMENT;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t result = CheckRule(rules[i], regionCount);
        if (result != IRCAM_OK) return result;
    }
    return IRCAM_OK;
}

int32_t HighestRegionNamed(const IrcamAlarmRule* rules, int32_t count) {
    int32_t highest = -1;
    for (int32_t i = 0; i < count; ++i) {
        if (rules[i].region > highest) highest = rules[i].region;
        // The other region counts only for a difference; in other kinds the field is unchecked and
        // could hold any number.
        if (rules[i].kind == IRCAM_ALARM_DIFFERENCE && rules[i].otherRegion > highest) highest = rules[i].otherRegion;
    }
    return highest;
}

AlarmEvaluator::AlarmEvaluator() {
    std::memset(rules_, 0, sizeof rules_);
    std::memset(states_, 0, sizeof states_);
    std::memset(events_, 0, sizeof events_);
}

void AlarmEvaluator::Reset(const IrcamAlarmRule* rules, int32_t count) {
    count_ = count < 0 ? 0 : (count > kMaxAlarmRules ? kMaxAlarmRules : count);
    for (int32_t i = 0; i < count_; ++i) {
        RuleState& r = rules_[i];
        // Only the fields this struct has: a host's larger rule may carry more.
        std::memcpy(&r.rule, &rules[i], sizeof r.rule);
        // The copy brought along the host's size, which may be larger than what is stored here.
        r.rule.size = static_cast<int32_t>(sizeof r.rule);
        r.delayNs = Nanoseconds(r.rule.delaySeconds);
        r.windowNs = r.rule.kind == IRCAM_ALARM_RISE ? Nanoseconds(r.rule.windowSeconds) : 0;
        r.spacingNs = r.windowNs / 64;
        r.pendingTarget = -1;
        r.pendingSinceNs = 0;
        r.first = 0;
        // A count of zero is enough to empty the ring; old samples stay in memory but are never
        // read.
        r.count = 0;
        states_[i] = IRCAM_ALARM_NORMAL;
    }
}

// Level and difference depend on this frame alone, while a rise also reads and updates the rule's
// ring, so it must be called once per frame and in frame order.
double AlarmEvaluator::Value(RuleState& r, uint64_t t, const IrcamRegionStatistics* statistics,
                             int32_t regionCount) {
    const IrcamAlarmRule& rule = r.rule;
    // Checked again for each frame, as a frame may bring fewer regions than the rules were checked
    // against.
    if (statistics == nullptr || !InRegions(rule.region, regionCount)) return kNaN;
    const double q = Quantity(statistics[rule.region], rule.quantity);
    if (std::isnan(q)) return kNaN;
    if (rule.kind == IRCAM_ALARM_LEVEL) return q;
    if (rule.kind == IRCAM_ALARM_DIFFERENCE) {
        if (!InRegions(rule.otherRegion, regionCount)) return kNaN;
        return q - Quantity(statistics[rule.otherRegion], rule.quantity);
    }
    // The rise. Time that runs back (another recording, a restarted clock)
    // leaves nothing to compare with: the ring starts again.
    auto at = [&](int32_t k) -> Sample& { return r.samples[(r.first + k) % kRiseSamples]; };
    if (r.count > 0 && t < at(r.count - 1).timestampNs) r.count = 0;
    // Drops samples older than the window; one exactly a window old stays.
    while (r.count > 0 && at(0).timestampNs + r.windowNs < t) {
        r.first = (r.first + 1) % kRiseSamples;
        --r.count;
    }
    double rise = kNaN;
    if (r.count > 0) {
        const Sample& oldest = at(0);
        const uint64_t age = t - oldest.timestampNs;
        // Worked out before this frame is stored, so a frame is never compared with itself. With a
        // 10 s window, an oldest sample of 20 at 2 s and a value of 32 at 8 s, the age of 6 s
        // passes the half window and the rise is 2 per second. Younger samples give NaN.
        if (age > 0 && age >= r.windowNs / 2) rise = (q - oldest.value) / (static_cast<double>(age) * 1e-9);
    }
    // The subtraction can't wrap: a time before the newest sample has already emptied the ring.
    if (r.count == 0 || t - at(r.count - 1).timestampNs >= r.spacingNs) {
        if (r.count == kRiseSamples) {
            r.first = (r.first + 1) % kRiseSamples;
            --r.count;
        }
        at(r.count) = Sample{t, static_cast<float>(q)};
        ++r.count;
    }
    return rise;
}

// The alarm is tested first, so a value may jump from normal straight to alarm. Any state but
// normal counts as having reached the pre-alarm level. With ABOVE, levels 80 and 70 and hysteresis
// 2, a value falling from alarm becomes pre-alarm at 78 and normal at 68.
int32_t AlarmEvaluator::Target(const IrcamAlarmRule& rule, int32_t state, double value) {
    const double hysteresis = rule.hysteresis;
    if (Holds(rule.condition, rule.alarmLevel, hysteresis, state == IRCAM_ALARM_ALARM, value)) return IRCAM_ALARM_ALARM;
    if (!std::isnan(rule.preAlarmLevel) &&
        Holds(rule.condition, rule.preAlarmLevel, hysteresis, state != IRCAM_ALARM_NORMAL, value)) {
        return IRCAM_ALARM_PRE_ALARM;
    }
    return IRCAM_ALARM_NORMAL;
}

int32_t AlarmEvaluator::Evaluate(uint64_t frameNumber, uint64_t t, const IrcamRegionStatistics* statistics,
                                 int32_t regionCount) {
    int32_t changes = 0;
    for (int32_t i = 0; i < count_; ++i) {
        RuleState& r = rules_[i];
        const double value = Value(r, t, statistics, regionCount);
        // Leaves a pending change untouched, so its delay keeps running from the same start across
        // frames without a value.
        if (std::isnan(value)) continue;
        const int32_t state = states_[i];
        const int32_t target = Target(r.rule, state, value);
        if (target == state) {
            r.pendingTarget = -1;
            continue;
        }
        // The delay starts afresh when the target changes, say from pre-alarm to alarm, or when
        // time runs back, which would otherwise wrap the unsigned subtraction below.
        if (r.pendingTarget != target || t < r.pendingSinceNs) {
            r.pendingTarget = target;
            r.pendingSinceNs = t;
        }
        // With a delay of 3 s and a target first seen at 10 s, the state changes on the first
        // frame at 13 s or later that still has that target. A zero delay changes it at once.
        if (t - r.pendingSinceNs < r.delayNs) continue;
        r.pendingTarget = -1;
        states_[i] = target;
        // A rule adds at most one event per frame, so the array, with one slot per possible rule,
        // can't overflow.
        IrcamAlarmEvent& event = events_[changes++];
        event.size = static_cast<int32_t>(sizeof event);
        event.kind = IRCAM_EVENT_STATE;
        event.rule = i;
        event.state = target;
        event.previousState = state;
        event.value = static_cast<float>(value);
        event.frameNumber = frameNumber;
        event.timestampNs = t;
    }
    return changes;
}

AlarmBoard::AlarmBoard() {
    std::memset(rules_, 0, sizeof rules_);
    std::memset(states_, 0, sizeof states_);
}

// The count is not clamped here, so the caller must have passed the rules through CheckAlarmRules.
void AlarmBoard::Set(const IrcamAlarmRule* rules, int32_t count) {
    platform::LockGuard guard(lock_);
    count_ = count;
    for (int32_t i = 0; i < count; ++i) {
        std::memcpy(&rules_[i], &rules[i], sizeof rules_[i]);
        rules_[i].size = static_cast<int32_t>(sizeof rules_[i]);
        states_[i] = IRCAM_ALARM_NORMAL;
    }
    // Raised while the lock is held, so whoever takes the lock sees rules and generation that
    // belong together.
    generation_.fetch_add(1, std::memory_order_release);
}

int32_t AlarmBoard::States(int32_t* states, int32_t capacity) {
    platform::LockGuard guard(lock_);
    for (int32_t i = 0; i < count_ && i < capacity; ++i) states[i] = states_[i];
    // Returns the full count even when capacity is smaller, so a caller can tell that states were
    // left out.
    return count_;
}

int32_t AlarmBoard::HighestRegionNamed() {
    platform::LockGuard guard(lock_);
    // The qualification is needed: the member's own name hides the free function.
    return ircam::HighestRegionNamed(rules_, count_);
}

bool AlarmBoard::Refresh(uint64_t* generation, AlarmEvaluator& evaluator) {
    // The usual frame ends here without taking the lock. Otherwise the generation is read again
    // under it, since Set may have run in between.
    if (generation_.load(std::memory_order_acquire) == *generation) return false;
    platform::LockGuard guard(lock_);
    *generation = generation_.load(std::memory_order_relaxed);
    evaluator.Reset(rules_, count_);
    return true;
}

void AlarmBoard::Publish(uint64_t generation, const AlarmEvaluator& evaluator) {
    platform::LockGuard guard(lock_);
    // Set may have run since the evaluator's Refresh; its states would then be shown against rules
    // they were not worked out for.
    if (generation_.load(std::memory_order_relaxed) != generation) return;
    const int32_t* states = evaluator.States();
    for (int32_t i = 0; i < count_ && i < evaluator.Count(); ++i) states_[i] = states[i];
}

}  // namespace ircam
