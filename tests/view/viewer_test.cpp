// viewer_test.cpp - the viewer's cameras from the command line and the page's requests against a fake library on loopback.
#include "viewer_test_support.h"

namespace ircam::view {
namespace {

using namespace test;

// ---- The cameras of the command line ---------------------------------------

TEST(CameraConfig, AnAddressAndAnExistingFolderAreTaken) {
    struct Case {
        const char* text;
        bool ok;
        const char* address;
        const char* folder;  // or a part of the reason
    };
    const Case cases[] = {
        {"127.0.0.2", true, "127.0.0.2", ""},
        {"192.168.1.166:.", true, "192.168.1.166", "."},
        {"127.0.0.3:no-such-folder", false, "", "the calibration folder 'no-such-folder' of camera 127.0.0.3"},
        // Everything after the first colon is the folder.
        {"127.0.0.3:a:b", false, "", "folder 'a:b'"},
        {"127.0.0.3:", false, "", "names no folder"},
        {"", false, "", "'' is not a dotted IPv4 address"},
        {"camera.local", false, "", "not a dotted IPv4 address"},
        {"256.0.0.1", false, "", "not a dotted IPv4 address"},
        {"1.2.3", false, "", "not a dotted IPv4 address"},
        {"1.2.3.4.5", false, "", "not a dotted IPv4 address"},
        {"1.2..4", false, "", "not a dotted IPv4 address"},
        {"0127.0.0.1", false, "", "not a dotted IPv4 address"},
    };
    // For an accepted text the last column is the folder itself, for a refused one a part of the
    // error. An address without a colon gives an empty folder. The part 0127 is refused because
    // some address parsers take a leading zero as octal and would read it as 87.
    for (const Case& c : cases) {
        CameraConfig given;
        std::string error;
        ASSERT_EQ(ParseCameraConfig(c.text, &given, &error), c.ok) << c.text << ": " << error;
        if (c.ok) {
            EXPECT_EQ(given.address, c.address) << c.text;
            EXPECT_EQ(given.folder, c.folder) << c.text;
        } else {
            EXPECT_NE(error.find(c.folder), std::string::npos) << c.text << ": " << error;
        }
    }
}

TEST_F(ViewerRequests, TheNewestFrameComesWithItsTemperaturesAndSpots) {
    EXPECT_EQ(Get("/").find("<title>page</title>") != std::string::npos, true);
    std::vector<uint16_t> frame = Uniform(2500);
    frame[10 * kWidth + 20] = 6000;   // hottest at (20, 10)
    frame[600 * kWidth + 500] = 1000; // coldest at (500, 600)
    Deliver(Uniform(9999));           // an older frame, skipped
    Deliver(frame);
    auto r = client_->Get("/frame?after=0&wait=1000");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    // The older frame would show as 99.990 degrees in X-Max, so the headers below also prove that
    // it was skipped.
    EXPECT_EQ(r->get_header_value("X-Frame-Id"), "2");
    EXPECT_EQ(r->get_header_value("X-Max"), "60.000");
    EXPECT_EQ(r->get_header_value("X-Max-At"), "20,10");
    EXPECT_EQ(r->get_header_value("X-Min"), "10.000");
    EXPECT_EQ(r->get_header_value("X-Min-At"), "500,600");
    EXPECT_EQ(r->get_header_value("X-Centre"), "25.000");
    // One float per pixel without any framing: 327680 * 4 = 1310720 bytes.
    ASSERT_EQ(r->body.size(), static_cast<size_t>(kPixels) * sizeof(float));
    std::vector<float> celsius(kPixels);
    std::memcpy(celsius.data(), r->body.data(), r->body.size());
    EXPECT_EQ(celsius[10 * kWidth + 20], 60.0f);  // row-major, 512 a row
    EXPECT_EQ(celsius[1], 25.0f);

    // Nothing newer than frame 2 yet: no content after the wait.
    auto none = client_->Get("/frame?after=2&wait=50");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 204);
}

TEST_F(ViewerRequests, ATemperatureIsReadFromTheFrameOfItsNumber) {
    std::vector<uint16_t> first = Uniform(2000), second = Uniform(3000);
    // 3456 reads 34.56 degrees. An answer taken from the newer frame would give 30 at the same
    // place.
    first[300 * kWidth + 160] = 3456;
    Deliver(first);
    Deliver(second);  // newer, but the page still shows frame 1
    int status = 0;
    EXPECT_EQ(Get("/temperature?frame=1&x=160&y=300", &status),
              "{\"frame\":1,\"x\":160,\"y\":300,\"gray\":3456,\"celsius\":34.5600,\"camera\":1,\"object\":{\"emissivity\":1.000,\"reflected\":24.00,\"atmosphere\":24.00,\"transmission\":1.000}}");
    EXPECT_EQ(status, 200);
    struct Case {
        const char* query;
        int status;
    };
    // 404 is for a frame that is not held: 9 has not come, and 0 is never used. 400 is for a bad
    // question: x ends at 511 and y at 639, and a missing y is not taken as 0.
    const Case cases[] = {{"frame=9&x=1&y=1", 404},  {"frame=0&x=1&y=1", 404},   {"frame=1&x=512&y=0", 400},
                          {"frame=1&x=0&y=640", 400}, {"frame=1&x=-1&y=0", 400}, {"frame=1&x=1", 400}};
    for (const Case& c : cases) {
        Get(std::string("/temperature?") + c.query, &status);
        EXPECT_EQ(status, c.status) << c.query;
    }
}

TEST_F(ViewerRequests, StatusCarriesTheStatisticsAndTheCalibration) {
    Deliver(Uniform(2500));
    // The values follow from the fake: 1500000 ns are 1.500 ms, and the polynomial gives gray 5000
    // for the room, because 24 is its reference temperature.
    const std::string s = Get("/status");
    for (const char* part : {"\"framesDelivered\":42", "\"latencyMs\":1.500", "\"frame\":1",
                             "\"cameraNumber\":\"FAKE00001\"", "\"room\":{\"celsius\":24.0,\"gray\":5000}",
                             "\"lensCap\":{\"state\":\"idle\",\"ok\":0,\"detail\":\"\"}", "\"messages\":[]",
                             "\"notices\":[]", "\"camera\":\"127.0.0.2\""})
        EXPECT_NE(s.find(part), std::string::npos) << part << " in " << s;
    const std::string p = Get("/palette/iron");
    EXPECT_EQ(p.rfind("{\"name\":\"iron\",\"colours\":[[0,0,12],", 0), 0u) << p.substr(0, 60);
    EXPECT_EQ(std::count(p.begin(), p.end(), '['), 257);  // the list and 256 colours
    int status = 0;
    Get("/palette/rainbow", &status);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(Get("/palettes"), "[\"iron\",\"inferno\",\"gray\"]");
}

TEST_F(ViewerRequests, TheLensCapPromptWaitsForThePageAndTheCompletionIsANotice) {
    StopViewer();
    StartViewer(60000ms);  // a message left waiting would hold its thread for a minute
    EXPECT_EQ(Post("/lens-cap"), 202);
    ASSERT_TRUE(Eventually([&] { return LensCapIs("covering"); }));
    EXPECT_EQ(Post("/lens-cap"), 409);  // one at a time
    // The state is set before the calibration's own thread shows the prompt.
    std::string s;
    EXPECT_TRUE(Eventually([&] {
        s = Get("/status");
        return s.find("\"text\":\"请盖上摄像头镜头盖后, 按确定\"") != std::string::npos;
    })) << s;
    EXPECT_NE(s.find("\"id\":1"), std::string::npos) << s;
    EXPECT_FALSE(fake_.beginReturned);
    EXPECT_EQ(Post("/message/answer?id=2"), 404);
    EXPECT_EQ(Post("/message/answer?id=1"), 200);
    ASSERT_TRUE(Eventually([&] { return fake_.beginReturned.load(); }));
    // The viewer records the new state once the library's call has returned to it.
    EXPECT_TRUE(Eventually([&] { return LensCapIs("calibrating"); }));

    // The library's delivery thread shows the completion: it only informs,
    // so the viewer returns at once and the frames go on.
    auto delivery = std::async(std::launch::async, [&] { fake_.Show(0, tools::kCalibrationDone); });
    ASSERT_EQ(delivery.wait_for(20s), std::future_status::ready) << "the completion message held the delivery thread";
    fake_.lensOk = 1;
    s = Get("/status");
    EXPECT_NE(s.find("\"lensCap\":{\"state\":\"done\",\"ok\":1"), std::string::npos) << s;
    EXPECT_NE(s.find("\"messages\":[]"), std::string::npos) << s;
    EXPECT_NE(s.find("\"notices\":[{\"id\":2,\"caption\":\"提示\",\"text\":\"校验完成\",\"english\":\"the library's "
                     "English of the completion\""),
              std::string::npos)
        << s;
    EXPECT_EQ(Post("/message/answer?id=2"), 404);  // nothing to answer
    // A new calibration may start once the last one has ended.
    ASSERT_TRUE(Eventually([&] { return Post("/lens-cap") == 202; }));
    ASSERT_TRUE(Eventually([&] { return Get("/status").find("\"id\":3") != std::string::npos; }));
    EXPECT_EQ(Post("/message/answer?id=3"), 200);
}

TEST_F(ViewerRequests, ALensCapCalibrationWithoutFramesIsGivenUp) {
    StopViewer();
    // The second limit is the one at work: 300 ms without a frame once the prompt is answered,
    // which the reason below gives as 0.3 s.
    StartViewer(10000ms, 300ms);
    Deliver(Uniform(2500));  // one frame, then the camera is gone
    EXPECT_EQ(Post("/lens-cap"), 202);
    ASSERT_TRUE(Eventually([&] { return Get("/status").find("\"id\":1") != std::string::npos; }));
    EXPECT_EQ(Post("/message/answer?id=1"), 200);
    ASSERT_TRUE(Eventually([&] { return LensCapIs("failed"); }));
    const std::string s = Get("/status");
    EXPECT_NE(s.find("\"detail\":\"no frame from 127.0.0.2 for 0.3 s: the calibration needs 60"), std::string::npos)
        << s;
    // Another try is taken.
    EXPECT_EQ(Post("/lens-cap"), 202);
    ASSERT_TRUE(Eventually([&] { return Get("/status").find("\"id\":2") != std::string::npos; }));
    EXPECT_EQ(Post("/message/answer?id=2"), 200);
}

TEST_F(ViewerRequests, ALensCapCalibrationIsCancelledFromThePage) {
    struct Case {
        const char* name;
        bool answerPrompt;  // cancel while calibrating, else while the prompt is open
    };
    for (const Case c : {Case{"the prompt open", false}, Case{"calibrating", true}}) {
        SCOPED_TRACE(c.name);
        // Left at true from the first round, it would satisfy the wait for the library's thread
        // before that thread had been released.
        fake_.beginReturned = false;
        // Posted until accepted: the thread of the round before may still be finishing, and until
        // then the viewer refuses a second calibration.
        ASSERT_TRUE(Eventually([&] { return Post("/lens-cap") == 202; }));
        ASSERT_TRUE(Eventually([&] { return Get("/status").find("\"messages\":[{") != std::string::npos; }));
        if (c.answerPrompt) {
            const std::string s = Get("/status");
            const char* open = "\"messages\":[{\"id\":";
            // Cuts the number out of the answer, from the end of the opening text to the next
            // comma. It is not fixed, because the count of messages goes on from the first round.
            const size_t at = s.find(open) + std::strlen(open);
            EXPECT_EQ(Post("/message/answer?id=" + s.substr(at, s.find(',', at) - at)), 200);
            ASSERT_TRUE(Eventually([&] { return LensCapIs("calibrating"); }));
        }
        std::string body;
        EXPECT_EQ(Post("/lens-cap/cancel", &body), 200) << body;
        EXPECT_TRUE(LensCapIs("cancelled"));
        // The library's thread is released from the prompt.
        ASSERT_TRUE(Eventually([&] { return fake_.beginReturned.load(); }));
        EXPECT_NE(Get("/status").find("\"messages\":[]"), std::string::npos);
        // The state is cancelled already, so there is nothing left to cancel.
        EXPECT_EQ(Post("/lens-cap/cancel"), 409);
    }
}

TEST_F(ViewerRequests, AnUnansweredPromptDoesNotHoldTheLibraryForEver) {
    StopViewer();
    StartViewer(100ms);
    EXPECT_EQ(Post("/lens-cap"), 202);
    // Nobody answers. The bridge's limit of 100 ms makes the message handler return, and with it
    // the library's call that had shown the prompt.
    ASSERT_TRUE(Eventually([&] { return fake_.beginReturned.load(); }, 5000ms));
    EXPECT_NE(Get("/status").find("\"lastMessage\":\"message 1 timed out\""), std::string::npos);
}

TEST_F(ViewerRequests, StopReleasesAPromptAndClosesTheSession) {
    EXPECT_EQ(Post("/lens-cap"), 202);
    ASSERT_TRUE(Eventually([&] { return Get("/status").find("\"id\":1") != std::string::npos; }));
    StopViewer();  // would hang on the prompt if Stop did not release it
    // StopViewer has returned, so no waiting is needed here: the library's call must have come
    // back before Stop was through.
    EXPECT_TRUE(fake_.beginReturned);
    EXPECT_EQ(fake_.cam[0].closes, 1);
}

TEST_F(ViewerRequests, FocusAndAmbientCallTheLibraryOnlyWithValidValues) {
    struct Case {
        const char* type;
        int status;
    };
    // The three names reach the library as 0, 1 and 2. The fourth is refused before any call, so
    // the list below has three entries and not four.
    for (const Case& c : {Case{"near", 200}, Case{"far", 200}, Case{"auto", 200}, Case{"sideways", 400}})
        EXPECT_EQ(Post(std::string("/focus?type=") + c.type), c.status) << c.type;
    EXPECT_EQ(fake_.cam[0].focus, (std::vector<int32_t>{0, 1, 2}));

    // Too low, too high, not a number, empty, and a number with text behind it. None of them may
    // reach the library.
    for (const char* bad : {"4.9", "40.1", "nan", "", "24C"}) EXPECT_EQ(Post(std::string("/ambient?celsius=") + bad), 400) << bad;
    EXPECT_TRUE(fake_.cam[0].ambients.empty());
    std::string body;
    EXPECT_EQ(Post("/ambient?celsius=30", &body), 200);
    EXPECT_EQ(fake_.cam[0].ambients, (std::vector<float>{30.0f}));
    // The fake library loads no calibration set.
    EXPECT_EQ(body, "{\"requested\":30.0,\"inUse\":\"none\",\"camera\":1}");
    EXPECT_NE(Get("/status").find("\"ambient\":{\"requested\":30.0"), std::string::npos);
}

// The status line's code of a raw answer; 0 when there is none.

TEST_F(ViewerRequests, OnlyTheViewersOwnAddressAndPageAreServed) {
    const std::string own = Own(), port = std::to_string(port_);
    // The right address with the wrong port: the port belongs to the comparison, both in Host and
    // in Origin.
    const std::string other = "127.0.0.1:" + std::to_string(port_ + 1);
    struct Case {
        std::string request;
        int status;
    };
    // Each ambient request has a temperature of its own, from 25 to 33, so the fake's list
    // afterwards tells exactly which ones got through: 25, 26 and 27. The Origin with https shows
    // that the scheme is compared as well.
    const Case cases[] = {
        {"GET /status HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 200},
        {"GET /status HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 200},
        {"GET /status HTTP/1.1\r\nHost: LocalHost:" + port + "\r\n\r\n", 200},
        // Another name for this address: a page of another site after DNS rebinding.
        {"GET /status HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n", 403},
        {"GET / HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n", 403},
        {"GET /status HTTP/1.1\r\nHost: " + other + "\r\n\r\n", 403},
        {"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403},
        {"GET /status HTTP/1.0\r\n\r\n", 403},
        {"POST /ambient?celsius=30 HTTP/1.1\r\nHost: evil.example:" + port +
             "\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n",
         403},
        // A form or a script of another site posting to the right address.
        {"POST /ambient?celsius=31 HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n",
         403},
        {"POST /focus?type=near HTTP/1.1\r\nHost: " + own + "\r\nOrigin: null\r\nContent-Length: 0\r\n\r\n", 403},
        {"POST /lens-cap HTTP/1.1\r\nHost: " + own + "\r\nOrigin: https://" + own + "\r\nContent-Length: 0\r\n\r\n", 403},
        {"POST /ambient?celsius=32 HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://" + other + "\r\nContent-Length: 0\r\n\r\n",
         403},
        // The viewer's own page, by either name, and a tool that sends no Origin.
        {"POST /ambient?celsius=25 HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://" + own + "\r\nContent-Length: 0\r\n\r\n",
         200},
        {"POST /ambient?celsius=26 HTTP/1.1\r\nHost: localhost:" + port + "\r\nOrigin: http://localhost:" + port +
             "\r\nContent-Length: 0\r\n\r\n",
         200},
        {"POST /ambient?celsius=27 HTTP/1.1\r\nHost: " + own + "\r\nContent-Length: 0\r\n\r\n", 200},
        // Reads may come from anywhere on this machine; the browser keeps them from other sites.
        {"GET /status HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://evil.example\r\n\r\n", 200},
        // What changes something is a POST only.
        {"GET /ambient?celsius=33 HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 405},
        {"GET /focus?type=near HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 405},
        {"GET /lens-cap HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 405},
        {"GET /lens-cap/cancel HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 405},
        {"GET /message/answer?id=1 HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 405},
    };
    for (const Case& c : cases) {
        const std::string answer = Raw(c.request);
        EXPECT_EQ(StatusOf(answer), c.status) << c.request << answer;
        if (c.status >= 400) {
            EXPECT_NE(BodyOf(answer).find("{\"error\":\""), std::string::npos) << answer;
        }
        if (c.status == 405) {
            // HTTP asks a 405 answer to name the methods that are allowed in its Allow header.
            EXPECT_NE(answer.find("Allow: POST"), std::string::npos) << answer;
        }
    }
    // Only the refused requests reached nothing.
    EXPECT_EQ(fake_.cam[0].ambients, (std::vector<float>{25.0f, 26.0f, 27.0f}));
    EXPECT_TRUE(fake_.cam[0].focus.empty());
    EXPECT_EQ(fake_.opens, 1);
    EXPECT_TRUE(Eventually([&] { return LensCapIs("idle"); }));
}

TEST_F(ViewerRequests, MalformedNumbersAndBarePostsAreAnsweredWithAReason) {
    Deliver(Uniform(2500));
    struct Case {
        const char* query;
        const char* reason;  // empty: a frame
    };
    // Exponents and signs are refused, though a lenient number parser would take 1e3 or -5.
    // Leaving after out is allowed and means that no frame has been seen, so the last case gets
    // frame 1 as well.
    const Case cases[] = {{"after=abc", "after must be a frame number"}, {"after=-5", "after must be a frame number"},
                          {"after=", "after must be a frame number"},     {"after=1e3", "after must be a frame number"},
                          {"wait=soon", "wait must be a whole number"},   {"run=not-a-run", "run must be the viewer"},
                          {"after=0&wait=0", ""},                         {"wait=0", ""}};
    for (const Case& c : cases) {
        auto r = client_->Get((std::string("/frame?") + c.query).c_str());
        ASSERT_TRUE(r) << c.query;
        if (*c.reason) {
            EXPECT_EQ(r->status, 400) << c.query;
            EXPECT_NE(r->body.find(c.reason), std::string::npos) << c.query << ": " << r->body;
        } else {
            EXPECT_EQ(r->status, 200) << c.query;
            EXPECT_EQ(r->get_header_value("X-Frame-Id"), "1");
        }
    }
    // A POST without a body or its length (curl -X POST): the parameters are
    // in the query, so it is taken at once.
    const std::string own = Own();
    const auto start = std::chrono::steady_clock::now();
    std::string answer = Raw("POST /focus?type=far HTTP/1.1\r\nHost: " + own + "\r\n\r\n");
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    // Raw gives up after 5 s of silence, so a limit of 4 s tells an immediate answer from one that
    // waited for a body.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the POST waited for a body";
    EXPECT_EQ(fake_.cam[0].focus, (std::vector<int32_t>{1}));
    answer = Raw("POST /ambient HTTP/1.1\r\nHost: " + own + "\r\n\r\n");
    EXPECT_EQ(StatusOf(answer), 400);
    EXPECT_EQ(BodyOf(answer), "{\"error\":\"give the ambient temperature as celsius=T\"}");
    // A body is read and set aside, and the connection stays in step.
    answer = Raw("POST /focus?type=auto HTTP/1.1\r\nHost: " + own + "\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    answer = Raw("GET /nowhere HTTP/1.1\r\nHost: " + own + "\r\n\r\n");
    EXPECT_EQ(StatusOf(answer), 404);
    EXPECT_EQ(BodyOf(answer), "{\"error\":\"no such resource: /nowhere\"}");
}

TEST_F(ViewerRequests, FrameNumbersBelongToTheViewersRun) {
    const std::string run = viewer_->Run();
    EXPECT_EQ(run.size(), 16u);
    auto status = client_->Get("/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->get_header_value("X-Viewer-Run"), run);
    EXPECT_NE(status->body.find("\"run\":\"" + run + "\""), std::string::npos);
    // Every answer carries the run, errors too.
    for (const char* path : {"/frame?after=abc", "/nowhere", "/lens-cap"}) {
        // The three paths end in 400, 404 and 405: the header has to be on answers that never
        // reach the work of a route.
        auto r = client_->Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->get_header_value("X-Viewer-Run"), run) << path;
    }
    Deliver(Uniform(2500));
    // A page of this run that has frame 1 waits for frame 2.
    auto own = client_->Get(("/frame?after=1&wait=50&run=" + run).c_str());
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 204);
    EXPECT_EQ(own->get_header_value("X-Viewer-Run"), run);
    // A page left open across a restart asks with an earlier run's numbers:
    // it gets this run's newest frame at once.
    const std::string earlier = run == "0123456789abcdef" ? "fedcba9876543210" : "0123456789abcdef";
    // Within the same run, 500 would be ahead of the newest frame, and the request would wait 5 s
    // and end with 204. For another run the number means nothing and is set aside.
    auto restarted = client_->Get(("/frame?after=500&wait=5000&run=" + earlier).c_str());
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->status, 200);
    EXPECT_EQ(restarted->get_header_value("X-Frame-Id"), "1");
    EXPECT_EQ(restarted->get_header_value("X-Viewer-Run"), run);
    int code = 0;
    Get("/temperature?frame=1&x=1&y=1&run=" + earlier, &code);
    // Refused although this run has a frame 1 too: the page means a different picture, and a
    // temperature from this one would look right and be wrong.
    EXPECT_EQ(code, 409);
    Get("/temperature?frame=1&x=1&y=1&run=" + run, &code);
    EXPECT_EQ(code, 200);

    // The next run has a run of its own, and its port may be taken again at once.
    const int port = port_;
    StopViewer();
    server_ = std::make_unique<httplib::Server>();
    // Has to come before the bind: httplib applies its socket options while it binds, and they
    // decide whether a port can be taken again or shared.
    Configure(*server_);
    ASSERT_TRUE(server_->bind_to_port("127.0.0.1", port));
    Viewer next(FakeApi(), ViewerOptions{});
    // The run belongs to the object from its construction on; this viewer is never opened.
    EXPECT_NE(next.Run(), run);
    // A second program cannot share the port of a running viewer.
    httplib::Server second;
    Configure(second);
    // The new server_ is bound but does not listen yet, and that is enough to keep a second one
    // out.
    EXPECT_FALSE(second.bind_to_port("127.0.0.1", port));
}

TEST_F(ViewerRequests, TheAgeOfTheNewestFrameIsGiven) {
    EXPECT_NE(Get("/status").find("\"frameAgeMs\":null"), std::string::npos);
    Deliver(Uniform(2500));
    // The camera stops: the frame grows older.
    auto age = [&] {
        const std::string s = Get("/status");
        const size_t at = s.find("\"frameAgeMs\":");
        // 13 is the length of the name with its quotes and colon. The word null would read as 0,
        // so the age is asked for only after a frame has come.
        return at == std::string::npos ? -1 : std::atoi(s.c_str() + at + 13);
    };
    const int first = age();
    EXPECT_GE(first, 0);
    // Measured against the first reading and not against zero, so a slow first answer does not
    // matter.
    ASSERT_TRUE(Eventually([&] { return age() > first + 200; }));
    auto r = client_->Get("/frame?after=0");
    ASSERT_TRUE(r);
    EXPECT_GT(std::atoi(r->get_header_value("X-Frame-Age-Ms").c_str()), first + 200);
    // A new frame starts the age again: it is no older than the time since
    // it was delivered, however long the answer took.
    const auto delivered = std::chrono::steady_clock::now();
    // The clock is read before the delivery and again after the answer, so the span cannot be
    // shorter than the frame's age. The 1 below allows for rounding to whole milliseconds.
    Deliver(Uniform(2500));
    const int again = age();
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - delivered).count();
    EXPECT_GE(again, 0);
    EXPECT_LE(again, since + 1);
}

TEST_F(ViewerRequests, PagesWaitingForFramesHoldUpNoOtherRequest) {
    Deliver(Uniform(2500));
    constexpr int kPages = 32;
    std::vector<std::thread> pages;
    std::atomic<int> framesGot{0};
    for (int k = 0; k < kPages; ++k) {
        pages.emplace_back([&] {
            // A client of its own means a connection of its own. Requests through one shared
            // client would follow each other and never wait side by side.
            httplib::Client page("127.0.0.1", port_);
            page.set_read_timeout(10, 0);
            // Waits for frame 2 as the page does: the viewer ends a wait
            // after 5 s, and the page asks again, here for at most 60 s.
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (std::chrono::steady_clock::now() < deadline) {
                auto r = page.Get("/frame?after=1&wait=5000");
                if (r && r->status == 200) {
                    ++framesGot;
                    return;
                }
                // A 204 means that the wait ran out, and the loop asks again. Anything else ends
                // this page without its frame, which the count at the end shows.
                if (!r || r->status != 204) return;
            }
        });
    }
    // The result is kept and checked after the join. An ASSERT here would leave the test with
    // running threads, and destroying a thread that has not been joined ends the program. The
    // comma in the text keeps 32 from matching a longer number.
    const bool allWaiting = Eventually([&] { return Get("/status").find("\"waiting\":32,") != std::string::npos; }, 20000ms);
    // Each request on a connection of its own, as another page's would be,
    // answered while every page still waits (their frame comes only after
    // these): a request held up behind the waiting pages would time out.
    int answeredWhileWaiting = 0;
    for (int k = 0; k < 7; ++k) {
        httplib::Client other("127.0.0.1", port_);
        other.set_read_timeout(10, 0);
        auto r = other.Get("/status");
        EXPECT_TRUE(r && r->status == 200);
        if (r && r->body.find("\"waiting\":32,") != std::string::npos) ++answeredWhileWaiting;
    }
    // Comes only after the seven requests, since a frame would end the waits they are to be
    // measured against.
    Deliver(Uniform(2600));  // the waiting pages get their frame
    for (std::thread& t : pages) t.join();
    EXPECT_TRUE(allWaiting) << "fewer than " << kPages << " requests waited at once";
    EXPECT_EQ(answeredWhileWaiting, 7) << "requests answered while " << kPages << " pages waited";
    EXPECT_EQ(framesGot, kPages);
}

TEST_F(ViewerRequests, TheSetInUseIsTheLibrarysOwnAccountWhenItGivesOne) {
    // The fixture's viewer has to go first: this sets the fake's slots back, so the viewer built
    // below gets the first one.
    StopViewer();
    tools::IrcamApi api = FakeApi();
    api.IrcamGetCalibrationStatus = [](IrcamCamera*, IrcamCalibrationStatus* s, int32_t size) -> int32_t {
        *s = IrcamCalibrationStatus{};
        s->source = IRCAM_CALIBRATION_INTERPOLATED;
        s->fileCount = 2;
        std::strcpy(s->fileName[0], "kivset200.kiv");
        std::strcpy(s->fileName[1], "kivset300.kiv");
        return size;
    };
    Viewer viewer(api, ViewerOptions{});
    std::string error;
    ASSERT_TRUE(viewer.Open(&error)) << error;
    // The method counts cameras from 0, the answer from 1. It is called directly, without a server
    // in between.
    EXPECT_EQ(viewer.Ambient(0, 25.0).body,
              "{\"requested\":25.0,\"inUse\":\"interpolated between kivset200.kiv and kivset300.kiv\",\"camera\":1}");
    viewer.Stop();
}

TEST_F(ViewerRequests, AFrameMayBeThinnedToEveryStepthPixel) {
    std::vector<uint16_t> frame = Uniform(2500);
    // Both coordinates are multiples of 4, so the pixel is kept and lands at (3, 2) of the thinned
    // frame, index 2 * 128 + 3.
    frame[8 * kWidth + 12] = 4000;   // (12, 8): kept by step 4
    frame[9 * kWidth + 13] = 6000;   // (13, 9): the hottest, not among the pixels kept
    Deliver(frame);
    auto r = client_->Get("/frame?step=4");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    // 512 / 4 columns and 640 / 4 rows.
    EXPECT_EQ(r->get_header_value("X-Width"), "128");
    EXPECT_EQ(r->get_header_value("X-Height"), "160");
    // The spots are the whole frame's, in its own coordinates.
    EXPECT_EQ(r->get_header_value("X-Max"), "60.000");
    EXPECT_EQ(r->get_header_value("X-Max-At"), "13,9");
    ASSERT_EQ(r->body.size(), 128u * 160u * sizeof(float));
    std::vector<float> thinned(128 * 160);
    std::memcpy(thinned.data(), r->body.data(), r->body.size());
    EXPECT_EQ(thinned[2 * 128 + 3], 40.0f);
    // One value differs, the 40. The 60 at (13, 9) is missing from the body although X-Max reports
    // it.
    EXPECT_EQ(std::count(thinned.begin(), thinned.end(), 25.0f), 128 * 160 - 1);
    for (const char* step : {"3", "16", "0", "x"}) {
        int status = 0;
        EXPECT_NE(Get(std::string("/frame?step=") + step, &status).find("step must be 1, 2, 4 or 8"), std::string::npos);
        EXPECT_EQ(status, 400) << step;
    }
}

}  // namespace
}  // namespace ircam::view
