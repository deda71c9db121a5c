// figures.h - the figures of ircam-bench and the table printed after the run.
//
// Every figure is recorded with its ratio to a floor measured in the same
// run on the same data, the floor's name, and the goal it is judged by. The
// table is printed last, one whitespace-separated line per figure:
//     name value unit ratio floor goal PASS|MISS
// A benchmark that runs more than once (Google Benchmark's iteration
// estimate) records its last run.
#ifndef IRCAM_BENCH_SUITE_FIGURES_H
#define IRCAM_BENCH_SUITE_FIGURES_H

#include <string>

namespace ircam::bench {

struct Figure {
    std::string name;
    double value;
    std::string unit;
    double ratio;       // value / floor
    std::string floor;  // the floor's name, or "-" when the goal is an absolute one
    std::string goal;   // as written in the table, for instance "<=5x"
    bool pass;
};

// Records (or replaces) the figure of that name.
void Record(const Figure& figure);
// A figure judged by its ratio alone: pass when ratio <= maxRatio.
void RecordRatio(const std::string& name, double value, const std::string& unit, double floorValue,
                 const std::string& floor, double maxRatio);
// The value of the figure of that name, or 0 when none was recorded.
double FigureValue(const std::string& name);
// Prints the table, figures in the order of their first record.
void PrintTable();

// The short mode (--short): the loopback streams send few frames and the
// other figures run one short round, so that a smoke run takes seconds.
bool ShortMode();
void SetShortMode(bool on);

// The memcpy_frame floor of this run in nanoseconds (measured by main
// before any benchmark).
double MemcpyFrameNs();

}  // namespace ircam::bench

#endif
