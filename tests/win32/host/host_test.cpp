// A 32-bit Windows host of ircam.dll, as a host application uses it: the
// library is loaded with LoadLibraryA and reached through GetProcAddress
// only, from a folder that holds the calibration files and is the current
// directory. The camera is a UDP socket bound to 127.0.0.2 (127.0.0.1 under
// Wine, see Camera) on a sender thread; the library binds port 6351 on
// every address.
//
// The library's state is process-wide, so the steps run in one test, in
// order: frames pixel for pixel after the known correction and rotation,
// the stream statistics, a temperature, a lens-cap calibration answered
// through the message handler, CloseDevice releasing the port, and a second
// session.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "calset.h"
#include "ircam.h"
#include "support/frames.h"
#include "support/message_texts.h"

namespace {

using ircam::test::FrameDatagram;
using ircam::test::Rotated;
using ircam::test::TestFrame;

constexpr int kWidth = 640, kHeight = 512, kPixels = kWidth * kHeight;
constexpr int kSegments = 16;
constexpr uint16_t kPort = 6351;

// ---- the library, by name only

struct Library {
    HMODULE module = nullptr;
    decltype(&::OpenDevice) OpenDevice = nullptr;
    decltype(&::CloseDevice) CloseDevice = nullptr;
    decltype(&::PutCameraIPAddress) PutCameraIPAddress = nullptr;
    decltype(&::GetCameraNo) GetCameraNo = nullptr;
    decltype(&::GetTemperature) GetTemperature = nullptr;
    decltype(&::GetGrayValueByTemperature) GetGrayValueByTemperature = nullptr;
    decltype(&::GetEntironmentTemperature) GetEntironmentTemperature = nullptr;
    decltype(&::BeginHandJiaoYan) BeginHandJiaoYan = nullptr;
    decltype(&::IsHandJiaoYanOk) IsHandJiaoYanOk = nullptr;
    decltype(&::SetMessageHandler) SetMessageHandler = nullptr;
    decltype(&::GetStreamStatistics) GetStreamStatistics = nullptr;

    template <typename F>
    bool Bind(F& function, const char* name) {
        FARPROC address = ::GetProcAddress(module, name);
        function = reinterpret_cast<F>(reinterpret_cast<void*>(address));
        return address != nullptr;
    }

    bool Load(const std::string& path) {
        module = ::LoadLibraryA(path.c_str());
        if (module == nullptr) return false;
        return Bind(OpenDevice, "OpenDevice") && Bind(CloseDevice, "CloseDevice") &&
               Bind(PutCameraIPAddress, "PutCameraIPAddress") && Bind(GetCameraNo, "GetCameraNo") &&
               Bind(GetTemperature, "GetTemperature") &&
               Bind(GetGrayValueByTemperature, "GetGrayValueByTemperature") &&
               Bind(GetEntironmentTemperature, "GetEntironmentTemperature") &&
               Bind(BeginHandJiaoYan, "BeginHandJiaoYan") && Bind(IsHandJiaoYanOk, "IsHandJiaoYanOk") &&
               Bind(SetMessageHandler, "SetMessageHandler") && Bind(GetStreamStatistics, "GetStreamStatistics");
    }
};

// ---- what the host's callbacks see

struct HostSide {
    std::mutex lock;
    std::vector<uint16_t> buffer = std::vector<uint16_t>(IRCAM_ROTATED_PIXELS);  // given to OpenDevice
    std::vector<uint16_t> last = std::vector<uint16_t>(IRCAM_ROTATED_PIXELS);    // copy of the last frame
    std::atomic<int> frames{0};
    std::atomic<void*> context{nullptr};
    std::vector<std::string> messages;  // "caption|text"
};

HostSide g_host;

void IRCAM_CALL OnFrame(void* context) {
    std::lock_guard<std::mutex> guard(g_host.lock);
    g_host.last = g_host.buffer;
    g_host.context = context;
    g_host.frames.fetch_add(1);
}

void IRCAM_CALL OnMessage(const char* text, const char* caption, unsigned /*style*/) {
    std::lock_guard<std::mutex> guard(g_host.lock);
    g_host.messages.push_back(std::string(caption) + "|" + text);  // returning dismisses it
}

std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> guard(g_host.lock);
    return g_host.messages;
}

std::vector<uint16_t> LastFrame() {
    std::lock_guard<std::mutex> guard(g_host.lock);
    return g_host.last;
}

// ---- the camera

