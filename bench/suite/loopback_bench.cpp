// loopback_bench.cpp - the library's receiver and delivery threads fed over
// real UDP on the loopback by a sender in this program (the camera on
// 127.0.0.2, the library on port 6351), measured from outside:
//   recv_floor          CPU of a loop that only receives one frame's 16
//                       datagrams into a scratch buffer, per frame (1,000 fps);
//   receiver_frame      CPU of the library's receiver thread per frame, same stream;
//   loss_1000fps        frames not completed of those sent at 1,000 a second;
//   wake_floor          the platform event's wake of an idle thread (floors.h);
//   latency_p50/p99     last datagram sent to the callback entered, 50 a second;
//   loss_50fps          frames not completed of those sent at 50 a second;
//   cpu_per_frame_50/1000  CPU of both library threads per frame sent;
//   rss_growth          resident memory after 100,000 frames at 1,000 fps less before them;
//   max_rate_sent       frames a second the sender reaches unpaced (the floor of
//   max_rate_completed  the frames a second the library completes of that stream).
// Thread CPU comes from /proc/self/task/<tid>/schedstat (nanoseconds on the CPU).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/datagram.h"
#include "bench/suite/datagrams.h"
#include "bench/suite/figures.h"
#include "bench/suite/floors.h"
#include "base/frame.h"
#include "correction/delivery.h"
#include "ircam.h"

namespace ircam::bench {
namespace {

constexpr uint32_t kCameraAddress = 0x7F000002u;  // 127.0.0.2
constexpr uint16_t kFloorPort = 6352;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::set<int> Tasks() {
    std::set<int> tids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') tids.insert(std::atoi(e->d_name));
        closedir(dir);
    }
    return tids;
}

// Nanoseconds the thread has run, or 0 when it is gone.
int64_t TaskCpuNs(int tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return 0;
    long long ns = 0;
    if (std::fscanf(f, "%lld", &ns) != 1) ns = 0;
    std::fclose(f);
    return ns;
}

long ResidentKiB() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    long pages = 0, resident = 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The camera's side: one socket on 127.0.0.2 and one frame's datagrams.
class Sender {
public:
    explicit Sender(uint32_t address = kCameraAddress) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(address);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
        int size = 4 * 1024 * 1024;
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        for (int s = 0; s < kSegmentsPerFrame; ++s) datagrams_.push_back(FrameDatagram(s, static_cast<uint8_t>(0x11 + s)));
    }
    ~Sender() {
        if (fd_ >= 0) close(fd_);
    }
    bool Ok() const { return ok_; }

    // Sends frames at fps (0: as fast as the socket takes them), each
    // frame's datagrams back to back; after each frame's last datagram
    // stores the time into *lastSent.
    void Stream(uint16_t port, int fps, int frames, std::atomic<int64_t>* lastSent) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(0x7F000001u);
        auto next = Clock::now();
        for (int f = 0; f < frames; ++f) {
            for (const auto& d : datagrams_)
                sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            if (lastSent != nullptr) lastSent->store(NowNs(), std::memory_order_release);
            if (fps <= 0) continue;
            next += std::chrono::nanoseconds(1000000000LL / fps);
            std::this_thread::sleep_until(next);
        }
    }

private:
    int fd_;
    bool ok_ = false;
    std::vector<std::vector<uint8_t>> datagrams_;
};

