// loss_run - frames lost on a busy host, the two ends of scripts/loss.sh.
//
//   loss_run send --frames N [--spacing-us U]
//       the camera: from 127.0.0.2 to 127.0.0.1:6351, 50 frames a second,
//       each frame's 16 datagrams U microseconds apart (0: back to back;
//       330 is about gigabit line rate), frames of the simulator's scene.
//   loss_run host --seconds S [--default-buffer]
//       the host: the library in this process, a host buffer and a
//       callback as a host has them, for S seconds; then one line of
//       figures. --default-buffer makes the library's socket keep the
//       system's default receive buffer instead of the one it asks for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ircam.h"
#include "platform/forwarding_platform.h"
#include "sim.h"

namespace {

using ircam::sim::MonotonicNs;
using ircam::sim::SleepUntilNs;

int Send(long long frames, long long spacingUs) {
    using namespace ircam::sim;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002u);
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        std::perror("loss_run send: bind 127.0.0.2");
        return 1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kCameraPort);
    to.sin_addr.s_addr = htonl(0x7F000001u);
    // A few noisy frames of the scene, made before the clock starts.
    const Calibration calibration = MakeCalibration(24.0, 1);
    FrameMaker maker(DefaultPolynomial(), calibration, SensorOptions{}, 7);
    maker.SetScene(SceneTemperatures(SceneOptions{}));
    std::vector<std::vector<uint16_t>> raw(4, std::vector<uint16_t>(kPixels));
    for (auto& frame : raw) maker.Make(frame.data());
    std::vector<uint8_t> datagram(kDatagramBytes);
    const uint64_t period = 20000000;  // 50 frames a second
    const uint64_t begin = MonotonicNs() + 100000000;
    long long failed = 0;
    for (long long f = 0; f < frames; ++f) {
        const uint64_t start = begin + static_cast<uint64_t>(f) * period;
        for (int s = 0; s < kSegments; ++s) {
            SleepUntilNs(start + static_cast<uint64_t>(s * spacingUs) * 1000);
            BuildDatagram(raw[static_cast<size_t>(f % 4)].data(), s, static_cast<uint32_t>(f), datagram.data());
            if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
                ++failed;
            }
        }
    }
    close(fd);
    std::printf("sent %lld frames, %lld datagrams not sent\n", frames, failed);
    return 0;
}

// The system's platform, except that the socket keeps the default receive buffer.
class DefaultBufferPlatform final : public ircam::platform::ForwardingPlatform {
public:
    DefaultBufferPlatform() : ForwardingPlatform(ircam::platform::SystemPlatform()) {}
    std::unique_ptr<ircam::platform::UdpSocket> BindUdp(uint16_t port, int, bool* portTaken) override {
        return Inner().BindUdp(port, 0, portTaken);
    }
};

// The drops the system counted on the socket bound to port 6351 (/proc/net/udp).
long long SocketDrops() {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, field;
        fields >> slot >> local >> remote;
        if (local.size() < 5 || local.substr(local.size() - 5) != ":18CF") continue;
        std::vector<std::string> rest;
        while (fields >> field) rest.push_back(field);
        if (!rest.empty()) return std::atoll(rest.back().c_str());
    }
    return -1;
}

uint16_t g_host[IRCAM_ROTATED_PIXELS];
volatile uint32_t g_sum = 0;
void IRCAM_CALL OnFrame(void*) {
    // A host that looks at the picture: one pass over it.
    uint32_t sum = 0;
    for (uint16_t v : g_host) sum += v;
    g_sum = sum;
}

int Host(int seconds, bool defaultBuffer) {
    DefaultBufferPlatform platform;
    if (defaultBuffer) ircam::platform::Install(&platform);
    PutCameraIPAddress("127.0.0.2");
    if (OpenDevice(nullptr, 0, OnFrame, g_host) != 1) {
        std::fprintf(stderr, "loss_run host: OpenDevice failed (port 6351 taken?)\n");
        return 1;
    }
    sleep(static_cast<unsigned>(seconds));
    IrcamStreamStats s{};
    GetStreamStatistics(&s, sizeof s);
    const long long drops = SocketDrops();
    CloseDevice();
    if (defaultBuffer) ircam::platform::Install(nullptr);
    std::printf("buffer %d datagrams %llu socket-drops %lld completed %llu dropped %llu handed-over %llu "
                "delivered %llu merged %llu\n",
                s.receiveBufferBytes, static_cast<unsigned long long>(s.datagramsReceived), drops,
                static_cast<unsigned long long>(s.framesCompleted), static_cast<unsigned long long>(s.framesDropped),
                static_cast<unsigned long long>(s.framesHandedOver), static_cast<unsigned long long>(s.framesDelivered),
                static_cast<unsigned long long>(s.handOversMerged));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: loss_run send --frames N [--spacing-us U] | host --seconds S [--default-buffer]\n");
        return 2;
    }
    const std::string role = argv[1];
    long long frames = 500, spacing = 0;
    int seconds = 12;
    bool defaultBuffer = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--frames" && i + 1 < argc) frames = std::atoll(argv[++i]);
        else if (a == "--spacing-us" && i + 1 < argc) spacing = std::atoll(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
        else if (a == "--default-buffer") defaultBuffer = true;
        else {
            std::fprintf(stderr, "loss_run: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (role == "send") return Send(frames, spacing);
    if (role == "host") return Host(seconds, defaultBuffer);
    std::fprintf(stderr, "loss_run: role is send or host\n");
    return 2;
}
