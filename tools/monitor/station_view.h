// station_view.h - the station's cameras as the browser viewer's source
// (tools/view/camera_source.h): the viewer beside the station shows the
// cameras the station runs, with the regions and alarm rules of the
// station's file, and opens or changes none of them.
//
// Threads: a camera's delivery thread hands each frame to OnFrame, which
// only copies it into that camera's slot when nobody holds the slot
// (never waiting; a frame the viewer's side holds up is skipped for the
// viewer) and wakes the view's own thread, which hands it on to the
// viewer. The station's worker calls OnHandle with a camera's handle (the
// viewer's conversion table is made there, from the library, whenever the
// camera's conditions change), and the outputs' calls (status, events).
// All memory for the frames is taken when the view is made.
#ifndef IRCAM_TOOLS_MONITOR_STATION_VIEW_H
#define IRCAM_TOOLS_MONITOR_STATION_VIEW_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera_source.h"
#include "common/ircam_api.h"
#include "config.h"
#include "station.h"

namespace ircam::monitor {

class StationView final : public view::CameraSource {
public:
    // The cameras of config, in its order; the set is fixed for the
    // view's life (a camera a reload adds shows after the next start).
    StationView(const tools::IrcamApi& api, const Config& config);
    ~StationView() override;
    StationView(const StationView&) = delete;
    StationView& operator=(const StationView&) = delete;

    // The station's side.
    void OnFrame(const std::string& camera, const IrcamFrame& frame);  // delivery thread; never waits
    void OnHandle(const std::string& camera, IrcamCamera* handle);     // worker; handle good for the call
    void OnStatus(const std::string& camera, const CameraStatusReport& status);
    void OnEvent(const EventReport& event);
    // A reload: the regions, rules and object parameters of the cameras
    // still in the file; those gone from it say so.
    void Apply(const Config& config);
    // Frames the view skipped because its side held the camera's slot.
    uint64_t Skipped() const { return skipped_.load(); }

    // The viewer's side (view::CameraSource).
    size_t Count() const override { return cameras_.size(); }
    std::string Name(size_t index) const override;
    std::string Address(size_t index) const override;
    std::string Folder(size_t index) const override;
    bool Attach(size_t index, IrcamFrameCallback frame, void* context, IrcamAlarmCallback alarm, void* alarmContext,
                std::string* error) override;
    void Detach(size_t index) override;
    IrcamCamera* Handle(size_t) const override { return nullptr; }  // the station's alone
    std::string ReadOnlyReason() const override;
    void Refresh(size_t) override {}  // the worker reads the camera's conditions
    view::SourceCameraInfo Info(size_t index) override;
    bool Convert(size_t index, const uint16_t* grays, float* celsius, IrcamObjectParameters* object) override;
    int32_t AlarmStates(size_t index, int32_t* states, int32_t max) override;
    bool Regions(size_t index, view::RegionSet* set, uint64_t* version) override;

private:
    struct Camera;
    Camera* Find(const std::string& name);
    void Pump();

    const tools::IrcamApi api_;
    std::vector<std::unique_ptr<Camera>> cameras_;
    std::atomic<uint64_t> skipped_{0};
    std::mutex pumpMutex_;
    std::condition_variable pumpWake_;
    std::atomic<bool> pending_{false};
    bool stop_ = false;
    std::thread pump_;
};

}  // namespace ircam::monitor

#endif  // IRCAM_TOOLS_MONITOR_STATION_VIEW_H
