// lens_calib.cpp - the lens-cap calibration state machine.
#include "correction/lens_calib.h"

#include <cstring>

#include "base/messages.h"
#include "platform/message_route.h"

namespace ircam {

namespace {

// Runs a calibration as a state machine that advances one state per delivered frame. Host threads
// only raise requestsMade; the delivery thread compares it with requestsTaken, so it alone moves
// the state and writes handTable. That one table first holds the per-pixel sums and is then
// overwritten by the corrections, so its meaning depends on the state.
constexpr unsigned kStyleOk = 0x00u;

}  // namespace

CLensCalib::CLensCalib(IrcamCamera* subject)
    : subject_(subject),
      done(false), state(kIdle), frameStep(kFrameStep), handFrameCount(0), requestsMade(0),
      requestsTaken(0), requesting(false) {
    std::memset(handTable, 0, sizeof handTable);
}

void CLensCalib::BeginHand() {
    platform::ShowMessage(subject_, kPromptCoverLens, kCaptionNotice, kStyleOk);
    // Counted only after the prompt returns, so no frame delivered while it is open starts this
    // calibration.
    requestsMade.fetch_add(1, std::memory_order_acq_rel);
}

bool CLensCalib::BeginHandIfIdle() {
    // The reservation first: the check and the request are then one step
    // for every other caller of this function.
    bool expected = false;
    if (!requesting.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
    // Both tests are needed: a request that no frame has taken yet shows only in the counters, not
    // in the state.
    const bool idle = requestsMade.load(std::memory_order_acquire) == requestsTaken.load(std::memory_order_acquire) &&
                      !InCalibration(state.load(std::memory_order_acquire));
    if (idle) {
        try {
            BeginHand();
        } catch (...) {
            // Without this release a throwing prompt would leave the reservation set, and every
            // later call would return false.
            requesting.store(false, std::memory_order_release);
            throw;
        }
    }
    // From here on the request made keeps UnderWay true until the frames took it.
    requesting.store(false, std::memory_order_release);
    return idle;
}

bool CLensCalib::IsDone() const { return done.load(std::memory_order_acquire); }
bool CLensCalib::UnderWay() const {
    // The checks follow a request's path from reservation to counter to state.
    if (requesting.load(std::memory_order_acquire)) return true;
    if (requestsMade.load(std::memory_order_acquire) != requestsTaken.load(std::memory_order_acquire)) return true;
    return InCalibration(state.load(std::memory_order_acquire));
}
int32_t CLensCalib::State() const { return state.load(std::memory_order_relaxed); }
int32_t CLensCalib::HandFrameCount() const { return handFrameCount.load(std::memory_order_relaxed); }
const int32_t* CLensCalib::HandTable() const { return handTable; }

void CLensCalib::TakeRequests() {
    // Take the requests made since the last step: the newest starts over.
    const uint32_t made = requestsMade.load(std::memory_order_acquire);
    // Several waiting requests collapse into one: with 5 made and 3 taken, taken becomes 5 and a
    // single calibration starts. Comparing for inequality also survives the counter wrapping.
    if (made != requestsTaken.load(std::memory_order_relaxed)) {
        requestsTaken.store(made, std::memory_order_relaxed);
        state.store(kRequested, std::memory_order_release);
    }
}

bool CLensCalib::BeginFoldedStep(const int32_t** corrections) {
    TakeRequests();
    const int32_t s = state.load(std::memory_order_acquire);
    if (s == kCorrecting) {
        *corrections = handTable;
        return true;
    }
    *corrections = nullptr;
    // The null table means "nothing to add" only together with true; with false the caller still
    // owes this frame to ProcessFrame.
    return s == kIdle;
}

void CLensCalib::ProcessFrame(uint16_t* frame) {
    if (frame == nullptr) return;
    TakeRequests();

    const int32_t s = state.load(std::memory_order_acquire);
    if (s == kRequested) {
        done.store(false, std::memory_order_release);
        Collect(frame, true);
        state.store(kCollecting, std::memory_order_release);
    } else if (s >= kCollecting && s < kComputing) {
        // Even states 2 to 58 add 29 frames to the one stored in state 1, which makes 30; state 59
        // only counts on to 60.
        if (s % frameStep == 0) Collect(frame, false);
        state.store(s + 1, std::memory_order_release);
    } else if (s == kComputing) {
        Compute();
        // This frame itself stays uncorrected; the next one is the first to get the table.
        state.store(kCorrecting, std::memory_order_release);
        // Blocks the delivery thread until dismissed; no lock is held here.
        platform::ShowMessage(subject_, kCalibrationFinished, kCaptionNotice, kStyleOk);
        done.store(true, std::memory_order_release);
    } else if (s == kCorrecting) {
        Correct(frame);
    }
}

void CLensCalib::Collect(const uint16_t* frame, bool first) {
    if (first) {
        for (int i = 0; i < kFramePixels; ++i) handTable[i] = frame[i];
        handFrameCount.store(1, std::memory_order_relaxed);
    } else {
        // Thirty frames of at most 65,535 sum to 1,966,050, well within 32 bits.
        for (int i = 0; i < kFramePixels; ++i) handTable[i] += frame[i];
        handFrameCount.store(handFrameCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
}

void CLensCalib::Compute() {
    int32_t count = handFrameCount.load(std::memory_order_relaxed);
    if (count == 0) {
        count = 1;
        handFrameCount.store(1, std::memory_order_relaxed);
    }
    // The sums are never negative, so the divisions round down.
    int32_t blockSum = 0;
    for (int row = kReferenceFirstRow; row < kReferenceFirstRow + kReferenceSize; ++row) {
        for (int column = kReferenceFirstColumn; column < kReferenceFirstColumn + kReferenceSize; ++column) {
            blockSum += handTable[row * kFrameWidth + column] / count;
        }
    }
    // Taken before the loop below, which overwrites the block's own sums.
    const int32_t mean = blockSum / (kReferenceSize * kReferenceSize);
    // With a mean of 1,000, a sum of 30,600 over 30 frames averages 1,020 and leaves -20.
    for (int i = 0; i < kFramePixels; ++i) handTable[i] = mean - handTable[i] / count;
}

void CLensCalib::Correct(uint16_t* frame) const {
    // Only the low 16 bits of the sum remain: 10 with a correction of -20 is 65,526.
    for (int i = 0; i < kFramePixels; ++i) {
        frame[i] = static_cast<uint16_t>(static_cast<uint32_t>(frame[i]) + static_cast<uint32_t>(handTable[i]));
    }
}

}  // namespace ircam
