// floors.cpp - the floors of the memory traffic and the thread wake that
// the figures are judged against.
#include "bench/suite/floors.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/platform.h"

namespace ircam::bench {

namespace {

struct FrameBytes {
    const uint16_t* raw;
    const float* gain;
    const float* offset;
    uint16_t* host;
};

// One delivery's bytes, read and written in plain vector steps in memory
// order: eight pixels of the raw frame, their gains and their offsets are
// loaded and combined by exclusive or, and eight host pixels are stored.
// (The delivery writes the host frame in whole lines as well, in the
// turned order; the floor streams it front to back.)
void StreamOnce(const FrameBytes& b) {
    for (size_t i = 0; i < static_cast<size_t>(kFramePixels); i += 8) {
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.raw + i));
        const __m128i g = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b.gain + i)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.gain + i + 4)));
        const __m128i o = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b.offset + i)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.offset + i + 4)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(b.host + i), _mm_xor_si128(r, _mm_xor_si128(g, o)));
    }
    benchmark::ClobberMemory();
}

// A buffer twice the size of the largest cache (at least 64 MiB), read
// through between two passes: it takes the lines of the frame's buffers
// and their address translations, as whatever runs on the processor
// between two frames at 50 a second does. (Flushing just the frame's lines
// leaves the translations in place: that pass is the faster one.)
const std::vector<uint64_t>& Sweep() {
    static const std::vector<uint64_t> sweep = [] {
        const long cache = sysconf(_SC_LEVEL3_CACHE_SIZE);
        const size_t bytes = std::max<size_t>(size_t{64} << 20, cache > 0 ? 2 * static_cast<size_t>(cache) : 0);
        return std::vector<uint64_t>(bytes / sizeof(uint64_t), 1);
    }();
    return sweep;
}

ColdFrame& Measured() {
    static ColdFrame measured;
    return measured;
}

}  // namespace

double MeasureMemcpyFrameNs() {
    std::vector<uint8_t> from(kFrameBytes, 7), to(kFrameBytes);
    double best = 1e30;
    for (int run = 0; run < 40; ++run) {
        constexpr int kCopies = 200;
        const auto start = Clock::now();
        for (int i = 0; i < kCopies; ++i) {
            std::memcpy(to.data(), from.data(), kFrameBytes);
            benchmark::ClobberMemory();
        }
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCopies);
    }
    return best;
}

void Evict() {
    const std::vector<uint64_t>& sweep = Sweep();
    uint64_t sum = 0;
    for (size_t i = 0; i < sweep.size(); i += 8) sum += sweep[i];  // one word a line
    benchmark::DoNotOptimize(sum);
}

double MedianColdNs(const std::function<void()>& work, int repetitions) {
    return MedianAfter<std::nano>(Evict, work, repetitions);
}

ColdFrame MeasureColdFrame(int repetitions) {
    std::vector<uint16_t> raw(kFramePixels, 7000), host(kFramePixels);
    std::vector<float> gain(kFramePixels, 1.0f), offset(kFramePixels, 0.0f);
    const FrameBytes bytes{raw.data(), gain.data(), offset.data(), host.data()};
    ColdFrame floor;
    floor.coldNs = MedianColdNs([&] { StreamOnce(bytes); }, repetitions);
    StreamOnce(bytes);
    floor.warmNs = Median([&] { StreamOnce(bytes); }, repetitions);
    Measured() = floor;
    return floor;
}

ColdFrame ColdFrameFloor() { return Measured(); }

double MeasureWakeFloorNs(int wakes, int idleMs) {
    std::unique_ptr<platform::Event> event = platform::SystemPlatform().NewEvent();
    std::atomic<int64_t> setAt{0};
    std::vector<int64_t> samples;
    samples.reserve(static_cast<size_t>(wakes));
    // The waiter reports each wake; the setter then sleeps idleMs before
    // its next Set, so that every wake is of a thread that has waited that long.
    std::mutex mutex;
    std::condition_variable cv;
    int woken = 0;
    std::thread waiter([&] {
        for (int k = 0; k < wakes; ++k) {
            event->Wait(-1);
            const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    Clock::now().time_since_epoch())
                                    .count();
            samples.push_back(now - setAt.load(std::memory_order_acquire));
            std::lock_guard<std::mutex> lock(mutex);
            ++woken;
            cv.notify_one();
        }
    });
    for (int k = 0; k < wakes; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
        setAt.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(),
                    std::memory_order_release);
        event->Set();
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return woken > k; });
    }
    waiter.join();
    std::nth_element(samples.begin(), samples.begin() + wakes / 2, samples.end());
    return static_cast<double>(samples[static_cast<size_t>(wakes / 2)]);
}

}  // namespace ircam::bench
