// alarms.cpp - the exports of the alarm rules: a camera's, and the host's
// own sets for frames from anywhere.
#include <new>

#include "core/exports/guard.h"
#include "core/exports/with_camera.h"
#include "ircam.h"
#include "measurement/alarm.h"

using namespace ircam;

// A host's set: the same evaluator as a camera's delivery.
struct IrcamAlarmSet {
    AlarmEvaluator evaluator;
    int32_t regionCount = 0;
};

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamSetAlarmRules(IrcamCamera* camera, const IrcamAlarmRule* rules,
                                                           int32_t count) {
    return WithCamera(camera, [&](Camera& c) -> int32_t {
        // Regions and rules change one at a time, so that no rule ever names
        // a region the camera does not hold.
        platform::LockGuard pairing(c.regionsAndRulesLock);
        const int32_t checked = CheckAlarmRules(rules, count, c.RegionCount());
        if (checked != IRCAM_OK) return checked;
        c.alarms.Set(rules, count);
        c.regions.Renumber(c.NextMeasurementSet());
        return IRCAM_OK;
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamGetAlarmStates(IrcamCamera* camera, int32_t* states, int32_t capacity) {
    return WithCamera(camera, [&](Camera& c) -> int32_t {
        if (capacity < 0 || (capacity > 0 && states == nullptr)) return IRCAM_E_ARGUMENT;
        return c.alarms.States(states, capacity);
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamAlarmSetCreate(const IrcamAlarmRule* rules, int32_t count,
                                                            int32_t regionCount, IrcamAlarmSet** set) {
    return Guarded(int32_t{IRCAM_E_RESOURCES}, [&]() -> int32_t {
        if (set == nullptr) return IRCAM_E_ARGUMENT;
        *set = nullptr;
        if (regionCount < 0 || regionCount > IRCAM_MAX_REGIONS) return IRCAM_E_ARGUMENT;
        const int32_t checked = CheckAlarmRules(rules, count, regionCount);
        if (checked != IRCAM_OK) return checked;
        IrcamAlarmSet* created = new (std::nothrow) IrcamAlarmSet;
        if (created == nullptr) return IRCAM_E_RESOURCES;
        created->evaluator.Reset(rules, count);
        created->regionCount = regionCount;
        *set = created;
        return IRCAM_OK;
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamAlarmSetEvaluate(IrcamAlarmSet* set, uint64_t frameNumber,
                                                              uint64_t timestampNs,
                                                              const IrcamRegionStatistics* statistics,
                                                              int32_t regionCount, IrcamAlarmEvent* events,
                                                              int32_t capacity) {
    return Guarded(int32_t{IRCAM_E_RESOURCES}, [&]() -> int32_t {
        if (set == nullptr || capacity < 0 || (capacity > 0 && events == nullptr)) return IRCAM_E_ARGUMENT;
        // Fewer entries than the set's regions would leave a rule without its region.
        if (regionCount < set->regionCount || regionCount > IRCAM_MAX_REGIONS) return IRCAM_E_ARGUMENT;
        if (regionCount > 0 && statistics == nullptr) return IRCAM_E_ARGUMENT;
        const int32_t changes = set->evaluator.Evaluate(frameNumber, timestampNs, statistics, regionCount);
        for (int32_t i = 0; i < changes && i < capacity; ++i) events[i] = set->evaluator.Events()[i];
        return changes;
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamAlarmSetStates(IrcamAlarmSet* set, int32_t* states, int32_t capacity) {
    return Guarded(int32_t{IRCAM_E_RESOURCES}, [&]() -> int32_t {
        if (set == nullptr || capacity < 0 || (capacity > 0 && states == nullptr)) return IRCAM_E_ARGUMENT;
        const int32_t count = set->evaluator.Count();
        for (int32_t i = 0; i < count && i < capacity; ++i) states[i] = set->evaluator.States()[i];
        return count;
    });
}

extern "C" IRCAM_API void IRCAM_CALL IrcamAlarmSetDestroy(IrcamAlarmSet* set) {
    Guarded([&] { delete set; });
}
