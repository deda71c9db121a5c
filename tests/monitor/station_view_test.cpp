// The station's cameras as the viewer's source: a delivery thread never
// waits for the viewer (the newest frame wins while the viewer is busy),
// the station's states, events and the file's regions reach it, and the
// viewer over it shows the cameras and refuses every change.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "station_view.h"
#include "support/wait.h"
#include "viewer.h"

namespace ircam::monitor {
namespace {

const char* kFile = R"(station:
  name: line-3
broker:
  host: 127.0.0.1
cameras:
  - name: kiln
    address: 127.0.0.2
    regions:
      - "wall=rect:10,10,100,100"
      - "cup=rect:330,400,410,480"
    alarms:
      - "hot=max(cup)>50"
  - name: dryer
    address: 127.0.0.3
)";

Config Parse(const std::string& text) {
    Config c;
    std::vector<std::string> errors;
    EXPECT_TRUE(ParseConfig(text, "f", &c, &errors)) << (errors.empty() ? "" : errors[0]);
    return c;
}

// A frame as a delivery thread has it, numbered, with the regions' statistics and one rule's state.
struct TestFrame {
    std::vector<uint16_t> pixels = std::vector<uint16_t>(IRCAM_ROTATED_PIXELS, 1000);
    IrcamRegionStatistics statistics[2] = {};
    int32_t state = IRCAM_ALARM_ALARM;
    IrcamFrame frame{};

    explicit TestFrame(uint64_t number) {
        for (auto& s : statistics) s.size = static_cast<int32_t>(sizeof s);
        statistics[1].maximum = 60.0f + static_cast<float>(number);
        frame.size = static_cast<int32_t>(sizeof frame);
        frame.width = IRCAM_ROTATED_WIDTH;
        frame.height = IRCAM_ROTATED_HEIGHT;
        frame.pixels = pixels.data();
        frame.frameNumber = number;
        frame.timestampNs = number * 40000000ull;
        frame.regionCount = 2;
        frame.regionStatistics = statistics;
        frame.alarmCount = 1;
        frame.alarmStates = &state;
    }
};

// The viewer's side: every frame and event it is handed; it can be held in
// the callback of one frame, as a busy viewer would be.
struct Receiver {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint64_t> frames;
    std::vector<IrcamAlarmEvent> events;
    float lastCupMaximum = 0;
    uint64_t holdAt = 0;  // the frame whose callback waits for Release
    bool held = false, released = false;

