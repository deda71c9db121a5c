// The fake's fault injection: each operation fails after N calls, once, a
// number of times or from then on, and the fake counts calls and failures.
// Files are real ones in a temporary folder.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/fake/fake_platform.h"
#include "platform/forwarding_platform.h"
#include "support/temp_dir.h"

namespace ircam::platform {
namespace {

using test::TempDir;

// A file that cannot be opened gives an empty string, not an error, so a missing file shows up as
// a mismatch in the caller's comparison.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The unnamed stream dies at the end of the statement, which flushes and closes the file before
// the function returns. Existing content is replaced, and binary mode keeps the bytes as given.
void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A folder with one file "data.bin" of ten bytes, and the fake over the system.
class FakeFaultTest : public ::testing::Test {
public:  // the operation table below reaches in
    void SetUp() override { WriteAll(path, "0123456789"); }

    std::unique_ptr<File> Open(FileMode mode = FileMode::Read) { return fake.OpenFile(path, mode); }

    // The declaration order matters: path is built from folder, so folder has to come first.
    // Members are destroyed in reverse, so the fake goes before the folder does.
    TempDir folder;
    const std::string path = folder.File("data.bin");
    FakePlatform fake;
};

// One call of an operation through the fake; true when it succeeded.
struct OperationCase {
    const char* name;
    FaultOp op;
    // Must use the operation under test exactly once per call, because the test compares the
    // fake's call count with the number of calls it made. Other operations may be used freely, as
    // opening a file before a read is, since each is counted on its own.
    std::function<bool(FakeFaultTest&)> call;
};

void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.name; }

// Which of calls 0..6 succeed, for a fault armed with after = 2.
struct Pattern {
    const char* name;
    // How many calls fail once the fault begins, while hits is how many of those fall within the
    // seven calls made. A persistent fault skips two calls and hits the other 7 - 2 = 5.
    int failures;
    std::vector<bool> expected;
    int hits;
};

void PrintTo(const Pattern& p, std::ostream* os) { *os << p.name; }

// Runs every operation against every pattern, 11 x 4 = 44 tests. An operation added to the table
// is therefore tested with all the patterns.
class FaultPatternTest
    : public FakeFaultTest,
      public ::testing::WithParamInterface<std::tuple<OperationCase, Pattern>> {};

const OperationCase kOperations[] = {
    {"OpenFile", FaultOp::OpenFile, [](FakeFaultTest& t) { return t.Open() != nullptr; }},
    {"Read", FaultOp::Read,
     [](FakeFaultTest& t) {
         // Opening the file anew puts the position back at 0, so each successful call reads the
         // same "0123".
         auto file = t.Open();
         char out[4] = {};
         return file->Read(out, 4) == 4 && std::memcmp(out, "0123", 4) == 0;
     }},
    {"Write", FaultOp::Write,
     [](FakeFaultTest& t) { return t.Open(FileMode::WriteExisting)->Write("ab", 2) == 2; }},
    {"Seek", FaultOp::Seek,
     [](FakeFaultTest& t) {
         // Reading the byte after the seek proves that the position really moved: offset 7 of
         // "0123456789" holds '7'. When the seek fails, && skips the read.
         auto file = t.Open();
         char out = 0;
         return file->Seek(7) && file->Read(&out, 1) == 1 && out == '7';
     }},
    {"Size", FaultOp::Size, [](FakeFaultTest& t) { return t.Open()->Size() == 10; }},
    {"Close", FaultOp::Close, [](FakeFaultTest& t) { return t.Open()->Close(); }},
    {"FindFiles", FaultOp::FindFiles,
     [](FakeFaultTest& t) {
         // The capitals in the pattern also check that matching ignores case, since the file is
         // called data.bin. Success needs both a true result and exactly one reported name.
         int found = 0;
         const bool listed = t.fake.FindFiles(t.folder.Path(), "*.BIN", [&](const char*) { ++found; });
         return listed && found == 1;
     }},
    {"NetworkStartup", FaultOp::NetworkStartup, [](FakeFaultTest& t) { return t.fake.NetworkStartup(); }},
    {"OpenUdp", FaultOp::OpenUdp, [](FakeFaultTest& t) { return t.fake.OpenUdp(6351, 0) != nullptr; }},
    {"SendTo", FaultOp::SendTo,
     [](FakeFaultTest& t) {
         // The socket is local, so its port is free again for the next of the repeated calls.
         // Sent() accumulates over the test, hence the comparison with its size just before the
         // send.
         auto socket = t.fake.OpenUdp(6351, 0);
         const size_t before = t.fake.Sent().size();
         const bool sent = socket->SendTo("x", 1, 0x7F000002u, 6351);
         EXPECT_EQ(t.fake.Sent().size(), before + (sent ? 1 : 0)) << "a failed send is not recorded";
         return sent;
     }},
    {"StartThread", FaultOp::StartThread,
     [](FakeFaultTest& t) {
         // Joining ends the thread within this call, so none is left running when the next one
         // starts.
         auto thread = t.fake.StartThread([](void*) {}, nullptr, ThreadPriority::Normal);
         return thread != nullptr && thread->Join(5000);
     }},
};

const Pattern kPatterns[] = {
    {"once", 1, {true, true, false, true, true, true, true}, 1},
    {"twice", 2, {true, true, false, false, true, true, true}, 2},
    {"persistent", Fault::kPersistent, {true, true, false, false, false, false, false}, 5},
    {"never", 0, {true, true, true, true, true, true, true}, 0},
};

TEST_P(FaultPatternTest, FailsAfterNCallsAsArmedAndCountsTheFailures) {
    const OperationCase& operation = std::get<0>(GetParam());
    const Pattern& pattern = std::get<1>(GetParam());
    // This call also shows that the fault counts from when it is armed. Were it included, "once"
    // would fail the second call below instead of the third. It is the reason for taking
    // callsBefore as a baseline too.
    ASSERT_TRUE(operation.call(*this)) << "works before a fault is armed";
    const int callsBefore = fake.Calls(operation.op);
    fake.InjectFault({operation.op, 2, pattern.failures});
    std::vector<bool> results;
    for (size_t i = 0; i < pattern.expected.size(); ++i) results.push_back(operation.call(*this));
    EXPECT_EQ(results, pattern.expected);
    EXPECT_EQ(fake.FaultHits(operation.op), pattern.hits);
    // Failed calls count as calls: the persistent pattern gives 7 calls and 5 hits.
    EXPECT_EQ(fake.Calls(operation.op) - callsBefore, static_cast<int>(pattern.expected.size()));
    // The write operation puts "ab" over the first two bytes, so only the bytes from offset 2 are
    // the same for every operation.
    EXPECT_EQ(ReadAll(path).substr(2), "23456789") << "failed calls change nothing else";
}

INSTANTIATE_TEST_SUITE_P(
    Operations, FaultPatternTest, ::testing::Combine(::testing::ValuesIn(kOperations), ::testing::ValuesIn(kPatterns)),
    [](const ::testing::TestParamInfo<std::tuple<OperationCase, Pattern>>& info) {
        // Gives names such as "Read_once". GoogleTest needs them unique and made of letters,
        // digits and underscores, which the name fields must keep to.
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

TEST_F(FakeFaultTest, FailingReadsAndWritesMoveNothingOrAShortTransfer) {
    // Failing outright: nothing moves, the position stays.
    auto file = Open();
    // With only the operation given, the fault hits the very next call, once, and fails it
    // outright.
    fake.InjectFault({FaultOp::Read});
    char out[10] = {};
    EXPECT_EQ(file->Read(out, 4), -1);
    // Getting "0123" here shows that the failed read left the position at 0.
    EXPECT_EQ(file->Read(out, 4), 4);
    EXPECT_EQ(std::string(out, 4), "0123");

    // Short: at most `transfer` bytes move and their count is returned.
    fake.InjectFault({FaultOp::Read, 0, 1, 3});
    // The position is 4 after the read above. Three of the six requested bytes move, "456", and
    // the position advances by those three only, to 7.
    EXPECT_EQ(file->Read(out, 6), 3);
    EXPECT_EQ(std::string(out, 3), "456");
    EXPECT_EQ(file->Read(out, 10), 3) << "the file's end, not a fault";
    EXPECT_EQ(std::string(out, 3), "789");
    file.reset();  // a reader shares the file with readers only

    auto writer = Open(FileMode::WriteExisting);
    // Lets one write through, then limits every later one to two bytes.
    fake.InjectFault({FaultOp::Write, 1, Fault::kPersistent, 2});
    EXPECT_EQ(writer->Write("ab", 2), 2);
    EXPECT_EQ(writer->Write("cdef", 4), 2);
    // A request that is no longer than the limit completes in full but is still a hit, which makes
    // two. The writes put "ab" at 0, "cd" at 2 and "gh" at 4, leaving "6789" as it was.
    EXPECT_EQ(writer->Write("gh", 2), 2);
    EXPECT_EQ(fake.FaultHits(FaultOp::Write), 2);
    EXPECT_TRUE(writer->Close());
    EXPECT_EQ(ReadAll(path), "abcdgh6789");

    // Arming the write fault again replaces the persistent one. A transfer of 0 returns 0, unlike
    // an outright failure, which returns -1.
    writer = Open(FileMode::WriteExisting);
    fake.InjectFault({FaultOp::Write, 0, 1, 0});
    EXPECT_EQ(writer->Write("zz", 2), 0) << "a transfer of 0 bytes";
    EXPECT_TRUE(writer->Close());
    EXPECT_EQ(ReadAll(path), "abcdgh6789");
}

TEST_F(FakeFaultTest, FailingCloseStillReleasesTheFile) {
    auto file = Open(FileMode::WriteExisting);
    ASSERT_EQ(file->Write("XY", 2), 2);
    fake.InjectFault({FaultOp::Close});
    // Only the result is faked: the file is closed all the same, so Size() fails afterwards and
    // the bytes written before are on disk.
    EXPECT_FALSE(file->Close());
    EXPECT_EQ(file->Size(), -1) << "closed";
    EXPECT_TRUE(file->Close()) << "closing again is a no-op";
    EXPECT_EQ(ReadAll(path), "XY23456789");
}

TEST_F(FakeFaultTest, ArmingAgainRestartsTheCountAndClearingStopsTheFailures) {
    fake.InjectFault({FaultOp::Size, 1, Fault::kPersistent});
    auto file = Open();
    EXPECT_EQ(file->Size(), 10);
    EXPECT_EQ(file->Size(), -1);
    EXPECT_EQ(fake.FaultHits(FaultOp::Size), 1);

    fake.InjectFault({FaultOp::Size, 1, Fault::kPersistent});  // replaces the first, counts anew
    EXPECT_EQ(fake.FaultHits(FaultOp::Size), 0);
    // The first fault was already failing every call, so a success here shows that the new one
    // lets its own first call through.
    EXPECT_EQ(file->Size(), 10);
    EXPECT_EQ(file->Size(), -1);

    fake.ClearFault(FaultOp::Size);
    EXPECT_EQ(file->Size(), 10);
    EXPECT_EQ(fake.FaultHits(FaultOp::Size), 1) << "the count stays readable";
    // Two calls under each fault and one after clearing. Neither arming nor clearing resets the
    // call count, whereas arming does reset the hits.
    EXPECT_EQ(fake.Calls(FaultOp::Size), 5);

    // Faults of different operations are independent; ClearFaults ends all.
    fake.InjectFault({FaultOp::Seek, 0, Fault::kPersistent});
    fake.InjectFault({FaultOp::Read, 0, Fault::kPersistent});
    EXPECT_EQ(file->Size(), 10);
    EXPECT_FALSE(file->Seek(0));
    char byte = 0;
    EXPECT_EQ(file->Read(&byte, 1), -1);
    fake.ClearFaults();
    EXPECT_TRUE(file->Seek(0));
    EXPECT_EQ(file->Read(&byte, 1), 1);
}

TEST_F(FakeFaultTest, ShorthandsArmTheMatchingFaults) {
    // False acts as a persistent fault that lasts until true is set, and its two hits stay
    // readable after that.
    fake.SetNetworkStartupResult(false);
    EXPECT_FALSE(fake.NetworkStartup());
    EXPECT_FALSE(fake.NetworkStartup());
    fake.SetNetworkStartupResult(true);
    EXPECT_TRUE(fake.NetworkStartup());
    EXPECT_EQ(fake.FaultHits(FaultOp::NetworkStartup), 2);

    auto socket = fake.OpenUdp(6351, 0);
    fake.SetSendsFail(true);
    EXPECT_FALSE(socket->SendTo("x", 1, 1, 2));
    fake.SetSendsFail(false);
    EXPECT_TRUE(socket->SendTo("x", 1, 1, 2));
    EXPECT_EQ(fake.Sent().size(), 1u);

    // The argument is the number of starts that still succeed, so the first works and the next two
    // are refused. A negative value lifts the fault.
    fake.FailThreadStartsFrom(1);
    auto first = fake.StartThread([](void*) {}, nullptr, ThreadPriority::Normal);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(fake.StartThread([](void*) {}, nullptr, ThreadPriority::Normal), nullptr);
    EXPECT_EQ(fake.StartThread([](void*) {}, nullptr, ThreadPriority::Normal), nullptr);
    fake.FailThreadStartsFrom(-1);
    auto later = fake.StartThread([](void*) {}, nullptr, ThreadPriority::Normal);
    ASSERT_NE(later, nullptr);
    EXPECT_TRUE(first->Join(5000));
    EXPECT_TRUE(later->Join(5000));
    // Refused starts count as well: one that worked, two refused and one after the fault was
    // lifted.
    EXPECT_EQ(fake.ThreadStarts(), 4);
}

// A plain forwarding platform over the fake: every member reaches the fake
// (seen in its recordings and counts) or gives what the system gives.
TEST_F(FakeFaultTest, ForwardingPlatformPassesEveryCallToItsInner) {
    ForwardingPlatform forward(fake);
    Platform& system = SystemPlatform();
    EXPECT_EQ(&forward.Inner(), &fake);

    // The fake's start-up succeeds by default, so a failure here can only come from the fault and
    // proves that the call arrived.
    fake.InjectFault({FaultOp::NetworkStartup});
    EXPECT_FALSE(forward.NetworkStartup());
    EXPECT_EQ(forward.ParseIpv4("127.0.0.2"), 0x7F000002u);
    auto socket = forward.OpenUdp(6351, 4096);
    ASSERT_NE(socket, nullptr);
    EXPECT_TRUE(fake.IsBound(6351));
    EXPECT_EQ(fake.LastRequestedReceiveBuffer(), 4096);
    bool taken = false;
    // The port is still held by socket, so the bind fails and the inner sets the flag through the
    // forwarded pointer.
    EXPECT_EQ(forward.BindUdp(6351, 0, &taken), nullptr);
    EXPECT_TRUE(taken) << "the inner's reason for the failure";

    auto event = forward.NewEvent();
    ASSERT_NE(event, nullptr);
    event->Set();
    EXPECT_TRUE(event->Wait(0));
    auto thread = forward.StartThread([](void*) {}, nullptr, ThreadPriority::Highest);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(thread->Join(5000));
    EXPECT_EQ(fake.ThreadStarts(), 1);
    forward.Sleep(60000);
    EXPECT_EQ(fake.Sleeps(), std::vector<int>{60000});
    // The system clock is read first, so the later reading through both layers cannot be smaller.
    const uint64_t now = system.NowNs();
    EXPECT_GE(forward.NowNs(), now);

    EXPECT_NE(forward.OpenFile(path, FileMode::Read), nullptr);
    EXPECT_EQ(fake.Calls(FaultOp::OpenFile), 1);
    EXPECT_TRUE(forward.FileExists(path));
    EXPECT_FALSE(forward.FileExists(folder.File("absent")));
    int found = 0;
    forward.FindFiles(folder.Path(), "data.*", [&](const char*) { ++found; });
    EXPECT_EQ(found, 1);
    EXPECT_EQ(fake.Calls(FaultOp::FindFiles), 1);
    EXPECT_EQ(forward.CurrentDirectory(), system.CurrentDirectory());
    // No such file is created: the path is only stored and compared as text.
    const std::string modulePath = folder.File("libircam.so");
    fake.SetModulePath(modulePath);
    EXPECT_EQ(forward.ModulePath(), modulePath);
    EXPECT_EQ(forward.PathSeparator(), system.PathSeparator());

    forward.ShowMessageBox("text", "caption", kMessageIconWarning);
    ASSERT_EQ(fake.Messages().size(), 1u);
    EXPECT_EQ(fake.Messages()[0].text, "text");
    fake.SetBeepResult(7);
    EXPECT_EQ(forward.Beep(2000, 50), 7);
    ASSERT_EQ(fake.Beeps().size(), 1u);
    EXPECT_EQ(fake.Beeps()[0].frequencyHz, 2000);
}

// A fake over another platform forwards what it does not fake to that one.
TEST_F(FakeFaultTest, FakeOverAnInnerPlatformUsesItsFilesAndThreads) {
    // The reference to the base type matters. Passing fake itself would select the copy
    // constructor instead of the one that wraps another platform.
    Platform& inner = fake;
    FakePlatform outer(inner);
    fake.InjectFault({FaultOp::OpenFile});
    EXPECT_EQ(outer.OpenFile(path, FileMode::Read), nullptr) << "the inner's fault";
    // The outer counts the call although the inner made it fail, and has no hit because its own
    // fault was never armed.
    EXPECT_EQ(outer.Calls(FaultOp::OpenFile), 1);
    EXPECT_EQ(outer.FaultHits(FaultOp::OpenFile), 0);
    auto thread = outer.StartThread([](void*) {}, nullptr, ThreadPriority::Normal);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(thread->Join(5000));
    EXPECT_EQ(fake.ThreadStarts(), 1);

    // The network, boxes and tone are the outer's own.
    auto socket = outer.OpenUdp(6351, 0);
    ASSERT_NE(socket, nullptr);
    EXPECT_TRUE(outer.IsBound(6351));
    EXPECT_FALSE(fake.IsBound(6351));
    outer.Beep(1000, 10);
    EXPECT_EQ(outer.Beeps().size(), 1u);
    EXPECT_TRUE(fake.Beeps().empty());
}

}  // namespace
}  // namespace ircam::platform
