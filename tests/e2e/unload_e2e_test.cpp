// Unloading the real libircam.so after CloseDevice returned while a thread
// of the closed session is still blocked in the host's callback: the
// library stays mapped, and the thread returns into it and ends without a
// crash once the callback returns.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ircam.h"
#include "loopback_camera.h"
#include "support/camera_port.h"
#include "support/frames.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tools/common/ircam_api.h"

namespace {

bool Mapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(path) != std::string::npos) return true;
    }
    return false;
}

struct Blocker {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> entered{0};
    std::atomic<int> returned{0};
    std::atomic<long> thread{0};  // the delivery thread's id
    static void IRCAM_CALL Callback(void* context) {
        auto* b = static_cast<Blocker*>(context);
        b->thread = static_cast<long>(syscall(SYS_gettid));
        b->entered++;
        std::unique_lock<std::mutex> lock(b->mutex);
        b->cv.wait_for(lock, std::chrono::seconds(20), [b] { return b->released; });
        b->returned++;
    }
};

TEST(UnloadEndToEnd, LibraryStaysMappedWhileAClosedSessionsThreadIsBlocked) {
    ASSERT_TRUE(ircam::test::CameraPortFree()) << "UDP port 6351 is in use by another process";
    ircam::test::TempDir folder;
    const std::string copy = std::filesystem::canonical(folder.Path()).string() + "/libircam.so";
    std::filesystem::copy_file(IRCAM_LIBRARY_PATH, copy);
    ircam::tools::IrcamLibrary lib;
    std::string error;
    ASSERT_TRUE(lib.Load(copy, &error)) << error;
    // The table is emptied by the unload; the test keeps what it calls.
    const auto openDevice = lib.OpenDevice;
    const auto closeDevice = lib.CloseDevice;
    const auto putAddress = lib.PutCameraIPAddress;

    ircam::e2e::LoopbackCamera camera(0x7F000047u);  // 127.0.0.71
    ASSERT_TRUE(camera.Bound());
    putAddress("127.0.0.71");
    Blocker blocker;
    ASSERT_EQ(openDevice(&blocker, 0, Blocker::Callback, nullptr), 1);
    ASSERT_TRUE(camera.SendFrame(1));
    ASSERT_TRUE(ircam::test::WaitUntil([&] { return blocker.entered.load() == 1; }, 5000));
    EXPECT_EQ(closeDevice(), 0);  // gives up waiting for the blocked thread

    EXPECT_TRUE(lib.Unload());
    EXPECT_TRUE(Mapped(copy)) << "the library was unmapped under a thread that still runs in it";
    {
        std::lock_guard<std::mutex> lock(blocker.mutex);
        blocker.released = true;
    }
    blocker.cv.notify_all();
    // The thread returns from the callback into the library and ends.
    const std::string task = "/proc/self/task/" + std::to_string(blocker.thread.load());
    EXPECT_TRUE(ircam::test::WaitUntil([&] { return !std::filesystem::exists(task); }, 5000));
    EXPECT_EQ(blocker.returned.load(), 1);
    EXPECT_EQ(blocker.entered.load(), 1);
}

}  // namespace
