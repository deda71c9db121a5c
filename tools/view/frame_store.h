// frame_store.h - the newest delivered frames, numbered, for the web page.
//
// The library's delivery thread pushes every frame it delivers; the page's
// requests wait for a frame newer than the one they have and take the
// newest, so a slow page skips frames instead of queueing them. A ring of
// recent frames stays readable by number, so the temperature under the
// cursor can be read back from the very frame the page shows.
#ifndef IRCAM_TOOLS_VIEW_FRAME_STORE_H
#define IRCAM_TOOLS_VIEW_FRAME_STORE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "ircam.h"

namespace ircam::view {

constexpr int kWidth = IRCAM_ROTATED_WIDTH;    // 512
constexpr int kHeight = IRCAM_ROTATED_HEIGHT;  // 640
constexpr int kPixels = IRCAM_ROTATED_PIXELS;

// What the library said of a frame: its number and arrival time.
struct FrameOrigin {
    uint64_t frameNumber = 0;
    uint64_t timestampNs = 0;
};

class FrameStore {
public:
    using Origin = FrameOrigin;
    using Clock = std::chrono::steady_clock;
    static constexpr int kSlots = 32;  // about 1.3 s of frames at 25 a second

    FrameStore();
    FrameStore(const FrameStore&) = delete;
    FrameStore& operator=(const FrameStore&) = delete;

    // Stores a copy of frame (kPixels values) as the next number, from 1 on,
    // and wakes the waiters. Allocates nothing; holds the lock only for the
    // copy.
    void Push(const uint16_t* frame, Clock::time_point now = Clock::now(), Origin origin = {});

    // Waits at most timeout for a frame numbered above after, then copies the
    // newest into out (kPixels values) and returns its number (and, when
    // arrived is given, when it was pushed); 0 when none came in time or Wake
    // ended the wait.
    uint64_t WaitNewer(uint64_t after, std::chrono::milliseconds timeout, uint16_t* out,
                       Clock::time_point* arrived = nullptr);
    // Waits at most timeout until frame number id has arrived; false on
    // time-out or after Wake.
    bool WaitFor(uint64_t id, std::chrono::milliseconds timeout);
    // Copies frame number id into out; false when it is not held (never
    // pushed, or overwritten by kSlots newer frames).
    bool Copy(uint64_t id, uint16_t* out, Origin* origin = nullptr) const;
    // Number of the newest frame; 0 before the first.
    uint64_t Newest() const;
    // When the newest frame was pushed; nothing before the first.
    std::optional<Clock::time_point> NewestArrival() const;
    // Requests waiting in WaitNewer now.
    int Waiting() const;
    // Frames a second over the frames of the last two seconds before now; 0
    // when fewer than two arrived in that time.
    double Rate(Clock::time_point now = Clock::now()) const;
    // Ends every wait now and every later one at once.
    void Wake();

private:
    mutable std::mutex mutex_;
    std::condition_variable pushed_;
    std::vector<uint16_t> frames_;  // kSlots frames; frame id lives in slot id % kSlots
    Clock::time_point times_[kSlots];
    Origin origins_[kSlots];
    uint64_t newest_ = 0;
    int waiting_ = 0;
    bool woken_ = false;
};

}  // namespace ircam::view

#endif  // IRCAM_TOOLS_VIEW_FRAME_STORE_H
