// viewer_cameras_test.cpp - several cameras in one viewer.
#include "viewer_test_support.h"

namespace ircam::view {
namespace {

using namespace test;

TEST_F(ViewerCameras, EachCameraIsOpenedWithItsAddressFolderAndCallback) {
    // The fixture has opened a viewer with both cameras before the body runs, so these checks look
    // at what that opening passed to the library.
    EXPECT_EQ(fake_.opens, 2);
    EXPECT_EQ(fake_.cam[0].address, "127.0.0.2");
    EXPECT_FALSE(fake_.cam[0].folderGiven);  // the library's folder
    EXPECT_EQ(fake_.cam[1].address, "127.0.0.3");
    EXPECT_EQ(fake_.cam[1].folder, "cal/camera2");
    // Different contexts let a callback tell which camera it was called for.
    EXPECT_NE(fake_.cam[0].context, fake_.cam[1].context);
    // Each camera's messages go to a callback of its own.
    EXPECT_NE(fake_.cam[0].messageCallback, nullptr);
    EXPECT_NE(fake_.cam[0].messageContext, fake_.cam[1].messageContext);
    // A camera is found by its number, counted from 1, or by its address. The result is its index
    // counted from 0, so camera 2 is index 1.
    EXPECT_EQ(viewer_->FindCamera("2"), std::optional<size_t>(1));
    EXPECT_EQ(viewer_->FindCamera("127.0.0.2"), std::optional<size_t>(0));
    EXPECT_EQ(viewer_->FindCamera("3"), std::nullopt);
    EXPECT_EQ(viewer_->CameraList(), "1 (127.0.0.2), 2 (127.0.0.3)");
    // Stop closes each camera once and takes the message handler back.
    StopViewer();
    EXPECT_EQ(fake_.cam[0].closes, 1);
    EXPECT_EQ(fake_.cam[1].closes, 1);
    // The handler must be gone after Stop, or the library could still call into a viewer that has
    // ended.
    EXPECT_EQ(fake_.handler, nullptr);
}

TEST_F(ViewerCameras, RequestsActOnTheCameraTheyNameAndTheFirstByDefault) {
    // Deliver takes the index counted from 0. Camera 2 gets two frames and camera 1 gets one, so
    // an answer from the wrong camera shows in the frame number as well as in the temperature.
    Deliver(Uniform(2500), 0);
    Deliver(Uniform(3000), 1);
    Deliver(Uniform(3100), 1);
    struct FrameCase {
        const char* query;
        const char* id;
        const char* camera;
        const char* max;
    };
    // The fake library reads gray / 100 for the first camera and 100 degrees more for the second:
    // 2500 gives 25 on camera 1, and 3100 gives 131 on camera 2.
    for (const FrameCase& c : {FrameCase{"", "1", "1", "25.000"}, FrameCase{"camera=1", "1", "1", "25.000"},
                               FrameCase{"camera=2", "2", "2", "131.000"},
                               FrameCase{"camera=127.0.0.3", "2", "2", "131.000"}}) {
        auto r = client_->Get((std::string("/frame?wait=0&") + c.query).c_str());
        ASSERT_TRUE(r && r->status == 200) << c.query;
        EXPECT_EQ(r->get_header_value("X-Frame-Id"), c.id) << c.query;
        EXPECT_EQ(r->get_header_value("X-Camera"), c.camera) << c.query;
        EXPECT_EQ(r->get_header_value("X-Max"), c.max) << c.query;
    }
    // The readout converts with the camera's own conversion, from its own frames.
    int status = 0;
    // Frame 1 is asked for although frame 2 is newer, so the gray must be 3000, and 30 + 100 gives
    // 130 degrees.
    EXPECT_EQ(Get("/temperature?camera=2&frame=1&x=0&y=0", &status),
              "{\"frame\":1,\"x\":0,\"y\":0,\"gray\":3000,\"celsius\":130.0000,\"camera\":2,\"object\":{\"emissivity\":1.000,\"reflected\":24.00,\"atmosphere\":24.00,\"transmission\":1.000}}");
    Get("/temperature?frame=2&x=0&y=0", &status);
    EXPECT_EQ(status, 404);  // the first camera has one frame only

    EXPECT_EQ(Post("/focus?type=far&camera=2"), 200);
    EXPECT_EQ(Post("/ambient?celsius=30&camera=127.0.0.3"), 200);
    // The type far reaches the library as 1, and only on the second camera.
    EXPECT_EQ(fake_.cam[1].focus, (std::vector<int32_t>{1}));
    EXPECT_EQ(fake_.cam[1].ambients, (std::vector<float>{30.0f}));
    EXPECT_TRUE(fake_.cam[0].focus.empty());
    EXPECT_TRUE(fake_.cam[0].ambients.empty());

    // Both answers are fetched after the two posts, so the first camera's untouched values show
    // that the posts stayed with camera 2.
    const std::string second = Get("/status?camera=2"), first = Get("/status");
    EXPECT_EQ(Field(second, "selected"), "2");
    EXPECT_EQ(Field(second, "camera", "\"ambient\""), "\"127.0.0.3\"");
    EXPECT_EQ(Field(second, "cameraNumber", "\"ambient\""), "\"FAKE00002\"");
    EXPECT_EQ(Field(second, "framesDelivered"), "43");
    EXPECT_EQ(Field(second, "requested"), "30.0");
    EXPECT_EQ(Field(second, "focus", "\"ambient\""), "\"far sent\"");
    EXPECT_EQ(Field(first, "selected"), "1");
    EXPECT_EQ(Field(first, "requested"), "24.0");
    EXPECT_EQ(Field(first, "focus", "\"ambient\""), "\"\"");
    // Every camera's line, in both.
    for (const std::string& s : {first, second}) {
        // The newest frame is number 1 on the first camera and 2 on the second, whichever camera
        // the status was asked for.
        EXPECT_EQ(Field(s, "frame", "\"cameras\":[{\"camera\":1,"), "1") << s;
        EXPECT_EQ(Field(s, "frame", "{\"camera\":2,"), "2") << s;
        EXPECT_EQ(Field(s, "folder", "{\"camera\":2,"), "\"cal/camera2\"") << s;
        EXPECT_EQ(Field(s, "unroutedDatagrams"), "7") << s;
    }
}

TEST_F(ViewerCameras, ACameraThatIsNotTheViewersIsRefusedWithTheList) {
    struct Case {
        std::string request;
        int status;
        const char* reason;
    };
    const std::string list = "its cameras: 1 (127.0.0.2), 2 (127.0.0.3)";
    // A well-formed number or address that matches no camera gets 404, and 0 is among these
    // because numbering starts at 1. Text that can be neither, such as a word, an empty value or
    // -1, gets 400.
    const Case cases[] = {
        {"GET /frame?camera=3&wait=0", 404, "no camera 3 in this viewer"},
        {"GET /frame?camera=0&wait=0", 404, "no camera 0"},
        {"GET /status?camera=127.0.0.4", 404, "no camera 127.0.0.4"},
        {"GET /temperature?camera=9&frame=1&x=0&y=0", 404, "no camera 9"},
        {"GET /status?camera=first", 400, "camera must be a camera's number"},
        {"GET /status?camera=", 400, "camera must be a camera's number"},
        {"POST /focus?type=near&camera=3", 404, "no camera 3"},
        {"POST /ambient?celsius=30&camera=-1", 400, "camera must be"},
        {"POST /lens-cap?camera=3", 404, "no camera 3"},
        {"POST /lens-cap/cancel?camera=3", 404, "no camera 3"},
    };
    for (const Case& c : cases) {
        // The request line is written out by hand, so one table can hold both GET and POST. The
        // length of 0 tells the server that no body follows.
        const std::string answer = Raw(c.request + " HTTP/1.1\r\nHost: " + Own() + "\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(StatusOf(answer), c.status) << c.request << answer;
        EXPECT_NE(BodyOf(answer).find(c.reason), std::string::npos) << c.request << answer;
        if (c.status == 404) {
            // The list of cameras helps only when the name was well formed, so it is required for
            // 404 and not for 400.
            EXPECT_NE(BodyOf(answer).find(list), std::string::npos) << c.request << answer;
        }
    }
    // A refused request must not fall back to the first camera, so neither camera may have
    // received a command.
    for (const FakeCamera& c : fake_.cam) {
        EXPECT_TRUE(c.focus.empty());
        EXPECT_TRUE(c.ambients.empty());
    }
    // The value is still -1, so no calibration was started on either camera.
    EXPECT_EQ(fake_.lensCamera, -1);
}

TEST_F(ViewerCameras, EachCamerasLensCapRunsOnItsOwnAndItsMessagesNameIt) {
    // The reply 202 comes before the calibration is finished, so the prompt is awaited by polling
    // the status.
    EXPECT_EQ(Post("/lens-cap?camera=2"), 202);
    ASSERT_TRUE(Eventually([&] { return Get("/status").find("\"messages\":[{\"id\":1") != std::string::npos; }));
    // The fake records the index counted from 0, so 1 is camera 2.
    EXPECT_EQ(fake_.lensCamera, 1);
    std::string s = Get("/status");
    // Message 1 appears in the status of the first camera too, so it must carry the number and
    // address of the camera it is about.
    EXPECT_EQ(Field(s, "camera", "\"messages\":[{\"id\":1"), "2") << s;
    EXPECT_EQ(Field(s, "address", "\"messages\":[{\"id\":1"), "\"127.0.0.3\"") << s;
    // The detailed state follows the camera asked for: covering for camera 2 and idle for camera
    // 1. The line in the camera list shows camera 2's state in either answer.
    EXPECT_EQ(Field(Get("/status?camera=2"), "state", "\"lensCap\""), "\"covering\"");
    EXPECT_EQ(Field(s, "state", "\"lensCap\""), "\"idle\"");
    EXPECT_EQ(Field(s, "lensCap", "{\"camera\":2,"), "\"covering\"");
    // The first camera's calibration is its own: it may run meanwhile.
    EXPECT_EQ(Post("/lens-cap?camera=2"), 409);
    // Cancel without a camera means the first one, so it must not reach the calibration running on
    // camera 2.
    EXPECT_EQ(Post("/lens-cap/cancel"), 409);  // none runs on the first
    // Answering the prompt lets the calibration go on, and its state moves from covering to
    // calibrating.
    EXPECT_EQ(Post("/message/answer?id=1"), 200);
    // The move happens on another thread after the answer is accepted, so it is polled for.
    ASSERT_TRUE(Eventually([&] { return Field(Get("/status?camera=2"), "state", "\"lensCap\"") == "\"calibrating\""; }));
    // The completion comes on camera 2's delivery thread, about camera 2.
    fake_.Show(1, tools::kCalibrationDone);
    s = Get("/status?camera=2");
    // The completion is a notice, which needs no answer, so the state can be read as soon as Show
    // returns.
    EXPECT_EQ(Field(s, "state", "\"lensCap\""), "\"done\"");
    EXPECT_EQ(Field(s, "camera", "\"notices\":[{"), "2") << s;
    EXPECT_EQ(Field(Get("/status"), "state", "\"lensCap\""), "\"idle\"");
    // A message about no camera is shown as such.
    auto none = std::async(std::launch::async, [&] { fake_.Show(-1, "x"); });
    // The prompt took number 1 and the completion notice number 2, so this message is number 3.
    // Show runs in the background because it waits for the answer posted below.
    ASSERT_TRUE(Eventually([&] { return Get("/status").find("\"messages\":[{\"id\":3") != std::string::npos; }));
    EXPECT_EQ(Field(Get("/status"), "camera", "\"messages\":[{\"id\":3"), "null");
    EXPECT_EQ(Post("/message/answer?id=3"), 200);
    // Show must return once message 3 is answered.
    ASSERT_EQ(none.wait_for(20s), std::future_status::ready);
    // The messages about camera 2 went through its own callback and are not counted here.
    EXPECT_EQ(fake_.processWide, 1) << "only that one took the process-wide route";
}

TEST_F(ViewerCameras, AMessageWhileACameraOpensIsAboutThatCamera) {
    // The fixture's viewer gives up the fake cameras first, so that the one built below opens them
    // itself.
    StopViewer();
    // The fake now raises a message from inside the second camera's open call.
    fake_.cam[1].messageOnOpen = true;
    ViewerOptions o;
    o.cameras = Two();
    Viewer viewer(FakeApi(), o);
    std::string seen;
    // The page's side: the message waits while IrcamOpen has not returned.
    std::thread page([&] {
        ASSERT_TRUE(Eventually([&] {
            // Status has to work while Open is still running on the other thread. Open cannot
            // return before the message is answered, so one thread could not do both.
            seen = viewer.Status(0).body;
            return seen.find("\"messages\":[{") != std::string::npos;
        }));
        // The new viewer starts its own numbering, so its first message is number 1.
        viewer.AnswerMessage(1);
    });
    std::string error;
    EXPECT_TRUE(viewer.Open(&error)) << error;
    // The page thread writes seen, so it is joined before the text is read.
    page.join();
    EXPECT_EQ(Field(seen, "text", "\"messages\":[{"), "\"open\"") << seen;
    // The message must be tied to camera 2 although the library has not yet returned a handle for
    // it.
    EXPECT_EQ(Field(seen, "camera", "\"messages\":[{"), "2") << seen;
    viewer.Stop();
}

TEST_F(ViewerCameras, ACameraThatCannotBeOpenedClosesTheOthersAndSaysWhy) {
    StopViewer();
    struct Case {
        const char* name;
        int32_t result;           // of the second camera's IrcamOpen
        bool handleApi;
        std::vector<std::string> said;
        int firstCloses;
    };
    // A taken port shows up only at the second camera, when the first is already open and has to
    // be closed again. Without the handle API nothing is opened, so there is nothing to close.
    const Case cases[] = {
        {"port taken", IRCAM_E_PORT_TAKEN, true,
         {"camera 2 (127.0.0.3) could not be opened: port taken (-5)", "ss -ulpn"}, 1},
        {"no handle API", IRCAM_OK, false, {"no handle API (IrcamOpen)"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.cam[1].openResult = c.result;
        // The counters are reset because the fake is shared by both cases and by the fixture's
        // viewer, which has already closed the first camera once.
        fake_.cam[0].closes = 0;
        fake_.opened = 0;
        tools::IrcamApi api = FakeApi();
        // A null entry stands for a library that does not export the function.
        if (!c.handleApi) api.IrcamOpen = nullptr;
        ViewerOptions o;
        o.cameras = Two();
        Viewer viewer(api, o);
        std::string error;
        EXPECT_FALSE(viewer.Open(&error));
        for (const std::string& part : c.said) EXPECT_NE(error.find(part), std::string::npos) << error;
        EXPECT_EQ(fake_.cam[0].closes, c.firstCloses);
        // A failed Open must also take back the message handler, as Stop does.
        EXPECT_EQ(fake_.handler, nullptr);
        // Stop after a failed Open must find nothing left to close, so the count stays as it was.
        viewer.Stop();
        EXPECT_EQ(fake_.cam[0].closes, c.firstCloses);  // closed once only
    }
}

TEST_F(ViewerCameras, ObjectParametersAreTheCamerasAndEveryReadingSaysWhichItUsed) {
    Deliver(Uniform(2500), 1);
    auto frame = [&](const char* query) { return client_->Get((std::string("/frame?wait=0&") + query).c_str()); };
    // This first answer is the baseline: gray 2500 on camera 2 reads 25 + 100 = 125 degrees at
    // emissivity 1.
    auto before = frame("camera=2");
    ASSERT_TRUE(before && before->status == 200);
    EXPECT_EQ(before->get_header_value("X-Max"), "125.000");
    EXPECT_EQ(before->get_header_value("X-Emissivity"), "1.000");
    std::string body;
    // Only two values are sent. The answer lists all four, with the atmosphere and transmission
    // left as they were.
    EXPECT_EQ(Post("/object?emissivity=0.5&reflected=30&camera=2", &body), 200) << body;
    EXPECT_EQ(body, "{\"object\":{\"emissivity\":0.500,\"reflected\":30.00,\"atmosphere\":24.00,\"transmission\":1.000},"
                    "\"camera\":2}");
    // The same frame, asked again, is converted again with the parameters now in force.
    auto after = frame("camera=2");
    ASSERT_TRUE(after && after->status == 200);
    // The number is unchanged, so the new temperature below comes from converting the same frame
    // again and not from a newer one.
    EXPECT_EQ(after->get_header_value("X-Frame-Id"), before->get_header_value("X-Frame-Id"));
    // The fake's reading doubles when emissivity is halved: 125 / 0.5 = 250.
    EXPECT_EQ(after->get_header_value("X-Max"), "250.000");
    EXPECT_EQ(after->get_header_value("X-Emissivity"), "0.500");
    EXPECT_EQ(after->get_header_value("X-Reflected"), "30.00");
    EXPECT_NE(Get("/temperature?camera=2&frame=1&x=5&y=5").find(
                  "\"celsius\":250.0000,\"camera\":2,\"object\":{\"emissivity\":0.500,\"reflected\":30.00"),
              std::string::npos);
    EXPECT_EQ(Field(Get("/status?camera=2"), "emissivity", "\"object\""), "0.500");
    // The first camera keeps its own.
    EXPECT_EQ(fake_.cam[0].object.emissivity, 1.0f);
    EXPECT_EQ(Field(Get("/status"), "emissivity", "\"object\""), "1.000");

    struct Case {
        const char* query;
        int status;
        const char* reason;
    };
    // The first two are numbers that the library turns down, and the answer then quotes the
    // parameters still in force. The next two are not numbers, one gives nothing to change, and
    // the last names a camera that does not exist. The quotes are escaped twice because the values
    // stand as text inside a JSON string.
    const Case cases[] = {
        {"emissivity=2&camera=2", 400, "refused the object parameters"},
        {"emissivity=0&reflected=99&camera=2", 400, "in force: {\\\"emissivity\\\":0.500,\\\"reflected\\\":30.00"},
        {"emissivity=high&camera=2", 400, "emissivity must be a number"},
        {"transmission=&camera=2", 400, "transmission must be a number"},
        {"camera=2", 400, "give emissivity, reflected, atmosphere or transmission"},
        {"emissivity=0.9&camera=5", 404, "no camera 5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Post(std::string("/object?") + c.query, &body), c.status) << c.query;
        EXPECT_NE(body.find(c.reason), std::string::npos) << c.query << ": " << body;
    }
    EXPECT_EQ(fake_.cam[1].object.emissivity, 0.5f);  // nothing refused was applied
    // The second case sent 99 together with a refused emissivity. The value is still 30, so a
    // request is applied whole or not at all.
    EXPECT_EQ(fake_.cam[1].object.reflectedTemperature, 30.0f);
    int status = 0;
    // Reading the address with GET must not change anything, so the method itself is refused.
    Get("/object?emissivity=0.9", &status);
    EXPECT_EQ(status, 405);
}

// A folder of its own for each test, removed afterwards.

}  // namespace
}  // namespace ircam::view
