// loopback_stream_bench.cpp - frames through the whole frame path over real
// UDP on loopback, at a given send rate (frames per second, 0: as fast as
// the sender can), with the library's real receiver and delivery threads.
//
// Reports, per rate: the frames lost (lost_pct: sent but not completed),
// the rate the path completed frames at (completed_fps), and the sender's
// time per frame as a ratio to a memcpy of one frame measured in the same
// run (x_memcpy) with the absolute value (ns_per_frame). Needs UDP port
// 6351 free and the address 127.0.0.62 (its own, so other loopback
// streams to the port are ignored as foreign); skips otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "acquisition/datagram.h"
#include "bench/bench_floor.h"
#include "base/frame.h"
#include "ircam.h"

namespace {

using ircam::bench::Clock;
std::atomic<int> g_callbacks{0};

void IRCAM_CALL CountFrame(void*) { g_callbacks.fetch_add(1, std::memory_order_relaxed); }
void IRCAM_CALL QuietMessage(const char*, const char*, unsigned) {}

void BM_LoopbackStream(benchmark::State& state) {
    const int fps = static_cast<int>(state.range(0));
    int camera = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F00003Eu);
    if (bind(camera, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        close(camera);
        state.SkipWithError("cannot bind 127.0.0.62");
        return;
    }
    int sendBuffer = 4 * 1024 * 1024;
    setsockopt(camera, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);

    SetMessageHandler(QuietMessage);
    PutCameraIPAddress("127.0.0.62");
    std::vector<uint16_t> host(IRCAM_ROTATED_PIXELS);
    if (OpenDevice(nullptr, 0, CountFrame, host.data()) != 1) {
        close(camera);
        state.SkipWithError("UDP port 6351 is in use");
        return;
    }
    std::vector<std::vector<uint8_t>> datagrams(ircam::kSegmentsPerFrame,
                                                std::vector<uint8_t>(ircam::kFrameDatagramBytes, 0x11));
    for (int s = 0; s < ircam::kSegmentsPerFrame; ++s) {
        datagrams[s][ircam::kKindOffset] = ircam::kFrameKind;
        datagrams[s][ircam::kCodeOffset] = ircam::kFrameCode;
        datagrams[s][ircam::kSegmentOffset] = static_cast<uint8_t>(s);
        datagrams[s][ircam::kSegmentOffset + 1] = 0;
        datagrams[s][ircam::kTagOffset] = ircam::kFrameTag;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ircam::kCameraPort);
    to.sin_addr.s_addr = htonl(0x7F000001u);

    int64_t sent = 0;
    const auto start = Clock::now();
    auto next = start;
    for (auto _ : state) {
        for (const auto& d : datagrams)
            sendto(camera, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ++sent;
        if (fps > 0) {
            next += std::chrono::nanoseconds(1000000000LL / fps);
            std::this_thread::sleep_until(next);
        }
    }
    const double sendNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    // Let the receiver take what is still queued (bounded).
    IrcamStreamStats stats{};
    for (int i = 0; i < 200; ++i) {
        GetStreamStatistics(&stats, sizeof stats);
        if (stats.framesCompleted + stats.framesDropped >= static_cast<uint64_t>(sent)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double doneNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    CloseDevice();
    close(camera);

    const double lost = static_cast<double>(sent) - static_cast<double>(stats.framesCompleted);
    state.counters["lost_pct"] = sent > 0 ? 100.0 * lost / static_cast<double>(sent) : 0.0;
    state.counters["completed_fps"] = static_cast<double>(stats.framesCompleted) * 1e9 / doneNs;
    state.counters["delivered"] = static_cast<double>(stats.framesDelivered);
    state.counters["rcvbuf"] = stats.receiveBufferBytes;
    state.counters["ns_per_frame"] = sendNs / static_cast<double>(std::max<int64_t>(sent, 1));
    state.counters["x_memcpy"] = state.counters["ns_per_frame"] / ircam::bench::FloorNs();
    state.counters["latency_us"] = static_cast<double>(stats.lastLatencyNs) / 1000.0;
}

BENCHMARK(BM_LoopbackStream)->Arg(50)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoopbackStream)->Arg(1000)->Iterations(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoopbackStream)->Arg(0)->Iterations(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return ircam::bench::Main(argc, argv); }
