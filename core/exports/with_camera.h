// with_camera.h - how an export of the handle API finds its camera.
#ifndef IRCAM_CORE_EXPORTS_WITH_CAMERA_H
#define IRCAM_CORE_EXPORTS_WITH_CAMERA_H

#include <cstdint>
#include <memory>
#include <utility>

#include "base/private.h"
#include "core/exports/guard.h"
#include "core/library.h"
#include "ircam.h"

namespace ircam {

// The camera of a handle, held for the call: the default camera, or an
// open camera of the registry. A closed or never-opened handle finds none.
struct Target {
    std::shared_ptr<Camera> keep;
    Camera* camera = nullptr;
};

inline Target Resolve(IrcamCamera* handle) {
    Target target;
    if (handle == nullptr) return target;
    Camera& defaultCamera = DefaultCamera();
    if (handle == defaultCamera.Handle()) {
        target.camera = &defaultCamera;
        return target;
    }
    target.keep = OpenCameras().Find(handle);
    target.camera = target.keep.get();
    return target;
}

// body(camera) for an open camera; IRCAM_E_ARGUMENT for null, IRCAM_E_HANDLE
// for a handle that is no open camera, IRCAM_E_RESOURCES when body threw.
template <typename Body>
int32_t WithCamera(IrcamCamera* handle, Body&& body) {
    return Guarded(int32_t{IRCAM_E_RESOURCES}, [&]() -> int32_t {
        if (handle == nullptr) return IRCAM_E_ARGUMENT;
        Target target = Resolve(handle);
        if (target.camera == nullptr) return IRCAM_E_HANDLE;
        return body(*target.camera);
    });
}

}  // namespace ircam

#endif
