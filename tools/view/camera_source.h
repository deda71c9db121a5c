// camera_source.h - cameras that another part of the process owns, seen by
// the viewer: frames and alarm events come to it as the library's
// callbacks would bring them, and it asks the source for what it would
// otherwise ask the library of a handle it opened itself.
//
// ircam-view opens its cameras through the library (Viewer over an
// IrcamApi); a host that already runs the cameras (the monitoring station)
// gives the viewer a CameraSource instead, and the viewer then opens no
// camera and changes none: the page shows them as they are.
#ifndef IRCAM_TOOLS_VIEW_CAMERA_SOURCE_H
#define IRCAM_TOOLS_VIEW_CAMERA_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "ircam.h"
#include "region_set.h"

namespace ircam::view {

// What the source tells of a camera, for the page's status.
struct SourceCameraInfo {
    std::string state;         // the owner's word for it: "online", "offline", ...
    std::string cameraNumber;  // the camera's own number, "" when not known
    std::string setInUse;      // the calibration in use, in words
    std::string warning;       // shown above the picture; "" for none
    IrcamStreamStats stream{}; // what is known of its stream
    IrcamObjectParameters object{1.0f, 24.0f, 24.0f, 1.0f};
};

class CameraSource {
public:
    virtual ~CameraSource() = default;

    // The cameras, in the order the page shows them (a fixed count).
    virtual size_t Count() const = 0;
    // The camera's name, as the page names it (its address for ircam-view).
    virtual std::string Name(size_t index) const = 0;
    virtual std::string Address(size_t index) const = 0;

    // From now on, hands each frame of camera index to frame(context) and
    // each alarm event to alarm(alarmContext), one call at a time, never on
    // a thread the camera's owner waits for. The handle passed is null.
    virtual void Attach(size_t index, IrcamFrameCallback frame, void* context, IrcamAlarmCallback alarm,
                        void* alarmContext) = 0;
    // No callback of index runs or starts after it returns.
    virtual void Detach(size_t index) = 0;

    // The temperatures of a frame's gray values (IRCAM_ROTATED_PIXELS) and
    // the object parameters they are of; false when the source cannot
    // convert yet (no table of the camera's conditions so far).
    virtual bool Convert(size_t index, const uint16_t* grays, float* celsius, IrcamObjectParameters* object) = 0;
    virtual SourceCameraInfo Info(size_t index) = 0;
    // The rules' states now; the count written (at most max).
    virtual int32_t AlarmStates(size_t index, int32_t* states, int32_t max) = 0;
    // The regions and rules in force, and a number that changes whenever they do.
    virtual RegionSet Regions(size_t index, uint64_t* version) = 0;
    // Where they come from and why the page cannot change them or drive
    // the camera: shown in the page and in every refusal.
    virtual std::string ReadOnlyReason() const = 0;
};

}  // namespace ircam::view

#endif  // IRCAM_TOOLS_VIEW_CAMERA_SOURCE_H
