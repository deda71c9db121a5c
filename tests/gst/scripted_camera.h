// scripted_camera.h - a stand-in for the library's handle API that the
// element's tests link instead of libircam: the test delivers each frame
// itself (on its own thread, as the library's delivery thread would), sets
// what the calls return and drives the lens-cap calibration, so every case
// runs without a network and without waiting on timing.
#ifndef IRCAM_TESTS_GST_SCRIPTED_CAMERA_H
#define IRCAM_TESTS_GST_SCRIPTED_CAMERA_H

#include <cstdint>
#include <string>
#include <vector>

#include "ircam.h"

namespace ircam::gsttest {

// The scripted temperature of a gray value (IrcamGetTemperatureMap):
// gray 0 NaN, 1 below absolute zero, 2 far above 655.35 K, otherwise
// (gray - 27315) / 100 degrees C, so that a gray of g reads as g centikelvin.
float ScriptedTemperature(uint16_t gray);
// The polynomial of the scripted parameter block: 8000 + 100 (T - 20).
constexpr double kScriptedReferenceTemperature = 20.0;

struct OpenCall {
    std::string address;
    std::string folder;  // empty for null
};

void Reset();                    // forgets every camera and script
void SetOpenResult(int32_t r);   // IrcamOpen's next results (IRCAM_OK by default)
// A message IrcamOpen sends, as for a missing folder (style: its MessageBoxA uType).
void SetOpenMessage(const std::string& text, unsigned style = 0);
// Whether a process-wide message handler is installed (IrcamSetMessageHandler).
bool ProcessHandlerInstalled();
// What IrcamMessageEnglish answers for text (none: null).
void SetEnglish(const std::string& text, const std::string& english);
// The source IrcamGetCalibrationStatus gives (IRCAM_CALIBRATION_FILE by default).
void SetCalibrationSource(int32_t source);
std::vector<OpenCall> OpenCalls();
bool IsOpen();                   // a camera is open
int CloseCalls();
uint16_t LastRoomGray();         // the room gray of the last temperature map
float LastAmbient();             // IrcamSelectAmbient's last value
// Calls the open camera's callback on this thread; false when none is open.
bool Deliver(const std::vector<uint16_t>& pixels, uint64_t frameNumber, uint64_t timestampNs);
// Sends the completion message of the lens-cap calibration (on this
// thread) and marks it finished.
void FinishLensCap();
int BeginLensCapCalls();
// The regions and alarm rules the element set last (IrcamSetRegions,
// IrcamSetAlarmRules), and how many times each was called.
std::vector<IrcamRegion> Regions();
std::vector<IrcamAlarmRule> AlarmRules();
int SetRegionsCalls();
int SetAlarmRulesCalls();
// What the next IrcamSetRegions and IrcamSetAlarmRules return (IRCAM_OK by default).
void SetRegionsResult(int32_t r);
void SetAlarmRulesResult(int32_t r);
// The stream timeout the element opened the camera with.
int32_t StreamTimeoutMs();
// The statistics (one per region, in the regions' order) and alarm states
// the frames Deliver hands over carry (the states also what
// IrcamGetAlarmStates gives); none by default.
void SetFrameMeasures(const std::vector<IrcamRegionStatistics>& statistics, const std::vector<int32_t>& states);
// Calls the open camera's alarm callback with event on this thread; false
// when none is open or it has no alarm callback.
bool RaiseAlarm(const IrcamAlarmEvent& event);
IrcamObjectParameters LastObjectParameters();
int SetObjectParametersCalls();

}  // namespace ircam::gsttest

#endif  // IRCAM_TESTS_GST_SCRIPTED_CAMERA_H
