// frame_path.h - what one device session's receiver and delivery threads share.
//
// OpenDevice builds one FramePath per session and gives each of the two
// threads its own shared reference, so the state lives as long as the last
// of them needs it: a thread that outlives CloseDevice (a host callback that
// does not return) keeps its own session's state alive and never sees a
// later session's. Everything is allocated here, once per session; nothing
// is allocated per datagram or per frame.
#ifndef IRCAM_ACQUISITION_FRAME_PATH_H
#define IRCAM_ACQUISITION_FRAME_PATH_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "acquisition/hand_over.h"
#include "acquisition/stream_counters.h"
#include "base/private.h"
#include "calibration/calib_data.h"
#include "correction/lens_calib.h"
#include "ircam.h"
#include "platform/platform.h"

namespace ircam {

struct FramePath {
    // calib corrects and lens calibrates every delivered frame; running is
    // the process-wide running flag. All three outlive the session.
    FramePath(CCalibData& calib, CLensCalib& lens, const std::atomic<bool>& running);
    FramePath(const FramePath&) = delete;
    FramePath& operator=(const FramePath&) = delete;

    CCalibData& calib;
    CLensCalib& lens;
    const std::atomic<bool>& running;

    // Set before the threads start, constant while they run.
    std::unique_ptr<platform::UdpSocket> socket;  // released by CloseDevice once the receiver ended
    std::unique_ptr<platform::Event> frameReady;  // auto-reset: signals merge
    uint32_t cameraAddress = 0;                   // host byte order
    FrameCallback callback = nullptr;
    uint16_t* hostBuffer = nullptr;               // RotatedFrame, or null
    void* context = nullptr;
    std::shared_ptr<StreamCounters> counters;

    // Cleared for good when this session is closed; together with the
    // process-wide running flag it decides whether the threads go on.
    std::atomic<bool> stopped{false};
    bool Active() const;

    FrameHandOver handOver;
    std::unique_ptr<uint8_t[]> receiveBuffer;  // one datagram
};

// Thread entries. argument: a std::shared_ptr<FramePath>* allocated with
// new; the thread takes it over (and deletes it when it ends).
void ReceiverThreadMain(void* argument);
void DeliveryThreadMain(void* argument);

// One pass of each thread's loop body, for tests that drive the loops
// without threads. ReceiveOne receives and handles one datagram;
// DeliverOne takes the newest handed-over frame (if any), corrects and
// rotates it into the host buffer and calls the callback. Both return
// false when the thread would end.
bool ReceiveOne(FramePath& path, class Reassembler& reassembler);
bool DeliverOne(FramePath& path);

}  // namespace ircam

#endif
