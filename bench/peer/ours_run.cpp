// ours_run - this library's side of scripts/bench-peer.sh, and its floor.
//
//   ours_run library --calibration DIR [window options]
//       the library through its handle API: one camera at 127.0.0.2 with
//       the calibration files of DIR, a frame callback that only counts;
//       every delivered frame is corrected and turned by the library.
//   ours_run floor [window options]
//       the floor: a bare recvmmsg loop on 127.0.0.1:6351 that takes one
//       frame's 16 datagrams a call into scratch buffers, with the same
//       4 MiB receive buffer, and does nothing else.
//
// Window options (window.h): --warmup S --window S --expect N. Each prints
// "ready" on stderr once its socket is bound, then one result line on
// stdout after the sender has gone quiet.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/peer/window.h"
#include "ircam.h"

namespace {

using namespace ircam::bench::peer;

constexpr int kSegments = 16;
constexpr int kReceiveBytes = 4 << 20;  // what the library asks for, and the peer is given

std::atomic<uint64_t> g_delivered{0};
void IRCAM_CALL CountFrame(IrcamCamera*, const IrcamFrame*, void*) { g_delivered.fetch_add(1, std::memory_order_relaxed); }
void IRCAM_CALL QuietMessage(IrcamCamera*, const char*, const char*, unsigned, void*) {}

int Library(const WindowOptions& o, const std::string& calibration) {
    IrcamSetMessageHandler(QuietMessage, nullptr);
    IrcamCameraOptions options{};
    options.size = sizeof options;
    options.address = "127.0.0.2";
    options.calibrationFolder = calibration.empty() ? nullptr : calibration.c_str();
    options.callback = CountFrame;
    IrcamCamera* camera = nullptr;
    const int32_t opened = IrcamOpen(&options, &camera);
    if (opened != IRCAM_OK) {
        std::fprintf(stderr, "ours_run library: IrcamOpen: %s\n", IrcamResultText(opened));
        return 1;
    }
    IrcamCalibrationStatus status{};
    IrcamGetCalibrationStatus(camera, &status, sizeof status);
    std::fprintf(stderr, "ready\n");
    auto completed = [camera] {
        IrcamStreamStats s{};
        IrcamGetStreamStatistics(camera, &s, sizeof s);
        return s.framesCompleted;
    };
    const WindowResult w = MeasureWindow(o, completed);
    if (w.gotFrames) WaitQuiet(completed);
    IrcamStreamStats s{};
    IrcamGetStreamStatistics(camera, &s, sizeof s);
    IrcamClose(camera);
    const long long done = static_cast<long long>(s.framesCompleted);
    const long long lost = o.expect > 0 ? o.expect - done : static_cast<long long>(s.framesDropped);
    PrintResult("library", w, done, lost, s.receiveBufferBytes,
                "delivered " + std::to_string(g_delivered.load()) + " dropped " + std::to_string(s.framesDropped) +
                    " socket_drops " + std::to_string(s.datagramsDroppedBySystem) +
                    " calibration " + std::to_string(status.source));
    return w.gotFrames ? 0 : 1;
}

int Floor(const WindowOptions& o) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = kReceiveBytes;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval timeout{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(6351);
    at.sin_addr.s_addr = htonl(0x7F000001u);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        std::perror("ours_run floor: bind 127.0.0.1:6351");
        return 1;
    }
    socklen_t length = sizeof size;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length);
    std::fprintf(stderr, "ready\n");
    std::atomic<uint64_t> datagrams{0};
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
        std::vector<std::vector<char>> scratch(kSegments, std::vector<char>(65536));
        iovec iov[kSegments];
        mmsghdr messages[kSegments];
        for (int k = 0; k < kSegments; ++k) {
            iov[k] = {scratch[static_cast<size_t>(k)].data(), scratch[static_cast<size_t>(k)].size()};
            messages[k] = {};
            messages[k].msg_hdr.msg_iov = &iov[k];
            messages[k].msg_hdr.msg_iovlen = 1;
        }
        while (!stop.load(std::memory_order_relaxed)) {
            const int n = recvmmsg(fd, messages, kSegments, MSG_WAITFORONE, nullptr);
            if (n > 0) datagrams.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        }
    });
    auto frames = [&datagrams] { return datagrams.load(std::memory_order_relaxed) / kSegments; };
    const WindowResult w = MeasureWindow(o, frames);
    if (w.gotFrames) WaitQuiet(frames);
    stop = true;
    receiver.join();
    close(fd);
    const long long done = static_cast<long long>(frames());
    PrintResult("floor", w, done, o.expect > 0 ? o.expect - done : 0, size, "");
    return w.gotFrames ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ours_run library --calibration DIR | floor  [--warmup S --window S --expect N]\n");
        return 2;
    }
    const std::string role = argv[1];
    WindowOptions o;
    std::string calibration;
    for (int i = 2; i < argc; ++i) {
        if (o.Parse(argc, argv, &i)) continue;
        if (std::string(argv[i]) == "--calibration" && i + 1 < argc) {
            calibration = argv[++i];
            continue;
        }
        std::fprintf(stderr, "ours_run: unknown argument %s\n", argv[i]);
        return 2;
    }
    if (role == "library") return Library(o, calibration);
    if (role == "floor") return Floor(o);
    std::fprintf(stderr, "ours_run: role is library or floor\n");
    return 2;
}
