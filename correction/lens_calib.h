// lens_calib.h - CLensCalib, the lens-cap (flat-field) calibration.
//
// On request the user covers the lens; the next 60 delivered frames run
// the calibration: the 1st, 2nd, 4th, ..., 58th are summed per pixel (30
// frames), the 60th computes for every pixel the correction that brings its
// average to the average of a 5 x 5 reference block, and from the 61st on
// every frame gets that correction added (modulo 65,536, no clamping).
#ifndef IRCAM_CORRECTION_LENS_CALIB_H
#define IRCAM_CORRECTION_LENS_CALIB_H

#include <atomic>
#include <cstdint>

#include "base/frame.h"
#include "base/private.h"
#include "ircam.h"

namespace ircam {

class CLensCalib {
public:
    // Calibration states: what the next ProcessFrame does.
    static constexpr int32_t kIdle = 0;        // nothing
    static constexpr int32_t kRequested = 1;   // starts the sums with this frame
    static constexpr int32_t kCollecting = 2;  // 2..59: counts frames, adds every other one
    static constexpr int32_t kComputing = 60;  // computes the corrections
    static constexpr int32_t kCorrecting = 61; // adds the corrections

    // Frames summed, and the step between them: the states 1..59 take them.
    static constexpr int32_t kFramesToTake = 30;
    static constexpr int32_t kFrameStep = 2;
    static_assert(kFramesToTake * kFrameStep == kComputing, "the last summed frame comes just before computing");

    // The reference block: rows 101..105, columns 183..187 of the RawFrame.
    static constexpr int kReferenceFirstRow = 101;
    static constexpr int kReferenceFirstColumn = 183;
    static constexpr int kReferenceSize = 5;

    // subject: the camera its messages are about (null: none).
    explicit CLensCalib(IrcamCamera* subject = nullptr);
    CLensCalib(const CLensCalib&) = delete;
    CLensCalib& operator=(const CLensCalib&) = delete;

    // One step per delivered frame (a RawFrame), on the delivery thread.
    // A request made since the previous step starts a new calibration with
    // this frame. State 60 shows the completion message and returns once it
    // has been dismissed; state 61 corrects the frame in place. Null is ignored.
    void ProcessFrame(uint16_t* frame);

    // The start of a step that needs no frame of its own, so that the
    // delivery can fold it into the gain and offset pass. Takes the requests
    // made since the previous step, as ProcessFrame does. True when the
    // step only adds corrections (*corrections: the table, state 61) or does
    // nothing (*corrections null, idle); the caller then adds them itself
    // and does not call ProcessFrame. False while a calibration runs: its
    // sums need the corrected frame, so ProcessFrame must run on it.
    bool BeginFoldedStep(const int32_t** corrections);

    // Prompts for the lens cap and, once the prompt is dismissed, requests a
    // new calibration. Host thread; blocks while the prompt is shown.
    void BeginHand();
    // BeginHand unless a calibration is under way or another caller's
    // request is being made (its prompt may be open): then false, with no
    // prompt. Of callers at once, exactly one makes its request.
    bool BeginHandIfIdle();

    // True once a calibration has finished and its message was dismissed;
    // false from the first frame of a calibration until then. Any thread.
    bool IsDone() const;
    // True from a request (from the start of its prompt, when made by
    // BeginHandIfIdle) until its calibration has computed its corrections
    // (its completion message may still be open). Any thread.
    bool UnderWay() const;

    // For tests and diagnostics (delivery thread, or after it has stopped):
    int32_t State() const;
    int32_t HandFrameCount() const;
    // handTable: the per-pixel sums while collecting, the corrections after.
    const int32_t* HandTable() const;

private:
    // The states from a taken request until the corrections are computed.
    static bool InCalibration(int32_t s) { return s >= kRequested && s <= kComputing; }
    void TakeRequests();
    void Collect(const uint16_t* frame, bool first);
    void Compute();
    void Correct(uint16_t* frame) const;

    IrcamCamera* const subject_;
    // Set by the delivery thread, read by host threads.
    std::atomic<bool> done;
    int32_t handTable[kFramePixels];
    // Only the delivery thread writes these; atomic so that a diagnostic
    // read from elsewhere is well defined.
    std::atomic<int32_t> state;
    const int32_t frameStep;
    std::atomic<int32_t> handFrameCount;

    // The hand-over of requests: BeginHand counts them, and the step that
    // starts on the delivery thread compares the count with the last one it
    // took. A request can thus neither be lost nor be overwritten by the
    // successor state of a step that was running when it came.
    std::atomic<uint32_t> requestsMade;
    // The requests already taken. Normally only the delivery thread touches
    // it, but the thread of a closed session may still be finishing its last
    // step while a later session's thread runs, so it is atomic too.
    std::atomic<uint32_t> requestsTaken;
    // Reserved by BeginHandIfIdle from its check to its request, so that no
    // second caller passes the check meanwhile.
    std::atomic<bool> requesting;
};

}  // namespace ircam

#endif
