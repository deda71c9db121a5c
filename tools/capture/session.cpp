// session.cpp - ircam-capture's device session.
#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "common/messages.h"

namespace ircam::capture {

namespace {

using Clock = std::chrono::steady_clock;
using tools::kCalibrationDone;
using tools::kCoverPrompt;
using tools::ToUtf8;

// The message handler has no context: it answers for the one live session.
Session* g_session = nullptr;

int RunCommand(const std::string& command) {
    std::cout << "ircam-capture: running: " << command << std::endl;
    int rc = std::system(command.c_str());
    if (rc != 0) std::cerr << "ircam-capture: the command exited with status " << rc << std::endl;
    return rc;
}

}  // namespace

Session::Session(const Options& options) : options_(options) { g_session = this; }

Session::~Session() {
    if (g_session == this) g_session = nullptr;
}

bool Session::Open(const tools::IrcamApi& api) {
    api.SetMessageHandler(OnMessage);
    api.PutCameraIPAddress(options_.camera.c_str());
    if (!options_.quiet) std::cout << "ircam-capture: " << options_.library << ", camera " << options_.camera << std::endl;
    return api.OpenDevice(this, 0, OnFrame, buffer_.data()) == 1;
}

void IRCAM_CALL Session::OnFrame(void* context) {
    auto* s = static_cast<Session*>(context);
    std::lock_guard<std::mutex> lock(s->mutex_);
    std::copy(s->buffer_.begin(), s->buffer_.end(), s->last_.begin());
    ++s->frames_;
    s->changed_.notify_all();
}

// Answers the library's message boxes: the lens-cap prompt (cover the lens,
// let a few frames of the covered scene pass, then "press OK") and the
// completion message.
void IRCAM_CALL Session::OnMessage(const char* text, const char* caption, unsigned int) {
    std::cout << "ircam-capture: library message [" << ToUtf8(caption) << "] " << ToUtf8(text) << std::endl;
    Session* s = g_session;
    if (s == nullptr) return;
    if (text && std::strcmp(text, kCoverPrompt) == 0) {
        const Options& o = s->options_;
        if (!o.coverCommand.empty()) {
            RunCommand(o.coverCommand);
        } else if (isatty(STDIN_FILENO)) {
            std::cout << "ircam-capture: cover the lens, then press Enter" << std::endl;
            std::string line;
            std::getline(std::cin, line);
        }
        // Frames already on their way still show the uncovered scene.
        s->WaitFrames(s->FrameCount() + o.settleFrames, o.timeout);
    } else if (text && std::strcmp(text, kCalibrationDone) == 0) {
        s->calibrationDone_ = true;
    }
}

long long Session::FrameCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

bool Session::WaitFrames(long long count, double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return frames_ >= count; });
}

long long Session::Last(std::vector<uint16_t>* frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    *frame = last_;
    return frames_;
}

bool Session::RunLensCap(const tools::IrcamApi& api) {
    const Options& o = options_;
    if (!o.quiet) std::cout << "ircam-capture: lens-cap calibration (60 frames)" << std::endl;
    api.BeginHandJiaoYan();
    auto done = [&] { return calibrationDone_ && api.IsHandJiaoYanOk() == 1; };
    auto deadline = Clock::now() + std::chrono::duration<double>(o.lensCapTimeout);
    while (!done() && Clock::now() < deadline) WaitFrames(FrameCount() + 1, 0.2);
    if (!done()) {
        std::cerr << "ircam-capture: the lens-cap calibration did not finish within "
                  << std::to_string(o.lensCapTimeout) << " s (it takes 60 delivered frames)" << std::endl;
        return false;
    }
    if (!o.quiet) std::cout << "ircam-capture: lens-cap calibration done" << std::endl;
    if (!o.uncoverCommand.empty()) RunCommand(o.uncoverCommand);
    WaitFrames(FrameCount() + o.settleFrames, o.timeout);
    return true;
}

Session::Outcome Session::Collect(const tools::IrcamApi& api) {
    const Options& o = options_;
    if (!WaitFrames(1, o.timeout)) return Outcome::NoFrame;
    if (o.lensCap && !RunLensCap(api)) return Outcome::Failed;
    long long first = FrameCount();
    for (int k = 1; k <= o.frames; ++k) {
        if (!WaitFrames(first + k, o.timeout)) {
            std::cerr << "ircam-capture: frames stopped after " << k - 1 << " of " << o.frames << std::endl;
            return Outcome::Failed;
        }
        if (!o.quiet && isatty(STDOUT_FILENO))
            std::cout << "\rircam-capture: frame " << k << "/" << o.frames << std::flush;
    }
    if (!o.quiet) {
        if (isatty(STDOUT_FILENO)) std::cout << std::endl;
        else std::cout << "ircam-capture: " << o.frames << " frames collected" << std::endl;
    }
    return Outcome::Collected;
}

}  // namespace ircam::capture
