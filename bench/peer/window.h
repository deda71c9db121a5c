// window.h - what the peer benchmark's receivers share: the process's CPU
// clock, the measurement window and the one line each prints.
//
// A receiver waits for its first frame, lets the stream settle for the
// warm-up, then takes its CPU time and frame count at the start and at the
// end of the window; CPU per frame is the difference of the process's CPU
// (every thread: a library's receiving and delivery threads, a peer's
// stream thread) over the frames completed in the window.
#ifndef IRCAM_BENCH_PEER_WINDOW_H
#define IRCAM_BENCH_PEER_WINDOW_H

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace ircam::bench::peer {

inline int64_t ClockNs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}
inline int64_t ProcessCpuNs() { return ClockNs(CLOCK_PROCESS_CPUTIME_ID); }
inline int64_t MonotonicNs() { return ClockNs(CLOCK_MONOTONIC); }

inline void SleepNs(int64_t ns) {
    timespec t{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    while (nanosleep(&t, &t) != 0) {
    }
}

// The options every receiver takes: --warmup S, --window S, --expect N
// (frames the sender sends; 0: unknown) and --first-timeout S.
struct WindowOptions {
    double warmup = 1.0;
    double window = 5.0;
    long long expect = 0;
    double firstTimeout = 10.0;
    // Parses argv[i] (and its value); false when it is none of these.
    bool Parse(int argc, char** argv, int* i) {
        const std::string a = argv[*i];
        if (*i + 1 >= argc) return false;
        if (a == "--warmup") warmup = std::atof(argv[++*i]);
        else if (a == "--window") window = std::atof(argv[++*i]);
        else if (a == "--expect") expect = std::atoll(argv[++*i]);
        else if (a == "--first-timeout") firstTimeout = std::atof(argv[++*i]);
        else return false;
        return true;
    }
};

struct WindowResult {
    bool gotFrames = false;
    int64_t cpuNs = 0;
    int64_t wallNs = 0;
    uint64_t frames = 0;  // completed in the window
};

// Waits for count() to leave 0, then measures the window over count().
inline WindowResult MeasureWindow(const WindowOptions& o, const std::function<uint64_t()>& count) {
    WindowResult r;
    const int64_t giveUp = MonotonicNs() + static_cast<int64_t>(o.firstTimeout * 1e9);
    while (count() == 0) {
        if (MonotonicNs() > giveUp) return r;
        SleepNs(2000000);
    }
    r.gotFrames = true;
    SleepNs(static_cast<int64_t>(o.warmup * 1e9));
    const int64_t cpu0 = ProcessCpuNs(), wall0 = MonotonicNs();
    const uint64_t n0 = count();
    SleepNs(static_cast<int64_t>(o.window * 1e9));
    const uint64_t n1 = count();
    r.cpuNs = ProcessCpuNs() - cpu0;
    r.wallNs = MonotonicNs() - wall0;
    r.frames = n1 - n0;
    return r;
}

// Waits until count() has not moved for quietMs (the sender has finished).
inline void WaitQuiet(const std::function<uint64_t()>& count, int quietMs = 500) {
    uint64_t last = count();
    for (;;) {
        SleepNs(static_cast<int64_t>(quietMs) * 1000000LL);
        const uint64_t now = count();
        if (now == last) return;
        last = now;
    }
}

// The receiver's one line: key value pairs that scripts/bench-peer.sh reads.
inline void PrintResult(const char* mode, const WindowResult& w, long long completed, long long lost,
                        long long receiveBuffer, const std::string& extra) {
    const double perFrameUs = w.frames > 0 ? static_cast<double>(w.cpuNs) / static_cast<double>(w.frames) / 1000.0 : 0.0;
    const double fps = w.wallNs > 0 ? static_cast<double>(w.frames) * 1e9 / static_cast<double>(w.wallNs) : 0.0;
    std::printf("mode %s cpu_us_per_frame %.2f window_frames %llu window_fps %.1f completed %lld lost %lld rcvbuf %lld %s\n",
                mode, perFrameUs, static_cast<unsigned long long>(w.frames), fps, completed, lost, receiveBuffer,
                extra.c_str());
    std::fflush(stdout);
}

}  // namespace ircam::bench::peer

#endif  // IRCAM_BENCH_PEER_WINDOW_H
