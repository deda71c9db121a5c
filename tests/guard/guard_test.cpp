// The exports turn an exception into their failure value: an allocation
// made to fail inside OpenDevice and GetTemperatureMap gives 0 and -1,
// starts nothing, leaks nothing (the sanitizer build checks at exit), and
// the next call works. An allocation that fails inside a selection (the
// listing, a load, an interpolated pair) leaves the current set whole and
// no file open, and the next selection works.
//
// This program replaces the global allocation functions: while a thread has
// armed it, its n-th allocation from then on throws std::bad_alloc, once.
// Other threads are never failed, so a library thread never sees it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>
#include <vector>

#include "core/library.h"
#include "ircam.h"
#include "support/calib_test_util.h"
#include "support/default_camera.h"
#include "support/fake_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

thread_local long t_allocationsBeforeFailure = -1;  // -1: not armed
thread_local bool t_allocationFailed = false;

void* Allocate(std::size_t size) {
    if (t_allocationsBeforeFailure == 0) {
        t_allocationsBeforeFailure = -1;
        t_allocationFailed = true;
        throw std::bad_alloc();
    }
    if (t_allocationsBeforeFailure > 0) --t_allocationsBeforeFailure;
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void* AllocateOrNull(std::size_t size) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Fails the n-th allocation (0: the next) this thread makes.
void ArmAllocationFailure(long n) {
    t_allocationFailed = false;
    t_allocationsBeforeFailure = n;
}

// Disarms; true when the armed allocation was reached and failed.
bool DisarmAllocationFailure() {
    t_allocationsBeforeFailure = -1;
    return t_allocationFailed;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace ircam {
namespace {

constexpr uint16_t kPort = 6351;
constexpr int kMostAllocations = 5000;  // far more than one OpenDevice makes

IrcamStreamStats Stats() {
    IrcamStreamStats s{};
    GetStreamStatistics(&s, sizeof s);
    return s;
}

// The threads of this process, from /proc.
int ThreadCount() {
    int count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

// The thread count once threads that are ending have gone: the same count
// read five times 20 ms apart (at most 2 s of reading).
int SettledThreadCount() {
    int last = ThreadCount(), same = 0;
    for (int reading = 0; reading < 100 && same < 5; ++reading) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int now = ThreadCount();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

class AllocationFailureTest : public test::FakePlatformTest {
protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        PutCameraIPAddress("127.0.0.2");
    }

    std::vector<uint16_t> host = std::vector<uint16_t>(IRCAM_ROTATED_PIXELS, 0);
};

TEST_F(AllocationFailureTest, OpenDeviceStartsNothingWhereverAnAllocationFails) {
    // One whole session first, so that threads a runtime starts with the
    // first thread of the process (a sanitizer's, for one) are counted.
    ASSERT_EQ(1, OpenDevice(nullptr, 0, nullptr, host.data()));
    ASSERT_EQ(0, CloseDevice());
    const int threadsBefore = SettledThreadCount();
    int failedOpens = 0;
    bool reachedTheEnd = false;
    for (long n = 0; n < kMostAllocations && !reachedTheEnd; ++n) {
        ArmAllocationFailure(n);
        const int32_t opened = OpenDevice(nullptr, 0, nullptr, host.data());
        const bool failed = DisarmAllocationFailure();
        if (!failed) {
            EXPECT_EQ(1, opened);  // every allocation of OpenDevice succeeded
            reachedTheEnd = true;
        } else if (opened == 0) {
            ++failedOpens;
            EXPECT_FALSE(IsRunning()) << "allocation " << n;
            EXPECT_FALSE(fake.IsBound(kPort)) << "allocation " << n;
            EXPECT_EQ(0, Stats().sessionOpen) << "allocation " << n;
            EXPECT_TRUE(test::WaitUntil([&] { return ThreadCount() <= threadsBefore; }, 20000))
                << "allocation " << n << ": a thread of the failed start still runs";
            // The failure left nothing behind that stops the next start.
            EXPECT_EQ(1, OpenDevice(nullptr, 0, nullptr, host.data())) << "allocation " << n;
        } else {
            // Only the start command could not be sent: the session runs.
            EXPECT_EQ(1, Stats().sessionOpen) << "allocation " << n;
        }
        EXPECT_EQ(0, CloseDevice()) << "allocation " << n;
        EXPECT_FALSE(fake.IsBound(kPort)) << "allocation " << n;
        if (HasFailure()) break;
    }
    EXPECT_TRUE(reachedTheEnd);
    EXPECT_GT(failedOpens, 3);  // the session's allocations were among those failed
    EXPECT_TRUE(test::WaitUntil([&] { return ThreadCount() <= threadsBefore; }, 20000));
}

// Open descriptors of this process, from /proc (Windows: 0, see
// support/process_resources.h).
int DescriptorCount() {
    int count = 0;
#ifdef _WIN32
    return count;
#endif
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

TEST_F(AllocationFailureTest, ASelectionLoadsWholeOrNotAtAll) {
    test::TempDir folder;
    ASSERT_TRUE(calset::WriteCalibrationSet(folder.File("kivset200.kiv"), test::TaggedSet(200, 100.0f)));
    ASSERT_TRUE(calset::WriteCalibrationSet(folder.File("kivset300.kiv"), test::TaggedSet(300, 200.0f)));
    const std::string sentinel = folder.File("sentinel.kiv");
    ASSERT_TRUE(calset::WriteCalibrationSet(sentinel, test::TaggedSet(9999, -1.0f)));
    test::ScopedCurrentDirectory cwd(folder.Path());
    test::ScopedLibraryDirectory libraryDirectory(folder.Path());
    CCalibData& store = CalibStore();
    auto currentD = [&] {
        double d = 0, e = 0;
        store.GetDAndE(&d, &e);
        return d;
    };
    const int descriptors = DescriptorCount();
    bool reachedTheEnd = false;
    int failedSelections = 0;
    for (long n = 0; n < kMostAllocations && !reachedTheEnd; ++n) {
        // Each round lists the folder afresh and starts from the sentinel set.
        SetList().Clear();
        ReturnListBuildTurn();
        ASSERT_TRUE(store.LoadSet(sentinel.c_str(), CCalibData::Slot::Current));
        ArmAllocationFailure(n);
        ChangeTheDatFile(24.0f);  // lower kivset200.kiv, upper kivset300.kiv, interpolated
        const bool failed = DisarmAllocationFailure();
        if (!failed) {
            reachedTheEnd = true;
            EXPECT_DOUBLE_EQ(240.0, currentD());
            continue;
        }
        ++failedSelections;
        // Either nothing changed or the whole selection happened (when only
        // something after it failed); never a part of one.
        const double d = currentD();
        const float offset = store.SlotTables(CCalibData::Slot::Current).offset[1234];
        EXPECT_TRUE((d == 9999.0 && offset == -1.0f) || (d == 240.0 && std::fabs(offset - 140.0f) < 1e-3f))
            << "allocation " << n << ": D " << d << ", offset " << offset;
        EXPECT_EQ(descriptors, DescriptorCount()) << "allocation " << n << ": a file was left open";
        // The next selection works, the listing included.
        ChangeTheDatFile(24.0f);
        EXPECT_DOUBLE_EQ(240.0, currentD()) << "allocation " << n;
        if (HasFailure()) break;
    }
    EXPECT_TRUE(reachedTheEnd);
    EXPECT_GT(failedSelections, 3);
}

TEST(AllocationFailure, TemperatureMapReturnsMinusOneAndTheNextCallWorks) {
    std::vector<uint16_t> grays(1000);
    for (size_t i = 0; i < grays.size(); ++i) grays[i] = static_cast<uint16_t>(7000 + 13 * i);
    // A thread of its own has no work space yet: its first map allocates one.
    // The runtime may allocate for the thread first (a thread-exit record for
    // the work space, with MinGW), so the n-th allocation is failed for
    // n = 0, 1, ... in a fresh thread each, until the map no longer fails.
    int failedMaps = 0;
    bool reachedTheEnd = false;
    for (long n = 0; n < 8 && !reachedTheEnd; ++n) {
        std::vector<float> first(grays.size(), -7.0f), second(grays.size(), -7.0f);
        int32_t firstResult = 0, nextResult = 0;
        bool failed = false;
        std::thread mapper([&] {
            ArmAllocationFailure(n);
            firstResult = GetTemperatureMap(grays.data(), first.data(), static_cast<int32_t>(grays.size()), 8000);
            failed = DisarmAllocationFailure();
            nextResult = GetTemperatureMap(grays.data(), second.data(), static_cast<int32_t>(grays.size()), 8000);
        });
        mapper.join();
        if (!failed) reachedTheEnd = true;  // the map made fewer than n + 1 allocations
        if (firstResult == -1) {
            ++failedMaps;
            EXPECT_EQ(-7.0f, first[0]) << "a failed map writes nothing";
        } else {
            ASSERT_EQ(static_cast<int32_t>(grays.size()), firstResult) << n;
        }
        ASSERT_EQ(static_cast<int32_t>(grays.size()), nextResult) << n;
        for (size_t i = 0; i < grays.size(); i += 111) {
            const float single = GetTemperature(grays[i], 8000);
            EXPECT_EQ(0, std::memcmp(&single, &second[i], sizeof single)) << i;
            if (firstResult != -1) {
                EXPECT_EQ(0, std::memcmp(&single, &first[i], sizeof single)) << i;
            }
        }
    }
    EXPECT_TRUE(reachedTheEnd);
    EXPECT_GE(failedMaps, 1) << "the work space's allocation was among those failed";
}

}  // namespace
}  // namespace ircam
