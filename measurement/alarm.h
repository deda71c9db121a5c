// alarm.h - alarm rules over the statistics of a frame's regions.
//
// One evaluator serves the live camera (on its delivery thread) and the
// host's alarm sets (frames from a recording): the same rules over the same
// statistics give the same events. Each rule's state follows its value
// frame by frame (ircam.h, "Alarms"):
// - the value is a quantity (maximum, minimum or mean) of a region, its
//   difference from the same quantity of another region, or its rise per
//   second over a window;
// - the target state is alarm where the alarm level holds, else pre-alarm
//   where that level holds, else normal; a level that held at the last
//   state holds on within its hysteresis;
// - a target other than the state must hold for the delay, by the frames'
//   timestamps, before the state changes, both ways;
// - a value that is not a number changes nothing, and frames that never
//   came count for nothing: only the frames evaluated move the state, and
//   the delay runs by their timestamps.
// The rise keeps samples of the quantity at most every window / 64 in a
// fixed ring per rule, and is (v - v0) / (t - t0) against the oldest sample
// within the window once that is at least half a window old.
//
// Everything is held in fixed arrays: evaluating a frame allocates nothing.
#ifndef IRCAM_MEASUREMENT_ALARM_H
#define IRCAM_MEASUREMENT_ALARM_H

#include <atomic>
#include <cstdint>

#include "base/private.h"
#include "ircam.h"
#include "platform/lock.h"

namespace ircam {

constexpr int32_t kMaxAlarmRules = IRCAM_MAX_REGIONS;
// Samples a rise keeps: every window / 64 over one window is 65, and the
// new one.
constexpr int32_t kRiseSamples = 66;

// IRCAM_OK, or the result that refuses the rules (IRCAM_E_ARGUMENT,
// IRCAM_E_SIZE, IRCAM_E_RANGE) against regionCount regions; the first
// rule at fault decides.
int32_t CheckAlarmRules(const IrcamAlarmRule* rules, int32_t count, int32_t regionCount);
// The highest region index the rules name, or -1 for none.
int32_t HighestRegionNamed(const IrcamAlarmRule* rules, int32_t count);

class AlarmEvaluator {
public:
    AlarmEvaluator();
    AlarmEvaluator(const AlarmEvaluator&) = delete;
    AlarmEvaluator& operator=(const AlarmEvaluator&) = delete;

    // Takes rules that CheckAlarmRules accepted; every state normal again.
    void Reset(const IrcamAlarmRule* rules, int32_t count);
    int32_t Count() const { return count_; }
    const IrcamAlarmRule& Rule(int32_t index) const { return rules_[index].rule; }

    // Evaluates one frame: statistics holds regionCount entries (a rule
    // naming a region beyond them has no value). Returns the number of
    // changes; their events are Events()[0 .. n-1] until the next call.
    int32_t Evaluate(uint64_t frameNumber, uint64_t timestampNs, const IrcamRegionStatistics* statistics,
                     int32_t regionCount);
    const IrcamAlarmEvent* Events() const { return events_; }
    // Each rule's state, in the rules' order.
    const int32_t* States() const { return states_; }

private:
    struct Sample {
        uint64_t timestampNs;
        float value;
    };
    struct RuleState {
        IrcamAlarmRule rule;
        uint64_t delayNs;
        uint64_t windowNs;
        uint64_t spacingNs;  // a rise keeps a sample at most this often
        int32_t pendingTarget;  // -1: none
        uint64_t pendingSinceNs;
        // The rise's ring: count samples from first, oldest first.
        int32_t first;
        int32_t count;
        Sample samples[kRiseSamples];
    };
    // The rule's value for this frame; NaN for none.
    double Value(RuleState& r, uint64_t timestampNs, const IrcamRegionStatistics* statistics, int32_t regionCount);
    static int32_t Target(const IrcamAlarmRule& rule, int32_t state, double value);

    int32_t count_ = 0;
    RuleState rules_[kMaxAlarmRules];
    int32_t states_[kMaxAlarmRules];
    IrcamAlarmEvent events_[kMaxAlarmRules];
};

// A camera's rules as the host sets them, and their states as the delivery
// publishes them. The host's thread replaces the rules under a short lock
// and bumps the generation; the delivery thread sees the new generation
// with one atomic load per frame and then copies the rules into its own
// evaluator. Nothing is allocated after construction; the lock is never
// held across a callback.
class AlarmBoard {
public:
    AlarmBoard();
    AlarmBoard(const AlarmBoard&) = delete;
    AlarmBoard& operator=(const AlarmBoard&) = delete;

    // Rules checked by the caller; every published state normal.
    void Set(const IrcamAlarmRule* rules, int32_t count);
    // The rules' states now: the number of rules, min(that, capacity) states copied.
    int32_t States(int32_t* states, int32_t capacity);
    // The highest region index the current rules name, or -1. (The
    // camera pairs this and Set with its regions under a lock of its own.)
    int32_t HighestRegionNamed();

    // The delivery side: whether the rules changed since generation.
    bool Changed(uint64_t generation) const { return generation_.load(std::memory_order_acquire) != generation; }
    // True when the rules changed since generation (which is updated);
    // evaluator then holds the new rules.
    bool Refresh(uint64_t* generation, AlarmEvaluator& evaluator);
    // Publishes the states the evaluator of generation reached; states of a
    // generation the host has replaced since are dropped.
    void Publish(uint64_t generation, const AlarmEvaluator& evaluator);
    // A generation no delivery has seen: the first Refresh loads the rules.
    static constexpr uint64_t kNoGeneration = ~uint64_t{0};

private:
    platform::Lock lock_;
    std::atomic<uint64_t> generation_{0};
    int32_t count_ = 0;
    IrcamAlarmRule rules_[kMaxAlarmRules];
    int32_t states_[kMaxAlarmRules];
};

}  // namespace ircam

#endif
