// library_source.cpp - ircam-view's cameras through the library.
#include "library_source.h"

#include <cstring>
#include <mutex>

#include "common/calibration_status.h"
#include "common/polynomial.h"
#include "common/units.h"
#include "viewer.h"

namespace ircam::view {

// Runs each configured camera through the function table of the loaded library, one Camera record
// per configured entry. Attach opens a handle and stores it, Refresh then pushes the room
// temperature and works out the gray value and texts that Info and Convert use later, and Detach
// takes the handle back and closes it. The handle and the gray value are atomics, so they are read
// without a lock, while the strings are shared under the record's mutex. Library functions tested
// for null before use are optional, and their absence gives a plainer result rather than a
// failure.
struct LibrarySource::Camera {
    CameraConfig config;
    std::atomic<IrcamCamera*> handle{nullptr};
    std::atomic<int> roomGray{0};
    // Written by Refresh, read by Info.
    std::mutex mutex;
    std::string cameraNumber, setInUse, warning;
};

LibrarySource::LibrarySource(const tools::IrcamApi& api, const std::vector<CameraConfig>& cameras,
                             double roomTemperature, int roomGray, IrcamMessageCallback message)
    : api_(api), roomTemperature_(roomTemperature), roomGray_(roomGray), message_(message) {
    for (const CameraConfig& c : cameras) {
        // A Camera holds a mutex and atomics and so cannot be moved; the pointer keeps it in place
        // while the vector grows.
        cameras_.push_back(std::make_unique<Camera>());
        cameras_.back()->config = c;
    }
}

LibrarySource::~LibrarySource() {
    // Closes what is still open while the records exist; a camera already detached costs nothing
    // here.
    for (size_t k = 0; k < cameras_.size(); ++k) Detach(k);
}

std::string LibrarySource::Address(size_t index) const { return cameras_.at(index)->config.address; }
std::string LibrarySource::Folder(size_t index) const { return cameras_.at(index)->config.folder; }
IrcamCamera* LibrarySource::Handle(size_t index) const { return cameras_.at(index)->handle; }

bool LibrarySource::Attach(size_t index, IrcamFrameCallback frame, void* context, IrcamAlarmCallback alarm,
                           void* alarmContext, std::string* error) {
    Camera& c = *cameras_.at(index);
    IrcamCameraOptions o{};
    o.size = static_cast<int32_t>(sizeof o);
    // The option strings point into the camera's own config, which lives until after the handle is
    // closed in the destructor.
    o.address = c.config.address.c_str();
    o.calibrationFolder = c.config.folder.empty() ? nullptr : c.config.folder.c_str();
    o.callback = frame;
    o.context = context;
    o.alarmCallback = alarm;
    o.alarmContext = alarmContext;
    o.messageCallback = message_;
    // Messages get the same context as the frames, not alarmContext.
    o.messageContext = context;
    IrcamCamera* handle = nullptr;
    const int32_t rc = api_.IrcamOpen(&o, &handle);
    if (rc != IRCAM_OK) {
        const char* text = api_.IrcamResultText ? api_.IrcamResultText(rc) : "failed";
        *error = tools::CameraName(static_cast<int>(index) + 1, c.config.address) + " could not be opened: " + text +
                 " (" + std::to_string(rc) + ")";
        if (rc == IRCAM_E_PORT_TAKEN) *error += "; see: ss -ulpn 'sport = :6351'";
        return false;
    }
    // Stored only after IrcamOpen has returned, so a callback that runs during the opening still
    // gets null from Handle.
    c.handle = handle;
    return true;
}

void LibrarySource::Detach(size_t index) {
    Camera& c = *cameras_.at(index);
    // The exchange lets just one caller get the handle, so a second Detach closes nothing, and
    // Info stops reporting the camera as online before the close begins.
    if (IrcamCamera* handle = c.handle.exchange(nullptr)) api_.IrcamClose(handle);
}

void LibrarySource::Refresh(size_t index) {
    Camera& c = *cameras_.at(index);
    IrcamCamera* const handle = c.handle;
    CameraParams params{};
    api_.IrcamGetCameraParameters(handle, &params, static_cast<int32_t>(sizeof params));
    const CameraParams zero{};
    // The struct starts as all zero bytes, so parameters that are still all zero afterwards count
    // as no calibration loaded and lead to the warning below.
    const bool loaded = std::memcmp(&params, &zero, sizeof params) != 0;
    // A configured value of 0 or more wins, 0 included; with -1 the value comes from this camera's
    // parameters and the room temperature.
    c.roomGray = roomGray_ >= 0 ? roomGray_ : tools::RoomGray(params, roomTemperature_);
    api_.IrcamSetRoomTemperature(handle, static_cast<float>(roomTemperature_));
    char number[16] = {};
    api_.IrcamGetCameraNumber(handle, number, static_cast<int32_t>(sizeof number));
    // The library's own account; a status it does not give reads as none.
    IrcamCalibrationStatus status{};
    // Success is the full byte count of the struct; after any other result the status is cleared,
    // so no partly filled one is described.
    if (api_.IrcamGetCalibrationStatus(handle, &status, static_cast<int32_t>(sizeof status)) !=
        static_cast<int32_t>(sizeof status))
        status = IrcamCalibrationStatus{};
    // Taken only after the library calls, so Info does not wait for them when it copies the
    // strings.
    std::lock_guard<std::mutex> lock(c.mutex);
    c.cameraNumber = number;
    c.setInUse = tools::DescribeCalibration(status, tools::CalibrationWords::kFiles);
    const std::string folder = c.config.folder.empty() ? "the library's folder" : c.config.folder;
    c.warning = loaded ? ""
                       : "No calibration file was loaded for " + c.config.address + ": every pixel corrects to 0 and "
                         "the temperatures mean nothing. Put its kivset*.kiv files into " + folder + ".";
}

SourceCameraInfo LibrarySource::Info(size_t index) {
    Camera& c = *cameras_.at(index);
    SourceCameraInfo info;
    IrcamCamera* const handle = c.handle;
    info.roomGray = c.roomGray;
    // Without a handle the state, stream and object fields keep their defaults, but the texts of
    // the last Refresh are still given.
    if (handle) {
        info.state = "online";
        api_.IrcamGetStreamStatistics(handle, &info.stream, static_cast<int32_t>(sizeof info.stream));
        if (api_.IrcamGetObjectParameters)
            api_.IrcamGetObjectParameters(handle, &info.object, static_cast<int32_t>(sizeof info.object));
    }
    std::lock_guard<std::mutex> lock(c.mutex);
    info.cameraNumber = c.cameraNumber;
    info.setInUse = c.setInUse;
    info.warning = c.warning;
    return info;
}

bool LibrarySource::Convert(size_t index, const uint16_t* grays, float* celsius, IrcamObjectParameters* object) {
    Camera& c = *cameras_.at(index);
    IrcamCamera* const handle = c.handle;
    // The object parameters read before and after the map the same: the
    // map is wholly of them (a change meanwhile makes it again).
    for (int attempt = 0;; ++attempt) {
        // If the emissivity goes from 1.0 to 0.95 during the conversion, before and after differ
        // and the map is made again.
        IrcamObjectParameters before{}, after{};
        const bool known = api_.IrcamGetObjectParameters &&
                           api_.IrcamGetObjectParameters(handle, &before, static_cast<int32_t>(sizeof before)) ==
                               IRCAM_OK;
        if (api_.IrcamGetTemperatureMap(handle, grays, celsius, IRCAM_ROTATED_PIXELS,
                                        static_cast<uint16_t>(c.roomGray.load())) != IRCAM_ROTATED_PIXELS)
            return false;
        if (!known) return true;  // a library without object parameters converts as a black body
        api_.IrcamGetObjectParameters(handle, &after, static_cast<int32_t>(sizeof after));
        // Attempts count from 0, so the fourth map is accepted even if the parameters changed
        // again, and object then gets the later reading. The bytewise comparison needs both
        // structs zeroed at the start of each round.
        if (std::memcmp(&before, &after, sizeof before) == 0 || attempt == 3) {
            *object = after;
            return true;
        }
    }
}

int32_t LibrarySource::AlarmStates(size_t index, int32_t* states, int32_t max) {
    IrcamCamera* const handle = cameras_.at(index)->handle;
    // A closed camera and a library without this function both read as having no alarm states.
    return handle && api_.IrcamGetAlarmStates ? api_.IrcamGetAlarmStates(handle, states, max) : 0;
}

}  // namespace ircam::view
