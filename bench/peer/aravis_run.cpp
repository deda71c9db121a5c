// aravis_run - the peer's side of scripts/bench-peer.sh: a receiver over
// Aravis's ArvStream that only counts the buffers of a GigE Vision camera
// (the peer's arv-fake-gv-camera-0.8 on the loopback).
//
//   aravis_run --camera ADDRESS --packet-size BYTES --mode socket|ring
//              [--fps F] [--buffers N] [window options]
//
// The camera streams 640 x 512 Mono16 at F frames a second (the fake
// camera's frame period), with GevSCPSPacketSize BYTES (IP and UDP headers
// included, as GigE Vision counts it) and no packet-size adjustment. The
// stream has N buffers (8) of one frame each; its callback, on the stream's
// own thread, pops each finished buffer, counts it and pushes it back. No
// resend is asked for (the fake camera answers none). Mode socket disables
// the packet socket and fixes the UDP socket's receive buffer at 4 MiB;
// mode ring leaves the packet socket on, which Aravis takes where it has
// CAP_NET_RAW. The line printed says which one the stream really used
// (ring 1: a packet socket of this process was found in /proc/net/packet).
//
// Lost frames: block ids between the first completed buffer and the last
// that the stream did not complete (a buffer that failed, or no buffer at
// all); a buffer cut short by the stop at the end is not among them.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arv.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "bench/peer/window.h"

namespace {

using namespace ircam::bench::peer;

struct Counts {
    ArvStream* stream = nullptr;
    std::atomic<uint64_t> succeeded{0};
    std::atomic<uint64_t> failed{0};
    uint64_t lastId = 0;
    bool any = false;
    uint64_t gaps = 0;  // frames missing between completed ones
};

// Frames between two completed block ids. GigE Vision's 16-bit block id
// skips 0 when it wraps.
uint64_t Between(uint64_t previous, uint64_t id) {
    if (id > previous) return id - previous - 1;
    return id + 0xFFFFu - previous - 1;
}

void OnStream(void* context, ArvStreamCallbackType type, ArvBuffer*) {
    if (type != ARV_STREAM_CALLBACK_TYPE_BUFFER_DONE) return;
    Counts& c = *static_cast<Counts*>(context);
    ArvBuffer* buffer = arv_stream_try_pop_buffer(c.stream);
    if (buffer == nullptr) return;
    const uint64_t id = arv_buffer_get_frame_id(buffer);
    if (arv_buffer_get_status(buffer) == ARV_BUFFER_STATUS_SUCCESS) {
        if (c.any) c.gaps += Between(c.lastId, id);
        c.any = true;
        c.lastId = id;
        c.succeeded.fetch_add(1, std::memory_order_relaxed);
    } else {
        c.failed.fetch_add(1, std::memory_order_relaxed);
    }
    arv_stream_push_buffer(c.stream, buffer);
}

// Socket inodes of this process's descriptors.
std::set<std::string> SocketInodes() {
    std::set<std::string> inodes;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(dir)) {
            char target[128] = {};
            const std::string path = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            const std::string t(target, n > 0 ? static_cast<size_t>(n) : 0);
            if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
        }
        closedir(dir);
    }
    return inodes;
}

// Whether one of this process's sockets is a packet socket.
bool HasPacketSocket() {
    const std::set<std::string> mine = SocketInodes();
    std::ifstream in("/proc/net/packet");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string field, last;
        while (fields >> field) last = field;
        if (mine.count(last)) return true;
    }
    return false;
}

// The receive buffer of this process's UDP socket bound to port.
long long ReceiveBufferOfPort(uint16_t port) {
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(dir)) {
            const int fd = std::atoi(e->d_name);
            sockaddr_in at{};
            socklen_t length = sizeof at;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0 || at.sin_family != AF_INET ||
                ntohs(at.sin_port) != port)
                continue;
            int size = 0;
            length = sizeof size;
            getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length);
            closedir(dir);
            return size;
        }
        closedir(dir);
    }
    return 0;
}

