// library_source.h - ircam-view's cameras: opened through the library's
// handle API (loaded by name), their temperatures from the library's
// temperature map, their handles for the viewer's controls.
#ifndef IRCAM_TOOLS_VIEW_LIBRARY_SOURCE_H
#define IRCAM_TOOLS_VIEW_LIBRARY_SOURCE_H

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "camera_source.h"
#include "common/ircam_api.h"

namespace ircam::view {

struct CameraConfig;

class LibrarySource final : public CameraSource {
public:
    // roomTemperature: each camera's room temperature for its conversion;
    // roomGray below 0: from each camera's calibration polynomial. Each
    // camera's library messages go to message, with the context its frames
    // go with.
    LibrarySource(const tools::IrcamApi& api, const std::vector<CameraConfig>& cameras, double roomTemperature,
                  int roomGray, IrcamMessageCallback message);
    ~LibrarySource() override;

    size_t Count() const override { return cameras_.size(); }
    std::string Name(size_t) const override { return ""; }
    std::string Address(size_t index) const override;
    std::string Folder(size_t index) const override;
    // IrcamOpen with the callbacks (and the messages' with context); the reason names the camera by its
    // number (index + 1) and address.
    bool Attach(size_t index, IrcamFrameCallback frame, void* context, IrcamAlarmCallback alarm, void* alarmContext,
                std::string* error) override;
    void Detach(size_t index) override;  // IrcamClose: it waits for the camera's delivery thread
    IrcamCamera* Handle(size_t index) const override;
    std::string ReadOnlyReason() const override { return ""; }
    // Sets the room temperature and works out the room gray value of the
    // calibration now selected.
    void Refresh(size_t index) override;
    SourceCameraInfo Info(size_t index) override;
    // IrcamGetTemperatureMap, with the object parameters read before and
    // after it the same.
    bool Convert(size_t index, const uint16_t* grays, float* celsius, IrcamObjectParameters* object) override;
    int32_t AlarmStates(size_t index, int32_t* states, int32_t max) override;
    bool Regions(size_t, RegionSet*, uint64_t*) override { return false; }

private:
    struct Camera;
    tools::IrcamApi api_;
    const double roomTemperature_;
    const int roomGray_;
    const IrcamMessageCallback message_;
    std::vector<std::unique_ptr<Camera>> cameras_;
};

}  // namespace ircam::view

#endif  // IRCAM_TOOLS_VIEW_LIBRARY_SOURCE_H