// The floor: a thread that only receives, 16 datagrams a frame, into scratch.
double RecvFloorNsPerFrame(Sender& sender, int frames) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kFloorPort);
    at.sin_addr.s_addr = htonl(0x7F000001u);
    int size = 4 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval timeout{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        close(fd);
        return 0.0;
    }
    std::atomic<int64_t> cpuNs{0};
    std::atomic<int> received{0};
    std::thread receiver([&] {
        std::vector<uint8_t> scratch(kReceiveBufferBytes);
        timespec t0{}, t1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
        int n = 0, misses = 0;
        while (n < frames * kSegmentsPerFrame && misses < 3) {  // ends at a quiet 0.6 s
            if (recv(fd, scratch.data(), scratch.size(), 0) > 0)
                ++n;
            else
                ++misses;
        }
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
        cpuNs = (t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec);
        received = n;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sender.Stream(kFloorPort, 1000, frames, nullptr);
    receiver.join();
    close(fd);
    const int whole = received.load() / kSegmentsPerFrame;
    return whole > 0 ? static_cast<double>(cpuNs.load()) / whole : 0.0;
}

// delivery_avx2 of this run, or (when that benchmark did not run) the
// median of single deliveries measured here with the same data.
double DeliveryAvx2Us() {
    const double recorded = FigureValue("delivery_avx2");
    if (recorded > 0.0) return recorded;
    std::vector<uint16_t> raw(kFramePixels, 7000), host(kFramePixels);
    std::vector<float> gain(kFramePixels, 1.0f), offset(kFramePixels, 0.0f);
    std::vector<int32_t> lens(kFramePixels, 1);
    return Median<std::micro>(
        [&] {
            delivery::CorrectAndTurn(raw.data(), gain.data(), offset.data(), lens.data(), host.data());
            benchmark::ClobberMemory();
        },
        51);
}

// What the callback sees.
struct Observed {
    std::atomic<int64_t> lastSent{0};
    std::atomic<int> deliveryTid{0};
    std::vector<int64_t> latencies = std::vector<int64_t>(200000);
    std::atomic<size_t> count{0};
    std::atomic<bool> recording{false};
};
Observed* g_observed = nullptr;

void IRCAM_CALL OnFrame(void*) {
    Observed& o = *g_observed;
    const int64_t now = NowNs();
    if (o.deliveryTid.load(std::memory_order_relaxed) == 0)
        o.deliveryTid.store(static_cast<int>(syscall(SYS_gettid)), std::memory_order_relaxed);
    if (!o.recording.load(std::memory_order_acquire)) return;
    const size_t k = o.count.fetch_add(1, std::memory_order_relaxed);
    if (k < o.latencies.size()) o.latencies[k] = now - o.lastSent.load(std::memory_order_acquire);
}
void IRCAM_CALL QuietMessage(const char*, const char*, unsigned) {}

struct StreamResult {
    int frames;
    uint64_t completed;
    int64_t receiverCpuNs;
    int64_t libraryCpuNs;
    double sendSeconds;  // from the first datagram to the last
};

StreamResult StreamToLibrary(Sender& sender, Observed& o, const std::vector<int>& libraryTids, int fps, int frames) {
    IrcamStreamStats before{}, after{};
    GetStreamStatistics(&before, sizeof before);
    std::vector<int64_t> cpu0;
    for (int tid : libraryTids) cpu0.push_back(TaskCpuNs(tid));
    o.count = 0;
    o.recording = true;
    const auto start = Clock::now();
    sender.Stream(kCameraPort, fps, frames, &o.lastSent);
    const double sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Let the threads take what is still queued (bounded).
    for (int i = 0; i < 100; ++i) {
        GetStreamStatistics(&after, sizeof after);
        if (after.framesCompleted + after.framesDropped - before.framesCompleted - before.framesDropped >=
            static_cast<uint64_t>(frames))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    o.recording = false;
    GetStreamStatistics(&after, sizeof after);
    StreamResult r{frames, after.framesCompleted - before.framesCompleted, 0, 0, sendSeconds};
    const int deliveryTid = o.deliveryTid.load();
    for (size_t k = 0; k < libraryTids.size(); ++k) {
        const int64_t used = TaskCpuNs(libraryTids[k]) - cpu0[k];
        r.libraryCpuNs += used;
        if (libraryTids[k] != deliveryTid) r.receiverCpuNs += used;
    }
    return r;
}

double Percentile(std::vector<int64_t> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))]);
}

// The frames of a stream not completed, of those sent: nothing may be lost.
void RecordLoss(const char* name, int sent, uint64_t completed) {
    const double lost = static_cast<double>(sent) - static_cast<double>(completed);
    Record({name, lost, "frames/" + std::to_string(sent), 0.0, "-", "0", lost <= 0.0});
}

