// regions.h - a measurement region for tests, from its shape and points.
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

}  // namespace ircam::test

#endif
