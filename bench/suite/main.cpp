// main.cpp - ircam-bench: every figure of the frame path, the conversions
// and the selection, against floors of the same run, and the table last.
//
//   ircam-bench [--short] [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/suite/figures.h"
#include "bench/suite/floors.h"

namespace ircam::bench {

namespace {

// Built on first use and kept for the whole run. The order of insertion is the order of the
// table's rows, and nothing locks the list.
std::vector<Figure>& Figures() {
    static std::vector<Figure> figures;
    return figures;
}

bool g_short = false;
double g_memcpyFrameNs = 0.0;

std::string Number(double v) {
    char text[64];
    if (v != 0.0 && v > -0.001 && v < 0.001)
        std::snprintf(text, sizeof text, "%.3g", v);
    else if (v >= 1000.0 || v <= -1000.0)
        std::snprintf(text, sizeof text, "%.0f", v);
    else
        std::snprintf(text, sizeof text, "%.4g", v);
    return text;
}

}  // namespace

void Record(const Figure& figure) {
    // A repeated name overwrites its row in place. Google Benchmark may call a function several
    // times while it settles the iteration count, so the last call's figure stands and the row
    // keeps its position.
    for (Figure& f : Figures()) {
        if (f.name == figure.name) {
            f = figure;
            return;
        }
    }
    Figures().push_back(figure);
}

void RecordRatio(const std::string& name, double value, const std::string& unit, double floorValue,
                 const std::string& floor, double maxRatio) {
    // With value 24, floor 20 and maxRatio 1.15 the ratio is 1.2, the goal reads <=1.15x and the
    // row is a MISS. The test keeps a zero floor out of the division.
    const double ratio = floorValue > 0.0 ? value / floorValue : 0.0;
    Record({name, value, unit, ratio, floor, "<=" + Number(maxRatio) + "x", ratio <= maxRatio});
}

double FigureValue(const std::string& name) {
    for (const Figure& f : Figures())
        if (f.name == name) return f.value;
    // Zero means not recorded; DeliveryAvx2Us relies on this to measure for itself instead.
    return 0.0;
}

void PrintTable() {
    const std::vector<Figure>& figures = Figures();
    size_t width[7] = {4, 5, 4, 5, 5, 4, 4};
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"name", "value", "unit", "ratio", "floor", "goal", "result"});
    for (const Figure& f : figures) {
        // A floor of "-" marks a figure without a basis, so its stored ratio is not shown.
        rows.push_back({f.name, Number(f.value), f.unit, f.floor == "-" ? "-" : Number(f.ratio), f.floor, f.goal,
                        f.pass ? "PASS" : "MISS"});
    }
    for (const auto& row : rows)
        for (size_t k = 0; k < row.size(); ++k) width[k] = std::max(width[k], row[k].size());
    std::printf("\n");
    for (const auto& row : rows) {
        for (size_t k = 0; k < row.size(); ++k)
            std::printf("%-*s%s", static_cast<int>(width[k]), row[k].c_str(), k + 1 < row.size() ? "  " : "\n");
    }
    std::fflush(stdout);
}

bool ShortMode() { return g_short; }
void SetShortMode(bool on) { g_short = on; }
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
