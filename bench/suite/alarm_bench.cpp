// alarm_bench.cpp - alarm_latency: from a frame's last datagram to its
// last alarm callback, for a handle camera with 4 regions and 64 rules that
// all change with every delivered frame, against the delivery latency of
// the same frames (last datagram to the frame callback, which comes after
// the alarms), measured in the same run over real UDP on the loopback:
//   alarm_delivery_p50/p99  last datagram sent to the frame callback entered;
//   alarm_latency_p50/p99   last datagram sent to the frame's last alarm
//                           callback; goal: at most the delivery's plus 1 ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/datagram.h"
#include "bench/suite/datagrams.h"
#include "bench/suite/figures.h"
#include "bench/suite/floors.h"
#include "base/frame.h"
#include "calset.h"
#include "ircam.h"

namespace ircam::bench {
namespace {

namespace fs = std::filesystem;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The latencies of each delivered frame, written on the delivery thread.
struct Latencies {
    std::atomic<int64_t> lastSent{0};
    int64_t alarmNs = -1;  // this frame's last alarm callback, -1 before it
    std::vector<int64_t> alarm, delivery;
    std::atomic<int> frames{0};

    static void IRCAM_CALL Alarm(IrcamCamera*, const IrcamAlarmEvent* event, void* context) {
        auto* self = static_cast<Latencies*>(context);
        if (event->kind != IRCAM_EVENT_STATE) return;
        self->alarmNs = NowNs() - self->lastSent.load(std::memory_order_acquire);
    }
    static void IRCAM_CALL Frame(IrcamCamera*, const IrcamFrame*, void* context) {
        auto* self = static_cast<Latencies*>(context);
        const int64_t now = NowNs() - self->lastSent.load(std::memory_order_acquire);
        if (self->alarmNs >= 0 && self->alarm.size() < self->alarm.capacity()) {
            self->alarm.push_back(self->alarmNs);
            self->delivery.push_back(now);
        }
        self->alarmNs = -1;
        self->frames.fetch_add(1, std::memory_order_release);
    }
};

double Percentile(std::vector<int64_t> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))]);
}

// The camera's datagrams for a frame of one gray level (both bytes fill).
std::vector<std::vector<uint8_t>> FrameDatagrams(uint8_t fill) {
    std::vector<std::vector<uint8_t>> frame;
    for (int s = 0; s < kSegmentsPerFrame; ++s) frame.push_back(FrameDatagram(s, fill));
    return frame;
}

// A folder with one calibration set of the usual polynomial.
struct Folder {
    fs::path path = fs::temp_directory_path() / ("ircam-bench-alarms-" + std::to_string(getpid()));
    Folder() {
        fs::create_directories(path);
        calset::CalibrationSet set = calset::UniformSet(1.0f, 0.0f);
        const double c[5] = {8000.0, 60.0, 0.25, -0.0005, 0.000001};
        const double t0 = 20.0;
        std::memcpy(set.params.Coefficients, c, sizeof c);
        std::memcpy(&set.params.ReferenceTemperature, &t0, sizeof t0);
        calset::WriteCalibrationSet((path / "kivset240.kiv").string(), set);
    }
    ~Folder() {
        std::error_code error;
        fs::remove_all(path, error);
    }
};

std::vector<IrcamAlarmRule> Rules(float level) {
    std::vector<IrcamAlarmRule> rules(IRCAM_MAX_REGIONS);
    for (size_t k = 0; k < rules.size(); ++k) {
        IrcamAlarmRule& r = rules[k];
        r.size = sizeof r;
        r.kind = k % 8 == 7 ? IRCAM_ALARM_RISE : IRCAM_ALARM_LEVEL;
        r.quantity = static_cast<int32_t>(k % 3);
        r.region = static_cast<int32_t>(k % 4);
        r.condition = IRCAM_ALARM_ABOVE;
        r.preAlarmLevel = std::numeric_limits<float>::quiet_NaN();
        r.alarmLevel = r.kind == IRCAM_ALARM_RISE ? 0.0f : level;
        r.windowSeconds = 0.1f;
    }
    return rules;
}

