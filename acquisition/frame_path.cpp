// frame_path.cpp - the receiver thread and the delivery thread.
#include "acquisition/frame_path.h"

#include "acquisition/datagram.h"
#include "acquisition/reassembler.h"
#include "acquisition/rotate.h"

namespace ircam {

FramePath::FramePath(CCalibData& calib, CLensCalib& lens, const std::atomic<bool>& running)
    : calib(calib),
      lens(lens),
      running(running),
      counters(std::make_shared<StreamCounters>()),
      receiveBuffer(new uint8_t[kReceiveBufferBytes]()) {}

bool FramePath::Active() const {
    return running.load(std::memory_order_acquire) && !stopped.load(std::memory_order_acquire);
}

namespace {

// Takes over the reference that OpenDevice allocated for the thread.
std::shared_ptr<FramePath> Adopt(void* argument) {
    auto* holder = static_cast<std::shared_ptr<FramePath>*>(argument);
    std::shared_ptr<FramePath> path = std::move(*holder);
    delete holder;
    return path;
}

}  // namespace

bool ReceiveOne(FramePath& path, Reassembler& reassembler) {
    uint32_t source = 0;
    // Scattered: the header into the receive buffer, the payload straight
    // into the frame being assembled at the place of the segment expected
    // next, and whatever a longer datagram holds beyond that into the rest
    // of the receive buffer, so that the longest datagram taken is still
    // kReceiveBufferBytes.
    uint8_t* header = path.receiveBuffer.get();
    uint16_t* frame = path.handOver.ProducerFrame();
    uint8_t* slot = reinterpret_cast<uint8_t*>(frame) +
                    static_cast<size_t>(reassembler.ExpectedSegment()) * kSegmentBytes;
    const platform::UdpSocket::Piece pieces[3] = {
        {header, static_cast<int>(kPayloadOffset)},
        {slot, static_cast<int>(kSegmentBytes)},
        {header + kPayloadOffset, kReceiveBufferBytes - static_cast<int>(kFrameDatagramBytes)},
    };
    int length = path.socket->ReceiveScatter(pieces, 3, &source);
    Reassembler::Outcome outcome = reassembler.FeedInPlace(header, length, source, frame,
                                                           length >= 0 ? path.socket->SystemDrops() : 0);
    if (outcome == Reassembler::Outcome::HandOver) {
        if (path.handOver.Publish(platform::Os().NowNs())) StreamCounters::Add(path.counters->handOversMerged);
        StreamCounters::Add(path.counters->framesHandedOver);
        path.frameReady->Set();
    }
    return path.Active();
}

namespace {

// The delivery step into the host buffer. While the lens step only adds its
// corrections, or has nothing to do, the whole step is one pass from the
// handed-over frame into the host buffer. During a lens-cap calibration its
// sums need the corrected frame itself: the steps then run one by one.
// Returns false, having written nothing into host, when the session closed
// while the lens step was blocked.
bool DeliverInto(FramePath& path, uint16_t* frame, uint16_t* host) {
    const int32_t* corrections = nullptr;
    if (path.lens.BeginFoldedStep(&corrections)) {
        path.calib.CorrectAndTurn(frame, corrections, host);
        return true;
    }
    path.calib.ApplyGainOffset(frame);
    path.lens.ProcessFrame(frame);
    // The lens step can block in its completion message for as long as the
    // user takes; CloseDevice may have given up waiting meanwhile, and the
    // host may have freed the buffer or opened a new session on it. A closed
    // session's thread touches the host no more.
    if (!path.Active()) return false;
    RotateQuarterClockwise(frame, host);
    return true;
}

}  // namespace

bool DeliverOne(FramePath& path) {
    uint64_t stamp = 0;
    uint16_t* frame = path.handOver.Take(&stamp);
    // A wake-up whose frame was already taken at the previous one brings nothing new.
    if (frame == nullptr) return path.Active();
    if (path.hostBuffer != nullptr && !DeliverInto(path, frame, path.hostBuffer)) return false;
    uint64_t now = platform::Os().NowNs();
    path.counters->lastLatencyNs.store(now >= stamp ? now - stamp : 0, std::memory_order_relaxed);
    StreamCounters::Add(path.counters->framesDelivered);
    if (path.callback != nullptr) path.callback(path.context);
    return path.Active();
}

void ReceiverThreadMain(void* argument) {
    std::shared_ptr<FramePath> path = Adopt(argument);
    Reassembler reassembler(*path->counters);
    reassembler.Start(path->cameraAddress);
    if (!path->Active()) return;
    while (ReceiveOne(*path, reassembler)) {
    }
}

void DeliveryThreadMain(void* argument) {
    std::shared_ptr<FramePath> path = Adopt(argument);
    if (!path->Active()) return;
    for (;;) {
        path->frameReady->Wait(-1);
        if (!path->Active()) return;  // woken to end: no frame, no callback
        if (!DeliverOne(*path)) return;
    }
}

}  // namespace ircam
