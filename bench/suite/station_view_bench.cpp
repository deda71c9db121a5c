// station_view_bench.cpp - what the browser viewer beside the monitoring
// station costs a camera's delivery thread: one frame, with its regions'
// statistics, into the viewer's slot, while the view's own thread hands the
// frames on to a viewer that copies each as the live viewer's frame store
// does. The tap is one frame's copy and a wake: a ratio to memcpy_frame
// (a frame the view's thread holds the slot of is skipped, counted, and
// costs less).
#ifdef IRCAM_BENCH_MONITOR_VIEW
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/suite/figures.h"
#include "bench/suite/floors.h"
#include "station_view.h"

namespace ircam::bench {
namespace {

// The viewer's side: a copy of every frame it is handed.
struct CopyingViewer {
    std::vector<uint16_t> store = std::vector<uint16_t>(IRCAM_ROTATED_PIXELS);
    static void IRCAM_CALL OnFrame(IrcamCamera*, const IrcamFrame* frame, void* context) {
        auto* self = static_cast<CopyingViewer*>(context);
        std::memcpy(self->store.data(), frame->pixels, sizeof(uint16_t) * IRCAM_ROTATED_PIXELS);
        benchmark::ClobberMemory();
    }
};

void BM_StationViewTap(benchmark::State& state) {
    monitor::Config config;
    monitor::CameraConfig camera;
    camera.name = "kiln";
    camera.address = "127.0.0.2";
    config.cameras.push_back(camera);
    monitor::StationView view(tools::IrcamApi{}, config);
    CopyingViewer viewer;
    std::string error;
    view.Attach(0, CopyingViewer::OnFrame, &viewer, nullptr, nullptr, &error);
    std::vector<uint16_t> pixels(IRCAM_ROTATED_PIXELS, 7600);
    IrcamRegionStatistics statistics[16] = {};
    for (auto& s : statistics) s.size = static_cast<int32_t>(sizeof s);
    int32_t states[16] = {};
    IrcamFrame frame{};
    frame.size = static_cast<int32_t>(sizeof frame);
    frame.width = IRCAM_ROTATED_WIDTH;
    frame.height = IRCAM_ROTATED_HEIGHT;
    frame.pixels = pixels.data();
    frame.regionCount = 16;
    frame.regionStatistics = statistics;
    frame.alarmCount = 16;
    frame.alarmStates = states;
    const double ns = TimePerCall(state, [&] {
        ++frame.frameNumber;
        view.OnFrame("kiln", frame);
    });
    view.Detach(0);
    // The frames the viewer missed because its thread held the slot just then.
    state.counters["skipped_for_viewer"] = static_cast<double>(view.Skipped());
    RecordRatio("station_view_tap", ns / 1000.0, "us", MemcpyFrameNs() / 1000.0, "memcpy_frame", 3.0);
}
BENCHMARK(BM_StationViewTap);

}  // namespace
}  // namespace ircam::bench
#endif  // IRCAM_BENCH_MONITOR_VIEW
