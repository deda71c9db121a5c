// A recording of the simulator's camera with measurement regions and alarm
// rules set keeps what it takes to compute them again: the statistics that
// IrcamMeasureRegions gives for each recorded frame with the recorded room
// gray equal the recorded ones bit for bit, and the rules evaluated over the
// recorded statistics (IrcamAlarmSetCreate/Evaluate) give the recorded
// events and states.
#include <gtest/gtest.h>

#ifdef IRCAM_TEST_RECORDING
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "camera_recorder.h"
#include "recording.h"
#include "sim.h"
#include "sim_harness.h"
#include "support/regions.h"

namespace ircam::e2e {
namespace {

// Two tests share a fixture that lays out the simulator's folder. In the first, the library's
// callbacks feed simulated frames and alarm events through a Target into a CameraRecorder. The
// test then detaches the recorder, closes the camera and finishes the file, in that order. A
// second camera measures the recorded pixels again, and a separate alarm set replays the rules
// over the recorded statistics. The second test takes the command line's way instead, running
// ircam-capture and reading its file back.
constexpr const char* kAddress = "127.0.0.2";  // the simulator's
// The least number of frames to wait for, 2.4 seconds at the simulator's 50 a second. The file may
// hold more, since frames keep coming until the recorder is detached.
constexpr uint64_t kFrames = 120;

using test::Rule;

IrcamRegion Region(int32_t shape, const std::vector<IrcamPoint>& points) { return test::Shape(shape, points); }

// Equal bit for bit, the size fields aside.
template <typename T>
bool SameBits(const T& a, const T& b) {
    // The copies let the size fields be zeroed without touching the caller's data. Comparing bytes
    // rather than values makes two NaNs of the same bits equal, which the region without pixels
    // needs, and tells 0.0 from -0.0.
    T x = a, y = b;
    x.size = y.size = 0;
    return std::memcmp(&x, &y, sizeof x) == 0;
}

// What the camera's callbacks reach. Until the recorder is there the frame
// callback keeps the latest statistics; once it is, frames and events go to
// it from the first one the rules made (an event of a rule, or a frame with
// the rules' states), so that the recording starts where the rules did.
struct Target {
    // Null while nothing is to be recorded. The test thread sets and clears it while callbacks may
    // be loading it, so each callback loads it once and works with that copy.
    std::atomic<record::CameraRecorder*> recorder{nullptr};
    // Goes from false to true once and is not reset, so the recording has no gap after its first
    // frame or event.
    std::atomic<bool> open{false};
    std::atomic<uint64_t> offered{0};
    // A plain field is enough: a callback reads it only after loading a non-null recorder, and
    // this is written before that store.
    size_t rules = 0;  // set before the recorder
    std::mutex lock;
    std::vector<IrcamRegionStatistics> latest;
    uint64_t framesSeen = 0;

