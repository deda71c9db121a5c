// library.h - what the process keeps: the library directory, the shared
// port, the default camera and the registry of the other open cameras
// (the message route lives in platform/message_route).
//
// They are constructed at load in a fixed order (core/library.cpp) and
// handed down from here: the code below core/ never reaches for them, it
// gets them as arguments. Only core/exports/ (and tests) call the
// accessors.
#ifndef IRCAM_CORE_LIBRARY_H
#define IRCAM_CORE_LIBRARY_H

#include <memory>

#include "acquisition/port.h"
#include "base/library_directory.h"
#include "base/private.h"
#include "core/camera.h"

namespace ircam {

// The cameras of the handle API that are open. Handles are checked here
// before anything is done with them: a closed or never-opened handle is
// not found, whatever it points to.
class CameraRegistry {
public:
    constexpr CameraRegistry() noexcept = default;
    CameraRegistry(const CameraRegistry&) = delete;
    CameraRegistry& operator=(const CameraRegistry&) = delete;

    // False when the registry is full.
    bool Add(std::shared_ptr<Camera> camera);
    // The open camera of handle, or null.
    std::shared_ptr<Camera> Find(const IrcamCamera* handle);
    // Takes the camera of handle out (null when it is not open).
    std::shared_ptr<Camera> Remove(const IrcamCamera* handle);

    static constexpr int kCapacity = PortSession::kSlots;

private:
    platform::Lock lock_;
    std::shared_ptr<Camera> cameras_[kCapacity];
};

Camera& DefaultCamera();
Port& SharedPort();
CameraRegistry& OpenCameras();
LibraryDirectory& ProcessLibraryDirectory();

// The default camera's objects, for the flat exports and tests.
CCalibData& CalibStore();
CLensCalib& LensCalib();
CFileLink& SetList();

}  // namespace ircam

#endif
