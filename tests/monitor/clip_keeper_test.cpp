// The clips of the monitoring station, with frames and alarm events fed by
// hand (no camera), read back with the recordings' reader.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "clip_keeper.h"
#include "recording.h"
#include "support/regions.h"
#include "tools/common/frame.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

// Counts the allocations of the thread that asks (the writer's thread
// allocates on its own, and is not counted).
namespace {
thread_local bool counting = false;
thread_local unsigned long allocations = 0;
}  // namespace
// The replacements pair malloc with free on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t bytes) {
    if (counting) ++allocations;
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return operator new(bytes); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace ircam::monitor {
namespace {

using record::RecordingReader;

constexpr uint64_t kStepNs = 40000000;  // 25 frames a second
constexpr uint64_t kSecond = 1000000000;

// 2027-01-04 10:00:00 UTC.
std::chrono::system_clock::time_point FixedTime() { return std::chrono::system_clock::from_time_t(1799056800); }

IrcamAlarmEvent Event(int32_t kind, int32_t rule, int32_t state, float value, uint64_t frameNumber,
                      uint64_t timestampNs) {
    IrcamAlarmEvent e{};
    e.size = sizeof e;
    e.kind = kind;
    e.rule = rule;
    e.state = state;
    e.value = value;
    e.frameNumber = frameNumber;
    e.timestampNs = timestampNs;
    return e;
}

ClipCamera Kiln() {
    ClipCamera c;
    c.name = "kiln";
    c.address = "192.168.1.20";
    record::RecordedRegion region;
    region.name = "door";
    region.region.size = sizeof(IrcamRegion);
    region.region.shape = IRCAM_REGION_RECTANGLE;
    region.region.pointCount = 2;
    region.region.points[0] = {10, 10};
    region.region.points[1] = {100, 200};
    c.regions.push_back(region);
    record::RecordedRule rule;
    rule.name = "door-hot";
    rule.rule.size = sizeof(IrcamAlarmRule);
    rule.rule.kind = IRCAM_ALARM_LEVEL;
    rule.rule.quantity = IRCAM_QUANTITY_MAXIMUM;
    rule.rule.region = 0;
    rule.rule.condition = IRCAM_ALARM_ABOVE;
    rule.rule.preAlarmLevel = 80.0f;
    rule.rule.alarmLevel = 100.0f;
    c.rules.push_back(rule);
    c.levels.resize(record::kLevels);
    for (int g = 0; g < record::kLevels; ++g) c.levels[size_t(g)] = static_cast<float>(g) / 100.0f;
    return c;
}

ClipSettings Settings(const std::string& folder, double before = 1.0, double after = 1.0) {
    ClipSettings s;
    s.folder = folder;
    s.beforeSeconds = before;
    s.afterSeconds = after;
    s.clock = FixedTime;
    return s;
}

// Waits (bounded) until cond holds, letting the keeper hand its frames on.
template <typename Cond>
bool ServiceUntil(ClipKeeper& keeper, Cond cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        keeper.Service();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A camera fed by hand: frames 40 ms apart, the rule's state in each, and
// the events of its changes.
class Feeder {
public:
    explicit Feeder(ClipKeeper& keeper) : keeper_(keeper), pixels_(record::kFramePixels) {}

    // One frame; the keeper never loses a frame for want of a writer that
    // keeps up (the test waits for it instead).
    void Frame() {
        for (size_t i = 0; i < pixels_.size(); i += 997) pixels_[i] = static_cast<uint16_t>(number_ + i);
        IrcamRegionStatistics stats = ircam::test::Statistics(100, 20.0f, value_, 20.0f, 0.0f, 0, 0, 0, 0);
        IrcamFrame f = ircam::tools::KeptFrame(pixels_.data(), number_, now_);
        ircam::tools::SetMeasured(&f, 7000, 1, &stats, 1, &state_);
        keeper_.OnFrame(f);
        ++number_;
        now_ += kStepNs;
        ASSERT_TRUE(ServiceUntil(keeper_, [&] { return keeper_.Backlog() + 4 < keeper_.RingFrames(); }));
    }
    void Frames(int n) {
        for (int i = 0; i < n; ++i) Frame();
    }
    // The rule changes with the next frame (its event comes before it).
    std::string Change(int32_t state, float value) {
        IrcamAlarmEvent e{};
        e.size = sizeof e;
        e.kind = IRCAM_EVENT_STATE;
        e.rule = 0;
        e.state = state;
        e.previousState = state_;
        e.value = value;
        e.frameNumber = number_;
        e.timestampNs = now_;
        state_ = state;
        value_ = value;
        return keeper_.OnAlarm(e);
    }
    uint64_t Now() const { return now_; }
    uint64_t Number() const { return number_; }

private:
    ClipKeeper& keeper_;
    std::vector<uint16_t> pixels_;
    uint64_t number_ = 1;
    uint64_t now_ = 5 * kSecond;
    int32_t state_ = IRCAM_ALARM_NORMAL;
    float value_ = 40.0f;
};

std::unique_ptr<ClipKeeper> Make(const ClipSettings& settings, ClipCamera camera = Kiln()) {
    std::string error;
    auto keeper = ClipKeeper::Create(settings, camera, &error);
    EXPECT_NE(keeper, nullptr) << error;
    return keeper;
}

std::unique_ptr<RecordingReader> Open(const std::string& path) {
    std::string error;
    auto reader = RecordingReader::Open(path, &error);
    EXPECT_NE(reader, nullptr) << error;
    return reader;
}

void ExpectConsecutive(const RecordingReader& r) {
    const auto& numbers = r.frameNumbers();
    for (size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "a frame lost at " << i;
}

// A clip holds the ring's frames from before the trip, the alarm, and the
// frames until after_seconds past the clear; with the camera's regions and
// rules, each frame's statistics and states, and the events.
TEST(ClipKeeper, ClipSpansFromBeforeTheTripToAfterTheClear) {
    test::TempDir dir;
    auto keeper = Make(Settings(dir.Path(), 1.0, 1.0));
    ASSERT_NE(keeper, nullptr);
    Feeder feed(*keeper);
    feed.Frames(100);  // four seconds: the ring has gone round
    EXPECT_FALSE(keeper->Recording());
    const uint64_t trip = feed.Now();
    const std::string name = feed.Change(IRCAM_ALARM_ALARM, 120.0f);
    EXPECT_EQ(name, "kiln-20270104T100000Z.h5");
    EXPECT_TRUE(keeper->Recording());
    feed.Frames(20);
    EXPECT_EQ(feed.Change(IRCAM_ALARM_PRE_ALARM, 90.0f), name);  // no trip: the clip's own event
    feed.Frames(5);
    const uint64_t clear = feed.Now();
    EXPECT_EQ(feed.Change(IRCAM_ALARM_NORMAL, 40.0f), name);
    feed.Frames(25);  // the frame at clear + 1 s is the 26th
    EXPECT_TRUE(keeper->Recording());
    feed.Frame();
    EXPECT_FALSE(keeper->Recording());
    feed.Frames(10);  // not the clip's
    ASSERT_TRUE(ServiceUntil(*keeper, [&] { return keeper->OpenClips() == 0; }));
    EXPECT_FALSE(keeper->DiskFull());
    EXPECT_EQ(keeper->FramesLost(), 0u);

    auto r = Open(dir.File(name));
    ASSERT_NE(r, nullptr);
    const auto& ts = r->timestampsNs();
    ASSERT_GT(ts.size(), 0u);
    EXPECT_GE(ts.front(), trip - kSecond);
    EXPECT_LT(ts.front(), trip - kSecond + kStepNs);  // the ring kept the whole second
    EXPECT_GE(ts.back(), clear + kSecond);
    EXPECT_LT(ts.back(), clear + kSecond + kStepNs);
    EXPECT_EQ(r->frames(), 25 + 20 + 5 + 26);
    ExpectConsecutive(*r);
    EXPECT_EQ(r->framesLost(), 0u);
    EXPECT_EQ(r->endReason(), "stopped");
    EXPECT_EQ(r->metadata().cameraAddress, "192.168.1.20");
    ASSERT_EQ(r->regions().size(), 1u);
    EXPECT_EQ(r->regions()[0].name, "door");
    ASSERT_EQ(r->rules().size(), 1u);
    EXPECT_EQ(r->rules()[0].name, "door-hot");
    ASSERT_EQ(r->alarmEvents().size(), 3u);
    EXPECT_EQ(r->alarmEvents()[0].timestampNs, trip);
    EXPECT_EQ(r->alarmEvents()[0].state, IRCAM_ALARM_ALARM);
    EXPECT_EQ(r->alarmEvents()[2].timestampNs, clear);
    EXPECT_EQ(r->alarmEvents()[2].state, IRCAM_ALARM_NORMAL);
    // The frame of the trip: its statistics, state and room gray, and the table.
    const int64_t tripFrame = 25;
    ASSERT_EQ(ts[size_t(tripFrame)], trip);
    IrcamRegionStatistics stats{};
    int32_t state = -1;
    std::string error;
    ASSERT_TRUE(r->ReadStatistics(tripFrame, &stats, &error)) << error;
    EXPECT_EQ(stats.maximum, 120.0f);
    ASSERT_TRUE(r->ReadAlarmStates(tripFrame, &state, &error)) << error;
    EXPECT_EQ(state, IRCAM_ALARM_ALARM);
    ASSERT_TRUE(r->ReadAlarmStates(tripFrame - 1, &state, &error)) << error;
    EXPECT_EQ(state, IRCAM_ALARM_NORMAL);
    EXPECT_EQ(r->roomGrays()[size_t(tripFrame)], 7000);
    std::vector<float> table(record::kLevels);
    ASSERT_TRUE(r->ReadTable(0, table.data(), &error)) << error;
    EXPECT_EQ(table[12345], 123.45f);
    // The pixels come back as they were fed.
    std::vector<uint16_t> pixels(record::kFramePixels);
    ASSERT_TRUE(r->ReadFrame(tripFrame, pixels.data(), &error)) << error;
    EXPECT_EQ(pixels[997], static_cast<uint16_t>(r->frameNumbers()[size_t(tripFrame)] + 997));
}

// A trip while the clip runs, also during its after_seconds, keeps it
// going: one file, ending after_seconds after the last clear.
TEST(ClipKeeper, ASecondTripDuringTheClipExtendsIt) {
    test::TempDir dir;
    auto keeper = Make(Settings(dir.Path(), 1.0, 1.0));
    ASSERT_NE(keeper, nullptr);
    Feeder feed(*keeper);
    feed.Frames(30);
    const std::string name = feed.Change(IRCAM_ALARM_PRE_ALARM, 85.0f);
    ASSERT_FALSE(name.empty());
    feed.Frames(10);
    EXPECT_EQ(feed.Change(IRCAM_ALARM_NORMAL, 40.0f), name);
    feed.Frames(20);  // within the second after the clear
    EXPECT_EQ(feed.Change(IRCAM_ALARM_ALARM, 130.0f), name);
    feed.Frames(30);  // past the first clear's second: the clip goes on
    EXPECT_TRUE(keeper->Recording());
    const uint64_t clear = feed.Now();
    EXPECT_EQ(feed.Change(IRCAM_ALARM_NORMAL, 40.0f), name);
    feed.Frames(26);
    EXPECT_FALSE(keeper->Recording());
    ASSERT_TRUE(ServiceUntil(*keeper, [&] { return keeper->OpenClips() == 0; }));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
    auto r = Open(dir.File(name));
    ASSERT_NE(r, nullptr);
    EXPECT_GE(r->timestampsNs().back(), clear + kSecond);
    EXPECT_LT(r->timestampsNs().back(), clear + kSecond + kStepNs);
    EXPECT_EQ(r->alarmEvents().size(), 4u);
    ExpectConsecutive(*r);
}

// Each clip gets a name of its own: a trip after the clip ended in the same
// second, and a file already there, are never overwritten.
TEST(ClipKeeper, ClipsNeverOverwriteAFile) {
    test::TempDir dir;
    std::ofstream(dir.File("kiln-20270104T100000Z.h5")) << "not ours";
    auto keeper = Make(Settings(dir.Path(), 0.2, 0.0));
    ASSERT_NE(keeper, nullptr);
    Feeder feed(*keeper);
    feed.Frames(10);
    EXPECT_EQ(feed.Change(IRCAM_ALARM_ALARM, 120.0f), "kiln-20270104T100000Z-2.h5");
    feed.Frames(3);
    feed.Change(IRCAM_ALARM_NORMAL, 40.0f);
    feed.Frame();  // after 0 s: the clear's own frame ends it
    EXPECT_FALSE(keeper->Recording());
    EXPECT_EQ(feed.Change(IRCAM_ALARM_ALARM, 120.0f), "kiln-20270104T100000Z-3.h5");
    feed.Frames(3);
    keeper->Close();
    std::ifstream theirs(dir.File("kiln-20270104T100000Z.h5"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(theirs), {}), "not ours");
    auto second = Open(dir.File("kiln-20270104T100000Z-2.h5"));
    auto third = Open(dir.File("kiln-20270104T100000Z-3.h5"));
    ASSERT_NE(second, nullptr);
    ASSERT_NE(third, nullptr);
    // 0.2 s before: the trip's frame and the five before it.
    EXPECT_EQ(second->frames(), 5 + 3 + 1);
    EXPECT_EQ(third->frames(), 5 + 3);
}

// The ring holds before_seconds at the expected rate and a second more,
// allocated at the start; its memory is what it says.
TEST(ClipKeeper, RingIsSizedFromTheSettings) {
    test::TempDir dir;
    const struct {
        double before, fps;
        size_t frames;
    } cases[] = {{4.0, 25.0, 100 + 25}, {0.0, 25.0, 25}, {1.0, 5.0, 5 + 8}, {2.5, 50.0, 125 + 50}};
    for (const auto& c : cases) {
        ClipCamera camera = Kiln();
        camera.framesPerSecond = c.fps;
        auto keeper = Make(Settings(dir.Path(), c.before, 1.0), camera);
        ASSERT_NE(keeper, nullptr);
        EXPECT_EQ(keeper->RingFrames(), c.frames) << c.before << " s at " << c.fps;
        const size_t frameBytes = record::kFramePixels * sizeof(uint16_t);
        EXPECT_GE(keeper->RingBytes(), c.frames * (frameBytes + sizeof(IrcamRegionStatistics) + sizeof(int32_t)));
        EXPECT_LT(keeper->RingBytes(), c.frames * (frameBytes + 1024));
    }
}

// Settings that cannot make a clip are refused at the start, by name.
TEST(ClipKeeper, BadSettingsAreRefused) {
    test::TempDir dir;
    std::ofstream(dir.File("plain-file")) << "x";
    const struct {
        const char* name;
        double before, after, fps;
        std::string folder;
        const char* says;
    } cases[] = {
        {"../kiln", 1, 1, 25, dir.Path(), "camera name"},
        {"kiln/a", 1, 1, 25, dir.Path(), "camera name"},
        {"", 1, 1, 25, dir.Path(), "camera name"},
        {"kiln", -1, 1, 25, dir.Path(), "before_seconds"},
        {"kiln", 1, NAN, 25, dir.Path(), "after_seconds"},
        {"kiln", 1e9, 1, 25, dir.Path(), "before_seconds"},
        {"kiln", 1, 1, 0, dir.Path(), "frame rate"},
        {"kiln", 1, 1, 25, dir.File("plain-file"), "clip folder"},
        {"kiln", 1, 1, 25, "", "no folder"},
    };
    for (const auto& c : cases) {
        ClipCamera camera = Kiln();
        camera.name = c.name;
        camera.framesPerSecond = c.fps;
        std::string error;
        EXPECT_EQ(ClipKeeper::Create(Settings(c.folder, c.before, c.after), camera, &error), nullptr) << c.name;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

// Close during a clip (the station's SIGTERM) writes the frames the ring
// kept for it and leaves a file that reads, ending with the last frame.
TEST(ClipKeeper, CloseDuringAClipLeavesAReadableFile) {
    test::TempDir dir;
    auto keeper = Make(Settings(dir.Path(), 1.0, 30.0));
    ASSERT_NE(keeper, nullptr);
    Feeder feed(*keeper);
    feed.Frames(40);
    const std::string name = feed.Change(IRCAM_ALARM_ALARM, 120.0f);
    feed.Frames(7);
    const uint64_t last = feed.Now() - kStepNs;
    keeper->Close();
    EXPECT_FALSE(keeper->Recording());
    EXPECT_EQ(keeper->OpenClips(), 0u);
    auto r = Open(dir.File(name));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->frames(), 25 + 7);
    EXPECT_EQ(r->timestampsNs().back(), last);
    EXPECT_EQ(r->alarmEvents().size(), 1u);
    EXPECT_EQ(r->endReason(), "stopped");
    ExpectConsecutive(*r);
    // A frame after the close goes into the ring only.
    feed.Frame();
    EXPECT_EQ(keeper->OpenClips(), 0u);
}

// A frame costs no allocation, also while a clip runs and its frames go to
// the writer.
TEST(ClipKeeper, FramesAllocateNothing) {
    test::TempDir dir;
    auto keeper = Make(Settings(dir.Path(), 1.0, 30.0));
    ASSERT_NE(keeper, nullptr);
    Feeder feed(*keeper);
    feed.Frames(60);
    counting = true;
    feed.Frames(5);  // the ring only
    counting = false;
    EXPECT_EQ(allocations, 0u);
    ASSERT_FALSE(feed.Change(IRCAM_ALARM_ALARM, 120.0f).empty());
    feed.Frames(3);  // the writer's own start
    allocations = 0;
    counting = true;
    feed.Frames(40);  // the ring's frames and live ones handed to the writer
    counting = false;
    EXPECT_EQ(allocations, 0u);
    keeper->Close();
}

// New conditions during a clip: the frames after them read back under
// their own table, those before under the old one.
TEST(ClipKeeper, EachFrameKeepsTheTableItWasTakenUnder) {
    test::TempDir dir;
    auto keeper = Make(Settings(dir.Path(), 1.0, 30.0));
    ASSERT_NE(keeper, nullptr);
    Feeder feed(*keeper);
    feed.Frames(10);
    record::Conditions warmer;
    warmer.roomTemperature = 30.0f;
    EXPECT_FALSE(keeper->NeedsTable(record::Conditions{}));  // the camera's first
    EXPECT_TRUE(keeper->NeedsTable(warmer));
    keeper->SetTable(warmer, std::vector<float>(record::kLevels, 55.0f));
    EXPECT_FALSE(keeper->NeedsTable(warmer));
    feed.Frames(10);  // ten under the first table, ten under the second, in the ring
    const std::string name = feed.Change(IRCAM_ALARM_ALARM, 120.0f);
    feed.Frames(5);
    record::Conditions cooler;
    cooler.roomTemperature = 10.0f;
    keeper->SetTable(cooler, std::vector<float>(record::kLevels, 5.0f));
    feed.Frames(5);
    keeper->Close();
    auto r = Open(dir.File(name));
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->frames(), 30);
    ASSERT_EQ(r->tables(), 3);
    std::vector<float> temperatures(record::kFramePixels);
    std::string error;
    const struct {
        int64_t frame;
        float temperature, room;
    } cases[] = {{0, 0.0f, 24.0f},   {9, 0.0f, 24.0f},  {10, 55.0f, 30.0f},
                 {24, 55.0f, 30.0f}, {25, 5.0f, 10.0f}, {29, 5.0f, 10.0f}};
    for (const auto& c : cases) {
        ASSERT_TRUE(r->ReadTemperatures(c.frame, temperatures.data(), &error)) << error;
        // Pixel 1 holds gray 0: the first table's 0 degrees, the others' one value.
        EXPECT_EQ(temperatures[1], c.temperature) << "frame " << c.frame;
        EXPECT_EQ(r->ConditionsOfFrame(c.frame).roomTemperature, c.room) << "frame " << c.frame;
    }
}

// An event later than the end closes the clip without a further frame (a
// stream lost during after_seconds), with the event in it; an event of a
// rule the camera does not have stays out.
TEST(ClipKeeper, AnEventPastTheEndEndsTheClipWithoutFrames) {
    test::TempDir dir;
    auto keeper = Make(Settings(dir.Path(), 0.2, 1.0));
    ASSERT_NE(keeper, nullptr);
    Feeder feed(*keeper);
    feed.Frames(10);
    const std::string name = feed.Change(IRCAM_ALARM_ALARM, 120.0f);
    feed.Frames(2);
    const IrcamAlarmEvent stray = Event(IRCAM_EVENT_STATE, 1, IRCAM_ALARM_ALARM, 120.0f, feed.Number(), feed.Now());
    EXPECT_EQ(keeper->OnAlarm(stray), name);  // the clip's name, but not in its file
    feed.Change(IRCAM_ALARM_NORMAL, 40.0f);
    feed.Frames(3);
    IrcamAlarmEvent lost =
        Event(IRCAM_EVENT_STREAM_LOST, -1, IRCAM_ALARM_ALARM, NAN, feed.Number() - 1, feed.Now() + 2 * kSecond);
    EXPECT_EQ(keeper->OnAlarm(lost), name);
    EXPECT_FALSE(keeper->Recording());
    // A stream's event starts no clip, nor does one of a rule the clips do
    // not know (it would make the file unreadable).
    lost.timestampNs += kSecond;
    EXPECT_EQ(keeper->OnAlarm(lost), "");
    const IrcamAlarmEvent stranger = Event(IRCAM_EVENT_STATE, 5, IRCAM_ALARM_ALARM, 120.0f, feed.Number(), feed.Now());
    EXPECT_EQ(keeper->OnAlarm(stranger), "");
    EXPECT_FALSE(keeper->Recording());
    ASSERT_TRUE(ServiceUntil(*keeper, [&] { return keeper->OpenClips() == 0; }));
    auto r = Open(dir.File(name));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->frames(), 5 + 2 + 3);
    ASSERT_EQ(r->alarmEvents().size(), 3u);
    EXPECT_EQ(r->alarmEvents()[2].kind, IRCAM_EVENT_STREAM_LOST);
}

// Frames that make the deflate work for nothing.
void Noise(std::vector<uint16_t>* pixels, uint32_t* seed) {
    for (uint16_t& v : *pixels) v = static_cast<uint16_t>((*seed = *seed * 1664525u + 1013904223u) >> 16);
}

// In a child process: clips of noise into folder until the keeper says the
// disk is full; 0 when it did and the file reads up to there.
int FillTheDisk(const std::string& folder, bool fileMustRead) {
    std::string error;
    ClipSettings settings = Settings(folder, 1.0, 1.0);
    auto keeper = ClipKeeper::Create(settings, Kiln(), &error);
    if (keeper == nullptr) {
        std::fprintf(stderr, "create: %s\n", error.c_str());
        return 1;
    }
    std::vector<uint16_t> pixels(record::kFramePixels);
    uint32_t seed = 99;
    IrcamFrame f = ircam::tools::KeptFrame(pixels.data(), 0, 0);
    uint64_t n = 0;
    const auto frame = [&] {
        Noise(&pixels, &seed);
        f.frameNumber = ++n;
        f.timestampNs = n * kStepNs;
        keeper->OnFrame(f);
    };
    for (int i = 0; i < 10; ++i) frame();
    const IrcamAlarmEvent trip = Event(IRCAM_EVENT_STATE, 0, IRCAM_ALARM_ALARM, 120.0f, n + 1, (n + 1) * kStepNs);
    const std::string name = keeper->OnAlarm(trip);
    if (name.empty()) {
        std::fprintf(stderr, "no clip: %s\n", keeper->LastError().c_str());
        return 1;
    }
    // Bounded: 40 frames of noise (25 MiB) fill the small disk many times.
    for (int i = 0; i < 40 && !keeper->DiskFull(); ++i) {
        frame();
        if (!ServiceUntil(*keeper, [&] { return keeper->DiskFull() || keeper->Backlog() < 10; })) return 1;
    }
    if (!ServiceUntil(*keeper, [&] { return keeper->DiskFull() || keeper->Backlog() == 0; })) return 1;
    if (!ServiceUntil(*keeper, [&] { return keeper->DiskFull() || !keeper->Recording(); })) return 1;
    std::fprintf(stderr, "%s\n", keeper->LastError().c_str());
    if (!keeper->DiskFull() || keeper->Recording() || keeper->OpenClips() != 0) {
        std::fprintf(stderr, "no full disk after 50 frames of noise\n");
        return 1;
    }
    if (keeper->OnAlarm(trip) != "" && !keeper->Recording()) return 1;
    if (!fileMustRead) return 0;
    auto reader = RecordingReader::Open(folder + "/" + name, &error);
    if (reader == nullptr || reader->frames() == 0) {
        std::fprintf(stderr, "the clip of a full disk does not read: %s\n", error.c_str());
        return 1;
    }
    std::vector<uint16_t> back(record::kFramePixels);
    if (!reader->ReadFrame(reader->frames() - 1, back.data(), &error)) {
        std::fprintf(stderr, "its last frame does not read: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

// A full disk (an 8 MiB tmpfs in a user and mount namespace of a child
// process) ends the clip cleanly and says so; the file holds the frames
// written before. Skipped where the system allows no such namespace.
TEST(ClipKeeper, AFullDiskEndsTheClipWithAReadableFile) {
    test::TempDir dir;
    const std::string mountPoint = dir.File("small");
    std::filesystem::create_directory(mountPoint);
    const int status = test::OnSmallDisk(mountPoint, 8, [&] { return FillTheDisk(mountPoint, true); });
    ASSERT_NE(status, -1) << "no child process";
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == test::kNoSmallDisk) GTEST_SKIP() << "no user and mount namespace here for a small tmpfs";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A write that fails although the free space looked enough (a file-size
// limit, with SIGXFSZ ignored) is a full disk too: the clip ends, the
// keeper says so and the process carries on.
TEST(ClipKeeper, AFileSizeLimitEndsTheClipAsAFullDisk) {
    test::TempDir dir;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 4u << 20;
        std::signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &limit);
        std::exit(FillTheDisk(dir.Path(), false));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ircam::monitor