bool Fail(const char* what, GError* error) {
    std::fprintf(stderr, "aravis_run: %s: %s\n", what, error != nullptr ? error->message : "failed");
    if (error != nullptr) g_clear_error(&error);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    WindowOptions o;
    std::string address = "127.0.0.1", mode = "socket";
    int packetSize = 9000, buffers = 8;
    double fps = 50.0;
    for (int i = 1; i < argc; ++i) {
        if (o.Parse(argc, argv, &i)) continue;
        const std::string a = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "aravis_run: %s needs a value\n", a.c_str());
            return 2;
        }
        if (a == "--camera") address = argv[++i];
        else if (a == "--packet-size") packetSize = std::atoi(argv[++i]);
        else if (a == "--mode") mode = argv[++i];
        else if (a == "--fps") fps = std::atof(argv[++i]);
        else if (a == "--buffers") buffers = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "aravis_run: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    GError* error = nullptr;
    ArvCamera* camera = arv_camera_new(address.c_str(), &error);
    if (camera == nullptr) return Fail("arv_camera_new", error), 1;
    if (!arv_camera_is_gv_device(camera)) return Fail("not a GigE Vision camera", nullptr), 1;
    ArvGvDevice* device = ARV_GV_DEVICE(arv_camera_get_device(camera));
    if (mode == "socket") arv_gv_device_set_stream_options(device, ARV_GV_STREAM_OPTION_PACKET_SOCKET_DISABLED);
    arv_gv_device_set_packet_size_adjustment(device, ARV_GV_PACKET_SIZE_ADJUSTMENT_NEVER);
    bool ok = true;
    arv_camera_set_region(camera, 0, 0, 640, 512, &error);
    if (error != nullptr) ok = Fail("region 640 x 512", error);
    if (ok) arv_camera_set_pixel_format(camera, ARV_PIXEL_FORMAT_MONO_16, &error);
    if (ok && error != nullptr) ok = Fail("Mono16", error);
    if (ok) arv_camera_set_frame_rate(camera, fps, &error);
    if (ok && error != nullptr) ok = Fail("frame rate", error);
    if (ok) arv_camera_gv_set_packet_size(camera, packetSize, &error);
    if (ok && error != nullptr) ok = Fail("packet size", error);
    if (!ok) return 1;
    const int payload = static_cast<int>(arv_camera_get_payload(camera, &error));
    if (error != nullptr) return Fail("payload", error), 1;

    Counts counts;
    counts.stream = arv_camera_create_stream(camera, OnStream, &counts, &error);
    if (counts.stream == nullptr) return Fail("create stream", error), 1;
    g_object_set(counts.stream, "packet-resend", ARV_GV_STREAM_PACKET_RESEND_NEVER, nullptr);
    if (mode == "socket")
        g_object_set(counts.stream, "socket-buffer", ARV_GV_STREAM_SOCKET_BUFFER_FIXED, "socket-buffer-size",
                     4 << 20, nullptr);
    for (int k = 0; k < buffers; ++k) arv_stream_push_buffer(counts.stream, arv_buffer_new(static_cast<size_t>(payload), nullptr));
    arv_camera_start_acquisition(camera, &error);
    if (error != nullptr) return Fail("start acquisition", error), 1;
    std::fprintf(stderr, "ready\n");

    auto succeeded = [&counts] { return counts.succeeded.load(std::memory_order_relaxed); };
    const WindowResult w = MeasureWindow(o, succeeded);
    const bool ring = HasPacketSocket();
    const long long receiveBuffer = ReceiveBufferOfPort(arv_gv_stream_get_port(ARV_GV_STREAM(counts.stream)));
    const int packetSizeUsed = static_cast<int>(arv_camera_gv_get_packet_size(camera, nullptr));
    arv_camera_stop_acquisition(camera, nullptr);
    guint64 completed = 0, failures = 0, underruns = 0;
    arv_stream_get_statistics(counts.stream, &completed, &failures, &underruns);
    g_object_unref(counts.stream);  // joins the stream thread: the counts below are final
    const long long done = static_cast<long long>(counts.succeeded.load());
    PrintResult(mode == "ring" ? "ring" : "socket", w, done, static_cast<long long>(counts.gaps), receiveBuffer,
                "packet_size " + std::to_string(packetSizeUsed) + " ring " + std::to_string(ring ? 1 : 0) +
                    " failed " + std::to_string(counts.failed.load()) + " underruns " + std::to_string(underruns) +
                    " payload " + std::to_string(payload));
    g_object_unref(camera);
    return w.gotFrames ? 0 : 1;
}