class Camera {
public:
    // Binds the camera to 127.0.0.2. Wine binds a socket to an address of
    // the loopback interface as a socket on that interface, whose datagrams
    // then carry 127.0.0.1 as their source; where a probe shows that, the
    // camera takes 127.0.0.1 instead.
    Camera() {
        address_ = "127.0.0.2";
        Bind();
        if (bound_ && ProbeSource() != ::inet_addr(address_)) {
            ::closesocket(socket_);
            address_ = "127.0.0.1";
            Bind();
        }
    }
    ~Camera() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    }
    bool Bound() const { return bound_; }
    const char* Address() const { return address_; }

    // Sends the frame twice, whole, from a thread of its own. Of the
    // complete frames every other one is handed over; sending the same
    // frame twice makes what arrives independent of which one that is.
    void SendTwice(const std::vector<uint16_t>& frame) {
        std::vector<std::vector<uint8_t>> datagrams;
        for (int s = 0; s < kSegments; ++s) datagrams.push_back(FrameDatagram(frame, s));
        std::thread sender([&] {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(kPort);
            to.sin_addr.s_addr = ::inet_addr("127.0.0.1");
            for (int copy = 0; copy < 2; ++copy) {
                for (const auto& d : datagrams) {
                    ::sendto(socket_, reinterpret_cast<const char*>(d.data()), static_cast<int>(d.size()), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
                    ::Sleep(1);  // a gentle rate: the receive buffer needs to hold only a few
                }
            }
        });
        sender.join();
    }

private:
    void Bind() {
        socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = ::inet_addr(address_);
        bound_ = socket_ != INVALID_SOCKET &&
                 ::bind(socket_, reinterpret_cast<const sockaddr*>(&self), sizeof self) == 0;
    }

    // The source address a datagram of the camera's socket arrives with
    // (network byte order), or INADDR_NONE when none arrives within 2 s.
    u_long ProbeSource() {
        SOCKET listener = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = ::inet_addr("127.0.0.1");
        int length = sizeof at;
        DWORD timeoutMs = 2000;
        ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
        u_long source = INADDR_NONE;
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) == 0) {
            const char probe = 'p';
            ::sendto(socket_, &probe, 1, 0, reinterpret_cast<const sockaddr*>(&at), sizeof at);
            char answer[4];
            sockaddr_in from{};
            int fromLength = sizeof from;
            if (::recvfrom(listener, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength) == 1) {
                source = from.sin_addr.s_addr;
            }
        }
        ::closesocket(listener);
        return source;
    }

    const char* address_;
    SOCKET socket_ = INVALID_SOCKET;
    bool bound_ = false;
};

std::string StatsText(const Library& library) {
    IrcamStreamStats s{};
    library.GetStreamStatistics(&s, sizeof s);
    return "received " + std::to_string(s.datagramsReceived) + ", foreign " + std::to_string(s.ignoredForeignSource) +
           ", not frame " + std::to_string(s.ignoredNotFrame) + ", completed " + std::to_string(s.framesCompleted) +
           ", dropped " + std::to_string(s.framesDropped) + ", handed over " + std::to_string(s.framesHandedOver) +
           ", delivered " + std::to_string(s.framesDelivered) + ", buffer " + std::to_string(s.receiveBufferBytes);
}

// Waits for a delivery after `before`, then until deliveries have stopped
// for a while, so the last frame is that of the frames sent last. Bounded.
bool Settle(int before) {
    for (int i = 0; i < 300 && g_host.frames.load() == before; ++i) ::Sleep(10);
    if (g_host.frames.load() == before) return false;
    for (int i = 0; i < 100; ++i) {
        const int seen = g_host.frames.load();
        ::Sleep(60);
        if (g_host.frames.load() == seen) return true;
    }
    return false;
}

bool SendAndSettle(Camera& camera, const std::vector<uint16_t>& frame) {
    const int before = g_host.frames.load();
    camera.SendTwice(frame);
    return Settle(before);
}

// ---- the calibration: a gain and offset for every pixel that shows any
// misplaced pixel, exact in binary so the expected values are exact too.

float GainOf(int i) { return 1.0f + 0.5f * static_cast<float>(i % 4); }
float OffsetOf(int i) { return static_cast<float>(i % 9 - 4); }

uint16_t Corrected(uint16_t value, int i) {
    const double y = static_cast<double>(GainOf(i)) * value + static_cast<double>(OffsetOf(i));
    return static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(y)) & 0xFFFFu);
}

std::vector<uint16_t> CorrectedFrame(const std::vector<uint16_t>& raw) {
    std::vector<uint16_t> out(raw.size());
    for (int i = 0; i < kPixels; ++i) out[i] = Corrected(raw[i], i);
    return out;
}

// The lens cap on: a uniform scene, uneven after the gain and offset.
const std::vector<uint16_t> kCapped(kPixels, 1000);

