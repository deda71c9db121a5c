// camera_params.h - a camera's parameter block.
#ifndef IRCAM_MEASUREMENT_CAMERA_PARAMS_H
#define IRCAM_MEASUREMENT_CAMERA_PARAMS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/private.h"
#include "ircam.h"
#include "measurement/sequenced_words.h"
#include "platform/lock.h"

namespace ircam {

// The fields the conversions use, from one consistent block.
struct CalibrationModel {
    double coefficients[5];       // c0..c4
    double referenceTemperature;  // T0
    double temperatureOffset;
    // Changes with every published block (never the same for two blocks
    // published in a row): what is derived from a block may be kept under it.
    uint32_t version;
};

// The block of the calibration-set file read last. Beside the live block
// that GetCameraParameter hands to the host, it is kept as words under a
// sequence count (sequenced_words.h), so that conversions never wait for
// each other and never see half of a replacement. A reader that keeps
// meeting a writer (one preempted in the middle of its stores) falls back
// to the writers' lock after a bounded number of attempts.
// Constant-initialised: all zero until a block is published.
class ParameterBlock {
public:
    constexpr ParameterBlock() noexcept : live_{}, words_{}, writeLock_{} {}
    ParameterBlock(const ParameterBlock&) = delete;
    ParameterBlock& operator=(const ParameterBlock&) = delete;

    // The live block; the library only reads it through Snapshot and only
    // writes it through Publish.
    CameraParams* Live() { return &live_; }

    // Replaces the block whole. Allocation-free.
    void Publish(const CameraParams& params);

    // One consistent copy of the block. Lock-free in the common case.
    CameraParams Snapshot() const;

    // The conversions' fields of one consistent block, read so that they
    // stay in registers: handed over through memory, its fields were read
    // back wider than they were written, which stalls the load until the
    // stores have left.
    CalibrationModel Model() const {
        CalibrationModel model;
        if (TryReadModel(&model)) return model;  // one straight attempt in the common case
        return ModelContended();
    }

    // One attempt: false when a writer was at work (Model then waits for
    // it). Reads straight into the caller's model, with no copy of a
    // returned one in between (GrayConverter reads into its own).
    bool TryReadModel(CalibrationModel* model) const {
        const uint32_t before = words_.BeginRead();
        const uint64_t c0 = words_.Word(0);
        const uint64_t c1 = words_.Word(1);
        const uint64_t c2 = words_.Word(2);
        const uint64_t c3 = words_.Word(3);
        const uint64_t c4 = words_.Word(4);
        const uint64_t t0 = words_.Word(kWordT0);
        const uint64_t offsetLow = words_.Word(kWordOffsetLow);
        const uint64_t offsetHigh = words_.Word(kWordOffsetLow + 1);
        if (!words_.Validate(before)) return false;
        model->coefficients[0] = DoubleFromBits(c0);
        model->coefficients[1] = DoubleFromBits(c1);
        model->coefficients[2] = DoubleFromBits(c2);
        model->coefficients[3] = DoubleFromBits(c3);
        model->coefficients[4] = DoubleFromBits(c4);
        model->referenceTemperature = DoubleFromBits(t0);
        // The offset's bytes are the second half of one word and the first
        // half of the next, in memory order.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        model->temperatureOffset = DoubleFromBits((offsetLow << kOffsetShift) | (offsetHigh >> (64 - kOffsetShift)));
#else
        model->temperatureOffset = DoubleFromBits((offsetLow >> kOffsetShift) | (offsetHigh << (64 - kOffsetShift)));
#endif
        model->version = before;
        return true;
    }

private:
    static constexpr int kWords = static_cast<int>((sizeof(CameraParams) + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    // Word positions of the fields the conversions read.
    static constexpr int kWordT0 = offsetof(CameraParams, ReferenceTemperature) / 8;      // 10, aligned
    static constexpr int kWordOffsetLow = offsetof(CameraParams, TemperatureOffset) / 8;  // 13: spans 13 and 14
    static constexpr unsigned kOffsetShift = (offsetof(CameraParams, TemperatureOffset) % 8) * 8;  // 32 bits
    static_assert(offsetof(CameraParams, Coefficients) == 0, "coefficients in words 0..4");
    static_assert(offsetof(CameraParams, ReferenceTemperature) % 8 == 0, "T0 is one whole word");
    static_assert(kOffsetShift == 32, "the offset starts in the middle of a word");

    static double DoubleFromBits(uint64_t bits) {
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }

    // The rare case of a writer met: more attempts, then the writers' lock.
    CalibrationModel ModelContended() const;

    CameraParams live_;
    SequencedWords<kWords> words_;
    mutable platform::Lock writeLock_;  // serialises writers; also the readers' fallback
};

}  // namespace ircam

#endif