    static void IRCAM_CALL OnFrame(IrcamCamera* handle, const IrcamFrame* frame, void* context) {
        EXPECT_EQ(handle, nullptr);
        auto* self = static_cast<Receiver*>(context);
        std::unique_lock<std::mutex> lock(self->mutex);
        self->frames.push_back(frame->frameNumber);
        self->lastCupMaximum = frame->regionStatistics[1].maximum;
        if (frame->frameNumber == self->holdAt) {
            self->held = true;
            self->changed.notify_all();
            self->changed.wait_for(lock, std::chrono::seconds(30), [&] { return self->released; });
        }
        self->changed.notify_all();
    }
    static void IRCAM_CALL OnAlarm(IrcamCamera*, const IrcamAlarmEvent* event, void* context) {
        auto* self = static_cast<Receiver*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->events.push_back(*event);
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::vector<uint64_t> Frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
};

TEST(StationView, DeliveryNeverWaitsWhileTheViewerIsBusyAndTheNewestFrameWins) {
    StationView view(tools::IrcamApi{}, Parse(kFile));
    Receiver receiver;
    receiver.holdAt = 1;
    std::string error;
    ASSERT_TRUE(view.Attach(0, Receiver::OnFrame, &receiver, Receiver::OnAlarm, &receiver, &error));
    TestFrame first(1);
    view.OnFrame("kiln", first.frame);
    ASSERT_TRUE(test::WaitUntil([&] { std::lock_guard<std::mutex> l(receiver.mutex); return receiver.held; }, 10000));
    // The viewer holds frame 1: the delivery thread goes on delivering.
    std::atomic<bool> delivered{false};
    std::thread delivery([&] {
        for (uint64_t n = 2; n <= 50; ++n) {
            TestFrame f(n);
            view.OnFrame("kiln", f.frame);
        }
        delivered = true;
    });
    const bool done = test::WaitUntil([&] { return delivered.load(); }, 20000);
    receiver.Release();
    delivery.join();
    ASSERT_TRUE(done) << "the delivery thread waited for the viewer";
    ASSERT_TRUE(test::WaitUntil([&] { return receiver.Frames().size() == 2; }, 10000));
    // Frames 2 to 49 were never queued: the newest replaced them.
    EXPECT_EQ(receiver.Frames(), (std::vector<uint64_t>{1, 50}));
    EXPECT_FLOAT_EQ(receiver.lastCupMaximum, 110.0f);
    EXPECT_EQ(view.Skipped(), 0u);
    // A camera's frames go to its own viewer camera only; an unknown name is dropped.
    TestFrame other(7);
    view.OnFrame("dryer", other.frame);
    view.OnFrame("nobody", other.frame);
    int32_t states[4] = {};
    EXPECT_EQ(view.AlarmStates(0, states, 4), 1);
    EXPECT_EQ(states[0], IRCAM_ALARM_ALARM);
    EXPECT_EQ(view.AlarmStates(1, states, 4), 0);  // dryer has no rules
    view.Detach(0);
    TestFrame late(51);
    view.OnFrame("kiln", late.frame);
    EXPECT_EQ(receiver.Frames(), (std::vector<uint64_t>{1, 50}));
}

TEST(StationView, StatesEventsAndTheFilesRegionsReachTheViewer) {
    StationView view(tools::IrcamApi{}, Parse(kFile));
    ASSERT_EQ(view.Count(), 2u);
    EXPECT_EQ(view.Name(1), "dryer");
    EXPECT_EQ(view.Address(1), "127.0.0.3");
    EXPECT_EQ(view.Handle(0), nullptr);
    EXPECT_NE(view.ReadOnlyReason().find("station's file"), std::string::npos);
    EXPECT_EQ(view.Info(0).state, "offline");
    CameraStatusReport status;
    status.state = CameraState::kOnline;
    status.framesDelivered = 77;
    view.OnStatus("kiln", status);
    EXPECT_EQ(view.Info(0).state, "online");
    EXPECT_EQ(view.Info(0).stream.framesDelivered, 77u);
    EXPECT_EQ(view.Info(1).state, "offline");

    Receiver receiver;
    std::string error;
    ASSERT_TRUE(view.Attach(0, Receiver::OnFrame, &receiver, Receiver::OnAlarm, &receiver, &error));
    EventReport event;
    event.camera = "kiln";
    event.rule = "hot";
    event.event.size = static_cast<int32_t>(sizeof event.event);
    event.event.rule = 0;
    event.event.state = IRCAM_ALARM_ALARM;
    event.event.value = 61.5f;
    view.OnEvent(event);
    ASSERT_EQ(receiver.events.size(), 1u);
    EXPECT_FLOAT_EQ(receiver.events[0].value, 61.5f);

    // No table of the camera's conditions yet: no temperatures.
    std::vector<uint16_t> grays(IRCAM_ROTATED_PIXELS, 1000);
    std::vector<float> celsius(IRCAM_ROTATED_PIXELS);
    IrcamObjectParameters object{};
    EXPECT_FALSE(view.Convert(0, grays.data(), celsius.data(), &object));

    view::RegionSet set;
    uint64_t version = 0;
    ASSERT_TRUE(view.Regions(0, &set, &version));
    ASSERT_EQ(set.regions.size(), 2u);
    EXPECT_EQ(set.regions[1].name, "cup");
    ASSERT_EQ(set.rules.size(), 1u);
    EXPECT_EQ(set.rules[0].name, "hot");
    // A reload: the same file changes nothing, a new region a new version,
    // a camera gone from the file is marked so.
    const uint64_t first = version;
    view.Apply(Parse(kFile));
    view.Regions(0, &set, &version);
    EXPECT_EQ(version, first);
    std::string next = kFile;
    next.replace(next.find("wall=rect:10,10,100,100"), 23, "floor=rect:0,600,511,639");
    next.erase(next.find("  - name: dryer"));
    view.Apply(Parse(next));
    view.Regions(0, &set, &version);
    EXPECT_NE(version, first);
    EXPECT_EQ(set.regions[0].name, "floor");
    EXPECT_EQ(view.Info(1).state, "removed");
    EXPECT_NE(view.Info(1).warning.find("no longer in the station's file"), std::string::npos);
    view.Detach(0);
}

TEST(StationView, TheViewerShowsTheStationsCamerasAndRefusesEveryChange) {
    StationView source(tools::IrcamApi{}, Parse(kFile));
    view::Viewer viewer(source, view::ViewerOptions{});
    std::string error;
    ASSERT_TRUE(viewer.Open(&error)) << error;
    ASSERT_EQ(viewer.CameraCount(), 2u);
    EXPECT_EQ(viewer.FindCamera("127.0.0.3"), std::optional<size_t>(1));

    const view::Reply regions = viewer.Regions(0);
    EXPECT_EQ(regions.status, 200);
    EXPECT_NE(regions.body.find("\"name\":\"wall\""), std::string::npos) << regions.body;
    EXPECT_NE(regions.body.find("\"readOnly\":\"The monitoring station"), std::string::npos) << regions.body;
    const view::Reply status = viewer.Status(0);
    EXPECT_NE(status.body.find("\"name\":\"kiln\""), std::string::npos) << status.body;
    EXPECT_NE(status.body.find("\"readOnly\":\"The monitoring station"), std::string::npos);

    // Every request that would change a camera: 409 with the reason, and the regions stay.
    const std::vector<view::Reply> refused = {
        viewer.SetRegions(0, R"({"regions": [], "rules": []})"), viewer.Focus(0, "near"), viewer.Ambient(0, 20.0),
        viewer.Object(0, {0.5, std::nullopt, std::nullopt, std::nullopt}), viewer.StartLensCap(0),
        viewer.CancelLensCap(0), viewer.StartRecording(0), viewer.StopRecording(0), viewer.Snapshot(1, "iron")};
    for (const view::Reply& r : refused) {
        EXPECT_EQ(r.status, 409) << r.body;
        EXPECT_NE(r.body.find("station's file"), std::string::npos) << r.body;
    }
    EXPECT_EQ(viewer.Regions(0).body, regions.body);

    // A frame from the station: its statistics are the viewer's at once;
    // without the camera's table the page is told to ask again (503).
    TestFrame frame(5);
    source.OnFrame("kiln", frame.frame);
    ASSERT_TRUE(test::WaitUntil([&] { return viewer.Statistics(0, 0).status == 200; }, 10000));
    EXPECT_NE(viewer.Statistics(0, 0).body.find("\"max\":65"), std::string::npos) << viewer.Statistics(0, 0).body;
    const view::Reply early = viewer.Frame(0, 0, std::chrono::milliseconds(0));
    EXPECT_EQ(early.status, 503);
    EXPECT_NE(early.body.find("not known yet"), std::string::npos) << early.body;
    viewer.Stop();
}

}  // namespace
}  // namespace ircam::monitor
