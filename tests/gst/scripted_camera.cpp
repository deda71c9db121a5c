// scripted_camera.cpp - the handle API's functions the element calls, as
// scripted by the test (see scripted_camera.h).
#include "scripted_camera.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

// An in-memory camera answers the handle API's calls from values a test has set, and records what
// the element asks of it. One shared record holds both sides: the test's setters and the extern
// "C" functions write it, the getters and later API calls read it, under a single mutex. IrcamOpen
// stores the host's callbacks in the camera, after which Deliver, RaiseAlarm and FinishLensCap
// call them on the test's own thread. The mutex is released before a host callback runs, because
// that callback may call back into the API. A test starts from Reset, sets its script and then
// lets the element open the camera.
struct IrcamCamera {
    IrcamFrameCallback callback = nullptr;
    void* context = nullptr;
    IrcamAlarmCallback alarmCallback = nullptr;
    void* alarmContext = nullptr;
    int32_t streamTimeoutMs = 0;
    IrcamMessageCallback messageCallback = nullptr;
    void* messageContext = nullptr;
};

namespace ircam::gsttest {
namespace {

// There is one camera, held by value, so its address is the only valid handle and stays the same
// across Reset, IrcamOpen and IrcamClose. API functions can therefore compare a handle with it
// before taking the lock.
struct State {
    std::mutex lock;
    IrcamCamera camera;
    bool open = false;
    int32_t openResult = IRCAM_OK;
    std::string openMessage;
    unsigned openStyle = 0;
    std::map<std::string, std::string> english;
    int32_t calibrationSource = IRCAM_CALIBRATION_FILE;
    std::vector<OpenCall> opens;
    int closes = 0;
    uint16_t roomGray = 0;
    float ambient = 0;
    float room = 0;
    // The process-wide route for messages, used when the open camera has no messageCallback of its
    // own.
    IrcamMessageCallback handler = nullptr;
    void* handlerContext = nullptr;
    int lensBegins = 0;
    // Cleared by IrcamOpen and IrcamBeginLensCap and set by FinishLensCap; IrcamIsLensCapDone
    // reports it.
    bool lensDone = false;
    // Regions and rules hold the last accepted lists. A refused call leaves them as they were,
    // although the set counters below still go up.
    std::vector<IrcamRegion> regions;
    std::vector<IrcamAlarmRule> rules;
    int regionSets = 0;
    int ruleSets = 0;
    int32_t regionsResult = IRCAM_OK;
    int32_t rulesResult = IRCAM_OK;
    std::vector<IrcamRegionStatistics> statistics;
    // Matched to the rules by index and not tied to their number; IrcamGetAlarmStates fills in for
    // rules beyond its end.
    std::vector<int32_t> alarmStates;
    IrcamObjectParameters objects{1.0f, 20.0f, 20.0f, 1.0f};
    int objectSets = 0;
};

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe, so callers need no set-up order. The mutex is not recursive: a function holding it
// must not call another one here that takes it.
State& S() {
    static State s;
    return s;
}

// As the library routes it: to the camera's own callback where it was
// opened with one, else to the process's handler.
void Message(IrcamCamera* camera, const char* text, unsigned style = 0) {
    // Handler and context are copied under the lock and used after it is released. A handler may
    // block until it is answered, or call the API, and either would deadlock if the lock were
    // still held.
    IrcamMessageCallback handler;
    void* context;
    {
        std::lock_guard<std::mutex> g(S().lock);
        // The context follows the same choice as the handler, so a camera's callback is not paired
        // with the process's context. A null camera goes to the process's handler.
        const bool own = camera && camera->messageCallback;
        handler = own ? camera->messageCallback : S().handler;
        context = own ? camera->messageContext : S().handlerContext;
    }
    if (handler) handler(camera, text, "ircam", style, context);
}

}  // namespace

// The three lowest grays give a consumer of temperatures its awkward cases: not a number, below
// the zero of a centikelvin scale, and beyond its 16-bit top. An ordinary value: gray 29715 gives
// (29715 - 27315) / 100 = 24 degrees C.
float ScriptedTemperature(uint16_t gray) {
    if (gray == 0) return std::numeric_limits<float>::quiet_NaN();
    if (gray == 1) return -300.0f;
    if (gray == 2) return 1000.0f;
    return static_cast<float>(static_cast<int>(gray) - 27315) / 100.0f;
}

// Clearing the open flag here is not counted as a close, so CloseCalls starts again at 0. Clearing
// the English texts ends the life of pointers that IrcamMessageEnglish returned.
void Reset() {
    std::lock_guard<std::mutex> g(S().lock);
    S().open = false;
    S().camera = IrcamCamera{};
    S().openResult = IRCAM_OK;
    S().openMessage.clear();
    S().openStyle = 0;
    S().english.clear();
    S().calibrationSource = IRCAM_CALIBRATION_FILE;
    S().opens.clear();
    S().closes = 0;
    S().lensBegins = 0;
    S().lensDone = false;
    S().regions.clear();
    S().rules.clear();
    S().regionSets = S().ruleSets = 0;
    S().regionsResult = S().rulesResult = IRCAM_OK;
    S().statistics.clear();
    S().alarmStates.clear();
    S().objects = IrcamObjectParameters{1.0f, 20.0f, 20.0f, 1.0f};
    S().objectSets = 0;
}
// The result stays in force for each following open until it is set again or Reset restores
// IRCAM_OK.
void SetOpenResult(int32_t r) {
    std::lock_guard<std::mutex> g(S().lock);
    S().openResult = r;
}
// The message is sent only by an open that succeeds; an empty text sends none.
void SetOpenMessage(const std::string& text, unsigned style) {
    std::lock_guard<std::mutex> g(S().lock);
    S().openMessage = text;
    S().openStyle = style;
}
void SetEnglish(const std::string& text, const std::string& english) {
    std::lock_guard<std::mutex> g(S().lock);
    S().english[text] = english;
}
void SetCalibrationSource(int32_t source) {
    std::lock_guard<std::mutex> g(S().lock);
    S().calibrationSource = source;
}
// Returns a copy made under the lock, so the test can look through it while the element goes on
// calling.
std::vector<OpenCall> OpenCalls() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().opens;
}
bool IsOpen() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().open;
}
int CloseCalls() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().closes;
}
uint16_t LastRoomGray() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().roomGray;
}
float LastAmbient() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().ambient;
}
int BeginLensCapCalls() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().lensBegins;
}
std::vector<IrcamRegion> Regions() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().regions;
}
std::vector<IrcamAlarmRule> AlarmRules() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().rules;
}
int SetRegionsCalls() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().regionSets;
}
int SetAlarmRulesCalls() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().ruleSets;
}
void SetRegionsResult(int32_t r) {
    std::lock_guard<std::mutex> g(S().lock);
    S().regionsResult = r;
}
void SetAlarmRulesResult(int32_t r) {
    std::lock_guard<std::mutex> g(S().lock);
    S().rulesResult = r;
}
// Gives 0 when the host's options struct was too short to hold the field.
int32_t StreamTimeoutMs() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().camera.streamTimeoutMs;
}
// Both lists are copied and go out with each later frame until replaced. Their lengths are not
// compared with the regions and rules that were set, so the test keeps them in step.
void SetFrameMeasures(const std::vector<IrcamRegionStatistics>& statistics, const std::vector<int32_t>& states) {
    std::lock_guard<std::mutex> g(S().lock);
    S().statistics = statistics;
    S().alarmStates = states;
}
bool RaiseAlarm(const IrcamAlarmEvent& event) {
    IrcamCamera* camera = &S().camera;
    {
        std::lock_guard<std::mutex> g(S().lock);
        if (!S().open || !camera->alarmCallback) return false;
    }
    // Called without the lock, so the callback can use the API. The event is the caller's own
    // object, passed by pointer for the length of the call.
    camera->alarmCallback(camera, &event, camera->alarmContext);
    return true;
}

