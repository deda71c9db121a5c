// figures.cpp - the table of figures (figures.h), shared by ircam-bench and
// ircam-monitor-bench.
#include "bench/suite/figures.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace ircam::bench {

namespace {

// The function-local static is built on first use, so no caller can reach the table before it
// exists. Rows stay in order of first record and are found by a linear search on the name; nothing
// here locks.
std::vector<Figure>& Figures() {
    static std::vector<Figure> figures;
    return figures;
}

bool g_short = false;

std::string Number(double v) {
    char text[64];
    // Tiny nonzero values keep three significant digits. From 1000 up whole numbers are printed,
    // because %.4g would turn 12345.6 into 1.235e+04 instead of 12346.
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
    for (Figure& f : Figures()) {
        if (f.name == figure.name) {
            // Overwriting in place keeps the row's position when a benchmark runs again.
            f = figure;
            return;
        }
    }
    Figures().push_back(figure);
}

void RecordRatio(const std::string& name, double value, const std::string& unit, double floorValue,
                 const std::string& floor, double maxRatio) {
    const double ratio = floorValue > 0.0 ? value / floorValue : 0.0;
    // For example, value 12 over floor 4 with maxRatio 5 records ratio 3, goal "<=5x" and a pass.
    Record({name, value, unit, ratio, floor, "<=" + Number(maxRatio) + "x", ratio <= maxRatio});
}

double FigureValue(const std::string& name) {
    for (const Figure& f : Figures())
        if (f.name == name) return f.value;
    return 0.0;
}

void PrintTable() {
    const std::vector<Figure>& figures = Figures();
    // These are only minimum widths: the header is itself a row, so the loop below widens the last
    // column from 4 to 6 for "result".
    size_t width[7] = {4, 5, 4, 5, 5, 4, 4};
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"name", "value", "unit", "ratio", "floor", "goal", "result"});
    for (const Figure& f : figures) {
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

}  // namespace ircam::bench
