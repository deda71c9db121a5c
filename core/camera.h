// camera.h - one camera: everything the library keeps of it.
//
// A camera holds its calibration store and the list of its calibration-set
// files, its lens-cap calibration, the parameter block, room temperature
// and converter cache (in the store's temperature scale), its stream while
// it is open (delivery thread, frame path with reassembly, hand-over and
// counters), its address, calibration folder, the ambient temperature
// recorded while it runs, the list-built flag and its command sequence.
// Every camera is built in one place (core/library.cpp for the default
// camera, the handle registry for the others) and handed down by reference:
// nothing below core/ reaches a camera but through what it was given.
//
// The default camera is the flat API's: it lists its calibration-set files
// and reads adjtmp.dat in the current directory and opens the files in the
// library's folder. Any other camera does all of it in its own folder.
#ifndef IRCAM_CORE_CAMERA_H
#define IRCAM_CORE_CAMERA_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "acquisition/frame_path.h"
#include "acquisition/port.h"
#include "acquisition/stream_counters.h"
#include "base/library_directory.h"
#include "base/private.h"
#include "calibration/calib_data.h"
#include "calibration/file_link.h"
#include "correction/lens_calib.h"
#include "measurement/alarm.h"
#include "measurement/object_temperature.h"
#include "measurement/region_setup.h"
#include "ircam.h"
#include "platform/lock.h"

// The public handle type. The default camera's handle is its address; the
// handle of any other camera is a value its registry gave (core/library.h).
struct IrcamCamera {};

namespace ircam {

constexpr size_t kCameraAddressSize = 100;  // camera address text, with its terminator

// Waits at most this long for the delivery thread to end; the flat close
// then pauses.
constexpr int kCloseDeliveryWaitMs = 1000;
constexpr int kClosePauseMs = 300;

class Camera : public IrcamCamera {
public:
    // The default camera: its files are opened in folder (the library
    // directory), listed and adjtmp.dat read in the current directory.
    Camera(Port& port, LibraryDirectory& folder);
    // A camera of its own folder (at most 999 characters): everything is
    // read there. handle: the one its registry gave it (its messages name it).
    Camera(Port& port, const char* folder, IrcamCamera* handle);
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;
    ~Camera();

    IrcamCamera* Handle() const { return handle_; }
    bool IsDefault() const { return ownFolder_ == nullptr; }

private:
    IrcamCamera* const handle_;                     // before the store and the lens calibration, which name it
    std::unique_ptr<LibraryDirectory> ownFolder_;  // null for the default camera
    LibraryDirectory& folder_;                      // where the calibration-set files are opened
    const std::string listFolder_;                  // where they are listed; empty: the current directory

public:
    CCalibData calib;   // first: the store (builds the solver, reads adjtmp.dat)
    CLensCalib lens;    // second
    CFileLink setList;  // third
    ObjectConversions objects;  // the object parameters and the conversions with them
    AlarmBoard alarms;          // the alarm rules and their states; every stream evaluates them
    RegionSetups regions;         // the measurement regions set, for the delivery's statistics
    RegionTableCache regionTables;  // the tables of IrcamMeasureRegions under recent conditions

    // How many regions the camera holds (IrcamSetRegions).
    int32_t RegionCount() const { return regions.Count(); }
    // Whether the camera's alarm rules allow count regions: none names a
    // region at or beyond count. IrcamSetRegions refuses a count they do
    // not allow.
    bool AlarmRulesAllowRegionCount(int32_t count) { return alarms.HighestRegionNamed() < count; }
    // Held by every change of the regions or the rules across their check
    // of each other and the change itself, so that regions and rules
    // always agree; the delivery takes both under it (one measurement set).
    platform::Lock regionsAndRulesLock;
    // The number of a new measurement set: one more than the last (0 is
    // none set, and is skipped should the count ever wrap). Under
    // regionsAndRulesLock.
    uint32_t NextMeasurementSet() {
        if (++measurementSets_ == 0) measurementSets_ = 1;
        return measurementSets_;
    }

