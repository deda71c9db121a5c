// The frame path allocates nothing per frame: this program replaces the
// global operator new (and, outside the sanitizer builds, malloc) with
// counting versions and streams frames through the library's receiver and
// delivery threads over the fake platform. Only allocations on threads other
// than the test's own are counted: the test thread's datagram injection
// allocates inside the fake, the library's threads must not.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#include "base/frame.h"
#include "ircam.h"
#include "support/fake_fixture.h"
#include "support/frames.h"
#include "support/identity_calibration.h"
#include "support/sanitizers.h"
#include "support/wait.h"

#if defined(IRCAM_TEST_ASAN) || defined(IRCAM_TEST_TSAN)
#define IRCAM_COUNT_MALLOC 0  // the sanitizers own malloc
#endif
#if !defined(IRCAM_COUNT_MALLOC) && defined(__GLIBC__)
#define IRCAM_COUNT_MALLOC 1
#endif
#if !defined(IRCAM_COUNT_MALLOC)
#define IRCAM_COUNT_MALLOC 0  // elsewhere malloc is the C runtime's own: operator new alone is counted
#endif

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
std::thread::id g_testThread;

void Count() {
    if (g_counting.load(std::memory_order_relaxed) && std::this_thread::get_id() != g_testThread)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if IRCAM_COUNT_MALLOC
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
    Count();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    Count();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    Count();
    return __libc_realloc(p, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
    Count();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
    Count();
    void* p = __libc_memalign(alignment, n);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}
#endif

// The replacements below pair malloc with free on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t n) {
    Count();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace ircam::test {
namespace {

constexpr uint16_t kPort = 6351;

// Counts callbacks without allocating (the callback runs on the delivery thread).
std::atomic<int> g_callbacks{0};
void IRCAM_CALL CountCallback(void*) { g_callbacks.fetch_add(1, std::memory_order_release); }

class HotPathAllocationTest : public FakePlatformTest {
protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        g_testThread = std::this_thread::get_id();
        PutCameraIPAddress("127.0.0.2");
        for (int s = 0; s < 16; ++s) datagrams_.push_back(FrameDatagram(TestFrame(3), s));
    }

    // One delivered frame: two complete frames (only the first is handed
    // over), then the wait for its callback, so that no two deliveries merge.
    void Deliver() {
        const int before = g_callbacks.load(std::memory_order_acquire);
        for (int copy = 0; copy < 2; ++copy)
            for (const auto& d : datagrams_) ASSERT_TRUE(fake.InjectDatagram(kPort, kTestCamera, d.data(), d.size()));
        ASSERT_TRUE(WaitUntil([&] { return g_callbacks.load(std::memory_order_acquire) > before; }, 5000));
    }

    // Allocations on the library's threads over n delivered frames.
    long CountOver(int n) {
        g_allocations.store(0);
        g_counting.store(true);
        for (int i = 0; i < n && !HasFatalFailure(); ++i) Deliver();
        g_counting.store(false);
        return g_allocations.load();
    }

    std::vector<std::vector<uint8_t>> datagrams_;
    std::vector<uint16_t> host_ = std::vector<uint16_t>(IRCAM_ROTATED_PIXELS);
};

TEST_F(HotPathAllocationTest, NoAllocationOverAThousandFramesAfterTheFirst) {
    ASSERT_EQ(OpenDevice(nullptr, 0, CountCallback, host_.data()), 1);
    LoadIdentityCalibration();
    Deliver();  // the first frame may set up what the threads keep
    EXPECT_EQ(CountOver(1000), 0) << "allocations while frames flow without a lens-cap correction";

    // A lens-cap calibration: 59 collecting frames counted, the 60th shows
    // the completion message (which the fake records) and is not.
    BeginHandJiaoYan();
    EXPECT_EQ(CountOver(59), 0) << "allocations while a lens-cap calibration collects";
    Deliver();
    ASSERT_EQ(IsHandJiaoYanOk(), 1);
    EXPECT_EQ(CountOver(1000), 0) << "allocations while frames get the lens-cap correction";
    EXPECT_EQ(CloseDevice(), 0);
}

// With regions set the delivery measures every frame in storage taken when
// they were set: no allocation per frame, also when the conversions'
// conditions change (tables rebuilt in place) or the regions are replaced.
TEST_F(HotPathAllocationTest, NoAllocationPerFrameWithRegionsSet) {
    ASSERT_EQ(OpenDevice(nullptr, 0, CountCallback, host_.data()), 1);
    LoadIdentityCalibration();
    IrcamCamera* camera = IrcamDefaultCamera();
    std::vector<IrcamRegion> regions(16);
    for (size_t k = 0; k < regions.size(); ++k) {
        IrcamRegion& r = regions[k];
        r.size = sizeof r;
        r.shape = static_cast<int32_t>(k % 5);
        r.pointCount = r.shape == IRCAM_REGION_POINT ? 1 : r.shape == IRCAM_REGION_POLYGON ? 5 : 2;
        for (int p = 0; p < r.pointCount; ++p)
            r.points[p] = {static_cast<float>(30 * k + 97 * p % 400), static_cast<float>(40 * k + 151 * p % 600)};
        if (k % 4 == 3) {
            r.useObjectParameters = 1;
            r.objectParameters = {0.8f, 30.0f, 24.0f, 0.95f};
        }
    }
    ASSERT_EQ(IrcamSetRegions(camera, regions.data(), 16), IRCAM_OK);
    Deliver();  // the first frame builds the tables
    EXPECT_EQ(CountOver(300), 0) << "allocations while regions are measured";
    SetShiWen(26.5f, 0);
    const IrcamObjectParameters metal{0.5f, 24.0f, 24.0f, 1.0f};
    ASSERT_EQ(IrcamSetObjectParameters(camera, &metal, sizeof metal), IRCAM_OK);
    EXPECT_EQ(CountOver(20), 0) << "allocations while the tables follow new conditions";
    g_counting.store(true);
    for (int round = 0; round < 20 && !HasFatalFailure(); ++round) {
        ASSERT_EQ(IrcamSetRegions(camera, regions.data(), 16 - round % 3), IRCAM_OK);  // on the test thread
        Deliver();
    }
    g_counting.store(false);
    EXPECT_EQ(g_allocations.load(), 0) << "allocations while the regions change";
    const IrcamObjectParameters neutral{1.0f, 24.0f, 24.0f, 1.0f};
    IrcamSetObjectParameters(camera, &neutral, sizeof neutral);
    IrcamSetRegions(camera, nullptr, 0);
    SetShiWen(24.0f, 0);
    EXPECT_EQ(CloseDevice(), 0);
}

// Alarm rules are evaluated in the evaluator's fixed storage: no allocation
// per frame, also when the host replaces the rules between frames.
TEST_F(HotPathAllocationTest, NoAllocationPerFrameWithAlarmRules) {
    ASSERT_EQ(OpenDevice(nullptr, 0, CountCallback, host_.data()), 1);
    LoadIdentityCalibration();
    IrcamCamera* camera = IrcamDefaultCamera();
    IrcamRegion regions[2] = {};
    for (int k = 0; k < 2; ++k) {
        regions[k].size = sizeof regions[k];
        regions[k].shape = IRCAM_REGION_RECTANGLE;
        regions[k].pointCount = 2;
        regions[k].points[0] = {10.0f + 200 * k, 10.0f};
        regions[k].points[1] = {150.0f + 200 * k, 300.0f};
    }
    ASSERT_EQ(IrcamSetRegions(camera, regions, 2), IRCAM_OK);
    std::vector<IrcamAlarmRule> rules(IRCAM_MAX_REGIONS);
    for (size_t k = 0; k < rules.size(); ++k) {
        IrcamAlarmRule& r = rules[k];
        r.size = sizeof r;
        r.kind = static_cast<int32_t>(k % 3);
        r.quantity = static_cast<int32_t>(k / 3 % 3);
        r.region = static_cast<int32_t>(k % 2);
        r.otherRegion = 1 - r.region;
        r.condition = static_cast<int32_t>(k / 9 % 2);
        r.alarmLevel = r.kind == IRCAM_ALARM_LEVEL ? 20.0f + static_cast<float>(k) : 0.0f;
        r.preAlarmLevel = std::numeric_limits<float>::quiet_NaN();
        r.hysteresis = 0.5f;
        r.delaySeconds = k % 4 == 0 ? 0.01f : 0.0f;
        r.windowSeconds = 0.1f;  // rises fill and wrap their ring
    }
    ASSERT_EQ(IrcamSetAlarmRules(camera, rules.data(), IRCAM_MAX_REGIONS), IRCAM_OK);
    Deliver();
    EXPECT_EQ(CountOver(300), 0) << "allocations while alarm rules are evaluated";
    g_counting.store(true);
    for (int round = 0; round < 20 && !HasFatalFailure(); ++round) {
        ASSERT_EQ(IrcamSetAlarmRules(camera, rules.data(), IRCAM_MAX_REGIONS - round), IRCAM_OK);  // the test thread
        Deliver();
    }
    g_counting.store(false);
    EXPECT_EQ(g_allocations.load(), 0) << "allocations while the rules change";
    IrcamSetAlarmRules(camera, nullptr, 0);
    IrcamSetRegions(camera, nullptr, 0);
    EXPECT_EQ(CloseDevice(), 0);
}

// The counter sees what it must see: an allocation on another thread.
TEST_F(HotPathAllocationTest, CounterSeesAnotherThreadsAllocation) {
    g_allocations.store(0);
    g_counting.store(true);
    std::thread([] {
        int* volatile p = new int(7);  // volatile: the pair may not be elided
        delete p;
#if IRCAM_COUNT_MALLOC
        void* volatile m = std::malloc(16);
        std::free(m);
#endif
    }).join();
    g_counting.store(false);
    EXPECT_EQ(g_allocations.load(), IRCAM_COUNT_MALLOC ? 3 : 1);  // new also goes through malloc
}

}  // namespace
}  // namespace ircam::test