void BM_AlarmLatency(benchmark::State& state) {
    const int frames = ShortMode() ? 40 : 250;  // delivered: sent at 50 a second, every other handed over
    for (auto _ : state) {
        Folder folder;
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000002u);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            state.SkipWithError("no socket on 127.0.0.2");
            if (fd >= 0) close(fd);
            return;
        }
        Latencies latencies;
        latencies.alarm.reserve(static_cast<size_t>(frames));
        latencies.delivery.reserve(static_cast<size_t>(frames));
        const std::string folderText = folder.path.string();
        IrcamCameraOptions options{};
        options.size = sizeof options;
        options.address = "127.0.0.2";
        options.calibrationFolder = folderText.c_str();
        options.callback = Latencies::Frame;
        options.context = &latencies;
        options.alarmCallback = Latencies::Alarm;
        options.alarmContext = &latencies;
        options.streamTimeoutMs = 3600000;
        IrcamCamera* camera = nullptr;
        if (IrcamOpen(&options, &camera) != IRCAM_OK) {
            state.SkipWithError("the camera did not open");
            close(fd);
            return;
        }
        IrcamRegion regions[4] = {};
        for (int k = 0; k < 4; ++k) {
            regions[k].size = sizeof regions[k];
            regions[k].shape = IRCAM_REGION_RECTANGLE;
            regions[k].pointCount = 2;
            regions[k].points[0] = {static_cast<float>(128 * k), 0.0f};
            regions[k].points[1] = {static_cast<float>(128 * k + 100), 400.0f};
        }
        IrcamSetRegions(camera, regions, 4);
        // Gray 0x1F1F and 0x2121 lie either side of this level: every rule
        // changes with every delivered frame.
        const float level = IrcamGetTemperature(camera, 0x2020, 0x2020);
        const std::vector<IrcamAlarmRule> rules = Rules(level);
        IrcamSetAlarmRules(camera, rules.data(), static_cast<int32_t>(rules.size()));

        // Frames in pairs of one gray: the receiver hands over every other.
        const std::vector<std::vector<uint8_t>> cold = FrameDatagrams(0x1F), warm = FrameDatagrams(0x21);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kCameraPort);
        to.sin_addr.s_addr = htonl(0x7F000001u);
        auto next = Clock::now();
        for (int f = 0; f < 2 * frames; ++f) {
            for (const auto& d : (f / 2) % 2 == 0 ? cold : warm)
                sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            latencies.lastSent.store(NowNs(), std::memory_order_release);
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
        for (int i = 0; i < 100 && latencies.frames.load(std::memory_order_acquire) < frames; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        IrcamClose(camera);
        close(fd);

        const double deliveryP50 = Percentile(latencies.delivery, 0.5) / 1000.0;
        const double deliveryP99 = Percentile(latencies.delivery, 0.99) / 1000.0;
        Record({"alarm_delivery_p50", deliveryP50, "us", 1.0, "alarm_delivery_p50", "floor", true});
        Record({"alarm_delivery_p99", deliveryP99, "us", 1.0, "alarm_delivery_p99", "floor", true});
        const bool measured = latencies.alarm.size() * 10 >= static_cast<size_t>(frames) * 9;
        const double p50 = Percentile(latencies.alarm, 0.5) / 1000.0;
        const double p99 = Percentile(latencies.alarm, 0.99) / 1000.0;
        const double ratio50 = p50 / (deliveryP50 + 1000.0), ratio99 = p99 / (deliveryP99 + 1000.0);
        Record({"alarm_latency_p50", p50, "us", ratio50, "alarm_delivery_p50+1ms", "<=1x", measured && ratio50 <= 1.0});
        Record({"alarm_latency_p99", p99, "us", ratio99, "alarm_delivery_p99+1ms", "<=1x", measured && ratio99 <= 1.0});
        Record({"alarm_frames_measured", static_cast<double>(latencies.alarm.size()), "frames/" + std::to_string(frames),
                0.0, "-", ">=90%", measured});
    }
}
BENCHMARK(BM_AlarmLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ircam::bench
