// hand_over.h - passes whole frames from the receiver to the delivery thread.
//
// A triple buffer: the receiver assembles into its own buffer, the delivery
// thread works in its own, and the third holds the frame handed over last.
// Publish and Take exchange a buffer with that middle slot in one atomic
// step, so neither thread ever waits for the other, and the delivery thread
// always gets the newest handed-over frame whole. A frame published while
// the previous one was still untaken replaces it (a merged hand-over).
//
// One producer thread (Publish, ProducerFrame) and one consumer thread
// (Take). The buffers are allocated once, at construction.
#ifndef IRCAM_ACQUISITION_HAND_OVER_H
#define IRCAM_ACQUISITION_HAND_OVER_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/frame.h"
#include "base/private.h"

namespace ircam {

class FrameHandOver {
public:
    FrameHandOver();

    // The buffer the receiver assembles the next frame in.
    uint16_t* ProducerFrame() { return Buffer(back_); }

    // Hands over the producer frame, stamped with stampNs and its number,
    // and gives the producer another buffer. Returns true when it replaced a
    // frame the consumer had not taken yet.
    bool Publish(uint64_t stampNs, uint64_t number = 0);

    // The newest frame handed over since the last Take (with its stamp and
    // number), or null when there is none. The buffer stays the consumer's
    // until its next Take.
    uint16_t* Take(uint64_t* stampNs = nullptr, uint64_t* number = nullptr);

private:
    static constexpr unsigned kFresh = 4;  // middle slot holds an untaken frame
    uint16_t* Buffer(unsigned index) { return frames_.get() + static_cast<size_t>(index) * kFramePixels; }

    std::unique_ptr<uint16_t[]> frames_;
    std::atomic<uint64_t> stamps_[3];
    std::atomic<uint64_t> numbers_[3];
    unsigned back_ = 0;                 // producer's buffer
    std::atomic<unsigned> middle_{1};   // index | kFresh
    unsigned front_ = 2;                // consumer's buffer
};

}  // namespace ircam

#endif