    static void IRCAM_CALL OnFrame(IrcamCamera*, const IrcamFrame* frame, void* context) {
        auto* self = static_cast<Target*>(context);
        {
            std::lock_guard<std::mutex> guard(self->lock);
            // Copied under the lock, so that the test thread can read the statistics after the
            // callback has returned.
            self->latest.assign(frame->regionStatistics, frame->regionStatistics + frame->regionCount);
            ++self->framesSeen;
        }
        record::CameraRecorder* recorder = self->recorder.load();
        if (recorder == nullptr) return;
        // With five rules set, frames that still carry no alarm states are passed over until the
        // first with five. Without rules both counts are 0 and the first frame opens the
        // recording.
        if (!self->open.load() && static_cast<size_t>(frame->alarmCount) == self->rules) self->open.store(true);
        if (!self->open.load()) return;
        recorder->OnFrame(*frame);
        // Counted after the recorder's call returned, so the number the test waits for is of
        // frames already handed over.
        self->offered.fetch_add(1);
    }
    static void IRCAM_CALL OnAlarm(IrcamCamera*, const IrcamAlarmEvent* event, void* context) {
        auto* self = static_cast<Target*>(context);
        record::CameraRecorder* recorder = self->recorder.load();
        if (recorder == nullptr) return;
        // A state event may come before the first frame with the rules' states. It then opens the
        // recording itself, or it would be missing from the file. Events of other kinds are passed
        // on only once the recording is open.
        if (event->kind == IRCAM_EVENT_STATE) self->open.store(true);
        if (self->open.load()) recorder->OnAlarm(*event);
    }
};

class RecordingMeasurement : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so no simulator is started when
    // the port is taken.
    void SetUp() override {
        ASSERT_TRUE(CameraPortFree()) << kPortTaken;
        ASSERT_TRUE(WriteSimFolder(dir_));
    }
    TempDir dir_;
};

TEST_F(RecordingMeasurement, StatisticsAndEventsAreComputedAgainFromTheFile) {
    Library& lib = SharedLibrary();
    if (lib.IrcamSetRegions == nullptr || lib.IrcamMeasureRegions == nullptr)
        GTEST_SKIP() << "the library has no measurement regions";
    // Without the alarm functions the rule list stays empty, and the test checks the statistics
    // alone.
    const bool alarms = lib.IrcamSetAlarmRules != nullptr && lib.IrcamAlarmSetCreate != nullptr;
    // The simulator's scene with its noise: every frame's statistics differ.
    auto sim = StartSimWritingRaw(dir_, {"--rate", "50", "--duration", "60"});
    Target target;
    IrcamCameraOptions options{};
    options.size = sizeof options;
    options.address = kAddress;
    // The options hold only a pointer into this string, and the second camera below uses it too,
    // so it has to stay alive in a variable.
    const std::string folder = dir_.Path();
    options.calibrationFolder = folder.c_str();
    options.callback = Target::OnFrame;
    options.context = &target;
    options.alarmCallback = Target::OnAlarm;
    options.alarmContext = &target;
    IrcamCamera* camera = nullptr;
    ASSERT_EQ(lib.IrcamOpen(&options, &camera), IRCAM_OK);

    // Every shape, one with its own object parameters, one wholly outside
    // the frame (no pixel: NaN statistics).
    std::vector<record::RecordedRegion> regions = {
        {"cup", Region(IRCAM_REGION_POINT, {{float(sim::kCup.x), float(sim::kCup.y)}})},
        {"palm", Region(IRCAM_REGION_RECTANGLE, {{140, 280}, {180.5f, 320}})},
        {"ring", Region(IRCAM_REGION_ELLIPSE, {{330, 400}, {414, 480}})},
        {"edge", Region(IRCAM_REGION_POLYGON, {{350, 420}, {400.25f, 430}, {380, 470}, {360, 465}})},
        {"scan", Region(IRCAM_REGION_LINE, {{0, 0}, {511, 639}})},
        {"outside", Region(IRCAM_REGION_RECTANGLE, {{600, 700}, {700, 800}})},
    };
    // Index 3 is the polygon. The rules below name regions by their position in this list, so
    // reordering it changes what they watch.
    regions[3].region.useObjectParameters = 1;
    regions[3].region.objectParameters = {0.3f, 24.0f, 24.0f, 1.0f};
    std::vector<IrcamRegion> plain;
    for (const auto& r : regions) plain.push_back(r.region);
    ASSERT_EQ(lib.IrcamSetRegions(camera, plain.data(), int32_t(plain.size())), IRCAM_OK);
    // Levels at the scene's values, so that its noise trips and clears them.
    std::vector<IrcamRegionStatistics> s0;
    // Waits for a frame with statistics of all six regions, the sign that the regions are in
    // force. Once this has succeeded, s0 is the test's own copy and needs no lock.
    ASSERT_TRUE(Eventually(
        [&] {
            std::lock_guard<std::mutex> guard(target.lock);
            s0 = target.latest;
            return s0.size() == regions.size();
        },
        10000));
    std::vector<record::RecordedRule> rules;
    if (alarms) {
        // If the point first reads 80.00, the two levels are 79.98 and 80.00, close enough for the
        // noise to cross them repeatedly. The count of this rule's events below depends on that.
        IrcamAlarmRule hot =
            Rule(IRCAM_ALARM_LEVEL, IRCAM_QUANTITY_MAXIMUM, 0, IRCAM_ALARM_ABOVE, s0[0].maximum - 0.02f, s0[0].maximum);
        hot.hysteresis = 0.01f;
        IrcamAlarmRule apart =
            Rule(IRCAM_ALARM_DIFFERENCE, IRCAM_QUANTITY_MEAN, 1, IRCAM_ALARM_ABOVE, NAN, s0[1].mean - s0[2].mean);
        apart.otherRegion = 2;
        // Three frame intervals at 50 frames a second, so this rule's result depends on several
        // frames in a row.
        apart.delaySeconds = 0.06f;
        IrcamAlarmRule cold =
            Rule(IRCAM_ALARM_LEVEL, IRCAM_QUANTITY_MINIMUM, 3, IRCAM_ALARM_BELOW, NAN, s0[3].minimum + 0.05f);
        cold.hysteresis = 0.05f;
        IrcamAlarmRule rise = Rule(IRCAM_ALARM_RISE, IRCAM_QUANTITY_MEAN, 4, IRCAM_ALARM_ABOVE, 0.0f, 0.05f);
        // Ten frame intervals at 50 frames a second.
        rise.windowSeconds = 0.2f;
        // Region 5 has no pixels, so its maximum is NaN, and a NaN is not above any level.
        const IrcamAlarmRule never = Rule(IRCAM_ALARM_LEVEL, IRCAM_QUANTITY_MAXIMUM, 5, IRCAM_ALARM_ABOVE, NAN, 0);
        rules = {{"hot", hot}, {"apart", apart}, {"cold", cold}, {"rise", rise}, {"never", never}};
    }
    target.rules = rules.size();

    record::CameraRecorder::Options recording;
    recording.path = dir_.File("measured.h5");
    recording.address = kAddress;
    recording.roomGray = 8241;
    recording.regions = regions;
    recording.rules = rules;
    std::string error;
    auto recorder = record::CameraRecorder::Start(lib, camera, recording, &error);
    ASSERT_NE(recorder, nullptr) << error;
    // The recorder is attached before the rules are set. The other way round, the rules could have
    // evaluated frames that are not in the file, and a new alarm set, starting without that
    // history, could give other delays and rises.
    target.recorder.store(recorder.get());
    if (alarms) {
        std::vector<IrcamAlarmRule> plainRules;
        for (const auto& r : rules) plainRules.push_back(r.rule);
        ASSERT_EQ(lib.IrcamSetAlarmRules(camera, plainRules.data(), int32_t(plainRules.size())), IRCAM_OK);
    }
    // A time-out here does not end the test, because the recorder must still be detached and the
    // camera closed.
    EXPECT_TRUE(Eventually([&] { return target.offered.load() >= kFrames; }, 30000)) << target.offered.load();
    // Stops further callbacks from reaching the recorder, but one that has already loaded the
    // pointer may still be using it. That is why Finish waits until after IrcamClose.
    target.recorder.store(nullptr);
    ASSERT_EQ(lib.IrcamClose(camera), IRCAM_OK);  // no callback is inside the recorder after it
    const record::WriterStatus status = recorder->Finish();
    ASSERT_FALSE(status.failed) << status.message;
    ASSERT_EQ(status.framesDropped, 0u) << "the recomputation needs every frame the library evaluated";

    auto rec = record::RecordingReader::Open(recording.path, &error);
    ASSERT_NE(rec, nullptr) << error;
    ASSERT_GE(rec->frames(), int64_t(kFrames));
    ASSERT_TRUE(rec->HasStatistics());
    ASSERT_EQ(rec->regions().size(), regions.size());
    ASSERT_EQ(rec->rules().size(), rules.size());

    // A camera of the same calibration, not streaming, under the recorded
    // conditions: the same parameter block, room temperature and object
    // parameters.
    IrcamCameraOptions again{};
    again.size = sizeof again;
    again.address = "127.0.0.9";
    again.calibrationFolder = folder.c_str();
    IrcamCamera* measure = nullptr;
    ASSERT_EQ(lib.IrcamOpen(&again, &measure), IRCAM_OK);
    const record::Conditions& c = rec->ConditionsOfFrame(0);
    CameraParams params{};
    ASSERT_EQ(lib.IrcamGetCameraParameters(measure, &params, sizeof params), int32_t(sizeof params));
    ASSERT_EQ(std::memcmp(&params, c.parameterBlock.data(), sizeof params), 0);
    ASSERT_EQ(lib.IrcamSetRoomTemperature(measure, c.roomTemperature), IRCAM_OK);
    const IrcamObjectParameters object{c.emissivity, c.reflectedTemperature, c.atmosphereTemperature,
                                       c.atmosphereTransmission};
    ASSERT_EQ(lib.IrcamSetObjectParameters(measure, &object, sizeof object), IRCAM_OK);

    std::vector<IrcamRegion> readRegions;
    // Taken from the file rather than from the list above, so that shapes and object parameters
    // are checked through the recording as well.
    for (const auto& r : rec->regions()) readRegions.push_back(r.region);
    std::vector<uint16_t> pixels(record::kFramePixels);
    std::vector<IrcamRegionStatistics> recorded(regions.size()), again2(regions.size());
    std::vector<std::vector<IrcamRegionStatistics>> all;
    int differences = 0;
    for (int64_t i = 0; i < rec->frames(); ++i) {
        // The measuring camera was set up once, from frame 0, so a frame recorded under other
        // conditions could not be compared.
        ASSERT_TRUE(record::SameConditions(rec->ConditionsOfFrame(i), c)) << "frame " << i;
        ASSERT_TRUE(rec->ReadFrame(i, pixels.data(), &error)) << error;
        ASSERT_TRUE(rec->ReadStatistics(i, recorded.data(), &error)) << error;
        ASSERT_EQ(lib.IrcamMeasureRegions(measure, pixels.data(), IRCAM_ROTATED_WIDTH, IRCAM_ROTATED_HEIGHT,
                                          rec->roomGrays()[size_t(i)], readRegions.data(), int32_t(readRegions.size()),
                                          again2.data()),
                  IRCAM_OK);
        for (size_t r = 0; r < regions.size(); ++r)
            if (!SameBits(recorded[r], again2[r]) && ++differences <= 5)
                ADD_FAILURE() << "frame " << i << ", region " << rec->regions()[r].name << ": recorded mean "
                              << recorded[r].mean << " of " << recorded[r].pixelCount << " pixels, again "
                              << again2[r].mean << " of " << again2[r].pixelCount;
        // The recorded statistics are kept, not the ones measured again, because the rules are
        // replayed over what the file holds.
        all.push_back(recorded);
    }
    EXPECT_EQ(differences, 0);
    // Makes sure the case without pixels was really among those compared.
    EXPECT_EQ(all.back()[5].pixelCount, 0);
    EXPECT_TRUE(std::isnan(all.back()[5].maximum));
    EXPECT_GT(all.back()[3].pixelCount, 10);
    EXPECT_EQ(lib.IrcamClose(measure), IRCAM_OK);
    if (!alarms) GTEST_SKIP() << "the library has no alarm rules: the statistics alone were checked";

    // The rules over the recorded statistics, frame by frame.
    std::vector<IrcamAlarmRule> readRules;
    for (const auto& r : rec->rules()) readRules.push_back(r.rule);
    IrcamAlarmSet* set = nullptr;
    ASSERT_EQ(lib.IrcamAlarmSetCreate(readRules.data(), int32_t(readRules.size()), int32_t(readRegions.size()), &set),
              IRCAM_OK);
    std::vector<IrcamAlarmEvent> evaluated;
    std::vector<int32_t> states(rules.size()), recordedStates(rules.size());
    for (int64_t i = 0; i < rec->frames(); ++i) {
        IrcamAlarmEvent events[64];
        const int32_t n = lib.IrcamAlarmSetEvaluate(set, rec->frameNumbers()[size_t(i)], rec->timestampsNs()[size_t(i)],
                                                    all[size_t(i)].data(), int32_t(regions.size()), events, 64);
        // Both bounds are checked before the insert, which would otherwise read outside the array.
        ASSERT_GE(n, 0);
        ASSERT_LE(n, 64);
        evaluated.insert(evaluated.end(), events, events + n);
        // Comparing the states after each frame shows the first frame where the replay departs
        // from the recording.
        ASSERT_EQ(lib.IrcamAlarmSetStates(set, states.data(), int32_t(states.size())), int32_t(states.size()));
        ASSERT_TRUE(rec->ReadAlarmStates(i, recordedStates.data(), &error)) << error;
        ASSERT_EQ(states, recordedStates) << "frame " << i;
    }
    lib.IrcamAlarmSetDestroy(set);
    std::vector<IrcamAlarmEvent> recordedEvents;
    for (const IrcamAlarmEvent& e : rec->alarmEvents())
        if (e.kind == IRCAM_EVENT_STATE) recordedEvents.push_back(e);
    // A rule index outside the list makes at() throw, which fails the test.
    std::vector<int> perRule(rules.size(), 0);
    for (const IrcamAlarmEvent& e : recordedEvents) ++perRule.at(size_t(e.rule));
    // The noise trips and clears the point's level and the line's rise
    // again and again; the region without pixels (NaN) changes nothing.
    EXPECT_GT(perRule[0], 4);
    EXPECT_GT(perRule[3], 4);
    EXPECT_EQ(perRule[4], 0);
    // The sizes must agree before the loop indexes both lists with one counter.
    ASSERT_EQ(evaluated.size(), recordedEvents.size());
    for (size_t k = 0; k < evaluated.size(); ++k)
        EXPECT_TRUE(SameBits(evaluated[k], recordedEvents[k]))
            << "event " << k << ": rule " << recordedEvents[k].rule << " at frame " << recordedEvents[k].frameNumber
            << ", evaluated rule " << evaluated[k].rule << " at frame " << evaluated[k].frameNumber;
}

// ircam-capture --record with --region and --alarm: the file keeps the
// regions and rules by their names, each frame's statistics of them.
TEST_F(RecordingMeasurement, CaptureRecordsItsRegionsAndRules) {
    Library& lib = SharedLibrary();
    if (lib.IrcamSetRegions == nullptr || lib.IrcamSetAlarmRules == nullptr)
        GTEST_SKIP() << "the library has no measurement regions and alarms";
    auto sim = StartSimWritingRaw(dir_, {"--rate", "50", "--duration", "60"});
    const std::string path = dir_.File("capture.h5");
    std::string out, err;
    const int rc = RunTool(dir_, "ircam-capture",
                           {"--library", dir_.File("libircam.so"), "--timeout", "5", "--quiet", "--record", path,
                            "--frames", "8", "--region", "bearing=rect:100,120,180,200;e=0.95", "--region",
                            "ellipse:300,400,340,460", "--alarm", "hot=max(bearing)>80/70;hysteresis=2;delay=5"},
                           &out, &err, 60000, dir_.Path());
    ASSERT_EQ(rc, 0) << out << err;
    std::string error;
    auto rec = record::RecordingReader::Open(path, &error);
    ASSERT_NE(rec, nullptr) << error;
    ASSERT_EQ(rec->regions().size(), 2u);
    EXPECT_EQ(rec->regions()[0].name, "bearing");
    // The second region was given without a name and gets one from its position.
    EXPECT_EQ(rec->regions()[1].name, "r2");
    EXPECT_EQ(rec->regions()[0].region.shape, IRCAM_REGION_RECTANGLE);
    EXPECT_EQ(rec->regions()[0].region.useObjectParameters, 1);
    EXPECT_EQ(rec->regions()[0].region.objectParameters.emissivity, 0.95f);
    EXPECT_EQ(rec->regions()[1].region.points[1].y, 460.0f);
    ASSERT_EQ(rec->rules().size(), 1u);
    EXPECT_EQ(rec->rules()[0].name, "hot");
    EXPECT_EQ(rec->rules()[0].rule.alarmLevel, 80.0f);
    EXPECT_EQ(rec->rules()[0].rule.delaySeconds, 5.0f);
    ASSERT_GE(rec->frames(), 8);
    ASSERT_TRUE(rec->HasStatistics() && rec->HasAlarmStates());
    std::vector<IrcamRegionStatistics> statistics(2);
    ASSERT_TRUE(rec->ReadStatistics(rec->frames() - 1, statistics.data(), &error)) << error;
    // Both edges of the rectangle count: 100 to 180 is 81 columns and 120 to 200 is 81 rows.
    EXPECT_EQ(statistics[0].pixelCount, 81 * 81);
    EXPECT_GT(statistics[1].pixelCount, 0);
}

}  // namespace
}  // namespace ircam::e2e
#endif
