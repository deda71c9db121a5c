// frame_path_bench.cpp - cost of the per-frame work of the frame path.
//
// Every figure is given as a ratio to a floor measured in the same run: a
// memcpy of one 655,360-byte frame (x_memcpy = time / floor), with the
// absolute time per frame beside it (ns_per_frame). The floor is measured
// before the benchmarks, as the best of several runs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "acquisition/datagram.h"
#include "acquisition/hand_over.h"
#include "acquisition/reassembler.h"
#include "bench/bench_floor.h"
#include "base/frame.h"
#include "correction/quarter_turn.h"

namespace {

std::vector<uint16_t> Pattern() {
    std::vector<uint16_t> f(ircam::kFramePixels);
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint16_t>(i * 2654435761u >> 7);
    return f;
}

// Times the loop itself so that the ratio uses the same clock as the floor.
template <typename Body>
void Run(benchmark::State& state, Body body) {
    const ircam::bench::FrameTiming timing = ircam::bench::RunFrames(state, body);
    state.SetBytesProcessed(timing.frames * static_cast<int64_t>(ircam::kFrameBytes));
}

void BM_MemcpyFrame(benchmark::State& state) { Run(state, ircam::bench::FrameCopy()); }

void BM_RotateTiled(benchmark::State& state) {
    std::vector<uint16_t> a = Pattern(), b(ircam::kFramePixels);
    Run(state, [&] {
        ircam::quarter_turn::Turn(a.data(), b.data());
        benchmark::ClobberMemory();
    });
}

void BM_RotatePlain(benchmark::State& state) {
    std::vector<uint16_t> a = Pattern(), b(ircam::kFramePixels);
    Run(state, [&] {
        ircam::quarter_turn::TurnReference(a.data(), b.data());
        benchmark::ClobberMemory();
    });
}

// The receiver's work for one frame: 16 datagrams checked and copied.
void BM_ReassembleFrame(benchmark::State& state) {
    std::vector<uint16_t> frame = Pattern();
    std::vector<std::vector<uint8_t>> datagrams;
    for (int s = 0; s < ircam::kSegmentsPerFrame; ++s) {
        std::vector<uint8_t> d(ircam::kFrameDatagramBytes, 0);
        d[ircam::kKindOffset] = ircam::kFrameKind;
        d[ircam::kCodeOffset] = ircam::kFrameCode;
        d[ircam::kSegmentOffset] = static_cast<uint8_t>(s);
        d[ircam::kTagOffset] = ircam::kFrameTag;
        std::memcpy(d.data() + ircam::kPayloadOffset, reinterpret_cast<const uint8_t*>(frame.data()) + s * ircam::kSegmentBytes,
                    ircam::kSegmentBytes);
        datagrams.push_back(std::move(d));
    }
    ircam::StreamCounters counters;
    ircam::Reassembler reassembler(counters);
    reassembler.Start(1);
    std::vector<uint16_t> buffer(ircam::kFramePixels);
    Run(state, [&] {
        for (const auto& d : datagrams)
            reassembler.Feed(d.data(), static_cast<int>(d.size()), 1, buffer.data());
        benchmark::ClobberMemory();
    });
}

// One hand-over and take: the pointer exchange, without touching pixels.
void BM_HandOver(benchmark::State& state) {
    ircam::FrameHandOver handOver;
    uint64_t stamp = 0;
    Run(state, [&] {
        handOver.Publish(++stamp);
        benchmark::DoNotOptimize(handOver.Take());
    });
}

BENCHMARK(BM_MemcpyFrame);
BENCHMARK(BM_RotateTiled);
BENCHMARK(BM_RotatePlain);
BENCHMARK(BM_ReassembleFrame);
BENCHMARK(BM_HandOver);

}  // namespace

int main(int argc, char** argv) { return ircam::bench::Main(argc, argv); }
