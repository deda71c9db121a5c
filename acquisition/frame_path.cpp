// frame_path.cpp - one camera's stream: the frames the port hands it, and its delivery thread.
#include "acquisition/frame_path.h"

#include <limits>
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

namespace {

constexpr uint64_t kNsPerMs = 1000000;

// The measurement set the delivery holds: its regions' number.
uint32_t SetNumber(const FramePath& path) { return path.regions != nullptr ? path.regions->SetNumber() : 0; }

// Takes the regions and the rules the camera holds now, together, when
// either changed since the last take: one atomic load each otherwise.
// The camera changes them under the same lock, so both are of one set.
void TakeMeasurementSet(FramePath& path) {
    const bool regionsChanged = path.regions != nullptr && path.regions->Changed();
    const bool rulesChanged = path.alarms != nullptr && path.alarms->Changed(path.alarmGeneration);
    if (!regionsChanged && !rulesChanged) return;
    std::shared_ptr<RegionSetup> givenUp;  // freed on the way out, once per change, outside the lock
    if (path.measurementLock != nullptr) path.measurementLock->Acquire();
    if (path.regions != nullptr) givenUp = path.regions->Take();
    if (path.alarms != nullptr) path.alarms->Refresh(&path.alarmGeneration, path.evaluator);
    if (path.measurementLock != nullptr) path.measurementLock->Release();
}

// Calls the host's alarm callback with event, of the delivery's measurement
// set; false when the stream closed meanwhile (the callback may close its
// own camera).
bool Raise(FramePath& path, const IrcamAlarmEvent& event) {
    if (path.alarmCallback == nullptr) return true;
    IrcamAlarmEvent stamped = event;
    stamped.measurementSet = SetNumber(path);
    path.alarmCallback(path.camera, &stamped, path.alarmContext);
    return path.Active();
}

IrcamAlarmEvent StreamEvent(int32_t kind, uint64_t frameNumber, uint64_t timestampNs) {
    IrcamAlarmEvent event{};
    event.size = static_cast<int32_t>(sizeof event);
    event.kind = kind;
    event.rule = -1;
    const bool lost = kind == IRCAM_EVENT_STREAM_LOST;
    event.state = lost ? IRCAM_ALARM_ALARM : IRCAM_ALARM_NORMAL;
    event.previousState = lost ? IRCAM_ALARM_NORMAL : IRCAM_ALARM_ALARM;
    event.value = std::numeric_limits<float>::quiet_NaN();
    event.frameNumber = frameNumber;
    event.timestampNs = timestampNs;
    return event;
}

// The frame's alarms, before its frame callback: the stream back after a
// loss, then the rules evaluated over the frame's statistics, their changes
// through the alarm callback and their states into the frame. False when
// the stream closed during a callback.
bool DeliverAlarms(FramePath& path, IrcamFrame& frame) {
    path.lastFrameNs = platform::Os().NowNs();
    path.lastFrameNumber = frame.frameNumber;
    if (path.streamLost) {
        path.streamLost = false;
        if (!Raise(path, StreamEvent(IRCAM_EVENT_STREAM_BACK, frame.frameNumber, frame.timestampNs))) return false;
    }
    if (path.alarms == nullptr) return true;
    AlarmEvaluator& evaluator = path.evaluator;
    if (evaluator.Count() == 0) return true;
    const int32_t changes =
        evaluator.Evaluate(frame.frameNumber, frame.timestampNs, frame.regionStatistics, frame.regionCount);
    path.alarms->Publish(path.alarmGeneration, evaluator);
    frame.alarmCount = evaluator.Count();
    frame.alarmStates = evaluator.States();
    for (int32_t i = 0; i < changes; ++i) {
        if (!Raise(path, evaluator.Events()[i])) return false;
    }
    return true;
}

}  // namespace

int DeliveryWaitMs(const FramePath& path, uint64_t nowNs) {
    if (path.streamTimeoutMs <= 0 || path.alarmCallback == nullptr || path.streamLost) return -1;
    const uint64_t timeoutNs = static_cast<uint64_t>(path.streamTimeoutMs) * kNsPerMs;
    const uint64_t since = nowNs >= path.lastFrameNs ? nowNs - path.lastFrameNs : 0;
    if (since >= timeoutNs) return 0;
    return static_cast<int>((timeoutNs - since + kNsPerMs - 1) / kNsPerMs);
}

bool NoteSilence(FramePath& path, uint64_t nowNs) {
    if (!path.Active()) return false;
    if (DeliveryWaitMs(path, nowNs) != 0) return true;
    path.streamLost = true;
    TakeMeasurementSet(path);  // the event carries the set in force
    return Raise(path, StreamEvent(IRCAM_EVENT_STREAM_LOST, path.lastFrameNumber, nowNs));
}

bool DeliverOne(FramePath& path) {
    uint64_t stamp = 0;
    uint64_t number = 0;
    uint16_t* frame = path.handOver.Take(&stamp, &number);
    // A wake-up whose frame was already taken at the previous one brings nothing new.
    if (frame == nullptr) return path.Active();
    if (path.hostBuffer != nullptr && !DeliverInto(path, frame, path.hostBuffer)) return false;
    TakeMeasurementSet(path);
    int32_t regionCount = 0, roomGray = 0;
    if (path.regions != nullptr && path.hostBuffer != nullptr) {
        regionCount =
            path.regions->Measure(path.hostBuffer, path.calib.Solver, path.calib.Scale(), *path.objects, &roomGray);
    }
    uint64_t now = platform::Os().NowNs();
    path.counters->lastLatencyNs.store(now >= stamp ? now - stamp : 0, std::memory_order_relaxed);
    StreamCounters::Add(path.counters->framesDelivered);
    IrcamFrame delivered{};
    delivered.size = static_cast<int32_t>(sizeof delivered);
    delivered.width = kRotatedWidth;
    delivered.height = kRotatedHeight;
    delivered.pixels = path.hostBuffer;
    delivered.frameNumber = number;
    delivered.timestampNs = stamp;
    delivered.measurementSet = SetNumber(path);
    if (regionCount > 0) {
        delivered.regionCount = regionCount;
        delivered.regionStatistics = path.regions->Statistics();
        delivered.roomGray = roomGray;
    }
    if (!DeliverAlarms(path, delivered)) return false;
    if (path.callback != nullptr) path.callback(path.context);
    if (path.frameCallback != nullptr && path.hostBuffer != nullptr) {
        path.frameCallback(path.camera, &delivered, path.frameContext);
    }
    return path.Active();
}

void DeliveryThreadMain(void* argument) {
    std::shared_ptr<FramePath> path = Adopt(argument);
    if (!path->Active()) return;
    // The stream's timeout counts from its start: a camera that never sends is lost too.
    path->lastFrameNs = platform::Os().NowNs();
    for (;;) {
        const bool signalled = path->frameReady->Wait(DeliveryWaitMs(*path, platform::Os().NowNs()));
        if (!path->Active()) return;  // woken to end: no frame, no callback
        if (!signalled) {
            if (!NoteSilence(*path, platform::Os().NowNs())) return;
            continue;
        }
        if (!DeliverOne(*path)) return;
    }
}

}  // namespace ircam
