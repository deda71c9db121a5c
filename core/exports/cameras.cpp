// cameras.cpp - the handle API: cameras as objects beside the default camera.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "base/messages.h"
#include "core/command.h"
#include "core/exports/guard.h"
#include "core/exports/with_camera.h"
#include "core/exports/structs.h"
#include "core/library.h"
#include "ircam.h"
#include "platform/message_route.h"
#include "platform/platform.h"

#ifndef IRCAM_VERSION_TEXT
// Gives a host several cameras at once, each named by a handle. IrcamOpen checks the options,
// builds a Camera on the shared port, opens it and last enters it in the registry; IrcamClose
// takes it out again and then closes it. The calls that take a handle in between go through
// WithCamera, which finds the camera, holds it for the call and turns failures into IRCAM_E codes.
// The default camera is served by the same calls, but it is neither opened nor closed here.
#define IRCAM_VERSION_TEXT "0.0.0"
#endif

using namespace ircam;

namespace {

constexpr int kFocusToneHz = 3000;
constexpr int kFocusToneMs = 80;
constexpr size_t kCameraNumberSize = 10;  // nine characters and the terminator
constexpr int32_t kDefaultStreamTimeoutMs = 2000;
constexpr int32_t kMinStreamTimeoutMs = 100;
constexpr int32_t kMaxStreamTimeoutMs = 3600000;

// Four decimal numbers of 0..255 with one to three digits, separated by
// dots, nothing before or after (the system's parsers also take "1", hex
// and octal forms, which name another address than the one a user typed).
// 0.0.0.0 and 255.255.255.255 name no camera.
bool ParseDottedIpv4(const char* text, uint32_t* address) {
    uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        // A text that ends early fails here on its terminator, so nothing behind it is read.
        if (part > 0 && *text++ != '.') return false;
        int digits = 0;
        uint32_t number = 0;
        // A fourth digit is still read so that "1234" is refused below by its digit count.
        // Stopping there also keeps the number at 9999 or less, far from overflow. Leading zeros
        // stay decimal: "010" is 10.
        while (*text >= '0' && *text <= '9' && digits < 4) {
            number = number * 10 + static_cast<uint32_t>(*text++ - '0');
            ++digits;
        }
        // No digits at all, as between the dots of "1..2", is refused as well as 256 and above.
        if (digits == 0 || digits > 3 || number > 255) return false;
        value = (value << 8) | number;
    }
    // The caller's address is written only after this last test, so a refused text leaves it as it
    // was.
    if (*text != '\0' || value == 0 || value == platform::kAddressNone) return false;
    *address = value;
    return true;
}

static_assert(CameraRegistry::kCapacity <= platform::kMessageSubjects,
              "every open camera can have a message callback of its own");

// Takes a closed camera's own message callback away. A call of it on
// another thread is waited for as the camera's delivery thread is; one that
// goes on (a message not yet dismissed) returns into this library's code
// after the close, which must still be there then.
void ClearCameraMessages(IrcamCamera* camera) noexcept {
    if (!platform::ClearSubjectMessageCallback(camera, kCloseDeliveryWaitMs)) platform::Os().PinLibrary();
}

