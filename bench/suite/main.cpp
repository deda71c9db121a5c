// main.cpp - ircam-bench: every figure of the frame path, the conversions
// and the selection, against floors of the same run, and the table last
// (figures.cpp).
//
//   ircam-bench [--short] [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/suite/figures.h"
#include "bench/suite/floors.h"

namespace ircam::bench {

namespace {
double g_memcpyFrameNs = 0.0;
}  // namespace

double MemcpyFrameNs() { return g_memcpyFrameNs; }

}  // namespace ircam::bench

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--short") == 0)
            ircam::bench::SetShortMode(true);
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    // Has to come after the options are read and before the benchmarks run, since they divide by
    // MemcpyFrameNs(), which is 0 until here.
    ircam::bench::g_memcpyFrameNs = ircam::bench::MeasureMemcpyFrameNs();
    ircam::bench::Record({"memcpy_frame", ircam::bench::MemcpyFrameNs() / 1000.0, "us", 1.0, "memcpy_frame", "floor",
                          true});
    const ircam::bench::ColdFrame cold = ircam::bench::MeasureColdFrame(ircam::bench::ShortMode() ? 5 : 101);
    ircam::bench::Record({"cold_frame", cold.coldNs / 1000.0, "us", 1.0, "cold_frame", "floor", true});
    ircam::bench::Record({"cold_frame_warm", cold.warmNs / 1000.0, "us", cold.warmNs / cold.coldNs, "cold_frame",
                          "floor", true});
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ircam::bench::PrintTable();
    // A MISS shows only in the table; the exit status does not reflect it.
    return 0;
}
