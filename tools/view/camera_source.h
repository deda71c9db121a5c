// camera_source.h - the cameras the viewer shows, and where it gets them:
// frames and alarm events come to it as the library's callbacks bring them,
// and it asks the source for what it shows of each camera.
//
// ircam-view's cameras come from a LibrarySource (library_source.h), which
// opens them through the library's handle API and lets the page drive them
// (their handles serve the viewer's controls). A host that already runs
// the cameras (the monitoring station) gives the viewer a source of its
// own: the viewer then opens none and changes none, and the page shows
// them as they are.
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
    std::string state;         // the owner's word for it ("online", "offline", ...); "" for none
    std::string cameraNumber;  // the camera's own number, "" when not known
    std::string setInUse;      // the calibration in use, in words
    std::string warning;       // shown above the picture; "" for none
    int roomGray = 0;          // the room reference of its temperatures
    IrcamStreamStats stream{}; // what is known of its stream
    IrcamObjectParameters object{1.0f, 24.0f, 24.0f, 1.0f};
};

class CameraSource {
public:
    virtual ~CameraSource() = default;

    // The cameras, in the order the page shows them (a fixed count).
    virtual size_t Count() const = 0;
    // The camera's name as its owner calls it ("" when it has none), its
    // address and its calibration folder ("" for the library's).
    virtual std::string Name(size_t index) const = 0;
    virtual std::string Address(size_t index) const = 0;
    virtual std::string Folder(size_t index) const = 0;

    // From now on, hands each frame of camera index to frame(context) and
    // each alarm event to alarm(alarmContext), one call at a time. False,
    // with the reason, when the camera cannot be had.
    virtual bool Attach(size_t index, IrcamFrameCallback frame, void* context, IrcamAlarmCallback alarm,
                        void* alarmContext, std::string* error) = 0;
    // No callback of index runs or starts after it returns.
    virtual void Detach(size_t index) = 0;
    // The library's handle of an attached camera, for the requests that
    // drive it; null for a camera the viewer may only show.
    virtual IrcamCamera* Handle(size_t index) const = 0;
    // Why the page may not drive the cameras or change their regions, shown
    // in the page and in every refusal; "" when it may.
    virtual std::string ReadOnlyReason() const = 0;

    // The camera's calibration was selected again: its room reference and
    // what Info says of it are read anew.
    virtual void Refresh(size_t index) = 0;
    virtual SourceCameraInfo Info(size_t index) = 0;
    // The temperatures of a frame's gray values (IRCAM_ROTATED_PIXELS) and
    // the object parameters they are of; false when the source cannot
    // convert (yet).
    virtual bool Convert(size_t index, const uint16_t* grays, float* celsius, IrcamObjectParameters* object) = 0;
    // The rules' states now; the count written (at most max).
    virtual int32_t AlarmStates(size_t index, int32_t* states, int32_t max) = 0;
    // The regions and rules the owner sets, and a number that changes
    // whenever they do; false when the viewer sets them itself (through
    // the handle, kept in its file).
    virtual bool Regions(size_t index, RegionSet* set, uint64_t* version) = 0;
};

}  // namespace ircam::view

#endif  // IRCAM_TOOLS_VIEW_CAMERA_SOURCE_H
