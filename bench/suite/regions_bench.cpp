// regions_bench.cpp - the per-frame statistics of measurement regions, as a
// ratio to the delivery's own correct-and-turn of one frame measured in
// the same run, and that delivery with no regions set.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/suite/figures.h"
#include "bench/suite/floors.h"
#include "base/frame.h"
#include "correction/delivery.h"
#include "correction/gain_offset.h"
#include "measurement/calvoro.h"
#include "measurement/object_temperature.h"
#include "measurement/region_setup.h"
#include "measurement/temperature.h"

namespace ircam::bench {
namespace {

// The delivery's data (as frame_bench.cpp's): a raw frame with noise, tables
// near identity, lens corrections of a few counts.
struct DeliveryData {
    std::vector<uint16_t> raw = std::vector<uint16_t>(kFramePixels);
    std::vector<uint16_t> host = std::vector<uint16_t>(kFramePixels);
    std::vector<float> gain = std::vector<float>(kFramePixels);
    std::vector<float> offset = std::vector<float>(kFramePixels);
    std::vector<int32_t> lens = std::vector<int32_t>(kFramePixels);
    DeliveryData() {
        uint32_t noise = 99;
        for (size_t i = 0; i < raw.size(); ++i) {
            noise = noise * 1664525u + 1013904223u;
            // A scene: a warm gradient with noise, around the polynomial's room level.
            raw[i] = static_cast<uint16_t>(7600 + (i % 640) + (noise >> 22));
            gain[i] = 0.9f + static_cast<float>(noise >> 24) / 1000.0f;
            offset[i] = static_cast<float>(noise >> 26) - 30.0f;
            lens[i] = static_cast<int32_t>(noise >> 29) - 4;
        }
    }
    void Deliver() {
        delivery::CorrectAndTurn(raw.data(), gain.data(), offset.data(), lens.data(), host.data());
        benchmark::ClobberMemory();
    }
};

IrcamRegion Region(int32_t shape, std::vector<IrcamPoint> points) {
    IrcamRegion r{};
    r.size = sizeof r;
    r.shape = shape;
    r.pointCount = static_cast<int32_t>(points.size());
    for (size_t k = 0; k < points.size(); ++k) r.points[k] = points[k];
    return r;
}

// 16 regions over a 4 x 4 grid of cells of the turned frame, each cell
// covered by its region: rectangles, ellipses through the cell's corners,
// polygons along the cell's edges (every fourth with its own emissivity).
std::vector<IrcamRegion> CoverRegions() {
    std::vector<IrcamRegion> regions;
    const float w = kRotatedWidth / 4.0f, h = kRotatedHeight / 4.0f;
    for (int k = 0; k < 16; ++k) {
        const float x0 = (k % 4) * w, y0 = (k / 4) * h, x1 = x0 + w, y1 = y0 + h;
        const float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
        const float ax = w / 2 * std::sqrt(2.0f) + 1, ay = h / 2 * std::sqrt(2.0f) + 1;
        switch (k % 4) {
            case 0: regions.push_back(Region(IRCAM_REGION_RECTANGLE, {{x0, y0}, {x1, y1}})); break;
            case 1: regions.push_back(Region(IRCAM_REGION_ELLIPSE, {{cx - ax, cy - ay}, {cx + ax, cy + ay}})); break;
            case 2:
                regions.push_back(Region(IRCAM_REGION_POLYGON,
                                         {{x0, y0}, {cx, y0 - 3}, {x1, y0}, {x1 + 3, cy}, {x1, y1}, {x0, y1}}));
                break;
            default:
                regions.push_back(Region(IRCAM_REGION_ELLIPSE, {{cx - ax, cy - ay}, {cx + ax, cy + ay}}));
                regions.back().useObjectParameters = 1;
                regions.back().objectParameters = {0.85f, 30.0f, 24.0f, 0.97f};
                break;
        }
    }
    return regions;
}

// A camera's conversions: the simulator's polynomial.
struct Conversions {
    CCalvoro solver;
    std::unique_ptr<TemperatureScale> scale = std::make_unique<TemperatureScale>();
    ObjectConversions objects;
    Conversions() {
        CameraParams p{};
        const double c[5] = {8000.0, 60.0, 0.25, -0.0005, 0.000001};
        for (int k = 0; k < 5; ++k) p.Coefficients[k] = c[k];
        p.ReferenceTemperature = 20.0;
        scale->Params().Publish(p);
    }
};

// The statistics of 16 regions that cover the frame, against the delivery
// of one frame, both measured alternately in this run (median of each).
void BM_Regions16CoverFrame(benchmark::State& state) {
    DeliveryData d;
    Conversions c;
    RegionSetups setups;
    const std::vector<IrcamRegion> regions = CoverRegions();
    setups.Publish(std::make_shared<RegionSetup>(regions.data(), 16, kRotatedWidth, kRotatedHeight), 1);
    RegionMeter meter(setups);
    meter.Take();
    int32_t roomGray = 0;
    d.Deliver();
    meter.Measure(d.host.data(), c.solver, *c.scale, c.objects, &roomGray);  // builds the tables
    const int repetitions = ShortMode() ? 5 : 201;
    double regionsNs = 0.0, deliveryNs = 0.0;
    for (auto _ : state) {
        regionsNs = Median([&] {
            benchmark::DoNotOptimize(meter.Measure(d.host.data(), c.solver, *c.scale, c.objects, &roomGray));
            benchmark::ClobberMemory();
        }, repetitions);
        deliveryNs = Median([&] { d.Deliver(); }, repetitions);
    }
    size_t pixels = 0;  // the pixels measured a frame, overlaps counted again
    {
        uint32_t generation = 0, setNumber = 0;
        const std::shared_ptr<RegionSetup> setup = setups.Current(&generation, &setNumber);
        for (const RegionSpan& s : setup->layout.spans) pixels += static_cast<size_t>(s.xLast - s.xFirst + 1);
    }
    state.counters["pixels"] = static_cast<double>(pixels);
    state.counters["ns_per_pixel"] = regionsNs / static_cast<double>(pixels);
    state.counters["regions_us"] = regionsNs / 1000.0;
    state.counters["delivery_us"] = deliveryNs / 1000.0;
    RecordRatio("regions_16_cover_frame", regionsNs / 1000.0, "us", deliveryNs / 1000.0, "delivery", 0.5);
}
BENCHMARK(BM_Regions16CoverFrame)->Iterations(1);

// The delivery with no regions set: the correct-and-turn and the meter's
// look for regions, against the correct-and-turn alone, alternately.
void BM_DeliveryNoRegions(benchmark::State& state) {
    DeliveryData d;
    Conversions c;
    RegionSetups setups;
    RegionMeter meter(setups);
    int32_t roomGray = 0;
    const int repetitions = ShortMode() ? 5 : 201;
    double withNs = 0.0, withoutNs = 0.0;
    for (auto _ : state) {
        withNs = Median([&] {
            d.Deliver();
            if (meter.Changed()) meter.Take();
            benchmark::DoNotOptimize(meter.Measure(d.host.data(), c.solver, *c.scale, c.objects, &roomGray));
        }, repetitions);
        withoutNs = Median([&] { d.Deliver(); }, repetitions);
    }
    RecordRatio("delivery_no_regions", withNs / 1000.0, "us", withoutNs / 1000.0, "delivery", 1.05);
}
BENCHMARK(BM_DeliveryNoRegions)->Iterations(1);

}  // namespace
}  // namespace ircam::bench
