// frame_store.cpp - the ring of recent frames and the wait for a newer one.
#include "frame_store.h"

#include <algorithm>

namespace ircam::view {

namespace {
size_t Slot(uint64_t id) { return static_cast<size_t>(id % FrameStore::kSlots); }
}  // namespace

// The whole ring is allocated here, so Push only copies into it.
FrameStore::FrameStore() : frames_(static_cast<size_t>(kSlots) * kPixels) {}

void FrameStore::Push(const uint16_t* frame, Clock::time_point now, Origin origin) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Numbers start at 1, leaving 0 to mean "no frame". Number 33 lands in slot 1 and
        // overwrites frame 1.
        const uint64_t id = newest_ + 1;
        std::copy(frame, frame + kPixels, frames_.begin() + static_cast<std::ptrdiff_t>(Slot(id) * kPixels));
        times_[Slot(id)] = now;
        origins_[Slot(id)] = origin;
        newest_ = id;
    }
    // All are woken because WaitNewer and WaitFor share this condition with different predicates.
    // The lock is already released, so they need not wait for this thread.
    pushed_.notify_all();
}

uint64_t FrameStore::WaitNewer(uint64_t after, std::chrono::milliseconds timeout, uint16_t* out,
                               Clock::time_point* arrived) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    // The wait returns with the mutex held again, so the count of waiters is changed under the
    // lock on both sides.
    const bool newer = pushed_.wait_for(lock, timeout, [&] { return woken_ || newest_ > after; });
    --waiting_;
    // After Wake a newer frame is still handed out if there is one; otherwise the result is 0.
    if (!newer || newest_ <= after) return 0;
    auto from = frames_.begin() + static_cast<std::ptrdiff_t>(Slot(newest_) * kPixels);
    std::copy(from, from + kPixels, out);
    if (arrived) *arrived = times_[Slot(newest_)];
    return newest_;
}

bool FrameStore::WaitFor(uint64_t id, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return pushed_.wait_for(lock, timeout, [&] { return woken_ || newest_ >= id; }) && newest_ >= id;
}

bool FrameStore::Copy(uint64_t id, uint16_t* out, Origin* origin) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The test against newest_ comes first, as the unsigned subtraction would wrap for a later id.
    // With newest_ at 40, frames 9 to 40 are held: 40 - 9 is 31, while 40 - 8 is 32 and is
    // refused.
    if (id == 0 || id > newest_ || newest_ - id >= static_cast<uint64_t>(kSlots)) return false;
    auto from = frames_.begin() + static_cast<std::ptrdiff_t>(Slot(id) * kPixels);
    std::copy(from, from + kPixels, out);
    if (origin) *origin = origins_[Slot(id)];
    return true;
}

uint64_t FrameStore::Newest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return newest_;
}

std::optional<FrameStore::Clock::time_point> FrameStore::NewestArrival() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (newest_ == 0) return std::nullopt;
    return times_[Slot(newest_)];
}

int FrameStore::Waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
}

double FrameStore::Rate(Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto window = std::chrono::seconds(2);
    uint64_t oldest = newest_;
    // Walk back over the frames held that arrived within the window.
    while (oldest > 1 && newest_ - (oldest - 1) < static_cast<uint64_t>(kSlots) &&
           now - times_[Slot(oldest - 1)] <= window)
        --oldest;
    // Also 0 when the newest frame itself is older than the window, so a stalled stream does not
    // keep its last rate.
    if (newest_ == 0 || oldest == newest_ || now - times_[Slot(oldest)] > window) return 0.0;
    const double seconds = std::chrono::duration<double>(times_[Slot(newest_)] - times_[Slot(oldest)]).count();
    // Frames less one are intervals: 32 frames 40 ms apart give 31 / 1.24 s = 25. Equal times give
    // 0 instead of a division by zero.
    return seconds > 0.0 ? static_cast<double>(newest_ - oldest) / seconds : 0.0;
}

void FrameStore::Wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nothing resets this flag, so later waits return at once too.
        woken_ = true;
    }
    pushed_.notify_all();
}

}  // namespace ircam::view
