// export_names.h - the names the library exports, written out on their own
// so that the export tests of both builds compare the library's tables
// against this list and not against the list the build derives them from.
#ifndef IRCAM_TESTS_SUPPORT_EXPORT_NAMES_H
#define IRCAM_TESTS_SUPPORT_EXPORT_NAMES_H

#include <set>
#include <string>

namespace ircam::test {

inline const std::set<std::string> kExportedNames = {
    "OpenDevice", "CloseDevice", "AutoFocus", "PutCameraIPAddress", "GetCameraNo", "GetCameraParameter",
    "SetFrameSpeed", "SetImageFilter", "ControlScaleLadder", "GetDAndE", "ChangeTheDatFile",
    "SetDatCompensateMode", "SetSlope", "GetEntironmentTemperature", "BeginHandJiaoYan", "IsHandJiaoYanOk",
    "SetJiaoYanType", "GetJiaoYanType", "BeginAutoJiaoYan", "GetTemperature", "GetGrayValueByTemperature",
    "SetShiWen", "SetMessageHandler", "GetTemperatureMap", "GetStreamStatistics", "GetCalibrationStatus",
    "IrcamOpen", "IrcamClose", "IrcamDefaultCamera", "IrcamResultText", "IrcamLibraryVersion",
    "IrcamGetStreamStatistics", "IrcamUnroutedDatagrams", "IrcamGetCalibrationStatus", "IrcamGetTemperatureMap",
    "IrcamGetTemperature", "IrcamGetGrayValueByTemperature", "IrcamSetRoomTemperature", "IrcamGetRoomTemperature",
    "IrcamSelectAmbient", "IrcamGetCameraNumber", "IrcamGetCameraParameters", "IrcamGetDAndE", "IrcamSetSlope",
    "IrcamGetEnvironmentTemperature", "IrcamAutoFocus", "IrcamBeginLensCap", "IrcamIsLensCapDone",
    "IrcamSetLensCapType", "IrcamGetLensCapType", "IrcamSetMessageHandler", "IrcamMessageEnglish",
    "IrcamSetObjectParameters", "IrcamGetObjectParameters", "IrcamMeasureRegions", "IrcamRegionMask",
    "IrcamSetRegions", "IrcamSetRegionRoomGray", "IrcamSetAlarmRules", "IrcamGetAlarmStates",
    "IrcamAlarmSetCreate", "IrcamAlarmSetEvaluate", "IrcamAlarmSetStates", "IrcamAlarmSetDestroy",
    "IrcamSetMeasurement"};

}  // namespace ircam::test

#endif
