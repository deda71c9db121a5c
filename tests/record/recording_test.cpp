// recording_test.cpp - the HDF5 recording: written and read back, the
// table rows and their index, frames the writer drops, a write that fails
// (injected, and a real full disk), files that are not recordings, and the
// layout as h5dump shows it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <hdf5.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recording.h"
#include "sim.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace ircam::record {
namespace {

// The simulator's scene as a perfect correction delivers it, with the
// sensor's temporal noise, different in every frame.
std::vector<uint16_t> SceneFrame(uint32_t k) {
    // Built on the first call and kept for the life of the process, since the scene is the same
    // for every k.
    static const std::vector<float> scene = sim::SceneTemperatures(sim::SceneOptions{});
    return sim::DeliveredPicture(scene, 2.0, k);
}

// A table that tells its row from its level: level / 100 + row.
std::vector<float> Table(int row) {
    // Indexed by gray level: level 2500 is 25 in row 0 and 27 in row 2, so a frame read through
    // the wrong row gives a wrong temperature.
    std::vector<float> t(kLevels);
    for (int g = 0; g < kLevels; ++g) t[static_cast<size_t>(g)] = static_cast<float>(g) / 100.0f + row;
    return t;
}

// Without regions or rules: a recording made from this has no per-frame statistics or rule states.
// Tests that need those start from MeasuredMetadata.
Metadata SampleMetadata() {
    Metadata m;
    m.cameraAddress = "127.0.0.2";
    m.cameraNumber = "SIM000001";
    m.calibrationKind = "file";
    m.calibrationFiles = "kivset240.kiv";
    m.calibrationAmbient = 24.0f;
    m.libraryVersion = "0.1.0";
    // The cast keeps the low 8 bits, and neighbouring bytes differ by 3, so a shifted or reordered
    // block does not compare equal.
    for (int i = 0; i < kParameterBlockBytes; ++i) m.conditions.parameterBlock[static_cast<size_t>(i)] = uint8_t(i * 3);
    m.conditions.roomTemperature = 24.0f;
    m.conditions.roomGray = 8244;
    return m;
}

// Two regions (a named rectangle; a polygon with its own emissivity) and
// two rules on them (a level with a pre-alarm; a difference without).
Metadata MeasuredMetadata() {
    Metadata m = SampleMetadata();
    // The empty braces zero the fields that are not set below, the unused points among them.
    // MeasurementComesBackBitForBit compares whole structs with memcmp and would see anything left
    // there.
    RecordedRegion bearing{"bearing", {}}, housing{"housing.left-2", {}};
    bearing.region.size = housing.region.size = sizeof(IrcamRegion);
    bearing.region.shape = IRCAM_REGION_RECTANGLE;
    bearing.region.pointCount = 2;
    bearing.region.points[0] = {100.5f, 120.25f};
    bearing.region.points[1] = {180, 200};
    housing.region.shape = IRCAM_REGION_POLYGON;
    // Every point slot in use: points 0.1 rad apart on a circle of radius 50 around (300, 400),
    // from (350, 400) on. Their sines and cosines fill the floats' mantissas, so a rounded copy
    // shows.
    housing.region.pointCount = IRCAM_REGION_MAX_POINTS;
    for (int p = 0; p < IRCAM_REGION_MAX_POINTS; ++p)
        housing.region.points[p] = {300 + 50 * std::cos(p * 0.1f), 400 + 50 * std::sin(p * 0.1f)};
    housing.region.useObjectParameters = 1;
    housing.region.objectParameters = {0.95f, 21.5f, 23.0f, 0.98f};
    m.regions = {bearing, housing};
    RecordedRule hot{"hot", {}}, apart{std::string(kNameBytes, 'd'), {}};
    hot.rule.size = apart.rule.size = sizeof(IrcamAlarmRule);
    hot.rule.kind = IRCAM_ALARM_LEVEL;
    hot.rule.quantity = IRCAM_QUANTITY_MAXIMUM;
    hot.rule.preAlarmLevel = 70;
    hot.rule.alarmLevel = 80;
    hot.rule.hysteresis = 2;
    hot.rule.delaySeconds = 5;
    apart.rule.kind = IRCAM_ALARM_DIFFERENCE;
    apart.rule.quantity = IRCAM_QUANTITY_MEAN;
    // Regions are given by their index in m.regions: this rule sets housing (1) against bearing
    // (0).
    apart.rule.region = 1;
    apart.rule.otherRegion = 0;
    apart.rule.condition = IRCAM_ALARM_BELOW;
    // NaN stands for no pre-alarm. It does not equal itself, one more reason why the rules are
    // compared by their bytes.
    apart.rule.preAlarmLevel = NAN;
    apart.rule.alarmLevel = -3;
    m.rules = {hot, apart};
    return m;
}

// Statistics that tell the frame and the region apart, with the values a
// region without pixels has.
std::vector<IrcamRegionStatistics> FakeStatistics(uint32_t k, int regions) {
    // The result depends on k and regions alone, so a test can call this again with the same
    // arguments to get what it sent instead of keeping a copy.
    std::vector<IrcamRegionStatistics> out(static_cast<size_t>(regions));
    for (int r = 0; r < regions; ++r) {
        IrcamRegionStatistics& s = out[size_t(r)];
        s.size = sizeof s;
        // Region 1 has no pixels in frames 4, 9, 14 and so on; region 0 has some in every frame.
        const bool empty = k % 5 == 4 && r == 1;
        // The frame and the region both show in the count: frame 3 gives 4 for region 0 and 1004
        // for region 1. The 1 added keeps frame 0 of region 0 from looking empty.
        s.pixelCount = empty ? 0 : int32_t(1000 * r + k + 1);
        s.noTemperatureCount = int32_t(k % 3);
        s.minimum = empty ? NAN : 20.0f + 0.1f * k + r;
        s.maximum = empty ? NAN : 80.0f + 0.37f * k - r;
        s.mean = empty ? NAN : 50.0f + 1.0f / float(k + 1);
        // Very small values next to minima and maxima of tens of degrees: a copy that went through
        // rounded decimals would lose them.
        s.standardDeviation = empty ? NAN : 1e-7f * float(k);
        s.minimumX = empty ? -1 : int32_t(k);
        s.minimumY = empty ? -1 : int32_t(2 * k + r);
        s.maximumX = empty ? -1 : 511;
        s.maximumY = empty ? -1 : 639 - int32_t(k);
    }
    return out;
}

// Equal bit for bit, the size field aside.
bool SameStatistics(const IrcamRegionStatistics& a, const IrcamRegionStatistics& b) {
    // Works on copies, so that the size fields can be cleared without touching the arguments.
    // memcmp finds a NaN equal to one with the same bits, where comparing with == would report
    // each region without pixels as different.
    IrcamRegionStatistics x = a, y = b;
    x.size = y.size = 0;
    return std::memcmp(&x, &y, sizeof x) == 0;
}

// Creates with Table(0) as row 0. ASSERT cannot be used in a function that returns a value, so a
// failure is recorded with the writer's message and a null pointer returned. queue is how many
// frames may wait before AddFrame refuses one.
std::unique_ptr<RecordingWriter> Create(const std::string& path, const Metadata& m, int queue = 32) {
    WriterOptions options;
    options.queueFrames = queue;
    std::string error;
    const std::vector<float> table = Table(0);
    auto writer = RecordingWriter::Create(path, m, table.data(), options, &error);
    EXPECT_NE(writer, nullptr) << error;
    return writer;
}

// As with Create, a failure is recorded here and gives null; callers assert that the reader is not
// null before they use it, or the test would crash instead of failing.
std::unique_ptr<RecordingReader> Open(const std::string& path) {
    std::string error;
    auto reader = RecordingReader::Open(path, &error);
    EXPECT_NE(reader, nullptr) << error;
    return reader;
}

// Follows each frame through lut_index to its table row: the pixels come back as sent, and the
// temperatures have to be those of the row that was current when the frame was added.
TEST(Recording, FramesTablesAndMetadataComeBack) {
    test::TempDir dir;
    const std::string path = dir.File("run.h5");
    const Metadata m = SampleMetadata();
    auto writer = Create(path, m);
    Conditions plate = m.conditions;
    plate.emissivity = 0.3f;
    // Frames 0..2 under row 0, then an object-parameter change, 3..5 under
    // row 1, then the room gray changes: 6 under row 2.
    std::vector<std::vector<uint16_t>> frames;
    for (uint32_t k = 0; k < 7; ++k) {
        if (k == 3) {
            // Asked before AddTable, since the answer turns to false once the row for these
            // conditions is the current one. The new row holds for the frames added after it, so
            // it has to be in place before frame 3.
            ASSERT_TRUE(writer->NeedsTable(plate));
            writer->AddTable(plate, Table(1).data());
        }
        if (k == 6) {
            Conditions warmer = plate;
            warmer.roomGray = 8300;
            ASSERT_TRUE(writer->NeedsTable(warmer));
            writer->AddTable(warmer, Table(2).data());
        }
        if (k < 6) {
            // Conditions that already have their row ask for no other: before frame 3 the row is
            // the one given to Create, from then on the one added for plate.
            EXPECT_FALSE(writer->NeedsTable(k < 3 ? m.conditions : plate));
        }
        frames.push_back(SceneFrame(k));
        // Numbers go up by 2 from 100, so a reader that returned the frame's index in place of its
        // number would fail.
        ASSERT_TRUE(writer->AddFrame(frames.back().data(), 100 + 2 * k, 1000000000ull + k * 40000000ull));
    }
    // Finish has the frames still queued written, so the counts are final only in the status it
    // returns.
    const WriterStatus status = writer->Finish();
    EXPECT_FALSE(status.failed) << status.message;
    EXPECT_EQ(status.framesWritten, 7u);
    EXPECT_EQ(status.framesDropped, 0u);
    EXPECT_EQ(status.tables, 3u);

    auto reader = Open(path);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(reader->frames(), 7);
    ASSERT_EQ(reader->tables(), 3);
    EXPECT_EQ(reader->lutIndex(), (std::vector<uint32_t>{0, 0, 0, 1, 1, 1, 2}));
    std::vector<uint16_t> back(kFramePixels);
    std::vector<float> celsius(kFramePixels);
    std::string error;
    for (int64_t i = 0; i < 7; ++i) {
        EXPECT_EQ(reader->frameNumbers()[size_t(i)], uint64_t(100 + 2 * i));
        EXPECT_EQ(reader->timestampsNs()[size_t(i)], 1000000000ull + uint64_t(i) * 40000000ull);
        ASSERT_TRUE(reader->ReadFrame(i, back.data(), &error)) << error;
        ASSERT_EQ(back, frames[size_t(i)]) << "frame " << i;
        ASSERT_TRUE(reader->ReadTemperatures(i, celsius.data(), &error)) << error;
        // Pixels are stored row after row: row 320, column 256.
        const size_t centre = 320 * kColumns + 256;
        // The table is looked up at the pixel's gray level: a gray of 2500 in frame 4, which is
        // under row 1, gives 25 + 1 = 26. Both sides come from the same float table, so equality
        // is exact.
        EXPECT_EQ(celsius[centre], Table(int(reader->lutIndex()[size_t(i)]))[back[centre]]);
    }
    // Index 7 is the first past the end of seven frames.
    EXPECT_FALSE(reader->ReadFrame(7, back.data(), &error));
    EXPECT_NE(error.find("not in the recording"), std::string::npos) << error;

    const Metadata& r = reader->metadata();
    EXPECT_EQ(r.cameraAddress, "127.0.0.2");
    EXPECT_EQ(r.cameraNumber, "SIM000001");
    EXPECT_EQ(r.calibrationFiles, "kivset240.kiv");
    EXPECT_EQ(r.calibrationAmbient, 24.0f);
    EXPECT_EQ(r.libraryVersion, "0.1.0");
    // The file's own conditions stay those the recording was created with; the two later changes
    // show in tableConditions alone.
    EXPECT_TRUE(SameConditions(r.conditions, m.conditions));
    ASSERT_EQ(reader->tableConditions().size(), 3u);
    EXPECT_EQ(reader->tableConditions()[1].emissivity, 0.3f);
    EXPECT_EQ(reader->tableConditions()[2].roomGray, 8300);
    EXPECT_EQ(reader->framesLost(), 0u);
    EXPECT_EQ(reader->endReason(), "stopped");
    EXPECT_EQ(reader->formatVersion(), kFormatVersion);
    // 2024-05-01T12:00:00.123Z
    ASSERT_EQ(r.startTimeUtc.size(), 24u) << r.startTimeUtc;
    // 24 characters are 10 of date, the T, 12 of time down to the millisecond and the Z.
    EXPECT_EQ(r.startTimeUtc[10], 'T');
    EXPECT_EQ(r.startTimeUtc.back(), 'Z');
}

// The regions, rules, each frame's room gray, statistics and rule states,
// and the events come back as they went in, bit for bit: names of the
// longest length, 64 points, NaN levels and statistics. A frame with fewer
// regions or rules than the recording (or none) keeps the rest as not
// measured; events queued at the end are written too.
TEST(Recording, MeasurementComesBackBitForBit) {
    test::TempDir dir;
    const std::string path = dir.File("measured.h5");
    const Metadata m = MeasuredMetadata();
    auto writer = Create(path, m);
    const std::vector<uint16_t> frame = SceneFrame(0);
    std::vector<IrcamAlarmEvent> events;
    // The twelve frames cover the special cases: 4 and 9 have a region without pixels, 5 a stream
    // event with rule -1 and a NaN value, 7 one region and one rule, 8 no statistics but both rule
    // states.
    for (uint32_t k = 0; k < 12; ++k) {
        const std::vector<IrcamRegionStatistics> statistics = FakeStatistics(k, 2);
        const int32_t states[2] = {int32_t(k % 3), int32_t((k / 2) % 3)};
        RecordingWriter::Measured measured;
        measured.roomGray = int32_t(8000 + 3 * k);
        measured.regionCount = k == 7 ? 1 : k == 8 ? 0 : 2;
        // A null pointer goes with a region count of 0, so there is nothing to read through it.
        measured.statistics = k == 8 ? nullptr : statistics.data();
        measured.alarmCount = k == 7 ? 1 : 2;
        measured.alarmStates = states;
        // Zeroed first, as the events too are compared with memcmp over the whole struct.
        IrcamAlarmEvent e{};
        e.size = sizeof e;
        e.kind = k == 5 ? IRCAM_EVENT_STREAM_LOST : IRCAM_EVENT_STATE;
        e.rule = k == 5 ? -1 : int32_t(k % 2);
        e.state = int32_t(k % 3);
        e.previousState = int32_t((k + 1) % 3);
        e.value = k == 5 ? NAN : 70.0f + 0.5f * k;
        e.frameNumber = 100 + k;
        e.timestampNs = 1000000000ull + k * 40000000ull;
        events.push_back(e);
        writer->AddEvent(e);
        ASSERT_TRUE(writer->AddFrame(frame.data(), 100 + k, e.timestampNs, measured));
    }
    IrcamAlarmEvent last = events.back();
    // No frame has the number 999: events are kept as given, not matched against the frames in the
    // file. This one comes after the last frame, so Finish has to write it.
    last.frameNumber = 999;
    events.push_back(last);
    writer->AddEvent(last);
    const WriterStatus status = writer->Finish();
    ASSERT_FALSE(status.failed) << status.message;
    EXPECT_EQ(status.events, events.size());

    auto reader = Open(path);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->measurementVersion(), kMeasurementVersion);
    ASSERT_EQ(reader->regions().size(), 2u);
    for (size_t r = 0; r < 2; ++r) {
        EXPECT_EQ(reader->regions()[r].name, m.regions[r].name);
        // The whole struct is compared, the size field and the unused points included.
        EXPECT_EQ(std::memcmp(&reader->regions()[r].region, &m.regions[r].region, sizeof(IrcamRegion)), 0) << r;
    }
    ASSERT_EQ(reader->rules().size(), 2u);
    for (size_t q = 0; q < 2; ++q) {
        EXPECT_EQ(reader->rules()[q].name, m.rules[q].name);
        EXPECT_EQ(std::memcmp(&reader->rules()[q].rule, &m.rules[q].rule, sizeof(IrcamAlarmRule)), 0) << q;
    }
    ASSERT_EQ(reader->alarmEvents().size(), events.size());
    for (size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(std::memcmp(&reader->alarmEvents()[i], &events[i], sizeof(IrcamAlarmEvent)), 0) << "event " << i;
    ASSERT_TRUE(reader->HasStatistics());
    ASSERT_TRUE(reader->HasAlarmStates());
    ASSERT_EQ(reader->roomGrays().size(), 12u);
    std::string error;
    for (uint32_t k = 0; k < 12; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        EXPECT_EQ(reader->roomGrays()[k], 8000 + 3 * k);
        IrcamRegionStatistics back[2];
        ASSERT_TRUE(reader->ReadStatistics(k, back, &error)) << error;
        const std::vector<IrcamRegionStatistics> sent = FakeStatistics(k, 2);
        for (int r = 0; r < 2; ++r) {
            // The reader fills in size itself; it is checked here because SameStatistics leaves it
            // out.
            EXPECT_EQ(back[r].size, int32_t(sizeof(IrcamRegionStatistics)));
            // What was sent: region 0 alone in frame 7, neither region in frame 8, both in the
            // others.
            const bool measured = k == 7 ? r == 0 : k != 8;
            if (measured) {
                EXPECT_TRUE(SameStatistics(back[r], sent[size_t(r)])) << "region " << r;
            } else {
                // A pixel count of -1 marks a region that was not measured in this frame and keeps
                // it apart from one that was measured and had no pixels, which has 0, as region 1
                // in frame 4.
                EXPECT_EQ(back[r].pixelCount, -1) << "region " << r;
                EXPECT_TRUE(std::isnan(back[r].maximum));
            }
        }
        int32_t states[2];
        ASSERT_TRUE(reader->ReadAlarmStates(k, states, &error)) << error;
        EXPECT_EQ(states[0], int32_t(k % 3));
        // Frame 7 was given one rule state; the state of the rule left out reads as 0.
        EXPECT_EQ(states[1], k == 7 ? 0 : int32_t((k / 2) % 3));
    }
    IrcamRegionStatistics back[2];
    // Index 12 is the first past the end. It has to be refused with a message, like a frame out of
    // range.
    EXPECT_FALSE(reader->ReadStatistics(12, back, &error));
    EXPECT_NE(error.find("not in the recording"), std::string::npos) << error;
}

// Events are never dropped: with the writer's queue full, frames are
// dropped and counted, every event reaches the file. A recording without
// regions keeps its events and no per-frame measurement.
TEST(Recording, EventsAreKeptWhenFramesAreDropped) {
    test::TempDir dir;
    const std::string path = dir.File("events.h5");
    auto writer = Create(path, SampleMetadata(), 2);
    // Held, the writer takes nothing from its queue, so how many frames are dropped does not
    // depend on the speed of the disk or the machine.
    writer->HoldForTest(true);
    const std::vector<uint16_t> frame = SceneFrame(0);
    for (uint32_t k = 0; k < 600; ++k) {
        IrcamAlarmEvent e{};
        e.size = sizeof e;
        e.kind = k % 2 ? IRCAM_EVENT_STREAM_BACK : IRCAM_EVENT_STREAM_LOST;
        e.rule = -1;
        e.frameNumber = k;
        writer->AddEvent(e);
        // Offers six frames, at k = 0, 100, up to 500. The queue has room for the first two, the
        // other four are dropped, and the result is ignored because refusals are expected. An
        // event goes in on each of the 600 rounds, with the queue full for most of them.
        if (k % 100 == 0) writer->AddFrame(frame.data(), k, k);
    }
    const WriterStatus status = writer->Finish();
    ASSERT_FALSE(status.failed) << status.message;
    EXPECT_EQ(status.framesWritten, 2u);
    EXPECT_EQ(status.framesDropped, 4u);
    EXPECT_EQ(status.events, 600u);
    auto reader = Open(path);
    ASSERT_NE(reader, nullptr);
    // Events alone are enough for the file to carry a measurement version, although it has neither
    // regions nor rules.
    EXPECT_EQ(reader->measurementVersion(), kMeasurementVersion);
    EXPECT_TRUE(reader->regions().empty());
    EXPECT_FALSE(reader->HasStatistics());
    EXPECT_FALSE(reader->HasAlarmStates());
    ASSERT_EQ(reader->alarmEvents().size(), 600u);
    // The frame number doubles as a sequence number, so this checks the order as well as that none
    // is missing or repeated.
    for (uint32_t k = 0; k < 600; ++k) EXPECT_EQ(reader->alarmEvents()[k].frameNumber, k);
}

// Events may come from another thread than the frames (the writer runs
// meanwhile): every one is kept, in the order that thread gave them.
TEST(Recording, EventsFromAnotherThreadAreAllKept) {
    test::TempDir dir;
    const std::string path = dir.File("threads.h5");
    auto writer = Create(path, MeasuredMetadata(), 64);
    // The lambda captures by reference, so the thread has to be joined before writer goes out of
    // scope.
    std::thread events([&] {
        for (uint32_t k = 0; k < 2000; ++k) {
            IrcamAlarmEvent e{};
            e.size = sizeof e;
            e.rule = int32_t(k % 2);
            e.frameNumber = k;
            writer->AddEvent(e);
        }
    });
    const std::vector<uint16_t> frame = SceneFrame(0);
    const std::vector<IrcamRegionStatistics> statistics = FakeStatistics(0, 2);
    RecordingWriter::Measured measured;
    measured.regionCount = 2;
    measured.statistics = statistics.data();
    // Runs while the other thread adds its events. The result is not checked, since a frame may be
    // dropped when the queue is full; the sum at the end accounts for it.
    for (uint32_t k = 0; k < 40; ++k) writer->AddFrame(frame.data(), k, k, measured);
    // Joined before Finish: an event added after it could miss the file, and the count of 2000
    // would depend on timing.
    events.join();
    const WriterStatus status = writer->Finish();
    ASSERT_FALSE(status.failed) << status.message;
    EXPECT_EQ(status.events, 2000u);
    auto reader = Open(path);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(reader->alarmEvents().size(), 2000u);
    // ASSERT, so that one event lost or out of place ends the test instead of reporting each of
    // those after it.
    for (uint32_t k = 0; k < 2000; ++k) ASSERT_EQ(reader->alarmEvents()[k].frameNumber, k);
    // How many frames were written depends on timing, but written and dropped together have to
    // make the 40 offered.
    EXPECT_EQ(uint64_t(reader->frames()) + status.framesDropped, 40u);
}

// Regions and rules a reader would refuse are refused when the recording
// is made, with what does not fit.
TEST(Recording, RegionsAndRulesThatCannotBeKeptAreRefused) {
    // change spoils one thing in otherwise valid metadata; message is the part of the refusal that
    // tells which region, rule or limit it was.
    struct Case {
        const char* what;
        void (*change)(Metadata*);
        const char* message;
    };
    // Among them are limits passed by one: a name of 33 bytes, 65 points, 65 rules, and region 2
    // where the two regions are 0 and 1. The 65 rules are made of copies of rule 0, which is
    // valid, so their number is the fault.
    const Case cases[] = {
        {"a name of 33 bytes", [](Metadata* m) { m->regions[0].name = std::string(33, 'n'); }, "region 0"},
        {"a polygon of 65 points", [](Metadata* m) { m->regions[1].region.pointCount = 65; }, "region 1"},
        {"a shape of none", [](Metadata* m) { m->regions[0].region.shape = 5; }, "region 0"},
        {"a rule of region 2", [](Metadata* m) { m->rules[0].rule.region = 2; }, "rule 0"},
        {"a difference from region -1", [](Metadata* m) { m->rules[1].rule.otherRegion = -1; }, "rule 1"},
        {"65 rules", [](Metadata* m) { m->rules.resize(65, m->rules[0]); }, "more than 64"},
    };
    test::TempDir dir;
    const std::vector<float> table = Table(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so the change of one case does not reach the next.
        Metadata m = MeasuredMetadata();
        c.change(&m);
        std::string error;
        EXPECT_EQ(RecordingWriter::Create(dir.File("refused.h5"), m, table.data(), WriterOptions{}, &error), nullptr);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// Each frame's conditions are its table row's; a file that keeps none per
// row (the dataset is optional) answers with the file's own for every frame.
TEST(Recording, ConditionsOfAFrameAreItsRowsOrTheFilesOwn) {
    test::TempDir dir;
    const std::string path = dir.File("run.h5");
    const Metadata m = SampleMetadata();
    auto writer = Create(path, m);
    Conditions plate = m.conditions;
    plate.emissivity = 0.3f;
    const std::vector<uint16_t> frame = SceneFrame(0);
    ASSERT_TRUE(writer->AddFrame(frame.data(), 1, 0));
    // Between the two frames, so frame 0 keeps row 0 and frame 1 gets this one.
    writer->AddTable(plate, Table(1).data());
    ASSERT_TRUE(writer->AddFrame(frame.data(), 2, 40000000));
    EXPECT_FALSE(writer->Finish().failed);
    {
        // The block ends the reader's life before the file is opened for writing below: HDF5 does
        // not open a file read-write while the same process has it open read-only.
        auto reader = Open(path);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->ConditionsOfFrame(0).emissivity, m.conditions.emissivity);
        EXPECT_EQ(reader->ConditionsOfFrame(1).emissivity, 0.3f);
    }
    const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    // Removes the conditions of the rows and nothing else: the rows themselves and each frame's
    // index into them stay, so the file is still a recording.
    ASSERT_GE(H5Ldelete(f, "lut_conditions", H5P_DEFAULT), 0);
    H5Fclose(f);
    auto reader = Open(path);
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(reader->tableConditions().empty());
    // Frame 1 now answers with the file's emissivity too, where it gave 0.3 before the dataset was
    // removed.
    for (int64_t i = 0; i < reader->frames(); ++i)
        EXPECT_TRUE(SameConditions(reader->ConditionsOfFrame(i), m.conditions)) << "frame " << i;
}

// A writer that died in the middle of a flush can leave the per-frame
// datasets of different lengths: a file it never closed (end_reason still
// "recording") gives the frames all of them hold; a closed one is refused.
TEST(Recording, AnUnfinishedFileGivesTheFramesAllItsDatasetsHold) {
    struct Case {
        const char* shortened;  // cut to 2 of the 3 rows
        const char* endReason;
        int64_t frames;         // -1: refused
    };
    // lut_index cut to 2 rows gives 2 frames under "recording" and a refusal under "stopped": for
    // the same cut, the end reason decides.
    const Case cases[] = {
        {"frames", "recording", 2},           {"frame_number", "recording", 2},      {"timestamp_ns", "recording", 2},
        {"lut_index", "recording", 2},        {"lut_index", "stopped", -1},          {"frame_number", "stopped", -1},
        {"room_gray", "recording", 2},        {"region_statistics", "recording", 2}, {"alarm_states", "recording", 2},
        {"region_statistics", "stopped", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.shortened) + ", end_reason " + c.endReason);
        test::TempDir dir;
        const std::string path = dir.File("cut.h5");
        // Made with regions and rules, since the file otherwise has no region_statistics or
        // alarm_states to cut.
        auto writer = Create(path, MeasuredMetadata());
        std::vector<std::vector<uint16_t>> frames;
        for (uint32_t k = 0; k < 3; ++k) {
            frames.push_back(SceneFrame(k));
            const std::vector<IrcamRegionStatistics> statistics = FakeStatistics(k, 2);
            RecordingWriter::Measured measured;
            measured.roomGray = int32_t(k);
            measured.regionCount = 2;
            measured.statistics = statistics.data();
            ASSERT_TRUE(writer->AddFrame(frames.back().data(), 10 + k, 1000 + k, measured));
        }
        ASSERT_FALSE(writer->Finish().failed);
        {
            const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
            ASSERT_GE(f, 0);
            const hid_t dataset = H5Dopen2(f, c.shortened, H5P_DEFAULT);
            // Room for the rank of frames, the three of frame, row and column; HDF5 fills in as
            // many entries as the dataset has dimensions.
            hsize_t dims[3] = {0, 0, 0};
            const hid_t space = H5Dget_space(dataset);
            H5Sget_simple_extent_dims(space, dims, nullptr);
            H5Sclose(space);
            // H5Dset_extent wants the extent of every dimension, so they are read first and the
            // first one alone is changed: frames goes from 3 x 640 x 512 to 2 x 640 x 512, and the
            // third frame's data is gone. It needs a chunked dataset.
            dims[0] = 2;
            EXPECT_GE(H5Dset_extent(dataset, dims), 0);
            H5Dclose(dataset);
            // The attribute is deleted and made again, because H5Acreate2 fails when the name is
            // taken.
            H5Adelete(f, "end_reason");
            const hid_t type = H5Tcopy(H5T_C_S1);
            H5Tset_size(type, H5T_VARIABLE);
            const hid_t scalar = H5Screate(H5S_SCALAR);
            const hid_t attribute = H5Acreate2(f, "end_reason", type, scalar, H5P_DEFAULT, H5P_DEFAULT);
            // For a variable-length string HDF5 expects the address of the char pointer, not the
            // characters.
            EXPECT_GE(H5Awrite(attribute, type, &c.endReason), 0);
            H5Aclose(attribute);
            H5Sclose(scalar);
            H5Tclose(type);
            H5Fclose(f);
        }
        std::string error;
        auto reader = RecordingReader::Open(path, &error);
        // Refused cases end here; there is no reader to check.
        if (c.frames < 0) {
            EXPECT_EQ(reader, nullptr);
            EXPECT_NE(error.find("not one per frame"), std::string::npos) << error;
            continue;
        }
        ASSERT_NE(reader, nullptr) << error;
        EXPECT_EQ(reader->endReason(), "recording");
        ASSERT_EQ(reader->frames(), c.frames);
        // Cut to two entries whichever dataset was the short one, so every per-frame vector has
        // the length that frames() gives.
        EXPECT_EQ(reader->frameNumbers(), (std::vector<uint64_t>{10, 11}));
        EXPECT_EQ(reader->timestampsNs(), (std::vector<uint64_t>{1000, 1001}));
        std::vector<uint16_t> back(kFramePixels);
        for (int64_t i = 0; i < reader->frames(); ++i) {
            ASSERT_TRUE(reader->ReadFrame(i, back.data(), &error)) << error;
            EXPECT_EQ(back, frames[size_t(i)]);
        }
        // In the cases that cut another dataset, the third frame's pixels are still in the file,
        // but the reader must not give them: it would have no complete record for them.
        EXPECT_FALSE(reader->ReadFrame(2, back.data(), &error));
        EXPECT_EQ(reader->roomGrays(), (std::vector<uint16_t>{0, 1}));
        IrcamRegionStatistics statistics[2];
        ASSERT_TRUE(reader->ReadStatistics(1, statistics, &error)) << error;
        // The second frame's second region, the last entry that is whole in each case.
        EXPECT_TRUE(SameStatistics(statistics[1], FakeStatistics(1, 2)[1]));
        EXPECT_FALSE(reader->ReadStatistics(2, statistics, &error));
    }
}

// A disk that does not keep up: the queue fills, the frames after it are
// dropped at once (the producer never waits) and counted in the file.
TEST(Recording, FramesBeyondTheQueueAreDroppedAndCounted) {
    test::TempDir dir;
    const std::string path = dir.File("slow.h5");
    auto writer = Create(path, SampleMetadata(), 3);
    writer->HoldForTest(true);
    const std::vector<uint16_t> frame = SceneFrame(0);
    int accepted = 0;
    // Eight frames for a queue of three: frames 0, 1 and 2 are accepted and the five after them
    // refused. The same picture serves for all, as the frame numbers tell them apart.
    for (int k = 0; k < 8; ++k) accepted += writer->AddFrame(frame.data(), uint64_t(k), uint64_t(k)) ? 1 : 0;
    EXPECT_EQ(accepted, 3);
    // Asked while the writer is still held, so a drop has to be counted when it happens and not
    // when the file is finished.
    EXPECT_EQ(writer->Status().framesDropped, 5u);
    const WriterStatus status = writer->Finish();  // releases the writer, which writes the three
    EXPECT_EQ(status.framesWritten, 3u);
    auto reader = Open(path);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->frames(), 3);
    // A full queue turns away the newest frame; those already waiting are kept.
    EXPECT_EQ(reader->frameNumbers(), (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(reader->framesLost(), 5u);
}

// A write that fails ends the recording with a message; the file is valid
// and holds the frames before the failure.
TEST(Recording, FailedWriteLeavesTheFramesBefore) {
    test::TempDir dir;
    const std::string path = dir.File("full.h5");
    auto writer = Create(path, SampleMetadata(), 8);
    // Counted from 0: frames 0 to 3 are written and the write of frame 4 fails, which is why the
    // message speaks of 4 frames.
    writer->FailAtFrameForTest(4);
    writer->HoldForTest(true);  // all six queued before the writer starts
    std::vector<std::vector<uint16_t>> frames;
    for (uint32_t k = 0; k < 6; ++k) {
        frames.push_back(SceneFrame(k));
        // Six frames fit the queue of eight, so each is accepted; the failure comes later, once
        // Finish lets the writer go.
        ASSERT_TRUE(writer->AddFrame(frames.back().data(), k, k));
    }
    const WriterStatus status = writer->Finish();
    EXPECT_TRUE(status.failed);
    EXPECT_EQ(status.framesWritten, 4u);
    EXPECT_NE(status.message.find("failed after 4 frames"), std::string::npos) << status.message;
    EXPECT_NE(status.message.find("No space left on device"), std::string::npos) << status.message;
    EXPECT_EQ(status.framesDropped, 2u);  // frame 4 and frame 5, queued when frame 4 failed
    // Later frames are refused, not counted as lost.
    EXPECT_FALSE(writer->AddFrame(frames[0].data(), 9, 9));
    auto reader = Open(path);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(reader->frames(), 4);
    std::vector<uint16_t> back(kFramePixels);
    std::string error;
    for (int64_t i = 0; i < 4; ++i) {
        // The file opens after the failure, and the frames before it come back pixel for pixel.
        ASSERT_TRUE(reader->ReadFrame(i, back.data(), &error)) << error;
        EXPECT_EQ(back, frames[size_t(i)]);
    }
    // The message is kept in the file as its end reason, so whoever opens it later learns why it
    // is short.
    EXPECT_NE(reader->endReason().find("failed after 4 frames"), std::string::npos);
}

// A real full disk: a 2 MiB tmpfs in a user and mount namespace of a child
// process. Skipped where the system allows no such namespace.
TEST(Recording, FullDiskEndsTheRecordingWithAValidFile) {
    test::TempDir dir;
    const std::string mountPoint = dir.File("small");
    // The directory has to exist before a file system can be mounted on it.
    std::filesystem::create_directory(mountPoint);
    // The function runs in the child process, where a failed GoogleTest assertion would not reach
    // the parent. It therefore prints what went wrong and returns the exit code that the parent
    // checks.
    const int ended = test::OnSmallDisk(mountPoint, 2, [&]() -> int {
        const std::string path = mountPoint + "/run.h5";
        std::string error;
        const std::vector<float> table = Table(0);
        WriterOptions options;
        options.queueFrames = 40;  // holds every frame: none is dropped for the queue
        // Not through the helper Create, whose EXPECT would be recorded in the child and lost with
        // it.
        auto writer = RecordingWriter::Create(path, SampleMetadata(), table.data(), options, &error);
        if (writer == nullptr) {
            std::fprintf(stderr, "create: %s\n", error.c_str());
            return 1;
        }
        writer->HoldForTest(true);  // all queued before the writer starts
        std::vector<std::vector<uint16_t>> frames;
        // 40 frames of 640 x 512 pixels at 2 bytes are 25 MiB before compression, against a disk
        // of 2 MiB.
        for (uint32_t k = 0; k < 40; ++k) {
            frames.push_back(SceneFrame(k));
            if (!writer->AddFrame(frames.back().data(), k, k)) {
                std::fprintf(stderr, "frame %u refused before the disk was full\n", k);
                return 1;
            }
        }
        const WriterStatus status = writer->Finish();
        std::fprintf(stderr, "%s\n", status.message.c_str());
        // Met by the free-space check before a write, not by a write failing.
        if (!status.failed || status.message.find("No space left on device") == std::string::npos ||
            status.message.find("bytes free") == std::string::npos ||
            status.message.find("recording ended") == std::string::npos || status.framesWritten == 0) {
            // Also reached when all 40 frames fitted or none did: the test means something only if
            // the disk fills somewhere between.
            std::fprintf(stderr, "expected a full disk after some frames, wrote %llu\n",
                         static_cast<unsigned long long>(status.framesWritten));
            return 1;
        }
        auto reader = RecordingReader::Open(path, &error);
        if (reader == nullptr) {
            std::fprintf(stderr, "the file of a full disk does not open: %s\n", error.c_str());
            return 1;
        }
        // The writer may count only frames that are really in the file; one counted too early
        // would show here.
        if (reader->frames() != static_cast<int64_t>(status.framesWritten)) {
            std::fprintf(stderr, "file has %lld frames, the writer wrote %llu\n",
                         static_cast<long long>(reader->frames()),
                         static_cast<unsigned long long>(status.framesWritten));
            return 1;
        }
        std::vector<uint16_t> back(kFramePixels);
        for (int64_t i = 0; i < reader->frames(); ++i) {
            // Frames are written in the order they were queued, so index i in the file is the i-th
            // frame sent.
            if (!reader->ReadFrame(i, back.data(), &error) || back != frames[size_t(i)]) {
                std::fprintf(stderr, "frame %lld does not come back: %s\n", static_cast<long long>(i),
                             error.c_str());
                return 1;
            }
        }
        return 0;  // through HDF5's cleanup at exit, with the reader's file open
    });
    ASSERT_NE(ended, -1) << "no child process";
    // A crash, in HDF5's cleanup at exit too, ends the child by a signal. That is checked before
    // WEXITSTATUS, which has a meaning only for a process that exited.
    ASSERT_TRUE(WIFEXITED(ended)) << "the child ended by signal " << WTERMSIG(ended);
    if (WEXITSTATUS(ended) == test::kNoSmallDisk) GTEST_SKIP() << "no user and mount namespace here for a small tmpfs";
    EXPECT_EQ(WEXITSTATUS(ended), 0);
}

// A write that fails although the free space looked enough (here the
// process's files may not grow beyond 3 MiB, which the free space does not
// show; on a real disk, another program filling it): the file's close fails
// too. The recording still ends with its reason, the process goes on to
// record another file, and it exits normally, without crashing in HDF5's
// cleanup at exit.
TEST(Recording, AWriteFailingAnywayNeverCrashesTheProcess) {
    test::TempDir dir;
    // In a child, so that the file size limit and the ignored signal do not touch the other tests
    // and the parent can see how the process ended. Neither _exit nor std::exit destroys dir, an
    // automatic object, so the child leaves the directory for the parent to remove.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        // Kept to be put back for the second recording. Lowering the soft limit alone makes that
        // possible: a process may raise it again up to its hard limit without privileges.
        const rlim_t before = limit.rlim_cur;
        // 3 MiB are 3145728 bytes; a frame is 655360 before compression, so fewer than five frames
        // of noise fit.
        limit.rlim_cur = 3u << 20;
        std::signal(SIGXFSZ, SIG_IGN);  // a write beyond it fails instead
        setrlimit(RLIMIT_FSIZE, &limit);
        const std::vector<float> table = Table(0);
        WriterOptions options;
        options.queueFrames = 40;
        std::string error;
        auto writer = RecordingWriter::Create(dir.File("limited.h5"), SampleMetadata(), table.data(), options, &error);
        if (writer == nullptr) {
            std::fprintf(stderr, "create: %s\n", error.c_str());
            _exit(1);
        }
        writer->HoldForTest(true);
        std::vector<uint16_t> noise(kFramePixels);  // no compression makes it small
        uint32_t seed = 12345;
        for (uint32_t k = 0; k < 40; ++k) {
            // A linear congruential generator, with its upper 16 bits used because the low bits of
            // one modulo 2^32 repeat after short periods. The fixed seed gives the same noise on
            // each run, and since it carries on from frame to frame, no frame repeats the one
            // before.
            for (uint16_t& v : noise) v = static_cast<uint16_t>((seed = seed * 1664525u + 1013904223u) >> 16);
            writer->AddFrame(noise.data(), k, k);
        }
        const WriterStatus status = writer->Finish();
        std::fprintf(stderr, "%s\n", status.message.c_str());
        if (!status.failed || status.message.find("recording ended") == std::string::npos) {
            std::fprintf(stderr, "40 frames of noise fitted into 3 MiB\n");
            _exit(1);
        }
        // The failed writer goes while the limit still holds, so its cleanup too meets a file that
        // cannot grow. The limit is raised after that.
        writer.reset();
        limit.rlim_cur = before;
        setrlimit(RLIMIT_FSIZE, &limit);
        const std::string next = dir.File("next.h5");
        writer = RecordingWriter::Create(next, SampleMetadata(), table.data(), options, &error);
        // Evaluated left to right: the null check guards AddFrame, and AddFrame has to succeed
        // before Finish is asked for its result.
        if (writer == nullptr || !writer->AddFrame(noise.data(), 7, 7) || writer->Finish().failed) {
            std::fprintf(stderr, "no recording after the failed one: %s\n", error.c_str());
            _exit(1);
        }
        auto reader = RecordingReader::Open(next, &error);
        if (reader == nullptr || reader->frameNumbers() != std::vector<uint64_t>{7}) {
            std::fprintf(stderr, "the recording after the failed one does not read back: %s\n", error.c_str());
            _exit(1);
        }
        // std::exit and not _exit: it runs the handlers registered for exit, HDF5's cleanup among
        // them, which is what this test is about. The failures above leave through _exit and skip
        // them.
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal fails here with the signal's number; its exit code below then
    // tells whether its own checks passed.
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Files that are not recordings, or are cut short, are refused by name.
TEST(Recording, ForeignAndTruncatedFilesAreRefusedClearly) {
    test::TempDir dir;
    std::string error;
    EXPECT_EQ(RecordingReader::Open(dir.File("missing.h5"), &error), nullptr);
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;

    const std::string text = dir.File("text.h5");
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the reader opens it.
    std::ofstream(text) << "frames, but not HDF5\n";
    EXPECT_EQ(RecordingReader::Open(text, &error), nullptr);
    EXPECT_NE(error.find("not an HDF5 file"), std::string::npos) << error;

    const std::string foreign = dir.File("foreign.h5");
    {
        // A valid HDF5 file with a frames dataset of the right type and shape, but none of a
        // recording's attributes: it has to be refused as foreign, not for a detail of its layout.
        const hid_t f = H5Fcreate(foreign.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hsize_t dims[3] = {1, 640, 512};
        const hid_t space = H5Screate_simple(3, dims, nullptr);
        const hid_t d = H5Dcreate2(f, "frames", H5T_STD_U16LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        H5Dclose(d);
        H5Sclose(space);
        H5Fclose(f);
    }
    EXPECT_EQ(RecordingReader::Open(foreign, &error), nullptr);
    EXPECT_NE(error.find("not an ircam recording"), std::string::npos) << error;

    const std::string cut = dir.File("cut.h5");
    {
        // The writer lives in this block, so it is gone before the file is cut.
        auto writer = Create(cut, SampleMetadata());
        // The frame is a temporary that lives until the end of the statement, so its pointer is
        // good for the AddFrame call and no longer.
        for (uint32_t k = 0; k < 4; ++k) writer->AddFrame(SceneFrame(k).data(), k, k);
        writer->Finish();
    }
    // HDF5 stores in the file how long it should be, so half of one is noticed when it is opened,
    // before a dataset is read.
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
    EXPECT_EQ(RecordingReader::Open(cut, &error), nullptr);
    EXPECT_NE(error.find("truncated or damaged"), std::string::npos) << error;
}

// What the shell command prints to its standard output; error output is included when the command
// redirects it, as the h5dump call does. The exit status is dropped, and a command that cannot be
// started gives an empty string, the same as one that prints nothing.
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// h5dump shows the layout that docs/recording.md documents.
TEST(Recording, H5dumpShowsTheDocumentedLayout) {
    // The shell prints where it finds the program, or nothing when there is none.
    if (Output("command -v h5dump").empty()) GTEST_SKIP() << "h5dump is missing (Debian: hdf5-tools)";
    test::TempDir dir;
    const std::string path = dir.File("layout.h5");
    {
        // With regions, rules and an event, so that the datasets of the measurement are in the
        // dump as well as those of the frames.
        auto writer = Create(path, MeasuredMetadata());
        IrcamAlarmEvent event{};
        event.size = sizeof event;
        writer->AddEvent(event);
        for (uint32_t k = 0; k < 3; ++k) {
            const std::vector<IrcamRegionStatistics> statistics = FakeStatistics(k, 2);
            RecordingWriter::Measured measured;
            measured.regionCount = 2;
            measured.statistics = statistics.data();
            writer->AddFrame(SceneFrame(k).data(), k, k, measured);
        }
        writer->Finish();
    }
    // -H leaves out the data and shows the structure; -p adds the storage properties such as
    // chunking and filters. The quotes keep the shell from splitting the path.
    const std::string header = Output("h5dump -H -p '" + path + "' 2>&1");
    std::ifstream doc(std::string(IRCAM_SOURCE_DIR) + "/docs/recording.md");
    std::stringstream docText;
    docText << doc.rdbuf();
    // Every line of each documented dump (the frames' layout, then what
    // the measurement adds), trimmed, appears in the real one in the same
    // order.
    for (const std::string begin : {"```h5dump\n", "```h5dump-measurement\n"}) {
        SCOPED_TRACE(begin);
        const size_t start = docText.str().find(begin);
        ASSERT_NE(start, std::string::npos) << "docs/recording.md has no such h5dump block";
        // Searched from behind the opening line, which itself starts with the three backquotes
        // that end the block.
        const size_t end = docText.str().find("```", start + begin.size());
        std::istringstream documented(docText.str().substr(start + begin.size(), end - start - begin.size()));
        // Where the search for the next line starts in the real dump. It moves past each match,
        // which is what makes the order count: a line that appears only before the previous match
        // is not found.
        size_t at = 0;
        int lines = 0;
        for (std::string line; std::getline(documented, line);) {
            const size_t first = line.find_first_not_of(' ');
            // Blank lines are skipped, and so are those where the document writes "..." in place
            // of text, since they could not be found literally.
            if (first == std::string::npos || line.find("...") != std::string::npos) continue;
            line = line.substr(first);
            // A part of a line is enough to match, so the documented line may be shorter than the
            // real one, and the indentation, trimmed above, does not matter.
            const size_t found = header.find(line, at);
            ASSERT_NE(found, std::string::npos) << "documented line not in h5dump's output: " << line << "\n"
                                                << header;
            at = found + line.size();
            ++lines;
        }
        // Guards against passing on a block that is empty or nearly so, where the loop would have
        // found nothing wrong.
        EXPECT_GT(lines, 20);
    }
}

}  // namespace
}  // namespace ircam::record
