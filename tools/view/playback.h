// playback.h - a recording played in the viewer's page, with no library or
// camera: its frames at their own pace, paused, stepped or moved to any
// frame, and every temperature from the recording's own table.
//
// Frame numbers of the page's requests (X-Frame-Id) count what is shown:
// every move to another frame (or back to the same one) is a new number,
// so the page's wait for a newer frame works as for a live camera.
#ifndef IRCAM_TOOLS_VIEW_PLAYBACK_H
#define IRCAM_TOOLS_VIEW_PLAYBACK_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "answers.h"
#include "recording.h"

namespace ircam::view {

class Playback {
public:
    // Opens the recording; null with a reason when it cannot be read.
    static std::unique_ptr<Playback> Open(const std::string& path, std::string* error);
    ~Playback();
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    // Ends the player and every waiting request. Safe to call twice.
    void Stop();
    const std::string& Run() const { return run_; }

    // GET /frame?after=ID&wait=MS&run=RUN&step=S: the frame shown now, once
    // its number is above after: the temperatures from the recording's
    // table and the headers of a live frame, plus X-Recording-Index (0 for
    // the first), X-Recording-Frames, X-Frame-Number (the library's) and
    // X-Time-Ms (since the first frame).
    Reply Frame(uint64_t after, std::chrono::milliseconds wait, const std::string& run, int step = 1);
    // GET /temperature?index=I&x=X&y=Y: one pixel of the recording's frame I.
    Reply Temperature(int64_t index, int x, int y);
    // GET /status: the recording and where the playback is.
    Reply Status();
    // GET /regions: the regions and rules the recording kept (read only).
    Reply Regions();
    // GET /events?after=N: the recording's alarm events after the N-th,
    // with their time since the first frame.
    Reply Events(uint64_t after);
    // POST /play, /pause, /step?by=N (negative: back), /seek?index=I.
    Reply Play();
    Reply Pause();
    Reply Step(int64_t by);
    Reply Seek(int64_t index);

private:
    Playback() = default;
    void Player();
    // Moves to frame index (clamped) and shows it anew; under mutex_.
    void MoveTo(int64_t index);
    std::string Position() const;  // under mutex_
    bool Read(int64_t index, TemperatureMap* map, std::string* error);
    // The statistics and states the recording kept of frame index (the
    // JSON of X-Measure); empty when it kept none.
    std::string Measure(int64_t index);

    std::unique_ptr<record::RecordingReader> reader_;
    std::mutex readerMutex_;  // the reader is used by one thread at a time
    std::string name_;
    std::string run_;
    int64_t frames_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int64_t index_ = 0;
    uint64_t shown_ = 1;  // the number of what is shown
    bool playing_ = false;
    bool stop_ = false;
    std::thread player_;
    std::mutex mapMutex_;
    TemperatureMap map_;  // the last frame read
    int64_t mapIndex_ = -1;
};

}  // namespace ircam::view

#endif  // IRCAM_TOOLS_VIEW_PLAYBACK_H