// A camera's own message callback from before its first message on; taken
// away again unless the open keeps it (an open that fails).
class OwnMessages {
public:
    OwnMessages() = default;
    OwnMessages(const OwnMessages&) = delete;
    OwnMessages& operator=(const OwnMessages&) = delete;
    ~OwnMessages() {
        if (subject_ != nullptr && !kept_) ClearCameraMessages(subject_);
    }
    bool Set(IrcamCamera* subject, IrcamMessageCallback callback, void* context) {
        if (callback == nullptr) return true;
        if (!platform::SetSubjectMessageCallback(subject, callback, context)) return false;
        subject_ = subject;
        return true;
    }
    void Keep() { kept_ = true; }

private:
    IrcamCamera* subject_ = nullptr;
    bool kept_ = false;
};

}  // namespace

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamOpen(const IrcamCameraOptions* options, IrcamCamera** camera) {
    return Guarded(int32_t{IRCAM_E_RESOURCES}, [&]() -> int32_t {
        if (camera != nullptr) *camera = nullptr;
        if (options == nullptr || camera == nullptr) return IRCAM_E_ARGUMENT;
        // A host of an older struct ends it at context or at streamTimeoutMs:
        // its later fields take their defaults. Any other size below the
        // whole struct's is none of them.
        const int32_t first = static_cast<int32_t>(offsetof(IrcamCameraOptions, alarmCallback));
        const int32_t second = static_cast<int32_t>(offsetof(IrcamCameraOptions, messageCallback));
        const int32_t size = options->size;
        if (size != first && size != second && size < static_cast<int32_t>(sizeof(IrcamCameraOptions))) {
            return IRCAM_E_SIZE;
        }
        if (options->address == nullptr) return IRCAM_E_ARGUMENT;
        Camera::HandleCallbacks callbacks;
        callbacks.frame = options->callback;
        callbacks.frameContext = options->context;
        callbacks.streamTimeoutMs = kDefaultStreamTimeoutMs;
        IrcamMessageCallback messageCallback = nullptr;
        void* messageContext = nullptr;
        if (size > second) {
            messageCallback = options->messageCallback;
            messageContext = options->messageContext;
        }
        if (size > first) {
            callbacks.alarm = options->alarmCallback;
            callbacks.alarmContext = options->alarmContext;
            const int32_t timeout = options->streamTimeoutMs;
            if (timeout != 0 && (timeout < kMinStreamTimeoutMs || timeout > kMaxStreamTimeoutMs)) return IRCAM_E_RANGE;
            if (timeout != 0) callbacks.streamTimeoutMs = timeout;
        }
        uint32_t address = 0;
        if (!ParseDottedIpv4(options->address, &address)) return IRCAM_E_ADDRESS;

        platform::Platform& os = platform::Os();
        // No folder: the library's (or, when that is unknown, the current directory).
        const char* folder = options->calibrationFolder;
        std::string current;
        if (folder == nullptr) folder = ProcessLibraryDirectory().Text();
        if (folder[0] == '\0') {
            current = os.CurrentDirectory();
            folder = current.c_str();
        }
        if (std::strlen(folder) >= kLibraryDirectorySize) return IRCAM_E_ARGUMENT;

        // The camera is in the registry before anything of it can show a
        // message or deliver a frame, so that its handle works in the host's
        // handlers from the first on; an open that fails takes it out again.
        // Its own message callback is in place as early, and goes with an
        // open that fails (handles never repeat: no later camera's messages
        // can reach it).
        OwnMessages ownMessages;
        std::shared_ptr<Camera> opened;
        try {
            opened = OpenCameras().Add([&](IrcamCamera* handle) -> std::shared_ptr<Camera> {
                if (!ownMessages.Set(handle, messageCallback, messageContext)) return nullptr;
                return std::make_shared<Camera>(SharedPort(), folder, handle);
            });
        } catch (const std::bad_alloc&) {
            return IRCAM_E_RESOURCES;
        }
        if (opened == nullptr) return IRCAM_E_RESOURCES;  // every slot is taken
        IrcamCamera* const handle = opened->Handle();
        int32_t result = IRCAM_E_RESOURCES;
        try {
            // A folder that cannot be listed opens a camera without calibration; the user is told.
            if (!os.FindFiles(folder, "*", [](const char*) {})) {
                platform::ShowMessage(handle, kTextNoFolder, kCaptionNotice,
                                      platform::kMessageOk | platform::kMessageIconWarning);
            }
            result = opened->OpenHandle(opened, address, callbacks);
        } catch (...) {
            OpenCameras().Remove(handle);
            throw;
        }
        if (result != IRCAM_OK) {
            OpenCameras().Remove(handle);
            return result;
        }
        // The host's callback or message handler may have closed the camera
        // during the open, maybe before its stream was in place to be
        // stopped: whatever runs of it is stopped now.
        if (OpenCameras().Find(handle) != opened) opened->Close(false);
        // A close during the open has taken the callback away already.
        ownMessages.Keep();
        *camera = handle;
        return IRCAM_OK;
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamClose(IrcamCamera* camera) {
    return Guarded(int32_t{IRCAM_E_RESOURCES}, [&]() -> int32_t {
        if (camera == nullptr || camera == DefaultCamera().Handle()) return IRCAM_E_ARGUMENT;
        std::shared_ptr<Camera> closing = OpenCameras().Remove(camera);
        if (closing == nullptr) return IRCAM_E_HANDLE;
        // Handle cameras need no pause: nothing of theirs lingers on the port.
        closing->Close(false);
        // After the stream, so that a message of its last frames still finds it.
        ClearCameraMessages(camera);
        return IRCAM_OK;
    });
}

// The handle can be had without an open device session. Calls that need one, such as
// IrcamAutoFocus and IrcamBeginLensCap, test for it and answer IRCAM_E_NOT_OPEN.
extern "C" IRCAM_API IrcamCamera* IRCAM_CALL IrcamDefaultCamera(void) { return DefaultCamera().Handle(); }

// The texts are string literals: the caller must not free them, and an unknown code gets a text
// rather than null.
extern "C" IRCAM_API const char* IRCAM_CALL IrcamResultText(int32_t result) {
    switch (result) {
        case IRCAM_OK: return "success";
        case IRCAM_E_ARGUMENT: return "a null pointer or an argument of the wrong form";
        case IRCAM_E_SIZE: return "a struct size smaller than the fields the call needs";
        case IRCAM_E_ADDRESS: return "not a dotted-decimal IPv4 address of a camera";
        case IRCAM_E_ADDRESS_IN_USE: return "an open camera already has this address";
        case IRCAM_E_PORT_TAKEN: return "UDP port 6351 is held by another socket (another process)";
        case IRCAM_E_NETWORK: return "the network could not be started, or the socket failed";
        case IRCAM_E_RESOURCES: return "out of memory or threads";
        case IRCAM_E_HANDLE: return "not an open camera";
        case IRCAM_E_RANGE: return "a value outside its range";
        case IRCAM_E_NO_CALIBRATION: return "no calibration-set file is loaded";
        case IRCAM_E_IO: return "a file could not be read or written";
        case IRCAM_E_SEND: return "the command could not be sent";
        case IRCAM_E_BUSY: return "a lens-cap calibration is already under way";
        case IRCAM_E_NOT_OPEN: return "the default camera is not open (OpenDevice)";
        default: return "unknown result";
    }
}

extern "C" IRCAM_API const char* IRCAM_CALL IrcamLibraryVersion(void) { return IRCAM_VERSION_TEXT; }

// A size of zero or more is passed on to CopyPrefix, whose result is the result of the call. The
// object parameters further down are stricter and demand the full struct.
extern "C" IRCAM_API int32_t IRCAM_CALL IrcamGetStreamStatistics(IrcamCamera* camera, IrcamStreamStats* stats,
                                                                 int32_t size) {
    return WithCamera(camera, [&](Camera& c) -> int32_t {
        if (stats == nullptr) return IRCAM_E_ARGUMENT;
        if (size < 0) return IRCAM_E_SIZE;
        return CopyPrefix(c.StreamStatistics(), stats, size);
    });
}

// The count belongs to the port that the cameras share, not to one of them, so no handle is taken.
extern "C" IRCAM_API uint64_t IRCAM_CALL IrcamUnroutedDatagrams(void) { return SharedPort().UnroutedDatagrams(); }

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamGetCalibrationStatus(IrcamCamera* camera, IrcamCalibrationStatus* status,
                                                                  int32_t size) {
    return WithCamera(camera, [&](Camera& c) -> int32_t {
        if (status == nullptr) return IRCAM_E_ARGUMENT;
        if (size < 0) return IRCAM_E_SIZE;
        return CopyPrefix(c.calib.Status(), status, size);
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamGetTemperatureMap(IrcamCamera* camera, const uint16_t* grays,
                                                               float* temperatures, int32_t count, uint16_t roomGray) {
    return WithCamera(camera, [&](Camera& c) -> int32_t {
        const int32_t converted = c.objects.Map(c.calib.Solver, c.calib.Scale(), grays, temperatures, count, roomGray);
        // Zero and above is passed through as the count of converted values; a negative result of
        // Map is replaced by this interface's own code.
        return converted < 0 ? IRCAM_E_ARGUMENT : converted;
    });
}

extern "C" IRCAM_API float IRCAM_CALL IrcamGetTemperature(IrcamCamera* camera, uint16_t gray, uint16_t roomGray) {
    // The status of WithCamera is dropped, so not-a-number is the only sign of a null or unknown
    // handle or of an exception.
    float result = std::numeric_limits<float>::quiet_NaN();
    WithCamera(camera, [&](Camera& c) -> int32_t {
        result = c.objects.Temperature(c.calib.Solver, c.calib.Scale(), gray, roomGray);
        return IRCAM_OK;
    });
    return result;
}

extern "C" IRCAM_API uint16_t IRCAM_CALL IrcamGetGrayValueByTemperature(IrcamCamera* camera, float temperature,
                                                                        float roomTemperature, uint16_t roomGray) {
    // Stays zero when the handle names no camera or the conversion throws.
    uint16_t result = 0;
    WithCamera(camera, [&](Camera& c) -> int32_t {
        result = c.calib.TemperatureToGray(temperature, roomTemperature, roomGray);
        return IRCAM_OK;
    });
    return result;
}

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamSetRoomTemperature(IrcamCamera* camera, float roomTemperature) {
    return WithCamera(camera, [&](Camera& c) -> int32_t {
        // Infinities and not-a-number are refused because the stored value enters later
        // conversions; no other limit is set here.
        if (!std::isfinite(roomTemperature)) return IRCAM_E_RANGE;
        c.calib.Scale().SetRoomTemperature(roomTemperature);
        return IRCAM_OK;
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamGetRoomTemperature(IrcamCamera* camera, float* roomTemperature) {
    return WithCamera(camera, [&](Camera& c) -> int32_t {
        if (roomTemperature == nullptr) return IRCAM_E_ARGUMENT;
        *roomTemperature = c.calib.Scale().RoomTemperature();
        return IRCAM_OK;
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamSelectAmbient(IrcamCamera* camera, float ambient) {
    return WithCamera(camera, [&](Camera& c) -> int32_t {
        // Both bounds are allowed. The test is a negated "inside" because comparisons with
        // not-a-number are false: written as below 5 or above 40, it would let that value through.
        if (!(ambient >= 5.0f && ambient <= 40.0f)) return IRCAM_E_RANGE;  // also not a number
        c.SelectAmbient(ambient);
        return IRCAM_OK;
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamGetCameraNumber(IrcamCamera* camera, char* buffer, int32_t size) {
    return WithCamera(camera, [&](Camera& c) -> int32_t {
        if (buffer == nullptr) return IRCAM_E_ARGUMENT;
        // CopyCameraNo is not told the size, so the room for all ten bytes has to be made sure of
        // here; a size of 9 is refused.
        if (size < static_cast<int32_t>(kCameraNumberSize)) return IRCAM_E_SIZE;
        c.calib.CopyCameraNo(buffer);
        return IRCAM_OK;
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamGetCameraParameters(IrcamCamera* camera, CameraParams* params,
                                                                 int32_t size) {
    return WithCamera(camera, [&](Camera& c) -> int32_t {
        if (params == nullptr) return IRCAM_E_ARGUMENT;
        if (size < 0) return IRCAM_E_SIZE;
        // Copies from a snapshot, whereas GetCameraParameter gives the host a pointer to the live
        // block.
        return CopyPrefix(c.calib.Scale().Params().Snapshot(), params, size);
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamGetDAndE(IrcamCamera* camera, double* d, double* e) {
    return WithCamera(camera, [&](Camera& c) -> int32_t {
        if (d == nullptr || e == nullptr) return IRCAM_E_ARGUMENT;
        c.calib.GetDAndE(d, e);
        return IRCAM_OK;
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamSetSlope(IrcamCamera* camera, double slope) {
    return WithCamera(camera, [&](Camera& c) -> int32_t {
        const int32_t written = c.calib.SetSlope(slope);
        // SetSlope has three outcomes: negative without a calibration set, 1 when written, and
        // otherwise a failed write, which becomes IRCAM_E_IO.
        if (written < 0) return IRCAM_E_NO_CALIBRATION;
        return written == 1 ? IRCAM_OK : IRCAM_E_IO;
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamGetEnvironmentTemperature(IrcamCamera* camera, int32_t index,
                                                                       float* value) {
    return WithCamera(camera, [&](Camera& c) -> int32_t {
        if (value == nullptr) return IRCAM_E_ARGUMENT;
        return c.calib.GetEnvTemp(index, value) ? IRCAM_OK : IRCAM_E_RANGE;
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamAutoFocus(IrcamCamera* camera, int32_t type) {
    return WithCamera(camera, [&](Camera& c) -> int32_t {
        // Indexed by type, so type 1 sends 0x03 and type 2 sends 0x04; the range test below has to
        // match its length.
        static constexpr uint8_t kFocusArgument[3] = {0x00, 0x03, 0x04};
        if (type < 0 || type > 2) return IRCAM_E_RANGE;
        // Only the default camera can be found by its handle without having been opened, hence the
        // test for it alone.
        if (c.IsDefault() && !c.IsOpen()) return IRCAM_E_NOT_OPEN;
        // The sequence number is used up even when the send fails.
        if (c.IssueCommand(kCodeFocus, kFocusArgument[type]) == 0) return IRCAM_E_SEND;
        // Sounds only after the command went out. Its result is ignored here, while AutoFocus
        // returns it.
        platform::Os().Beep(kFocusToneHz, kFocusToneMs);
        return IRCAM_OK;
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamBeginLensCap(IrcamCamera* camera) {
    return WithCamera(camera, [&](Camera& c) -> int32_t {
        // Without a running stream no frame would ever take the request.
        if (!c.IsRunning()) return c.IsDefault() ? IRCAM_E_NOT_OPEN : IRCAM_E_HANDLE;
        return c.lens.BeginHandIfIdle() ? IRCAM_OK : IRCAM_E_BUSY;
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamIsLensCapDone(IrcamCamera* camera) {
    // Compare the result with 1: error codes come back through the same value.
    return WithCamera(camera, [&](Camera& c) -> int32_t { return c.lens.IsDone() ? 1 : 0; });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamSetLensCapType(IrcamCamera* camera, int32_t type) {
    return WithCamera(camera, [&](Camera& c) -> int32_t {
        // Out-of-range types are refused, unlike in SetJiaoYanType, which keeps the low byte and
        // would store 256 as 0.
        if (type < 0 || type > 255) return IRCAM_E_RANGE;
        c.SetLensCapType(type);
        return IRCAM_OK;
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamGetLensCapType(IrcamCamera* camera, int32_t* type) {
    return WithCamera(camera, [&](Camera& c) -> int32_t {
        if (type == nullptr) return IRCAM_E_ARGUMENT;
        *type = c.LensCapType();
        return IRCAM_OK;
    });
}

extern "C" IRCAM_API void IRCAM_CALL IrcamSetMessageHandler(IrcamMessageCallback handler, void* context) {
    // Takes no camera handle, so the setting is not tied to one camera. With no result to return,
    // an exception here goes unreported.
    Guarded([&] { platform::InstallCameraMessageHandler(handler, context); });
}

// The two functions below copy these four fields by name. A change to only one of the structs
// should stop the build here, as a reminder to bring the copies into line.
static_assert(sizeof(IrcamObjectParameters) == sizeof(ObjectParameters) &&
                  offsetof(IrcamObjectParameters, emissivity) == offsetof(ObjectParameters, emissivity) &&
                  offsetof(IrcamObjectParameters, reflectedTemperature) ==
                      offsetof(ObjectParameters, reflectedTemperature) &&
                  offsetof(IrcamObjectParameters, atmosphereTemperature) ==
                      offsetof(ObjectParameters, atmosphereTemperature) &&
                  offsetof(IrcamObjectParameters, atmosphereTransmission) ==
                      offsetof(ObjectParameters, atmosphereTransmission),
              "the object parameters as the host passes them");

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamSetObjectParameters(IrcamCamera* camera, const IrcamObjectParameters* p,
                                                                 int32_t size) {
    return WithCamera(camera, [&](Camera& c) -> int32_t {
        if (p == nullptr) return IRCAM_E_ARGUMENT;
        if (size < static_cast<int32_t>(sizeof(IrcamObjectParameters))) return IRCAM_E_SIZE;
        // The values are checked and stored from this local copy, so the host cannot change them
        // between the two steps. A refused set leaves the earlier parameters in force.
        ObjectParameters parameters;
        parameters.emissivity = p->emissivity;
        parameters.reflectedTemperature = p->reflectedTemperature;
        parameters.atmosphereTemperature = p->atmosphereTemperature;
        parameters.atmosphereTransmission = p->atmosphereTransmission;
        if (CheckObjectParameters(parameters) != ObjectParameterError::None) return IRCAM_E_RANGE;
        c.objects.Set(parameters);
        return IRCAM_OK;
    });
}

extern "C" IRCAM_API int32_t IRCAM_CALL IrcamGetObjectParameters(IrcamCamera* camera, IrcamObjectParameters* p,
                                                                 int32_t size) {
    return WithCamera(camera, [&](Camera& c) -> int32_t {
        if (p == nullptr) return IRCAM_E_ARGUMENT;
        if (size < static_cast<int32_t>(sizeof(IrcamObjectParameters))) return IRCAM_E_SIZE;
        // Works on one copy, so the four values written to the host come from a single Get.
        const ObjectParameters parameters = c.objects.Get();
        p->emissivity = parameters.emissivity;
        p->reflectedTemperature = parameters.reflectedTemperature;
        p->atmosphereTemperature = parameters.atmosphereTemperature;
        p->atmosphereTransmission = parameters.atmosphereTransmission;
        return IRCAM_OK;
    });
}