void BM_Loopback(benchmark::State& state) {
    const bool quick = ShortMode();
    const int frames1000 = quick ? 300 : 10000;
    const int frames50 = quick ? 25 : 500;
    for (auto _ : state) {
        Sender sender;
        if (!sender.Ok()) {
            state.SkipWithError("cannot bind 127.0.0.2");
            return;
        }
        const double floorNs = RecvFloorNsPerFrame(sender, quick ? 300 : 3000);

        Observed observed;
        g_observed = &observed;
        SetMessageHandler(QuietMessage);
        PutCameraIPAddress("127.0.0.2");
        std::vector<uint16_t> host(IRCAM_ROTATED_PIXELS);
        const std::set<int> tasksBefore = Tasks();
        if (OpenDevice(nullptr, 0, OnFrame, host.data()) != 1) {
            state.SkipWithError("UDP port 6351 is in use");
            return;
        }
        std::vector<int> libraryTids;
        for (int tid : Tasks())
            if (tasksBefore.count(tid) == 0) libraryTids.push_back(tid);
        // Warm-up: the first frames start the threads' caches and the delivery tid.
        StreamToLibrary(sender, observed, libraryTids, 200, 20);

        const long rssBefore = ResidentKiB();
        const StreamResult fast = StreamToLibrary(sender, observed, libraryTids, 1000, frames1000);
        // Resident memory is read over 100,000 frames: 90,000 more after the
        // measured 10,000 (none more in the short run).
        const int moreFrames = quick ? 0 : 90000;
        if (moreFrames > 0) StreamToLibrary(sender, observed, libraryTids, 1000, moreFrames);
        const long rssAfter = ResidentKiB();
        // The wake of an idle thread, measured just before the stream that
        // waits on it (the load of the machine changes from minute to minute).
        const double wakeNs = MeasureWakeFloorNs(quick ? 11 : 101, 20);
        const StreamResult slow = StreamToLibrary(sender, observed, libraryTids, 50, frames50);
        std::vector<int64_t> latencies(observed.latencies.begin(),
                                       observed.latencies.begin() +
                                           static_cast<long>(std::min(observed.count.load(), observed.latencies.size())));
        // Last, a stream as fast as the sender goes (it may lose frames, and
        // its queue must not stand before the figures above).
        const StreamResult unpaced = StreamToLibrary(sender, observed, libraryTids, 0, quick ? 300 : 2000);
        CloseDevice();
        g_observed = nullptr;

        const double receiverNs = static_cast<double>(fast.receiverCpuNs) / fast.frames;
        RecordRatio("recv_floor", floorNs / 1000.0, "us", floorNs / 1000.0, "recv_floor", 1.0);
        RecordRatio("receiver_frame", receiverNs / 1000.0, "us", floorNs / 1000.0, "recv_floor", 1.2);
        RecordLoss("loss_1000fps", fast.frames, fast.completed);
        const double p50 = Percentile(latencies, 0.50) / 1000.0, p99 = Percentile(latencies, 0.99) / 1000.0;
        // The median latency against what the delivery step and the wake of
        // its thread take, with 50 us for the rest; and below 250 us where
        // those two leave room for it.
        const double wakeUs = wakeNs / 1000.0, deliveryUs = DeliveryAvx2Us();
        const double floorUs = deliveryUs + wakeUs + 50.0;
        const double limitUs = deliveryUs + wakeUs < 250.0 ? std::min(floorUs, 250.0) : floorUs;
        Record({"wake_floor", wakeUs, "us", 1.0, "wake_floor", "floor", true});
        Record({"latency_p50", p50, "us", p50 / floorUs, "delivery_avx2+wake_floor+50us",
                limitUs < floorUs ? "<=1x,<250us" : "<=1x", p50 <= limitUs && !latencies.empty()});
        // At 50 frames a second the delivery finds its bytes in memory: the
        // same latency against the delivery from a cold cache (for comparison).
        const double coldDeliveryUs = FigureValue("delivery_avx2_cold");
        if (coldDeliveryUs > 0.0) {
            const double coldFloorUs = coldDeliveryUs + wakeUs + 50.0;
            Record({"latency_p50_cold", p50, "us", p50 / coldFloorUs, "delivery_avx2_cold+wake_floor+50us", "-",
                    true});
        }
        Record({"latency_p99", p99, "us", 0.0, "-", "<=500us", p99 <= 500.0 && !latencies.empty()});
        RecordLoss("loss_50fps", slow.frames, slow.completed);
        const double cpu1000 = static_cast<double>(fast.libraryCpuNs) / fast.frames / 1000.0;
        const double cpu50 = static_cast<double>(slow.libraryCpuNs) / slow.frames / 1000.0;
        Record({"cpu_per_frame_1000", cpu1000, "us", cpu1000 / (MemcpyFrameNs() / 1000.0), "memcpy_frame", "-",
                true});
        // At 50 frames a second the frame's bytes come from memory: the
        // figure at 1,000 plus 1.2 x what cold_frame says that costs.
        const ColdFrame cold = ColdFrameFloor();
        const double cpuFloorUs = cpu1000 + 1.2 * (cold.coldNs - cold.warmNs) / 1000.0;
        RecordRatio("cpu_per_frame_50", cpu50, "us", cpuFloorUs, "cpu_per_frame_1000+1.2(cold_frame-warm)", 1.0);
        Record({"rss_growth", static_cast<double>(rssAfter - rssBefore), "KiB/" + std::to_string(fast.frames + moreFrames), 0.0,
                "-", "<=64KiB", rssAfter - rssBefore <= 64});
        const double sentFps = unpaced.frames / unpaced.sendSeconds;
        const double completedFps = static_cast<double>(unpaced.completed) / unpaced.sendSeconds;
        Record({"max_rate_sent", sentFps, "fps", 1.0, "max_rate_sent", "floor", true});
        Record({"max_rate_completed", completedFps, "fps", completedFps / sentFps, "max_rate_sent", "-", true});
    }
}
BENCHMARK(BM_Loopback)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Several cameras through the handle API, each from its own loopback
// address: the CPU of the library's threads (the shared receiver and every
// camera's delivery thread) per delivered frame of four and of eight
// cameras at 50 frames a second, each against one handle camera at the same
// rate measured the same way (camera_1_cpu_per_frame); and the frames lost
// of those four cameras send at 250 a second each.
struct CameraCounts {
    std::atomic<int> frames{0};
    static void IRCAM_CALL Take(IrcamCamera*, const IrcamFrame*, void* context) {
        ++static_cast<CameraCounts*>(context)->frames;
    }
};

