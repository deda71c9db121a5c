// frame_path.h - one camera's stream: its reassembly, hand-over, delivery
// thread and counters.
//
// A camera builds one FramePath each time it opens; the shared port
// (acquisition/port.h) feeds it the datagrams from the camera's address on
// its receiver thread, and the camera's delivery thread corrects, turns and
// delivers the frames it hands over. The camera and its delivery thread
// each hold their own shared reference, so the state lives as long as the
// last of them needs it: a delivery thread that outlives the close (a host
// callback that does not return) keeps its own stream's state alive and
// never sees a later stream's. The receiver holds no reference: the port
// lets it use a stream only until the camera leaves.
// Everything is allocated here, once per stream; nothing is allocated per
// datagram or per frame.
#ifndef IRCAM_ACQUISITION_FRAME_PATH_H
#define IRCAM_ACQUISITION_FRAME_PATH_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "acquisition/hand_over.h"
#include "acquisition/reassembler.h"
#include "acquisition/stream_counters.h"
#include "base/private.h"
#include "calibration/calib_data.h"
#include "correction/lens_calib.h"
#include "ircam.h"
#include "measurement/alarm.h"
#include "measurement/object_temperature.h"
#include "measurement/region_setup.h"
#include "platform/platform.h"

namespace ircam {

struct FramePath {
    // calib corrects and lens calibrates every delivered frame; running is
    // the camera's running flag. owner keeps what the three belong to alive
    // (null where they outlive every stream, as the default camera's do).
    FramePath(CCalibData& calib, CLensCalib& lens, const std::atomic<bool>& running,
              std::shared_ptr<void> owner = nullptr);
    FramePath(const FramePath&) = delete;
    FramePath& operator=(const FramePath&) = delete;

    const std::shared_ptr<void> owner;
    CCalibData& calib;
    CLensCalib& lens;
    const std::atomic<bool>& running;

    // Set before the stream joins the port, constant while it runs.
    std::unique_ptr<platform::Event> frameReady;  // auto-reset: signals merge
    uint32_t cameraAddress = 0;                   // host byte order
    // The flat delivery: the host's buffer (a RotatedFrame, or null) and callback.
    FrameCallback callback = nullptr;
    uint16_t* hostBuffer = nullptr;
    void* context = nullptr;
    // The handle delivery: called after the frame was written into hostBuffer.
    IrcamFrameCallback frameCallback = nullptr;
    IrcamCamera* camera = nullptr;
    void* frameContext = nullptr;
    // The alarms: the camera's rules (null: none are evaluated), the host's
    // alarm callback and the stream's timeout (0: never lost).
    AlarmBoard* alarms = nullptr;
    IrcamAlarmCallback alarmCallback = nullptr;
    void* alarmContext = nullptr;
    int32_t streamTimeoutMs = 0;
    std::shared_ptr<StreamCounters> counters;
    // The camera's object parameters and its regions: with regions set, each
    // frame's statistics are computed after it is in hostBuffer, before the
    // callbacks (null: never).
    const ObjectConversions* objects = nullptr;
    std::unique_ptr<RegionMeter> regions;
    // Held by the camera across every change of its regions or rules: the
    // delivery takes both under it, so they are always of one measurement
    // set (null: taken without it).
    platform::Lock* measurementLock = nullptr;

    // Set for good when this stream is closed; together with the camera's
    // running flag it decides whether the threads go on.
    std::atomic<bool> stopped{false};
    bool Active() const;

    FrameHandOver handOver;
    // The port's receiver thread alone works these.
    Reassembler reassembler;
    uint64_t framesEnded = 0;  // frames whose segment 15 came, whole or dropped: the frame numbers

    // Takes one datagram that the port received for this camera: its header
    // in header, its payload already in ReceiveSlot(). Hands a whole frame
    // over to the delivery thread as the reassembler says.
    void Take(const uint8_t* header, int length, uint32_t source, uint32_t systemDrops);
    // Where the payload of the next datagram belongs: the place of the
    // segment expected next in the frame being assembled. Until a datagram
    // fills it, the place holds nothing of the frame.
    uint8_t* ReceiveSlot();

    // The delivery thread alone works these: its copy of the rules (loaded
    // when the board's generation moves), and the stream's watch.
    AlarmEvaluator evaluator;
    uint64_t alarmGeneration = AlarmBoard::kNoGeneration;
    uint64_t lastFrameNs = 0;     // when the delivery last took a frame (or began)
    uint64_t lastFrameNumber = 0; // the number of that frame; 0 before the first
    bool streamLost = false;      // IRCAM_EVENT_STREAM_LOST raised, no frame since
};

// The delivery thread's entry. argument: a std::shared_ptr<FramePath>*
// allocated with new; the thread takes it over (and deletes it when it ends).
void DeliveryThreadMain(void* argument);

// One pass of the delivery loop, for tests that drive it without a thread:
// takes the newest handed-over frame (if any), corrects and turns it into
// the host buffer, measures the regions there and calls the callbacks. False when the thread would end.
bool DeliverOne(FramePath& path);

// The delivery thread's wait for the next frame: at most until the stream
// timeout runs out since the last frame (ms, rounded up), or -1 (no limit)
// when the stream has no timeout, no alarm callback, or is lost already.
int DeliveryWaitMs(const FramePath& path, uint64_t nowNs);
// The wait ended without a frame at nowNs: raises IRCAM_EVENT_STREAM_LOST
// when the timeout has run out since the last frame. False when the
// thread would end (the stream closed, maybe by the alarm callback).
bool NoteSilence(FramePath& path, uint64_t nowNs);

}  // namespace ircam

#endif