    // ---- the stream
    // OpenDevice: 1 when the stream runs (also when one was already open),
    // 0 when nothing was started. An exception (an allocation that failed)
    // leaves nothing started and goes on to the caller.
    int32_t OpenDefault(void* context, FrameCallback callback, uint16_t* frameBuffer);
    // Opens a camera of the handle API at address (host byte order):
    // selects the calibration for 24.0, joins the port, starts the delivery
    // thread (frames to callback, in a buffer of the camera's own) and sends
    // the start command. owner is the camera's own reference, held by its
    // threads. IRCAM_OK or a negative IRCAM_E_* result.
    struct HandleCallbacks {
        IrcamFrameCallback frame = nullptr;
        void* frameContext = nullptr;
        IrcamAlarmCallback alarm = nullptr;
        void* alarmContext = nullptr;
        int32_t streamTimeoutMs = 0;  // the stream is lost after this long without a frame
    };
    int32_t OpenHandle(const std::shared_ptr<Camera>& owner, uint32_t address, const HandleCallbacks& callbacks);
    // Stops the stream: 0 when one was open, -1 otherwise. pause: the flat
    // close's pause before the port is left.
    int32_t Close(bool pause);
    bool IsOpen();
    // The counters of the open stream, or of the last one until the next
    // open; all zero before the first.
    IrcamStreamStats StreamStatistics();

    // ---- commands
    // Fills the command buffer with the next sequence number and
    // code/argument and sends it; 1 when the system took the datagram, 0
    // when not (no open stream, or the send failed).
    int32_t IssueCommand(uint8_t code, uint8_t argument);
    // Sends count bytes as one datagram to the camera; 1 or 0 as above.
    int32_t SendCommand(const uint8_t* bytes, size_t count);
    // The sequence number the next command will carry.
    uint16_t NextCommandSequence();

    // ---- selection of the calibration by ambient temperature
    // Builds the calibration-set list the first time (or again after a
    // build that failed).
    void BuildSetListOnce();
    // ChangeTheDatFile: while the camera runs records ambient for
    // ApplyDeferredAmbient, otherwise selects for it at once.
    void ChangeAmbient(float ambient);
    // SetDatCompensateMode: selects for the temperature recorded last while running.
    void ApplyDeferredAmbient();
    // Selects for ambient at once, also while frames flow.
    void SelectAmbient(float ambient);

    // ---- state
    const std::atomic<bool>& RunningFlag() const { return running_; }
    bool IsRunning() const { return running_.load(std::memory_order_acquire); }
    void SetRunning(bool running) { running_.store(running, std::memory_order_release); }
    // The list-built flag: true once, for the caller that is to build the
    // list; a caller whose build failed gives the turn back.
    bool TakeListBuildTurn() { return listBuilt_.exchange(1, std::memory_order_acq_rel) == 0; }
    void ReturnListBuildTurn() { listBuilt_.store(0, std::memory_order_release); }
    // The address text (kCameraAddressSize bytes) the next OpenDefault reads.
    char* AddressText() { return address_; }
    float DeferredTemp() const { return deferredTemp_.load(std::memory_order_relaxed); }
    void SetDeferredTemp(float ambient) { deferredTemp_.store(ambient, std::memory_order_relaxed); }
    // The lens-cap calibration type, 0..255: stored only.
    int32_t LensCapType() const { return lensCapType_.load(std::memory_order_relaxed); }
    void SetLensCapType(int32_t type) { lensCapType_.store(type, std::memory_order_relaxed); }

private:
    // An open stream: its frame path, joined to the port, and its delivery thread.
    struct Session {
        std::shared_ptr<FramePath> path;
        std::unique_ptr<platform::Thread> delivery;
    };
    // Gives a new stream the camera's regions. May throw std::bad_alloc.
    void AttachRegions(FramePath& path);
    // Opens the stream to address; IRCAM_OK or a negative IRCAM_E_* result.
    int32_t Start(std::shared_ptr<FramePath> path, uint32_t address);

    Port& port_;
    uint32_t measurementSets_ = 0;  // the last set's number; under regionsAndRulesLock
    std::atomic<bool> running_{false};
    std::atomic<int> listBuilt_{0};
    char address_[kCameraAddressSize] = {};
    std::atomic<float> deferredTemp_{0.0f};
    std::atomic<int32_t> lensCapType_{0};

    // Commands come from host threads; keeps buffer and counter together.
    platform::Lock commandLock_;
    uint8_t commandBuffer_[7] = {};
    uint16_t sequence_ = 0;  // starts at 0 with the camera, never reset, wraps

    // Guards the two pointers below; held only to read or swap them and for
    // one send, never while waiting for a thread.
    platform::Lock sessionLock_;
    std::unique_ptr<Session> session_;               // the open stream, or null
    std::shared_ptr<StreamCounters> lastCounters_;   // of the open or last stream
    std::unique_ptr<uint16_t[]> frame_;              // the turned frame of a handle camera's delivery
};

}  // namespace ircam

#endif
