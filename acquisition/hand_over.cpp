// hand_over.cpp - the triple buffer between receiver and delivery thread.
#include "acquisition/hand_over.h"

#include "base/frame.h"

namespace ircam {


FrameHandOver::FrameHandOver() : frames_(new uint16_t[3 * static_cast<size_t>(kFramePixels)]()) {
    for (auto& stamp : stamps_) stamp.store(0, std::memory_order_relaxed);
    for (auto& number : numbers_) number.store(0, std::memory_order_relaxed);
}

bool FrameHandOver::Publish(uint64_t stampNs, uint64_t number) {
    stamps_[back_].store(stampNs, std::memory_order_relaxed);
    numbers_[back_].store(number, std::memory_order_relaxed);
    // Release: the frame's bytes and stamp are visible to whoever takes it.
    unsigned previous = middle_.exchange(back_ | kFresh, std::memory_order_acq_rel);
    back_ = previous & 3u;
    return (previous & kFresh) != 0;
}

uint16_t* FrameHandOver::Take(uint64_t* stampNs, uint64_t* number) {
    if ((middle_.load(std::memory_order_relaxed) & kFresh) == 0) return nullptr;
    // Acquire: the producer finished writing the buffer before it published it.
    unsigned previous = middle_.exchange(front_, std::memory_order_acq_rel);
    front_ = previous & 3u;
    if (stampNs != nullptr) *stampNs = stamps_[front_].load(std::memory_order_relaxed);
    if (number != nullptr) *number = numbers_[front_].load(std::memory_order_relaxed);
    return Buffer(front_);
}

}  // namespace ircam