// Mean of the reference block (rows 101 to 105, columns 183 to 187 of the
// raw frame) of the capped scene as corrected: what the lens-cap
// correction brings every pixel to.
int CappedMean() {
    const std::vector<uint16_t> even = CorrectedFrame(kCapped);
    long long sum = 0;
    for (int row = 101; row <= 105; ++row)
        for (int column = 183; column <= 187; ++column) sum += even[row * kWidth + column];
    return static_cast<int>(sum / 25);
}

// The raw frame after the gain and offset and the lens-cap correction
// taken from the capped scene, turned as the host receives it.
std::vector<uint16_t> ExpectedAfterLensCap(const std::vector<uint16_t>& raw) {
    const std::vector<uint16_t> even = CorrectedFrame(kCapped);
    const int mean = CappedMean();
    std::vector<uint16_t> out = CorrectedFrame(raw);
    for (int i = 0; i < kPixels; ++i) out[i] = static_cast<uint16_t>(out[i] + (mean - even[i]));
    return Rotated(out);
}

// Index of the first pixel where the two differ, or -1.
int FirstDifference(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
    if (a.size() != b.size()) return 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return static_cast<int>(i);
    }
    return -1;
}

std::string Win32Path(const std::filesystem::path& path) { return path.string(); }

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data{};
        ASSERT_EQ(0, ::WSAStartup(MAKEWORD(2, 2), &data));
        // The folder of the DLL and the calibration files, and the current directory.
        char temp[MAX_PATH];
        ASSERT_GT(::GetTempPathA(sizeof temp, temp), 0u);
        folder_ = std::filesystem::path(temp) / ("ircam-host-" + std::to_string(::GetCurrentProcessId()));
        std::filesystem::remove_all(folder_);
        ASSERT_TRUE(std::filesystem::create_directory(folder_));
        dll_ = folder_ / "ircam.dll";
        std::filesystem::copy_file(IRCAM_DLL_PATH, dll_);

        ircam::calset::CalibrationSet set = ircam::calset::UniformSet(1.0f, 0.0f);
        for (int i = 0; i < kPixels; ++i) {
            set.gain[i] = GainOf(i);
            set.offset[i] = OffsetOf(i);
        }
        set.params.Coefficients[1] = 100.0;  // P(x) = 100 x
        set.params.ReferenceTemperature = 20.0;
        set.params.TemperatureOffset = 0.5;
        ircam::calset::SetCameraNumber(set, "WIN000240");
        ASSERT_TRUE(ircam::calset::WriteCalibrationSet(Win32Path(folder_ / "kivset240.kiv"), set));
        // The default set, which must not be the one chosen for 24.0 degrees.
        ircam::calset::CalibrationSet identity = ircam::calset::UniformSet(1.0f, 0.0f);
        ircam::calset::SetCameraNumber(identity, "WIN000000");
        ASSERT_TRUE(ircam::calset::WriteCalibrationSet(Win32Path(folder_ / "kivset.kiv"), identity));
        ASSERT_TRUE(ircam::calset::WriteEnvFile(Win32Path(folder_ / "adjtmp.dat"), 21.5f, 22.0f, 22.5f));

        char previous[MAX_PATH];
        ASSERT_GT(::GetCurrentDirectoryA(sizeof previous, previous), 0u);
        previous_ = previous;
        ASSERT_TRUE(::SetCurrentDirectoryA(Win32Path(folder_).c_str()));
    }

    void TearDown() override {
        ::SetCurrentDirectoryA(previous_.c_str());
        if (library_.module != nullptr) {
            // A step that failed may have left a session running: its
            // threads run the library's code, so it is closed first.
            if (library_.CloseDevice != nullptr) library_.CloseDevice();
            ::FreeLibrary(library_.module);
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::filesystem::path folder_, dll_;
    std::string previous_;
    Library library_;
};

TEST_F(HostTest, StreamsCorrectsCalibratesAndReopens) {
    ASSERT_TRUE(library_.Load(Win32Path(dll_))) << "LoadLibraryA or GetProcAddress failed";
    library_.SetMessageHandler(OnMessage);

    // adjtmp.dat was read from the current directory while the DLL loaded.
    float environment = 0.0f;
    EXPECT_EQ(1, library_.GetEntironmentTemperature(&environment, 1));
    EXPECT_EQ(22.0f, environment);

    Camera camera;
    ASSERT_TRUE(camera.Bound()) << "no loopback address for the camera";
    RecordProperty("camera", camera.Address());
    library_.PutCameraIPAddress(camera.Address());
    int context = 0;
    ASSERT_EQ(1, library_.OpenDevice(&context, 0, OnFrame, g_host.buffer.data()));

    // kivset240.kiv, found because the folder listed (the current
    // directory) is the folder of the DLL as GetModuleFileNameA names it.
    char number[10] = {};
    library_.GetCameraNo(number);
    EXPECT_STREQ("WIN000240", number);

    {
        SCOPED_TRACE("frames, corrected and turned");
        for (uint32_t seed : {1u, 2u, 3u}) {
            const std::vector<uint16_t> raw = TestFrame(seed);
            ASSERT_TRUE(SendAndSettle(camera, raw)) << "no frame delivered for seed " << seed << "; "
                                                      << StatsText(library_);
            EXPECT_EQ(-1, FirstDifference(Rotated(CorrectedFrame(raw)), LastFrame())) << "seed " << seed;
        }
        EXPECT_EQ(&context, g_host.context.load());
    }

    {
        SCOPED_TRACE("stream statistics");
        IrcamStreamStats stats{};
        ASSERT_EQ(static_cast<int32_t>(sizeof stats), library_.GetStreamStatistics(&stats, sizeof stats));
        EXPECT_EQ(1, stats.sessionOpen);
        EXPECT_GT(stats.receiveBufferBytes, 0);
        EXPECT_GE(stats.datagramsReceived, 16u * 3u);
        EXPECT_GE(stats.framesCompleted, 3u);
        EXPECT_GE(stats.framesDelivered, 3u);
        EXPECT_EQ(static_cast<uint64_t>(g_host.frames.load()), stats.framesDelivered);
        EXPECT_EQ(0u, stats.ignoredBadLength);
        EXPECT_EQ(0u, stats.ignoredBadSegment);
    }

    {
        SCOPED_TRACE("temperature");
        // P(x) = 100 x, T0 = 20, room 24 degrees at gray 1000: gray 1500 is
        // 29 degrees, plus the offset 0.5.
        EXPECT_NEAR(29.5f, library_.GetTemperature(1500, 1000), 1e-4f);
        EXPECT_EQ(1500, library_.GetGrayValueByTemperature(29.0f, 24.0f, 1000));
    }

    {
        SCOPED_TRACE("lens-cap calibration");
        library_.BeginHandJiaoYan();  // the prompt reaches the handler, which dismisses it
        ASSERT_EQ(1u, Messages().size());
        EXPECT_EQ(ircam::test::kNoticeCaption + "|" + ircam::test::kCoverLensPrompt, Messages()[0]);
        for (int pair = 0; pair < 200 && library_.IsHandJiaoYanOk() == 0; ++pair) {
            ASSERT_TRUE(SendAndSettle(camera, kCapped));
        }
        ASSERT_EQ(1, library_.IsHandJiaoYanOk());
        ASSERT_EQ(2u, Messages().size());
        EXPECT_EQ(ircam::test::kNoticeCaption + "|" + ircam::test::kCalibrationFinished, Messages()[1]);

        // The capped scene itself now comes out flat at the block's mean.
        ASSERT_TRUE(SendAndSettle(camera, kCapped));
        EXPECT_EQ(-1, FirstDifference(std::vector<uint16_t>(IRCAM_ROTATED_PIXELS, static_cast<uint16_t>(CappedMean())),
                                      LastFrame()));
        const std::vector<uint16_t> raw = TestFrame(7);
        ASSERT_TRUE(SendAndSettle(camera, raw));
        EXPECT_EQ(-1, FirstDifference(ExpectedAfterLensCap(raw), LastFrame()));
    }

    {
        SCOPED_TRACE("close, port released, second session");
        EXPECT_EQ(0, library_.CloseDevice());
        IrcamStreamStats stats{};
        library_.GetStreamStatistics(&stats, sizeof stats);
        EXPECT_EQ(0, stats.sessionOpen);

        SOCKET probe = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(kPort);
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        EXPECT_EQ(0, ::bind(probe, reinterpret_cast<const sockaddr*>(&any), sizeof any)) << "port 6351 still taken";
        ::closesocket(probe);

        const int before = g_host.frames.load();
        ASSERT_EQ(1, library_.OpenDevice(&context, 0, OnFrame, g_host.buffer.data()));
        const std::vector<uint16_t> raw = TestFrame(11);
        camera.SendTwice(raw);
        ASSERT_TRUE(Settle(before));
        // The lens-cap correction stays across sessions.
        EXPECT_EQ(-1, FirstDifference(ExpectedAfterLensCap(raw), LastFrame()));
        EXPECT_EQ(0, library_.CloseDevice());
        EXPECT_EQ(-1, library_.CloseDevice()) << "nothing left to close";
    }
    library_.SetMessageHandler(nullptr);
}

}  // namespace
