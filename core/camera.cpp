// camera.cpp - building a camera, and the selection of its calibration.
#include "core/camera.h"

#include <cstring>

#include "calibration/selection.h"

namespace ircam {

namespace {

// The folder text, or nothing when it does not fit (the selection then
// fills an empty one with the current directory rather than a cut name).
std::unique_ptr<LibraryDirectory> FolderOf(const char* text) {
    auto folder = std::make_unique<LibraryDirectory>();
    if (text != nullptr) folder->Set(text, std::strlen(text));
    return folder;
}

}  // namespace

Camera::Camera(Port& port, LibraryDirectory& folder)
    : handle_(this), folder_(folder), calib(nullptr, handle_), lens(handle_), port_(port) {}

Camera::Camera(Port& port, const char* folder, IrcamCamera* handle)
    : handle_(handle),
      ownFolder_(FolderOf(folder)),
      folder_(*ownFolder_),
      listFolder_(ownFolder_->Text()),
      calib(ownFolder_->Text(), handle_),
      lens(handle_),
      port_(port) {}

Camera::~Camera() = default;

void Camera::BuildSetListOnce() {
    if (!TakeListBuildTurn()) return;
    bool built = false;
    try {
        built = BuildSetList(setList, listFolder_.c_str());
    } catch (...) {
        ReturnListBuildTurn();
        throw;
    }
    // A listing that failed is no empty folder: the next open or selection lists again.
    if (!built) ReturnListBuildTurn();
}

void Camera::ChangeAmbient(float ambient) {
    BuildSetListOnce();
    if (IsRunning()) {
        SetDeferredTemp(ambient);
        return;
    }
    ApplyAmbient(calib, setList, folder_, ambient);
}

void Camera::ApplyDeferredAmbient() { ApplyAmbient(calib, setList, folder_, DeferredTemp()); }

void Camera::SelectAmbient(float ambient) {
    BuildSetListOnce();
    ApplyAmbient(calib, setList, folder_, ambient);
}

}  // namespace ircam
