// frame_path.cpp - one camera's stream: the frames the port hands it, and its delivery thread.
#include "acquisition/frame_path.h"

#include <utility>

#include "acquisition/datagram.h"
#include "acquisition/reassembler.h"
#include "correction/quarter_turn.h"

namespace ircam {

FramePath::FramePath(CCalibData& calib, CLensCalib& lens, const std::atomic<bool>& running,
                     std::shared_ptr<void> owner)
    : owner(std::move(owner)),
      calib(calib),
      lens(lens),
      running(running),
      counters(std::make_shared<StreamCounters>()),
      reassembler(*counters) {}

bool FramePath::Active() const {
    return running.load(std::memory_order_acquire) && !stopped.load(std::memory_order_acquire);
}

uint8_t* FramePath::ReceiveSlot() {
    return reinterpret_cast<uint8_t*>(handOver.ProducerFrame()) +
           static_cast<size_t>(reassembler.ExpectedSegment()) * kSegmentBytes;
}

void FramePath::Take(const uint8_t* header, int length, uint32_t source, uint32_t systemDrops) {
    const Reassembler::Outcome outcome =
        reassembler.FeedInPlace(header, length, source, handOver.ProducerFrame(), systemDrops);
    if (outcome == Reassembler::Outcome::Ignored || outcome == Reassembler::Outcome::Segment) return;
    ++framesEnded;
    if (outcome != Reassembler::Outcome::HandOver) return;
    if (handOver.Publish(platform::Os().NowNs(), framesEnded)) StreamCounters::Add(counters->handOversMerged);
    StreamCounters::Add(counters->framesHandedOver);
    frameReady->Set();
}

namespace {

// Takes over the reference that the camera allocated for the thread.
std::shared_ptr<FramePath> Adopt(void* argument) {
    auto* holder = static_cast<std::shared_ptr<FramePath>*>(argument);
    std::shared_ptr<FramePath> path = std::move(*holder);
    delete holder;
    return path;
}

}  // namespace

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
    quarter_turn::Turn(frame, host);
    return true;
}

}  // namespace

bool DeliverOne(FramePath& path) {
    uint64_t stamp = 0;
    uint64_t number = 0;
    uint16_t* frame = path.handOver.Take(&stamp, &number);
    // A wake-up whose frame was already taken at the previous one brings nothing new.
    if (frame == nullptr) return path.Active();
    if (path.hostBuffer != nullptr && !DeliverInto(path, frame, path.hostBuffer)) return false;
    int32_t regionCount = 0, roomGray = 0;
    if (path.regions != nullptr && path.hostBuffer != nullptr) {
        regionCount =
            path.regions->Measure(path.hostBuffer, path.calib.Solver, path.calib.Scale(), *path.objects, &roomGray);
    }
    uint64_t now = platform::Os().NowNs();
    path.counters->lastLatencyNs.store(now >= stamp ? now - stamp : 0, std::memory_order_relaxed);
    StreamCounters::Add(path.counters->framesDelivered);
    if (path.callback != nullptr) path.callback(path.context);
    if (path.frameCallback != nullptr && path.hostBuffer != nullptr) {
        IrcamFrame delivered{};
        delivered.size = static_cast<int32_t>(sizeof delivered);
        delivered.width = kRotatedWidth;
        delivered.height = kRotatedHeight;
        delivered.pixels = path.hostBuffer;
        delivered.frameNumber = number;
        delivered.timestampNs = stamp;
        if (regionCount > 0) {
            delivered.regionCount = regionCount;
            delivered.regionStatistics = path.regions->Statistics();
            delivered.roomGray = roomGray;
        }
        path.frameCallback(path.camera, &delivered, path.frameContext);
    }
    return path.Active();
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
