// regions.h - measurement regions and alarm rules for tests, from their
// main fields.
#ifndef IRCAM_TESTS_SUPPORT_REGIONS_H
#define IRCAM_TESTS_SUPPORT_REGIONS_H

#include <vector>

#include "ircam.h"

namespace ircam::test {

// A region of shape with these points and the camera's object parameters.
inline IrcamRegion Shape(int32_t shape, const std::vector<IrcamPoint>& points) {
    IrcamRegion r{};
    r.size = sizeof r;
    r.shape = shape;
    r.pointCount = static_cast<int32_t>(points.size());
    for (size_t k = 0; k < points.size(); ++k) r.points[k] = points[k];
    return r;
}

// A rule of kind on quantity of region, with these levels (pre NaN: none),
// no hysteresis, no delay.
inline IrcamAlarmRule Rule(int32_t kind, int32_t quantity, int32_t region, int32_t condition, float pre,
                           float alarm) {
    IrcamAlarmRule r{};
    r.size = sizeof r;
    r.kind = kind;
    r.quantity = quantity;
    r.region = region;
    r.condition = condition;
    r.preAlarmLevel = pre;
    r.alarmLevel = alarm;
    return r;
}

// Statistics as the library fills them: pixel count, minimum, maximum,
// mean and deviation, then where the minimum and the maximum are.
inline IrcamRegionStatistics Statistics(int32_t pixels, float min, float max, float mean, float sd, int32_t minX,
                                        int32_t minY, int32_t maxX, int32_t maxY) {
    IrcamRegionStatistics s{};
    s.size = sizeof s;
    s.pixelCount = pixels;
    s.minimum = min;
    s.maximum = max;
    s.mean = mean;
    s.standardDeviation = sd;
    s.minimumX = minX;
    s.minimumY = minY;
    s.maximumX = maxX;
    s.maximumY = maxY;
    return s;
}

}  // namespace ircam::test

#endif
