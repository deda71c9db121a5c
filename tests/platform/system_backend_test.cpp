// The system backend's files, directory search, paths and threads, on real
// temporary folders; the same expectations for the POSIX and the Win32
// backend except where a comment says otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace ircam::platform {
namespace {

using test::kPathSeparator;
using test::TempDir;

// Replaces any existing content. The stream closes on return, so the file is complete before a
// search or an open looks at it.
void Touch(const std::string& path, const std::string& content = "x") {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A set makes the order in which the system lists names irrelevant. The result of FindFiles is
// dropped, so a folder that cannot be listed looks like an empty one here.
std::set<std::string> Found(const std::string& directory, const std::string& pattern) {
    std::set<std::string> names;
    SystemPlatform().FindFiles(directory, pattern, [&](const char* name) { names.insert(name); });
    return names;
}

TEST(SystemFiles, SearchMatchesLettersRegardlessOfCaseAndOnlyThePattern) {
    TempDir folder;
    // The names differ in more than their case, so they stay five separate files on a file system
    // that ignores case.
    for (const char* name : {"kivset240.kiv", "KIVSET300.KIV", "KivSet.Kiv", "kivset240.dat", "other.kiv"}) {
        Touch(folder.File(name));
    }
    std::filesystem::create_directory(folder.File("sub"));
    // The star also matches nothing at all, as in "KivSet.Kiv".
    EXPECT_EQ((std::set<std::string>{"kivset240.kiv", "KIVSET300.KIV", "KivSet.Kiv"}),
              Found(folder.Path(), "kivset*.kiv"));
    // The question mark stands for the single '0' after "kivset24", and the star takes either
    // extension. "KIVSET300.KIV" already fails at the '3'.
    EXPECT_EQ((std::set<std::string>{"kivset240.kiv", "kivset240.dat"}), Found(folder.Path(), "kivset24?.*"));
    // "*" lists the folder's own entries neither on Linux nor on Windows.
    const std::set<std::string> all = Found(folder.Path(), "*");
    EXPECT_EQ(0u, all.count("."));
    EXPECT_EQ(0u, all.count(".."));
    // Subfolders are reported like files; only the two dot entries are left out.
    EXPECT_EQ(1u, all.count("sub"));
    EXPECT_TRUE(Found(folder.File("absent"), "*").empty());
}

TEST(SystemFiles, EmptyDirectorySearchesTheCurrentDirectory) {
    TempDir folder;
    Touch(folder.File("kivset250.kiv"));
    // The current directory belongs to the whole process, so it is restored before anything is
    // checked, and a failed expectation cannot leave it changed for later tests.
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(folder.Path());
    const std::set<std::string> found = Found("", "kivset*.kiv");
    const std::string current = SystemPlatform().CurrentDirectory();
    std::filesystem::current_path(saved);
    EXPECT_EQ((std::set<std::string>{"kivset250.kiv"}), found);
    // Compares the folders themselves and not their spelling, since the system may return another
    // path to the same one, for instance with a symbolic link resolved.
    EXPECT_TRUE(std::filesystem::equivalent(folder.Path(), current)) << current;
}

TEST(SystemFiles, ModesOpenOnlyWhatTheyShould) {
    TempDir folder;
    Platform& os = SystemPlatform();
    const std::string path = folder.File("data.bin");
    EXPECT_EQ(nullptr, os.OpenFile(path, FileMode::Read)) << "missing file";
    EXPECT_EQ(nullptr, os.OpenFile(path, FileMode::WriteExisting)) << "missing file is not created";
    EXPECT_EQ(nullptr, os.OpenFile(folder.Path(), FileMode::Read)) << "a folder is no file";
    EXPECT_FALSE(os.FileExists(path));
    EXPECT_FALSE(os.FileExists(folder.Path()));

    {
        auto file = os.OpenFile(path, FileMode::CreateTruncate);
        ASSERT_NE(nullptr, file);
        EXPECT_EQ(10, file->Write("0123456789", 10));
        EXPECT_TRUE(file->Close());
        EXPECT_TRUE(file->Close()) << "idempotent";
    }
    EXPECT_TRUE(os.FileExists(path));
    {
        auto file = os.OpenFile(path, FileMode::WriteExisting);  // not truncated
        ASSERT_NE(nullptr, file);
        // A size of 10 proves that opening for writing kept the content. Writing "ab" at offset 4
        // then turns it into "0123ab6789", which the next block reads back.
        EXPECT_EQ(10, file->Size());
        ASSERT_TRUE(file->Seek(4));
        EXPECT_EQ(2, file->Write("ab", 2));
        EXPECT_FALSE(file->Seek(-1));
    }
    {
        auto file = os.OpenFile(path, FileMode::Read);
        ASSERT_NE(nullptr, file);
        char buffer[16] = {};
        EXPECT_EQ(10, file->Read(buffer, sizeof buffer)) << "a read stops at the end";
        EXPECT_EQ(std::string("0123ab6789"), std::string(buffer, 10));
        // At the end of the file a read returns 0, not -1, so callers can tell the end from a
        // failure.
        EXPECT_EQ(0, file->Read(buffer, sizeof buffer));
        ASSERT_TRUE(file->Seek(8));
        // Only two bytes are left after offset 8, so four requested give two.
        EXPECT_EQ(2, file->Read(buffer, 4));
        EXPECT_EQ('8', buffer[0]);
    }
    {
        auto file = os.OpenFile(path, FileMode::CreateTruncate);
        ASSERT_NE(nullptr, file);
        EXPECT_EQ(0, file->Size());
    }
}

TEST(SystemPaths, ModulePathNamesTheFileThatHoldsTheBackend) {
    // Linked into this test program, the backend's module is the program.
    Platform& os = SystemPlatform();
    const std::string module = os.ModulePath();
    ASSERT_FALSE(module.empty());
    const std::filesystem::path path(module);
    EXPECT_TRUE(path.is_absolute()) << module;
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << module;
    // Tied to the name of the test program: renaming that breaks this check. The stem leaves out
    // an extension such as ".exe", so one name serves both systems.
    EXPECT_EQ("platform_tests", path.stem().string());
    EXPECT_EQ(kPathSeparator, os.PathSeparator());
    EXPECT_NE(std::string::npos, module.find(os.PathSeparator()));
}

TEST(SystemThreads, ThreadKnowsItselfAndTheClockNeverGoesBack) {
    Platform& os = SystemPlatform();
    // The thread needs a pointer to its own object, which exists only once StartThread has
    // returned. It waits on go until self has been filled in. The initial -1 tells a wait that
    // timed out apart from a wrong answer, which is 0.
    struct Shared {
        std::unique_ptr<Event> go;
        Thread* self = nullptr;
        std::atomic<int> current{-1};
    } shared;
    shared.go = os.NewEvent();
    ASSERT_NE(nullptr, shared.go);
    auto thread = os.StartThread(
        [](void* raw) {
            auto* s = static_cast<Shared*>(raw);
            if (s->go->Wait(5000)) s->current = s->self->IsCurrent() ? 1 : 0;
        },
        &shared, ThreadPriority::Normal);
    ASSERT_NE(nullptr, thread);
    // Must come before Set, since the thread reads self as soon as it is woken.
    shared.self = thread.get();
    shared.go->Set();
    ASSERT_TRUE(thread->Join(5000));
    EXPECT_EQ(1, shared.current.load());
    EXPECT_FALSE(thread->IsCurrent());
    EXPECT_TRUE(thread->Join(0)) << "an ended thread stays joinable";

    uint64_t last = os.NowNs();
    for (int i = 0; i < 1000; ++i) {
        const uint64_t now = os.NowNs();
        // Two readings may be equal, so only a step backwards fails.
        ASSERT_GE(now, last);
        last = now;
    }
}

#ifdef _WIN32
// On Windows Shutdown closes the socket itself as soon as no receive is
// inside it, so the port is free before the object goes.
TEST(SystemUdp, ShutdownReleasesThePortOnceThePendingReceiveHasLeft) {
    Platform& os = SystemPlatform();
    uint16_t port = 0;
    std::unique_ptr<UdpSocket> socket;
    // Searches 47411 to 47510, just past the shared range of the other UDP tests, because the port
    // is released and bound again in each round.
    for (uint16_t p = 47411; p < 47511 && socket == nullptr; ++p) {
        socket = os.OpenUdp(p, 0);
        port = p;
    }
    ASSERT_NE(nullptr, socket);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> result{1};
        std::thread receiver([&] {
            uint8_t buffer[64];
            result = socket->ReceiveFrom(buffer, sizeof buffer, nullptr);
        });
        // Sometimes before the receive has started, sometimes while it waits.
        if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
        socket->Shutdown();
        receiver.join();
        EXPECT_EQ(-1, result.load());
        // The old socket object still exists here, so a successful bind shows that Shutdown freed
        // the port, not the destructor.
        std::unique_ptr<UdpSocket> again = os.OpenUdp(port, 0);
        ASSERT_NE(nullptr, again) << "the port is still taken";
        // Destroys the old object and carries the same port into the next round. The receiver uses
        // socket by reference, so it must have been joined by now.
        socket = std::move(again);
    }
}
#endif

}  // namespace
}  // namespace ircam::platform
