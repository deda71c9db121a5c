// frame_bench.cpp - the per-frame kernels against memcpy_frame: gain and
// offset (each path, and the store's with its lock), the quarter turn (and
// its plain reference), the whole delivery step, the reassembly, the
// hand-over between the receiver and the delivery thread.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/datagram.h"
#include "acquisition/hand_over.h"
#include "acquisition/reassembler.h"
#include "bench/suite/figures.h"
#include "bench/suite/floors.h"
#include "base/frame.h"
#include "calibration/calib_data.h"
#include "correction/delivery.h"
#include "correction/gain_offset.h"
#include "correction/quarter_turn.h"

namespace ircam::bench {
namespace {

using gain_offset::Path;

// A raw frame of a scene with noise, tables near identity, lens corrections
// of a few counts: the data of a running camera after a lens-cap calibration.
struct FrameData {
    std::vector<uint16_t> raw = std::vector<uint16_t>(kFramePixels);
    std::vector<uint16_t> work = std::vector<uint16_t>(kFramePixels);
    std::vector<uint16_t> host = std::vector<uint16_t>(kFramePixels);
    std::vector<float> gain = std::vector<float>(kFramePixels);
    std::vector<float> offset = std::vector<float>(kFramePixels);
    std::vector<int32_t> lens = std::vector<int32_t>(kFramePixels);
    FrameData() {
        uint32_t noise = 99;
        for (size_t i = 0; i < raw.size(); ++i) {
            noise = noise * 1664525u + 1013904223u;
            raw[i] = static_cast<uint16_t>(7000 + (noise >> 20));
            gain[i] = 0.9f + static_cast<float>(noise >> 24) / 1000.0f;
            offset[i] = static_cast<float>(noise >> 26) - 30.0f;
            lens[i] = static_cast<int32_t>(noise >> 29) - 4;
        }
        work = raw;
    }
};

// A figure without a goal of its own, given for comparison.
void RecordInformative(const char* name, double ns) {
    Record({name, ns / 1000.0, "us", ns / MemcpyFrameNs(), "memcpy_frame", "-", true});
}

void BM_GainOffset(benchmark::State& state, Path path, const char* name, double goal) {
    if (!gain_offset::Available(path)) {
        state.SkipWithError("not available on this CPU");
        return;
    }
    FrameData f;
    const double ns = TimePerCall(state, [&] {
        // In place on the same frame: gains near 1 keep the values in range.
        gain_offset::Apply(path, f.work.data(), f.gain.data(), f.offset.data(), f.work.size());
        benchmark::ClobberMemory();
    });
    if (goal > 0.0)
        RecordRatio(name, ns / 1000.0, "us", MemcpyFrameNs() / 1000.0, "memcpy_frame", goal);
    else
        RecordInformative(name, ns);
}
// AVX-512 is held to AVX2's goal: either may be the path the store takes.
constexpr double kGainOffsetAvx2Goal = 5.0, kGainOffsetSse2Goal = 8.0;
BENCHMARK_CAPTURE(BM_GainOffset, avx512, Path::Avx512, "gain_offset_avx512", kGainOffsetAvx2Goal);
BENCHMARK_CAPTURE(BM_GainOffset, avx2, Path::Avx2, "gain_offset_avx2", kGainOffsetAvx2Goal);
BENCHMARK_CAPTURE(BM_GainOffset, sse2, Path::Sse2, "gain_offset_sse2", kGainOffsetSse2Goal);
BENCHMARK_CAPTURE(BM_GainOffset, scalar, Path::Scalar, "gain_offset_scalar", 0.0);

// The store's correction of a frame (CCalibData::ApplyGainOffset): the best
// path this CPU runs and the store's lock, held for the whole frame. Its
// goal is that path's own: the lock costs nothing a frame.
void BM_GainOffsetStore(benchmark::State& state) {
    FrameData f;
    auto store = std::make_unique<CCalibData>();  // tables all zero: the same work per pixel
    const Path best = gain_offset::Best();
    state.SetLabel(gain_offset::Name(best));
    const double ns = TimePerCall(state, [&] {
        store->ApplyGainOffset(f.work.data());
        benchmark::ClobberMemory();
    });
    const double goal = best == Path::Avx2 || best == Path::Avx512 ? kGainOffsetAvx2Goal
                        : best == Path::Sse2                       ? kGainOffsetSse2Goal
                                                                   : 0.0;
    if (goal > 0.0)
        RecordRatio("gain_offset_store", ns / 1000.0, "us", MemcpyFrameNs() / 1000.0, "memcpy_frame", goal);
    else
        RecordInformative("gain_offset_store", ns);
}
BENCHMARK(BM_GainOffsetStore);

void BM_Rotation(benchmark::State& state) {
    FrameData f;
    const double ns = TimePerCall(state, [&] {
        quarter_turn::Turn(f.raw.data(), f.host.data());
        benchmark::ClobberMemory();
    });
    RecordRatio("rotation", ns / 1000.0, "us", MemcpyFrameNs() / 1000.0, "memcpy_frame", 1.5);
}
BENCHMARK(BM_Rotation);

// The turn on each wide path, for comparison with the chosen one.
void BM_RotationPath(benchmark::State& state, Path path, const char* name) {
    if (!gain_offset::Available(path)) {
        state.SkipWithError("not available on this CPU");
        return;
    }
    FrameData f;
    const double ns = TimePerCall(state, [&] {
        quarter_turn::Turn(path, f.raw.data(), f.host.data());
        benchmark::ClobberMemory();
    });
    RecordInformative(name, ns);
}
BENCHMARK_CAPTURE(BM_RotationPath, avx512, Path::Avx512, "rotation_avx512");
BENCHMARK_CAPTURE(BM_RotationPath, avx2, Path::Avx2, "rotation_avx2");

// The same turn element by element in the plain order (the tests' reference),
// for comparison with the tiled one.
void BM_RotationPlain(benchmark::State& state) {
    FrameData f;
    const double ns = TimePerCall(state, [&] {
        quarter_turn::TurnReference(f.raw.data(), f.host.data());
        benchmark::ClobberMemory();
    });
    RecordInformative("rotation_plain", ns);
}
BENCHMARK(BM_RotationPlain);

void BM_Delivery(benchmark::State& state, Path path, const char* name, double goal) {
    if (!gain_offset::Available(path)) {
        state.SkipWithError("not available on this CPU");
        return;
    }
    FrameData f;
    const double ns = TimePerCall(state, [&] {
        delivery::CorrectAndTurn(path, f.raw.data(), f.gain.data(), f.offset.data(), f.lens.data(), f.host.data());
        benchmark::ClobberMemory();
    });
    RecordRatio(name, ns / 1000.0, "us", MemcpyFrameNs() / 1000.0, "memcpy_frame", goal);
}
BENCHMARK_CAPTURE(BM_Delivery, avx512, Path::Avx512, "delivery_avx512", 6.0);
BENCHMARK_CAPTURE(BM_Delivery, avx2, Path::Avx2, "delivery_avx2", 6.0);
BENCHMARK_CAPTURE(BM_Delivery, sse2, Path::Sse2, "delivery_sse2", 10.0);

// The delivery of a frame whose bytes all come from memory, as at 50 frames
// a second, without lens corrections (as the loopback streams run): the
// median of single deliveries with the caches taken over before each, beside
// the median with them in the cache. Given for comparison with cold_frame.
void BM_DeliveryCold(benchmark::State& state, Path path, const char* name) {
    if (!gain_offset::Available(path)) {
        state.SkipWithError("not available on this CPU");
        return;
    }
    FrameData f;
    const auto deliver = [&] {
        delivery::CorrectAndTurn(path, f.raw.data(), f.gain.data(), f.offset.data(), nullptr, f.host.data());
        benchmark::ClobberMemory();
    };
    const int repetitions = ShortMode() ? 5 : 101;
    double coldNs = 0.0, warmNs = 0.0;
    for (auto _ : state) {
        coldNs = MedianColdNs(deliver, repetitions);
        deliver();
        warmNs = Median(deliver, repetitions);
    }
    state.counters["cold_ns"] = coldNs;
    state.counters["warm_ns"] = warmNs;
    const ColdFrame floor = ColdFrameFloor();
    Record({name, coldNs / 1000.0, "us", floor.coldNs > 0.0 ? coldNs / floor.coldNs : 0.0, "cold_frame", "-", true});
    Record({std::string(name) + "_warm", warmNs / 1000.0, "us", floor.coldNs > 0.0 ? warmNs / floor.coldNs : 0.0,
            "cold_frame", "-", true});
}
BENCHMARK_CAPTURE(BM_DeliveryCold, avx512, Path::Avx512, "delivery_avx512_cold")->Iterations(1);
BENCHMARK_CAPTURE(BM_DeliveryCold, avx2, Path::Avx2, "delivery_avx2_cold")->Iterations(1);
BENCHMARK_CAPTURE(BM_DeliveryCold, sse2, Path::Sse2, "delivery_sse2_cold")->Iterations(1);

// The receiver's work for one frame without the socket: 16 datagrams
// checked and their payloads copied into the frame.
void BM_Reassembly(benchmark::State& state) {
    FrameData f;
    std::vector<std::vector<uint8_t>> datagrams;
    for (int s = 0; s < kSegmentsPerFrame; ++s) {
        std::vector<uint8_t> d(kFrameDatagramBytes, 0);
        d[kKindOffset] = kFrameKind;
        d[kCodeOffset] = kFrameCode;
        d[kSegmentOffset] = static_cast<uint8_t>(s);
        d[kTagOffset] = kFrameTag;
        std::memcpy(d.data() + kPayloadOffset, reinterpret_cast<const uint8_t*>(f.raw.data()) + s * kSegmentBytes,
                    kSegmentBytes);
        datagrams.push_back(std::move(d));
    }
    StreamCounters counters;
    Reassembler reassembler(counters);
    reassembler.Start(1);
    const double ns = TimePerCall(state, [&] {
        for (const auto& d : datagrams) reassembler.Feed(d.data(), static_cast<int>(d.size()), 1, f.work.data());
        benchmark::ClobberMemory();
    });
    RecordInformative("reassembly", ns);
}
BENCHMARK(BM_Reassembly);

// One hand-over and its take (FrameHandOver::Publish, then Take): the
// exchange of buffers between the receiver and the delivery thread, without
// touching a pixel. Its goal: a hundredth of a frame copy.
void BM_HandOver(benchmark::State& state) {
    FrameHandOver handOver;
    uint64_t stamp = 0;
    const double ns = TimePerCall(state, [&] {
        handOver.Publish(++stamp);
        benchmark::DoNotOptimize(handOver.Take());
    });
    RecordRatio("hand_over", ns, "ns", MemcpyFrameNs(), "memcpy_frame", 0.01);
}
BENCHMARK(BM_HandOver);

}  // namespace
}  // namespace ircam::bench
