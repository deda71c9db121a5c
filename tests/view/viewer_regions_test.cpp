// viewer_regions_test.cpp - the regions and alarm rules on the cameras, in the page and in recordings.
#include "viewer_test_support.h"

namespace ircam::view {
namespace {

using namespace test;

// Posts a set and follows it to three places: the fake library, the answer and the file. It then
// tries refused sets, a changed name, a moved region and a request from another site, and checks
// after each what the camera still holds.
TEST_F(ViewerRegions, RegionsAndRulesAreSetOnTheCameraAndKeptInItsFile) {
    std::string body;
    ASSERT_EQ(PostJson("/regions", kSet, &body), 200) << body;
    // A reference, not a copy, so the checks further down see the camera as each later request
    // leaves it.
    FakeCamera& c = fake_.cam[0];
    ASSERT_EQ(c.regions.size(), 2u);
    ASSERT_EQ(c.rules.size(), 1u);
    EXPECT_EQ(c.regions[1].shape, IRCAM_REGION_LINE);
    EXPECT_EQ(c.regions[1].objectParameters.emissivity, 0.5f);
    EXPECT_EQ(c.rules[0].alarmLevel, 60.0f);
    EXPECT_EQ(c.roomGray, -1);  // the statistics' room reference: the camera's own, as the picture's
    EXPECT_NE(body.find("\"name\":\"bearing\""), std::string::npos) << body;
    // The file, beside the recordings and named by the camera's address, holds what was set.
    const std::string file = FileText();
    EXPECT_NE(file.find("\"camera\":\"127.0.0.2\""), std::string::npos) << file;
    EXPECT_NE(file.find("\"name\":\"shaft\""), std::string::npos) << file;
    EXPECT_EQ(folder_.Files(), std::vector<std::string>{"ircam-regions-127.0.0.2.json"});  // no temporary left
    EXPECT_EQ(Get("/regions"), body);

    // Refusals name the region or rule; the camera and the file keep the set in force.
    struct Case {
        std::string json;
        int status;
        const char* reason;
    };
    // The refusals count regions and rules from 1, so index 0 is reported as region 1. The last
    // text is cut off after its opening bracket: it is 13 bytes long, which is the byte the reason
    // names.
    const Case refused[] = {
        {R"({"regions":[{"name":"far","shape":"point","points":[[2000,1]]}]})", 400,
         "region 1 (far): other; the camera keeps"},
        {R"({"regions":[{"name":"e","shape":"point","points":[[1,1]],"object":{"emissivity":2,"reflected":24,)"
         R"("atmosphere":24,"transmission":1}}]})",
         400, "region 1 (e): its emissivity must lie between 0.01 and 1"},
        {R"({"regions":[{"name":"a","shape":"point","points":[[1,1]]}],"rules":[{"name":"huge","region":0,)"
         R"("kind":"level","quantity":"maximum","condition":"above","alarm":5000}]})",
         400, "rule 1 (huge): other"},
        {"{\"regions\": [", 400, "the regions are not JSON: the document ends early at byte 13"},
    };
    const int sets = c.regionSets;
    for (const Case& k : refused) {
        EXPECT_EQ(PostJson("/regions", k.json, &body), k.status) << k.json;
        EXPECT_NE(body.find(k.reason), std::string::npos) << k.json << ": " << body;
        EXPECT_EQ(c.regions.size(), 2u) << k.json;
        EXPECT_EQ(c.regions[0].shape, IRCAM_REGION_RECTANGLE) << k.json;
        ASSERT_EQ(c.rules.size(), 1u) << k.json;
        EXPECT_EQ(c.rules[0].alarmLevel, 60.0f) << k.json;
        // The whole text is compared with the one read before the loop, so a refused set that was
        // written even in part would show.
        EXPECT_EQ(FileText(), file) << k.json;
    }
    // The count may grow here, which leaves room for a refused set that was tried on the library
    // and then replaced by the old one. The checks below therefore take a fresh count instead of
    // using this one.
    EXPECT_GE(c.regionSets, sets);
    // A new name only: the library's regions and rules stay as they are.
    std::string renamed = kSet;
    // Replaces the first occurrence only, 7 being the length of the old name. If kSet no longer
    // held that name, find would give npos and replace would throw.
    renamed.replace(renamed.find("bearing"), 7, "pump");
    const int before = c.regionSets;
    ASSERT_EQ(PostJson("/regions", renamed, &body), 200) << body;
    EXPECT_EQ(c.regionSets, before);
    EXPECT_NE(FileText().find("\"pump\""), std::string::npos);
    // A region moved: the rules that name it stay (their states with them).
    std::string moved = renamed;
    // Built from the renamed set, which is now in force, so the corners of the first region are
    // the only difference. The 17 is the length of the text replaced.
    moved.replace(moved.find("[[10,20],[30,40]]"), 17, "[[11,21],[31,41]]");
    const int rulesBefore = c.ruleSets;
    ASSERT_EQ(PostJson("/regions", moved, &body), 200) << body;
    // Exactly one new region set and no new rule set: setting the rules again would show in
    // ruleSets.
    EXPECT_EQ(c.regionSets, before + 1);
    EXPECT_EQ(c.ruleSets, rulesBefore);
    EXPECT_EQ(c.regions[0].points[0].x, 11.0f);
    // A page of another site may not set them.
    const std::string raw = Raw("POST /regions HTTP/1.1\r\nHost: " + Own() +
                                "\r\nOrigin: http://evil.example\r\nContent-Type: application/json\r\n"
                                "Content-Length: 2\r\n\r\n{}");
    // The Host is the viewer's own, so the foreign Origin alone has to bring the refusal.
    EXPECT_EQ(StatusOf(raw), 403) << raw;
    EXPECT_EQ(c.regions.size(), 2u);
}

// Follows one measurement through the frame's header, /statistics, the events, the status line and
// the trend. The test plays the library's part by calling the alarm callback itself.
TEST_F(ViewerRegions, EveryFrameCarriesItsStatisticsAndTheAlarmsComeAsEvents) {
    std::string body;
    ASSERT_EQ(PostJson("/regions", kSet, &body), 200) << body;
    std::vector<uint16_t> frame = Uniform(2500);
    frame[0] = 6150;  // the fake's maximum of every region: 61.5
    Deliver(frame);
    auto r = client_->Get("/frame?after=0");
    ASSERT_TRUE(r);
    const std::string measure = r->get_header_value("X-Measure");
    EXPECT_NE(measure.find("\"regions\":[{\"pixels\":1,\"min\":20.000,\"max\":61.500"), std::string::npos) << measure;
    EXPECT_NE(measure.find("\"maxAt\":[3,4]"), std::string::npos) << measure;
    // The set has one rule, so the list has one entry. The region's maximum of 61.5 lies above
    // that rule's alarm level of 60.
    EXPECT_NE(measure.find("\"alarms\":[2]"), std::string::npos) << measure;
    const std::string id = r->get_header_value("X-Frame-Id");
    // Statistics are asked for by frame number, so the number comes from the answer just received.
    // A number that was never delivered, such as 99 below, gives 404.
    const std::string statistics = Get("/statistics?frame=" + id);
    EXPECT_NE(statistics.find("{\"pixels\":2,"), std::string::npos) << statistics;
    int status = 0;
    Get("/statistics?frame=99", &status);
    EXPECT_EQ(status, 404);

    // The library's alarm callback: an event with its time, rule and region names.
    FakeCamera& c = fake_.cam[0];
    // An ASSERT, because the pointer is called below and a null one would crash the test program
    // instead of failing the test.
    ASSERT_NE(c.alarmCallback, nullptr);
    IrcamAlarmEvent e{};
    e.size = static_cast<int32_t>(sizeof e);
    e.kind = IRCAM_EVENT_STATE;
    e.rule = 0;
    e.state = IRCAM_ALARM_ALARM;
    e.previousState = IRCAM_ALARM_NORMAL;
    e.value = 61.5f;
    e.frameNumber = 1;
    // Called on the test's own thread with the context stored in the fake. The events are then
    // read without waiting, so an event must be on the list by the time the callback returns.
    c.alarmCallback(c.Handle(), &e, c.alarmContext);
    // The assignment clears every field of the first event, including its previous state and frame
    // number, so the size has to be set again.
    e = IrcamAlarmEvent{};
    e.size = static_cast<int32_t>(sizeof e);
    e.kind = IRCAM_EVENT_STREAM_LOST;
    // A lost stream belongs to no rule: the index is -1, and the page gets null as the rule's
    // name.
    e.rule = -1;
    e.state = IRCAM_ALARM_ALARM;
    e.value = NAN;
    c.alarmCallback(c.Handle(), &e, c.alarmContext);
    const std::string events = Get("/events");
    // Event numbers start at 1. Only the first two digits of the time are compared, as the rest
    // differs from run to run.
    EXPECT_NE(events.find("\"id\":1,\"utc\":\"20"), std::string::npos) << events;
    EXPECT_NE(events.find("\"kind\":\"state\",\"rule\":0,\"ruleName\":\"hot\",\"regionName\":\"bearing\","
                          "\"state\":\"alarm\",\"previous\":\"normal\",\"value\":61.500"),
              std::string::npos)
        << events;
    EXPECT_NE(events.find("\"kind\":\"stream-lost\",\"rule\":-1,\"ruleName\":null"), std::string::npos) << events;
    // Two events but one state: the list follows the rules, not the events.
    EXPECT_NE(events.find("\"states\":[2]"), std::string::npos) << events;
    // The bound is exclusive: after=1 leaves out event 1 and begins with event 2.
    const std::string later = Get("/events?after=1");
    EXPECT_EQ(later.find("\"id\":1,"), std::string::npos) << later;
    EXPECT_NE(later.find("\"id\":2,"), std::string::npos) << later;
    // The tiles' line of the camera carries its rules' states.
    EXPECT_NE(Get("/status").find("\"lensCap\":\"idle\"}"), std::string::npos);
    EXPECT_EQ(JsonField(Get("/status"), "alarms", "\"cameras\""), "[2]");

    // The trend: a sample once a quarter second has passed by the frames'
    // clock (the fake's frames come every 40 ms: every 7th), the newest at 0.
    for (int k = 0; k < 20; ++k) Deliver(frame);
    const std::string trend = Get("/trend?region=1");
    EXPECT_NE(trend.find("\"seconds\":[-0.56,-0.28,0.00]"), std::string::npos) << trend;
    EXPECT_NE(trend.find("\"max\":[61.50,61.50,61.50]"), std::string::npos) << trend;
    Get("/trend?region=x", &status);
    EXPECT_EQ(status, 400);
}

TEST_F(ViewerRegions, ARestartedViewerSetsTheFilesRegionsAndABadFileIsReportedNotFatal) {
    std::string body;
    ASSERT_EQ(PostJson("/regions", kSet, &body), 200) << body;
    StopViewer();
    // The fake outlives the viewer and would still hold the old set. Once it is emptied, whatever
    // it holds after the restart was set by the new viewer.
    fake_.cam[0].regions.clear();
    fake_.cam[0].rules.clear();
    StartRecordingViewer();
    EXPECT_EQ(fake_.cam[0].regions.size(), 2u);
    EXPECT_EQ(fake_.cam[0].rules.size(), 1u);
    EXPECT_NE(Get("/regions").find("\"name\":\"shaft\""), std::string::npos);

    struct Case {
        const char* text;
        const char* reason;
    };
    // One file that cannot be parsed, and one that parses but holds a point the camera refuses.
    // Both must end in the same state, with a different reason.
    const Case bad[] = {{"{\"regions\": [{\"name\": ", "is not JSON"},
                        {R"({"regions":[{"name":"far","shape":"point","points":[[2000,1]]}]})", "region 1 (far)"}};
    for (const Case& k : bad) {
        StopViewer();
        fake_.cam[0].regions.clear();
        fake_.cam[0].rules.clear();
        // Written while no viewer runs, as the file is read at the start. The unnamed stream is
        // destroyed at the end of this statement, so the text is on file before the next viewer
        // opens it.
        std::ofstream(folder_.path + "/ircam-regions-127.0.0.2.json") << k.text;
        StartRecordingViewer();  // opens: the file is no reason to stop
        const std::string regions = Get("/regions");
        EXPECT_NE(regions.find(k.reason), std::string::npos) << regions;
        EXPECT_NE(regions.find("the camera starts without regions and rules"), std::string::npos) << regions;
        EXPECT_NE(regions.find("\"regions\":[]"), std::string::npos) << regions;
        EXPECT_TRUE(fake_.cam[0].regions.empty());
        // Regions set then replace the bad file, and the report goes.
        ASSERT_EQ(PostJson("/regions", kSet, &body), 200) << body;
        EXPECT_NE(body.find("\"fileError\":\"\""), std::string::npos) << body;
    }
}

// Records three frames and one alarm event, then reads them back through Playback, and last checks
// that a snapshot keeps the same measurements.
TEST_F(ViewerRegions, ARecordingKeepsTheRegionsAndItsPlaybackShowsThem) {
    std::string body;
    ASSERT_EQ(PostJson("/regions", kSet, &body), 200) << body;
    ASSERT_EQ(Post("/record", &body), 200) << body;
    const std::string name = Text(body, "file");
    // The recording keeps the set it began with: no change meanwhile.
    EXPECT_EQ(PostJson("/regions", R"({"regions":[]})", &body), 409);
    EXPECT_NE(body.find("stop it to change them"), std::string::npos) << body;
    // The refused empty set must not have reached the camera either.
    EXPECT_EQ(fake_.cam[0].regions.size(), 2u);
    std::vector<uint16_t> frame = Uniform(2500);
    frame[0] = 6150;
    for (int k = 0; k < 3; ++k) Deliver(frame);
    FakeCamera& c = fake_.cam[0];
    IrcamAlarmEvent e{};
    e.size = static_cast<int32_t>(sizeof e);
    e.kind = IRCAM_EVENT_STATE;
    e.rule = 0;
    e.state = IRCAM_ALARM_ALARM;
    e.value = 61.5f;
    e.frameNumber = 2;
    // Frame 2's time at 40 ms a frame, 80 ms. The playback counts from the first frame, at 40 ms,
    // so the event appears at 0.04 s.
    e.timestampNs = 2 * 40000000ull;
    c.alarmCallback(c.Handle(), &e, c.alarmContext);
    // The count of recorded frames can lag behind the delivery, so it is awaited before the stop.
    ASSERT_TRUE(Eventually([&] { return Text(Get("/status"), "frames", "\"active\"") == "3"; }));
    ASSERT_EQ(Post("/record/stop", &body), 200) << body;

    std::string error;
    const std::string path = folder_.path + "/" + name;
    auto playback = Playback::Open(path, &error);
    ASSERT_TRUE(playback) << error;
    const std::string regions = playback->Regions().body;
    EXPECT_NE(regions.find("\"name\":\"bearing\",\"shape\":\"rectangle\",\"points\":[[10,20],[30,40]]"),
              std::string::npos)
        << regions;
    EXPECT_NE(regions.find("\"name\":\"hot\",\"region\":0"), std::string::npos) << regions;
    const Reply r = playback->Frame(0, 0ms, "");
    std::string measure;
    // Playback is called directly, without HTTP, so the header is searched for by hand. If it is
    // missing, measure stays empty and the checks below fail.
    for (const auto& [n, v] : r.headers)
        if (n == "X-Measure") measure = v;
    EXPECT_NE(measure.find("{\"version\":0,\"regions\":[{\"pixels\":1,\"min\":20.000,\"max\":61.500"),
              std::string::npos)
        << measure;
    EXPECT_NE(measure.find("\"alarms\":[2]"), std::string::npos) << measure;
    const std::string events = playback->Events(0).body;
    // The event was given the rule's index only; both names come from the set kept with the
    // recording.
    EXPECT_NE(events.find("\"ruleName\":\"hot\",\"regionName\":\"bearing\",\"state\":\"alarm\""), std::string::npos)
        << events;
    EXPECT_NE(events.find("\"seconds\":0.04"), std::string::npos) << events;  // 40 ms after the first frame
    playback->Stop();
    // The snapshot keeps the newest frame's measurement too.
    ASSERT_EQ(Post("/snapshot", &body), 200) << body;
    auto reader = record::RecordingReader::Open(folder_.path + "/" + Text(body, "file"), &error);
    ASSERT_TRUE(reader) << error;
    ASSERT_EQ(reader->regions().size(), 2u);
    ASSERT_TRUE(reader->HasStatistics());
    // Room for one entry per region. The ASSERT on the region count above keeps ReadStatistics
    // from being called with an array of the wrong size.
    IrcamRegionStatistics kept[2];
    ASSERT_TRUE(reader->ReadStatistics(0, kept, &error)) << error;
    // The fake gives each of the two regions its index plus one as the pixel count, so 2 shows
    // that the entries kept their order; the maximum is the same for both.
    EXPECT_EQ(kept[1].pixelCount, 2);
    EXPECT_EQ(kept[1].maximum, 61.5f);
}

}  // namespace
}  // namespace ircam::view