struct CamerasResult {
    double cpuPerFrameUs;
    uint64_t completed;
    int sent;
};

CamerasResult StreamCameras(int count, int fps, int frames) {
    std::vector<std::unique_ptr<Sender>> senders;
    std::vector<std::unique_ptr<CameraCounts>> counts(static_cast<size_t>(count));
    std::vector<IrcamCamera*> cameras;
    const std::set<int> tasksBefore = Tasks();
    for (int k = 0; k < count; ++k) {
        senders.push_back(std::make_unique<Sender>(kCameraAddress + static_cast<uint32_t>(k)));
        counts[static_cast<size_t>(k)] = std::make_unique<CameraCounts>();
        const std::string address = "127.0.0." + std::to_string(2 + k);
        IrcamCameraOptions options{};
        options.size = sizeof options;
        options.address = address.c_str();
        options.callback = CameraCounts::Take;
        options.context = counts[static_cast<size_t>(k)].get();
        IrcamCamera* camera = nullptr;
        if (!senders.back()->Ok() || IrcamOpen(&options, &camera) != IRCAM_OK) break;
        cameras.push_back(camera);
    }
    CamerasResult r{0.0, 0, frames * count};
    if (static_cast<int>(cameras.size()) == count) {
        std::vector<int> tids;
        for (int tid : Tasks())
            if (tasksBefore.count(tid) == 0) tids.push_back(tid);
        std::vector<int64_t> cpu0;
        for (int tid : tids) cpu0.push_back(TaskCpuNs(tid));
        std::vector<std::thread> streams;
        for (auto& sender : senders) streams.emplace_back([&, s = sender.get()] { s->Stream(kCameraPort, fps, frames, nullptr); });
        for (std::thread& t : streams) t.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // what is still queued
        int64_t used = 0;
        for (size_t k = 0; k < tids.size(); ++k) used += TaskCpuNs(tids[k]) - cpu0[k];
        uint64_t delivered = 0;
        for (IrcamCamera* camera : cameras) {
            IrcamStreamStats st{};
            IrcamGetStreamStatistics(camera, &st, sizeof st);
            r.completed += st.framesCompleted;
            delivered += st.framesDelivered;
        }
        r.cpuPerFrameUs = delivered > 0 ? static_cast<double>(used) / static_cast<double>(delivered) / 1000.0 : 0.0;
    }
    for (IrcamCamera* camera : cameras) IrcamClose(camera);
    return r;
}

void BM_Cameras(benchmark::State& state) {
    const bool quick = ShortMode();
    for (auto _ : state) {
        SetMessageHandler(QuietMessage);
        // One camera is measured before the four and again before the eight
        // (the machine's load drifts); the basis is the mean of the two.
        const int frames = quick ? 25 : 500;
        const CamerasResult one = StreamCameras(1, 50, frames);
        const CamerasResult four = StreamCameras(4, 50, frames);
        const CamerasResult oneAgain = StreamCameras(1, 50, frames);
        const CamerasResult eight = StreamCameras(8, 50, frames);
        const double oneUs = (one.cpuPerFrameUs + oneAgain.cpuPerFrameUs) / 2.0;
        Record({"camera_1_cpu_per_frame", oneUs, "us", 1.0, "camera_1_cpu_per_frame", "floor", true});
        RecordRatio("cameras_4_cpu_per_frame", four.cpuPerFrameUs, "us", oneUs, "camera_1_cpu_per_frame", 1.15);
        RecordRatio("cameras_8_cpu_per_frame", eight.cpuPerFrameUs, "us", oneUs, "camera_1_cpu_per_frame", 1.2);
        const CamerasResult fast = StreamCameras(4, 250, quick ? 250 : 2500);
        RecordLoss("loss_4x250fps", fast.sent, fast.completed);
    }
}
BENCHMARK(BM_Cameras)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ircam::bench