IrcamObjectParameters LastObjectParameters() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().objects;
}
int SetObjectParametersCalls() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().objectSets;
}

// The pixels must hold IRCAM_ROTATED_WIDTH x IRCAM_ROTATED_HEIGHT values, since the frame
// announces that size whatever the vector's length.
bool Deliver(const std::vector<uint16_t>& pixels, uint64_t frameNumber, uint64_t timestampNs) {
    IrcamCamera* camera = &S().camera;
    std::vector<IrcamRegionStatistics> statistics;
    std::vector<int32_t> states;
    {
        std::lock_guard<std::mutex> g(S().lock);
        if (!S().open || !camera->callback) return false;
        // Local copies keep the frame's pointers valid during the callback, even if another thread
        // calls SetFrameMeasures meanwhile. They end with this function, so a callback that needs
        // the data later must copy it.
        statistics = S().statistics;
        states = S().alarmStates;
    }
    IrcamFrame f{};
    f.size = sizeof f;
    f.width = IRCAM_ROTATED_WIDTH;
    f.height = IRCAM_ROTATED_HEIGHT;
    f.pixels = pixels.data();
    f.frameNumber = frameNumber;
    f.timestampNs = timestampNs;
    f.regionCount = static_cast<int32_t>(statistics.size());
    f.regionStatistics = statistics.empty() ? nullptr : statistics.data();
    // By the polynomial of the scripted parameters, 8000 + 100 (T - 20), this gray belongs to T =
    // 24.
    f.roomGray = 8400;
    f.alarmCount = static_cast<int32_t>(states.size());
    f.alarmStates = states.empty() ? nullptr : states.data();
    camera->callback(camera, &f, camera->context);
    return true;
}

