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

#include <cstdint>
#include <memory>

#include "acquisition/port.h"
#include "base/library_directory.h"
#include "base/private.h"
#include "core/camera.h"

namespace ircam {

// The cameras of the handle API that are open, and their handles.
//
// A handle is no address: it names a slot of the registry and that slot's
// generation, which grows each time the slot is taken, so the handle of a
// closed camera never comes to name the camera that takes its slot (or its
// memory) next. Every call checks both before anything is done with a
// handle: a closed or never-opened handle is not found, whatever its value.
// Handles are odd, so none is ever the (aligned) address of the default
// camera, whose handle is that address. Slots are taken in turn, so the
// generations of all of them are used up evenly; a slot whose generation
// is used up is never taken again (a handle then never repeats; with
// 32-bit pointers that is after 2^31 opens, on 64-bit systems never).
class CameraRegistry {
public:
    static constexpr int kCapacity = PortSession::kSlots;
    static constexpr int kSlotBits = 6;
    static_assert(kCapacity == 1 << kSlotBits, "a handle holds its slot in kSlotBits bits");
    // The last generation of a slot (its first is 1): what a handle holds above its slot.
    static constexpr uintptr_t kLastGeneration = UINTPTR_MAX >> (kSlotBits + 1);

    // lastGeneration: a smaller last generation, for tests.
    constexpr explicit CameraRegistry(uintptr_t lastGeneration = kLastGeneration) noexcept
        : lastGeneration_(lastGeneration) {}
    CameraRegistry(const CameraRegistry&) = delete;
    CameraRegistry& operator=(const CameraRegistry&) = delete;

    // Takes a slot and builds the camera there: make(handle) returns the
    // camera for the new handle (built outside the registry's lock; until it
    // returns, the slot finds nothing). The camera, or null when no slot is
    // free. An exception of make frees the slot and goes on to the caller.
    template <typename Make>
    std::shared_ptr<Camera> Add(Make&& make) {
        IrcamCamera* handle = Reserve();
        if (handle == nullptr) return nullptr;
        std::shared_ptr<Camera> camera;
        try {
            camera = make(handle);
        } catch (...) {
            Fill(handle, nullptr);
            throw;
        }
        Fill(handle, camera);
        return camera;
    }
    // The open camera of handle, or null.
    std::shared_ptr<Camera> Find(const IrcamCamera* handle);
    // Takes the camera of handle out and frees its slot (null when it is not open).
    std::shared_ptr<Camera> Remove(const IrcamCamera* handle);

private:
    struct Slot {
        uintptr_t generation = 0;  // of the handle given out last; 0: never taken
        bool taken = false;        // reserved or holding a camera
        std::shared_ptr<Camera> camera;
    };
    // Takes the next free slot with a generation left: its new handle, or null.
    IrcamCamera* Reserve();
    // Puts camera into handle's reserved slot; null frees the slot.
    void Fill(IrcamCamera* handle, std::shared_ptr<Camera> camera);
    // The slot of handle while it is taken with handle's generation, or null; the lock is held.
    Slot* SlotOf(const IrcamCamera* handle);

    const uintptr_t lastGeneration_;
    platform::Lock lock_;
    int next_ = 0;  // the slot tried first by the next Reserve
    Slot slots_[kCapacity];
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
