// library.cpp - load-time construction and attach work.
//
// The static objects live in one object of this file, so C++ guarantees
// their order: members are constructed in declaration order and destroyed
// in reverse. The default camera's members come first in its class: the
// calibration store (which builds the solver and reads adjtmp.dat), the
// lens calibration object, the list of calibration-set files. The attach
// work runs in the constructor body, after them, on every system: the
// Windows DLL's process-attach notification has nothing left to do
// (platform/win32/platform.cpp).
#include "core/library.h"

#include <cstring>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace ircam {

namespace {

constexpr char kDefaultCameraAddress[] = "192.168.1.166";

// Constant-initialised: valid before any load-time constructor runs.
LibraryDirectory g_directory;
Port g_port;
CameraRegistry g_registry;

// The directory part of a full file name, without the trailing separator.
std::string DirectoryOf(const std::string& path, char separator) {
    size_t cut = path.find_last_of(separator);
    if (cut == std::string::npos) return std::string();
    if (cut == 0) return path.substr(0, 1);  // a file in the root keeps the root
    return path.substr(0, cut);
}

struct Library {
    Camera defaultCamera{g_port, g_directory};
    Library() { Attach(); }

    void Attach() {
        platform::Platform& os = platform::Os();
        const std::string directory = DirectoryOf(os.ModulePath(), os.PathSeparator());
        // A directory that does not fit is left empty: the selection then fills
        // it with the current directory rather than with a cut, different name.
        g_directory.Set(directory.c_str(), directory.size());
        std::memcpy(defaultCamera.AddressText(), kDefaultCameraAddress, sizeof kDefaultCameraAddress);
    }
};

Library g_library;

}  // namespace

namespace {

// A handle: (generation << (kSlotBits + 1)) | (slot << 1) | 1.
IrcamCamera* HandleOf(int slot, uintptr_t generation) {
    const uintptr_t value = (generation << (CameraRegistry::kSlotBits + 1)) | (static_cast<uintptr_t>(slot) << 1) | 1u;
    return reinterpret_cast<IrcamCamera*>(value);
}

}  // namespace

IrcamCamera* CameraRegistry::Reserve() {
    platform::LockGuard lock(lock_);
    for (int tried = 0; tried < kCapacity; ++tried) {
        const int index = (next_ + tried) % kCapacity;
        Slot& slot = slots_[index];
        if (slot.taken || slot.generation >= lastGeneration_) continue;
        slot.taken = true;
        ++slot.generation;
        next_ = (index + 1) % kCapacity;
        return HandleOf(index, slot.generation);
    }
    return nullptr;
}

void CameraRegistry::Fill(IrcamCamera* handle, std::shared_ptr<Camera> camera) {
    platform::LockGuard lock(lock_);
    Slot* slot = SlotOf(handle);
    if (slot == nullptr) return;  // none: only its opener frees a reserved slot
    slot->taken = camera != nullptr;
    slot->camera = std::move(camera);
}

CameraRegistry::Slot* CameraRegistry::SlotOf(const IrcamCamera* handle) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if ((value & 1u) == 0) return nullptr;
    Slot& slot = slots_[(value >> 1) & (kCapacity - 1)];
    if (!slot.taken || slot.generation != value >> (kSlotBits + 1)) return nullptr;
    return &slot;
}

std::shared_ptr<Camera> CameraRegistry::Find(const IrcamCamera* handle) {
    platform::LockGuard lock(lock_);
    Slot* slot = SlotOf(handle);
    return slot != nullptr ? slot->camera : nullptr;
}

std::shared_ptr<Camera> CameraRegistry::Remove(const IrcamCamera* handle) {
    platform::LockGuard lock(lock_);
    Slot* slot = SlotOf(handle);
    // A slot reserved for a camera still being built is its opener's to free.
    if (slot == nullptr || slot->camera == nullptr) return nullptr;
    slot->taken = false;
    return std::move(slot->camera);
}

Camera& DefaultCamera() { return g_library.defaultCamera; }
Port& SharedPort() { return g_port; }
CameraRegistry& OpenCameras() { return g_registry; }
LibraryDirectory& ProcessLibraryDirectory() { return g_directory; }
CCalibData& CalibStore() { return g_library.defaultCamera.calib; }
CLensCalib& LensCalib() { return g_library.defaultCamera.lens; }
CFileLink& SetList() { return g_library.defaultCamera.setList; }

}  // namespace ircam
