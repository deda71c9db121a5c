// regions.cpp - the exports of the measurement regions.
#include <cstring>
#include <memory>
#include <vector>

#include "base/frame.h"
#include "core/exports/guard.h"
#include "core/exports/with_camera.h"
#include "core/library.h"
#include "ircam.h"
#include "measurement/alarm.h"
#include "measurement/region.h"
#include "measurement/region_setup.h"
#include "measurement/region_statistics.h"

using namespace ircam;

namespace {

// IRCAM_OK, or the refusal of the first region that is refused.
int32_t CheckRegions(const IrcamRegion* regions, int32_t count) {
    // The count is checked before the pointer, so a null list passes when count is 0: the loop
    // then has nothing to check and the result is IRCAM_OK.
    if (count < 0 || count > IRCAM_MAX_REGIONS) return IRCAM_E_ARGUMENT;
    if (count > 0 && regions == nullptr) return IRCAM_E_ARGUMENT;
    for (int32_t r = 0; r < count; ++r) {
        const int32_t checked = CheckRegion(&regions[r]);
        if (checked != IRCAM_OK) return checked;
    }
    return IRCAM_OK;
}

}  // namespace

// Measures the caller's own pixels with the regions passed in; the regions published for delivery
// play no part. The regions become a layout for this frame size and are grouped by conversion
// parameters, so that regions of one group share a temperature table.
extern "C" IRCAM_API int32_t IRCAM_CALL IrcamMeasureRegions(IrcamCamera* camera, const uint16_t* pixels, int32_t width,
                                                            int32_t height, uint16_t roomGray,
                                                            const IrcamRegion* regions, int32_t count,
                                                            IrcamRegionStatistics* statistics) {
    return WithCamera(camera, [&](Camera& c) -> int32_t {
        if (pixels == nullptr) return IRCAM_E_ARGUMENT;
        const int32_t checked = CheckRegions(regions, count);
        if (checked != IRCAM_OK) return checked;
        if (count > 0 && statistics == nullptr) return IRCAM_E_ARGUMENT;
        if (!RegionFrameSizeValid(width, height)) return IRCAM_E_RANGE;
        // Comes after the size check, so an empty list with an invalid frame size still gets
        // IRCAM_E_RANGE. Statistics may be null here, as nothing is written.
        if (count == 0) return IRCAM_OK;

        RegionLayout layout;
        layout.Build(regions, count, width, height);
        RegionConversions conversions;
        conversions.Build(regions, count);
        const bool cameraParameters = conversions.usesCamera;
        // Taken once for the whole call, so every group is converted with the same model, room
        // temperature and room gray.
        const ConversionConditions now = ConditionsNow(c.calib.Scale(), c.objects, roomGray, cameraParameters);
        // Owns the tables that levels points into with plain pointers, so it must live until
        // MeasureLayout has returned.
        std::vector<std::shared_ptr<const ObjectTemperatureTable>> tables;
        std::vector<const float*> levels(static_cast<size_t>(conversions.GroupCount()), nullptr);
        // Group 0 stands for the camera's parameters, group g above it for own[g - 1]. With a
        // GroupCount() of 3 and no region using the camera, g runs over 1 and 2, takes own[0] and
        // own[1], and levels[0] stays null. The positions in tables then differ from the group
        // numbers, hence tables.back().
        for (int32_t g = cameraParameters ? 0 : 1; g < conversions.GroupCount(); ++g) {
            const ObjectParameters& p = g == 0 ? now.cameraParameters : conversions.own[static_cast<size_t>(g) - 1];
            tables.push_back(c.regionTables.Get(c.calib.Solver, now.model, now.roomTemperature, now.roomGray, p));
            levels[static_cast<size_t>(g)] = tables.back()->levels();
        }
        MeasureLayout(pixels, layout, conversions, levels.data(), statistics);
        return IRCAM_OK;
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamRegionMask(const IrcamRegion* region, int32_t width, int32_t height,
                                                        uint8_t* mask) {
    return Guarded(int32_t{IRCAM_E_RESOURCES}, [&]() -> int32_t {
        const int32_t checked = CheckRegion(region);
        if (checked != IRCAM_OK) return checked;
        if (mask == nullptr) return IRCAM_E_ARGUMENT;
        if (!RegionFrameSizeValid(width, height)) return IRCAM_E_RANGE;
        std::vector<RegionSpan> spans;
        AppendRegionSpans(*region, width, height, &spans);
        // The mask is one byte per pixel, width * height in all, without row padding. It is
        // cleared only after the spans are built, so an exception while building them leaves the
        // caller's buffer untouched.
        std::memset(mask, 0, static_cast<size_t>(width) * static_cast<size_t>(height));
        int32_t pixels = 0;
        for (const RegionSpan& s : spans) {
            uint8_t* row = mask + static_cast<size_t>(s.y) * static_cast<size_t>(width);
            // xLast is inclusive. With width 10, a span at y 2 from x 3 to 5 sets bytes 23 to 25
            // and adds 3. The returned sum equals the number of set bytes as long as spans do not
            // overlap.
            std::memset(row + s.xFirst, 1, static_cast<size_t>(s.xLast - s.xFirst + 1));
            pixels += s.xLast - s.xFirst + 1;
        }
        return pixels;
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamSetRegions(IrcamCamera* camera, const IrcamRegion* regions,
                                                        int32_t count) {
    return WithCamera(camera, [&](Camera& c) -> int32_t {
        const int32_t checked = CheckRegions(regions, count);
        if (checked != IRCAM_OK) return checked;
        // Rasterised here, once, for the turned frame; the delivery only reads the spans.
        std::shared_ptr<RegionSetup> setup;
        // Built before the lock is taken, which keeps the slow part out of it. A count of 0
        // publishes a null setup.
        if (count > 0) setup = std::make_shared<RegionSetup>(regions, count, kRotatedWidth, kRotatedHeight);
        platform::LockGuard guard(c.regionsAndRulesLock);
        // Checked under the same lock as the publishing, so IrcamSetMeasurement cannot change the
        // rules in between. A refusal leaves the published regions in place and uses up no set
        // number.
        if (!c.AlarmRulesAllowRegionCount(count)) return IRCAM_E_ARGUMENT;
        c.regions.Publish(std::move(setup), c.NextMeasurementSet());
        return IRCAM_OK;
    });
}

// Replaces regions and rules as one set. The rules are checked against regionCount of this call,
// not against the regions published before, so both can change together.
extern "C" IRCAM_API int32_t IRCAM_CALL IrcamSetMeasurement(IrcamCamera* camera, const IrcamRegion* regions,
                                                            int32_t regionCount, const IrcamAlarmRule* rules,
                                                            int32_t ruleCount, uint32_t* setNumber) {
    return WithCamera(camera, [&](Camera& c) -> int32_t {
        const int32_t regionsChecked = CheckRegions(regions, regionCount);
        if (regionsChecked != IRCAM_OK) return regionsChecked;
        const int32_t rulesChecked = CheckAlarmRules(rules, ruleCount, regionCount);
        if (rulesChecked != IRCAM_OK) return rulesChecked;
        std::shared_ptr<RegionSetup> setup;
        if (regionCount > 0) setup = std::make_shared<RegionSetup>(regions, regionCount, kRotatedWidth, kRotatedHeight);
        uint32_t number = 0;
        {
            // Both under the lock the delivery takes them under: no frame
            // meets the new regions with the old rules.
            platform::LockGuard guard(c.regionsAndRulesLock);
            number = c.NextMeasurementSet();
            c.alarms.Set(rules, ruleCount);
            c.regions.Publish(std::move(setup), number);
        }
        // Written only on success and after the lock is released; null means the caller does not
        // want the number.
        if (setNumber != nullptr) *setNumber = number;
        return IRCAM_OK;
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamSetRegionRoomGray(IrcamCamera* camera, int32_t roomGray) {
    return WithCamera(camera, [&](Camera& c) -> int32_t {
        // The wide parameter type lets 65536 be refused instead of wrapping to 0; kRoomGrayDerived
        // itself is accepted.
        if (roomGray < kRoomGrayDerived || roomGray > 65535) return IRCAM_E_RANGE;
        c.regions.SetRoomGray(roomGray);
        return IRCAM_OK;
    });
}
