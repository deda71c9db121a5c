// The calibration set in use in words, as the viewer and the capture tool
// show it: every source in both wordings, and a name that fills its field
// without a terminator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tools/common/calibration_status.h"

namespace {

using ircam::tools::CalibrationWords;
using ircam::tools::DescribeCalibration;

IrcamCalibrationStatus Status(int32_t source, int32_t count, const char* first, const char* second) {
    IrcamCalibrationStatus s{};
    s.source = source;
    s.fileCount = count;
    s.ambientTemperature = 24.0f;
    std::strcpy(s.fileName[0], first);
    std::strcpy(s.fileName[1], second);
    s.fileTemperature[0] = 20.0f;
    s.fileTemperature[1] = 30.0f;
    return s;
}

TEST(CalibrationStatus, EverySourceInBothWordings) {
    struct Case {
        IrcamCalibrationStatus status;
        const char* files;
        const char* temperatures;
    };
    const Case cases[] = {
        {Status(IRCAM_CALIBRATION_FILE, 1, "kivset240.kiv", ""), "kivset240.kiv", "24.0 C from kivset240.kiv"},
        {Status(IRCAM_CALIBRATION_INTERPOLATED, 2, "kivset200.kiv", "kivset300.kiv"),
         "interpolated between kivset200.kiv and kivset300.kiv",
         "24.0 C interpolated between kivset200.kiv (20.0 C) and kivset300.kiv (30.0 C)"},
        {Status(IRCAM_CALIBRATION_INTERPOLATED, 0, "", ""), "interpolated", "24.0 C interpolated"},
        {Status(IRCAM_CALIBRATION_DEFAULT_FILE, 1, "kivset.kiv", ""), "kivset.kiv (default)",
         "kivset.kiv, the default set"},
        {Status(IRCAM_CALIBRATION_NONE, 0, "", ""), "none", "none"},
        {Status(7, 0, "kivset.kiv", ""), "none", "none"},  // a source this tool does not know
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("source " + std::to_string(c.status.source) + ", " + std::to_string(c.status.fileCount) + " files");
        EXPECT_EQ(DescribeCalibration(c.status, CalibrationWords::kFiles), c.files);
        EXPECT_EQ(DescribeCalibration(c.status, CalibrationWords::kTemperatures), c.temperatures);
    }
}

TEST(CalibrationStatus, ANameWithoutItsTerminatorEndsAtItsField) {
    IrcamCalibrationStatus s = Status(IRCAM_CALIBRATION_INTERPOLATED, 2, "", "kivset300.kiv");
    std::memset(s.fileName[0], 'a', sizeof s.fileName[0]);  // runs on into the second name
    EXPECT_EQ(DescribeCalibration(s, CalibrationWords::kFiles),
              "interpolated between " + std::string(IRCAM_CALIBRATION_NAME_SIZE, 'a') + " and kivset300.kiv");
}

}  // namespace
