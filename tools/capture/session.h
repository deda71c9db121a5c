// session.h - ircam-capture's device session: the frames the library
// delivers, the answers to its messages, and the run from the first frame
// through the lens-cap calibration to the frames collected.
#ifndef IRCAM_TOOLS_CAPTURE_SESSION_H
#define IRCAM_TOOLS_CAPTURE_SESSION_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/ircam_api.h"
#include "options.h"

namespace ircam::capture {

// State shared with the callbacks that run on the library's threads. One
// session at a time: it answers the library's messages while it lives.
class Session {
public:
    explicit Session(const Options& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Installs the message handler and opens the device; true when the
    // library started the session.
    bool Open(const tools::IrcamApi& api);

    long long FrameCount();
    // Waits until at least count frames have arrived; false on time-out.
    bool WaitFrames(long long count, double seconds);
    // A copy of the newest frame and the number of frames delivered.
    long long Last(std::vector<uint16_t>* frame);

    enum class Outcome {
        Collected,  // the frames asked for arrived
        NoFrame,    // not one frame within the time-out
        Failed,     // stopped later; the reason is on standard error
    };
    // Waits for the first frame, runs the lens-cap calibration when asked
    // for, then collects the frames asked for.
    Outcome Collect(const tools::IrcamApi& api);

private:
    static void IRCAM_CALL OnFrame(void* context);
    static void IRCAM_CALL OnMessage(const char* text, const char* caption, unsigned int style);
    bool RunLensCap(const tools::IrcamApi& api);

    const Options& options_;
    std::mutex mutex_;
    std::condition_variable changed_;
    long long frames_ = 0;
    std::vector<uint16_t> buffer_ = std::vector<uint16_t>(IRCAM_ROTATED_PIXELS);  // the library writes it
    std::vector<uint16_t> last_ = std::vector<uint16_t>(IRCAM_ROTATED_PIXELS);    // copy of the newest frame
    std::atomic<bool> calibrationDone_{false};
};

}  // namespace ircam::capture

#endif  // IRCAM_TOOLS_CAPTURE_SESSION_H