void FinishLensCap() {
    // The message goes out before the lock is taken, because Message takes the same lock. While
    // its handler runs, IrcamIsLensCapDone therefore still answers 0.
    Message(&S().camera, "calibration done");
    std::lock_guard<std::mutex> g(S().lock);
    S().lensDone = true;
}

bool ProcessHandlerInstalled() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().handler != nullptr;
}

}  // namespace ircam::gsttest

using namespace ircam::gsttest;

extern "C" {

int32_t IRCAM_CALL IrcamOpen(const IrcamCameraOptions* options, IrcamCamera** camera) {
    if (!options || !camera) return IRCAM_E_ARGUMENT;
    std::string message;
    unsigned style = 0;
    {
        std::lock_guard<std::mutex> g(S().lock);
        // The attempt is recorded before any refusal below, so OpenCalls also lists opens that
        // failed. A null address or folder is stored as an empty string.
        S().opens.push_back({options->address ? options->address : "",
                             options->calibrationFolder ? options->calibrationFolder : ""});
        // The scripted result comes before the in-use check, and both refusals leave the stored
        // callbacks and the caller's handle untouched.
        if (S().openResult != IRCAM_OK) return S().openResult;
        if (S().open) return IRCAM_E_ADDRESS_IN_USE;
        S().camera.callback = options->callback;
        S().camera.context = options->context;
        // The fields after context only where the host's struct has them.
        const auto has = [&](size_t end) { return static_cast<size_t>(options->size) >= end; };
        // A field counts as present when the host's size reaches the start of the field after it.
        // A struct that ends before alarmContext still supplies alarmCallback, but its context is
        // taken as null.
        S().camera.alarmCallback = has(offsetof(IrcamCameraOptions, alarmContext)) ? options->alarmCallback : nullptr;
        S().camera.alarmContext = has(offsetof(IrcamCameraOptions, streamTimeoutMs)) ? options->alarmContext : nullptr;
        // The end is computed from the field's own width, not from the next field's offset, so
        // padding after it is not required of the host.
        S().camera.streamTimeoutMs =
            has(offsetof(IrcamCameraOptions, streamTimeoutMs) + sizeof(int32_t)) ? options->streamTimeoutMs : 0;
        // Both message fields need the full current struct; with a shorter one, messages fall back
        // to the process's handler.
        S().camera.messageCallback = has(sizeof(IrcamCameraOptions)) ? options->messageCallback : nullptr;
        S().camera.messageContext = has(sizeof(IrcamCameraOptions)) ? options->messageContext : nullptr;
        S().open = true;
        S().lensDone = false;
        // Copied out so that the message can be sent after the lock is released. The camera
        // already counts as open by then.
        message = S().openMessage;
        style = S().openStyle;
    }
    // A message about the camera before its handle is returned.
    if (!message.empty()) Message(&S().camera, message.c_str(), style);
    *camera = &S().camera;
    return IRCAM_OK;
}

int32_t IRCAM_CALL IrcamClose(IrcamCamera* camera) {
    std::lock_guard<std::mutex> g(S().lock);
    // A second close of the same handle is refused and not counted: two calls in a row leave
    // CloseCalls at 1. Nothing is freed, as the camera is part of the static state.
    if (camera != &S().camera || !S().open) return IRCAM_E_HANDLE;
    S().open = false;
    ++S().closes;
    return IRCAM_OK;
}

// The texts are string literals that last as long as the process; the caller does not free them.
const char* IRCAM_CALL IrcamResultText(int32_t result) {
    switch (result) {
        case IRCAM_OK: return "success";
        case IRCAM_E_ARGUMENT: return "a null pointer or an argument of the wrong form";
        case IRCAM_E_ADDRESS: return "not a dotted-decimal IPv4 address";
        case IRCAM_E_ADDRESS_IN_USE: return "an open camera already has this address";
        case IRCAM_E_PORT_TAKEN: return "UDP port 6351 is held by another socket";
        case IRCAM_E_NETWORK: return "the network could not be started";
        case IRCAM_E_RANGE: return "a value outside its documented range";
        default: return "unknown result";
    }
}

int32_t IRCAM_CALL IrcamGetStreamStatistics(IrcamCamera* camera, IrcamStreamStats* stats, int32_t size) {
    if (camera != &S().camera || !stats) return IRCAM_E_ARGUMENT;
    IrcamStreamStats s{};
    s.sessionOpen = 1;
    // Copies no more than the caller has room for and returns the number of bytes written, so a
    // host with a shorter struct gets its leading fields.
    const int32_t n = size < static_cast<int32_t>(sizeof s) ? size : static_cast<int32_t>(sizeof s);
    std::memcpy(stats, &s, static_cast<size_t>(n));
    return n;
}

int32_t IRCAM_CALL IrcamGetCameraParameters(IrcamCamera* camera, CameraParams* params, int32_t size) {
    // The parameter block is given whole or not at all, unlike the statistics, which may be cut
    // short.
    if (camera != &S().camera || !params || size < static_cast<int32_t>(sizeof(CameraParams))) return IRCAM_E_ARGUMENT;
    CameraParams p{};
    p.Coefficients[0] = 8000.0;
    p.Coefficients[1] = 100.0;
    p.ReferenceTemperature = kScriptedReferenceTemperature;
    std::memcpy(params, &p, sizeof p);
    return sizeof p;
}

int32_t IRCAM_CALL IrcamSelectAmbient(IrcamCamera* camera, float ambient) {
    if (camera != &S().camera) return IRCAM_E_HANDLE;
    // Written as a negated range so that NaN, which fails every comparison, is refused too. The
    // limits 5 and 40 themselves are accepted.
    if (!(ambient >= 5.0f && ambient <= 40.0f)) return IRCAM_E_RANGE;
    std::lock_guard<std::mutex> g(S().lock);
    S().ambient = ambient;
    return IRCAM_OK;
}

int32_t IRCAM_CALL IrcamSetRoomTemperature(IrcamCamera* camera, float room) {
    if (camera != &S().camera) return IRCAM_E_HANDLE;
    std::lock_guard<std::mutex> g(S().lock);
    S().room = room;
    return IRCAM_OK;
}

int32_t IRCAM_CALL IrcamGetTemperatureMap(IrcamCamera* camera, const uint16_t* grays, float* temperatures,
                                          int32_t count, uint16_t roomGray) {
    if (camera != &S().camera || !grays || !temperatures || count < 0) return IRCAM_E_ARGUMENT;
    {
        std::lock_guard<std::mutex> g(S().lock);
        // Kept for LastRoomGray, which lets a test see which room gray the element passed. It does
        // not affect the scripted temperatures.
        S().roomGray = roomGray;
    }
    for (int32_t i = 0; i < count; ++i) temperatures[i] = ScriptedTemperature(grays[i]);
    return count;
}

int32_t IRCAM_CALL IrcamGetCameraNumber(IrcamCamera* camera, char* buffer, int32_t size) {
    if (camera != &S().camera || !buffer) return IRCAM_E_ARGUMENT;
    // The nine characters of the number and the terminating null need exactly 10 bytes.
    if (size < 10) return IRCAM_E_SIZE;
    std::strcpy(buffer, "SCRIPT001");
    return IRCAM_OK;
}

int32_t IRCAM_CALL IrcamBeginLensCap(IrcamCamera* camera) {
    if (camera != &S().camera) return IRCAM_E_HANDLE;
    {
        std::lock_guard<std::mutex> g(S().lock);
        ++S().lensBegins;
        // Cleared before the prompt goes out: the prompt may block while another thread calls
        // FinishLensCap, and clearing it afterwards would lose that completion.
        S().lensDone = false;
    }
    Message(camera, "cover the lens");  // waits as a box would, until answered
    return IRCAM_OK;
}

int32_t IRCAM_CALL IrcamIsLensCapDone(IrcamCamera* camera) {
    if (camera != &S().camera) return IRCAM_E_HANDLE;
    std::lock_guard<std::mutex> g(S().lock);
    return S().lensDone ? 1 : 0;
}

void IRCAM_CALL IrcamSetMessageHandler(IrcamMessageCallback handler, void* context) {
    // Both values change under one lock, so Message reads a matching pair. A null handler removes
    // the route, and messages without a camera callback are then dropped.
    std::lock_guard<std::mutex> g(S().lock);
    S().handler = handler;
    S().handlerContext = context;
}

// The scripted texts' English stays in place until the next Reset.
const char* IRCAM_CALL IrcamMessageEnglish(const char* text) {
    if (!text) return nullptr;
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().english.find(text);
    // The pointer outlives the lock because std::map does not move its entries when others are
    // added. Setting a new English for the same text may invalidate it.
    return it != S().english.end() ? it->second.c_str() : nullptr;
}

int32_t IRCAM_CALL IrcamGetCalibrationStatus(IrcamCamera* camera, IrcamCalibrationStatus* status, int32_t size) {
    if (camera != &S().camera || !status || size < 0) return IRCAM_E_ARGUMENT;
    IrcamCalibrationStatus s{};
    {
        std::lock_guard<std::mutex> g(S().lock);
        s.source = S().calibrationSource;
    }
    // Follows from the source, so the two fields agree: no files without a calibration, one file
    // for any other source.
    s.fileCount = s.source == IRCAM_CALIBRATION_NONE ? 0 : 1;
    const int32_t n = size < static_cast<int32_t>(sizeof s) ? size : static_cast<int32_t>(sizeof s);
    std::memcpy(status, &s, static_cast<size_t>(n));
    return n;
}

// Regions and rules are checked only as far as the element's errors need:
// the count, and a scripted refusal.
int32_t IRCAM_CALL IrcamSetRegions(IrcamCamera* camera, const IrcamRegion* regions, int32_t count) {
    if (camera != &S().camera) return IRCAM_E_HANDLE;
    if (count < 0 || count > IRCAM_MAX_REGIONS || (count > 0 && !regions)) return IRCAM_E_ARGUMENT;
    std::lock_guard<std::mutex> g(S().lock);
    // Counted before the scripted refusal, so a test can tell a refused call from one that was not
    // made.
    ++S().regionSets;
    if (S().regionsResult != IRCAM_OK) return S().regionsResult;
    // Replaces the whole list; a count of 0 empties it, and a null pointer is then allowed.
    S().regions.assign(regions, regions + count);
    return IRCAM_OK;
}

int32_t IRCAM_CALL IrcamSetAlarmRules(IrcamCamera* camera, const IrcamAlarmRule* rules, int32_t count) {
    if (camera != &S().camera) return IRCAM_E_HANDLE;
    if (count < 0 || count > IRCAM_MAX_REGIONS || (count > 0 && !rules)) return IRCAM_E_ARGUMENT;
    std::lock_guard<std::mutex> g(S().lock);
    ++S().ruleSets;
    if (S().rulesResult != IRCAM_OK) return S().rulesResult;
    S().rules.assign(rules, rules + count);
    return IRCAM_OK;
}

// The states are the frames' (SetFrameMeasures), normal where it has none.
int32_t IRCAM_CALL IrcamGetAlarmStates(IrcamCamera* camera, int32_t* states, int32_t capacity) {
    if (camera != &S().camera) return IRCAM_E_HANDLE;
    if (capacity < 0 || (capacity > 0 && !states)) return IRCAM_E_ARGUMENT;
    std::lock_guard<std::mutex> g(S().lock);
    const auto count = static_cast<int32_t>(S().rules.size());
    // Writes at most capacity states but returns the number of rules, so the caller can detect a
    // short buffer: with 3 rules and a capacity of 2, two states are written and 3 is returned.
    for (int32_t i = 0; i < count && i < capacity; ++i)
        states[i] = static_cast<size_t>(i) < S().alarmStates.size() ? S().alarmStates[static_cast<size_t>(i)]
                                                                    : IRCAM_ALARM_NORMAL;
    return count;
}

int32_t IRCAM_CALL IrcamSetObjectParameters(IrcamCamera* camera, const IrcamObjectParameters* p, int32_t size) {
    if (camera != &S().camera || !p || size < static_cast<int32_t>(sizeof *p)) return IRCAM_E_ARGUMENT;
    // The negated form also refuses a NaN emissivity. A refused call changes neither the stored
    // parameters nor the count.
    if (!(p->emissivity >= 0.01f && p->emissivity <= 1.0f)) return IRCAM_E_RANGE;
    std::lock_guard<std::mutex> g(S().lock);
    S().objects = *p;
    ++S().objectSets;
    return IRCAM_OK;
}
int32_t IRCAM_CALL IrcamGetObjectParameters(IrcamCamera* camera, IrcamObjectParameters* p, int32_t size) {
    if (camera != &S().camera || !p || size < static_cast<int32_t>(sizeof *p)) return IRCAM_E_ARGUMENT;
    // Returns what was last accepted, or the defaults that Reset restores.
    std::lock_guard<std::mutex> g(S().lock);
    *p = S().objects;
    return IRCAM_OK;
}

}  // extern "C"
