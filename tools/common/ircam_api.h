// ircam_api.h - the library's exports as a host sees them: loaded by name
// from a shared library at run time.
//
// IrcamLibrary opens a libircam.so with dlopen (a fresh copy each time when
// the paths differ, so each copy has its own process-wide state) and
// resolves every function of include/ircam.h into a member of the same
// name and type. The tools and the end-to-end tests drive the library
// through it, exactly as a host loading the DLL would.
#ifndef IRCAM_TOOLS_COMMON_IRCAM_API_H
#define IRCAM_TOOLS_COMMON_IRCAM_API_H

#include <string>

#include "ircam.h"

namespace ircam::tools {

// Every export of include/ircam.h, in the header's order: the flat
// functions, which every library has, then the handle API and the
// measurement regions and alarms, which a library older than them lacks
// (those members then stay null).
#define IRCAM_TOOLS_EXPORTS(X) \
    IRCAM_TOOLS_FLAT_EXPORTS(X) IRCAM_TOOLS_HANDLE_EXPORTS(X) IRCAM_TOOLS_MEASUREMENT_EXPORTS(X) \
    IRCAM_TOOLS_MEASUREMENT_SET_EXPORTS(X)
#define IRCAM_TOOLS_FLAT_EXPORTS(X)                                                                       \
    X(OpenDevice) X(CloseDevice)                                                                          \
    X(AutoFocus) X(PutCameraIPAddress) X(GetCameraNo) X(GetCameraParameter)                                \
    X(SetFrameSpeed) X(SetImageFilter) X(ControlScaleLadder)                                              \
    X(GetDAndE) X(ChangeTheDatFile) X(SetDatCompensateMode) X(SetSlope) X(GetEntironmentTemperature)       \
    X(BeginHandJiaoYan) X(IsHandJiaoYanOk) X(SetJiaoYanType) X(GetJiaoYanType) X(BeginAutoJiaoYan)         \
    X(GetTemperature) X(GetGrayValueByTemperature) X(SetShiWen)                                           \
    X(SetMessageHandler) X(GetTemperatureMap) X(GetStreamStatistics) X(GetCalibrationStatus)
#define IRCAM_TOOLS_HANDLE_EXPORTS(X)                                                                     \
    X(IrcamOpen) X(IrcamClose) X(IrcamDefaultCamera) X(IrcamResultText) X(IrcamLibraryVersion)            \
    X(IrcamGetStreamStatistics) X(IrcamUnroutedDatagrams) X(IrcamGetCalibrationStatus)                     \
    X(IrcamGetTemperatureMap) X(IrcamGetTemperature) X(IrcamGetGrayValueByTemperature)                     \
    X(IrcamSetRoomTemperature) X(IrcamGetRoomTemperature) X(IrcamSelectAmbient) X(IrcamGetCameraNumber)     \
    X(IrcamGetCameraParameters) X(IrcamGetDAndE) X(IrcamSetSlope) X(IrcamGetEnvironmentTemperature)        \
    X(IrcamAutoFocus) X(IrcamBeginLensCap) X(IrcamIsLensCapDone) X(IrcamSetLensCapType)                    \
    X(IrcamGetLensCapType) X(IrcamSetMessageHandler) X(IrcamMessageEnglish)                               \
    X(IrcamSetObjectParameters) X(IrcamGetObjectParameters)
#define IRCAM_TOOLS_MEASUREMENT_EXPORTS(X)                                                                \
    X(IrcamMeasureRegions) X(IrcamRegionMask) X(IrcamSetRegions) X(IrcamSetRegionRoomGray)                 \
    X(IrcamSetAlarmRules) X(IrcamGetAlarmStates) X(IrcamAlarmSetCreate) X(IrcamAlarmSetEvaluate)           \
    X(IrcamAlarmSetStates) X(IrcamAlarmSetDestroy)
// Regions and rules set together, numbered: a library with the measurement
// exports above may still lack it.
#define IRCAM_TOOLS_MEASUREMENT_SET_EXPORTS(X) X(IrcamSetMeasurement)

// The table of function pointers, typed from the declarations.
struct IrcamApi {
#define IRCAM_TOOLS_EXPORT_MEMBER(name) decltype(&::name) name = nullptr;
    IRCAM_TOOLS_EXPORTS(IRCAM_TOOLS_EXPORT_MEMBER)
#undef IRCAM_TOOLS_EXPORT_MEMBER
};

// A loaded library and its table. Closing it (the destructor) unloads the
// library: no session may run then.
class IrcamLibrary : public IrcamApi {
public:
    IrcamLibrary() = default;
    ~IrcamLibrary();
    IrcamLibrary(const IrcamLibrary&) = delete;
    IrcamLibrary& operator=(const IrcamLibrary&) = delete;

    // Loads path and resolves every export. On failure the table stays
    // empty, nothing stays loaded and error says why: "cannot load <path>:
    // <reason>", or "<path> lacks <name>, <name>" naming every missing flat
    // export. The handle API, the measurement exports and the measurement
    // set are optional: HasHandleApi(), HasMeasurementApi() and
    // HasMeasurementSetApi() tell whether the library has all of each.
    bool HasHandleApi() const;
    bool HasMeasurementApi() const;
    bool HasMeasurementSetApi() const;
    bool Load(const std::string& path, std::string* error);
    bool Loaded() const { return handle_ != nullptr; }
    // Empties the table and unloads the library (dlclose); false when the
    // system refused. No session may run then. Loading again is allowed.
    bool Unload();

    // The counters of GetStreamStatistics.
    IrcamStreamStats Stats() const;
    // The calibration in use, from GetCalibrationStatus.
    IrcamCalibrationStatus CalibrationStatus() const;

private:
    void* handle_ = nullptr;
};

}  // namespace ircam::tools

#endif  // IRCAM_TOOLS_COMMON_IRCAM_API_H
