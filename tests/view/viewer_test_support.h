// viewer_test_support.h - what the viewer's tests share: a fake library
// of up to three cameras, the viewer started over it on loopback (the
// fixtures), and small helpers.
#ifndef IRCAM_TESTS_VIEW_VIEWER_TEST_SUPPORT_H
#define IRCAM_TESTS_VIEW_VIEWER_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ircam_api.h"
#include "common/messages.h"
#include "crafted_recordings.h"
#include "frame_store.h"
#include "message_bridge.h"
#include "playback.h"
#include "recording.h"
#include "region_set.h"
#include "render.h"
#include "server.h"
#include "viewer.h"

namespace ircam::view::test {

using namespace std::chrono_literals;

inline std::vector<uint16_t> Uniform(uint16_t v) { return std::vector<uint16_t>(kPixels, v); }

// Waits (bounded) until condition holds.
template <typename F>
inline bool Eventually(F condition, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The English as a library gives it (IrcamMessageEnglish): the viewer shows
// what the library says, and has no table of its own.
inline const char* IRCAM_CALL FakeEnglish(const char* text) {
    if (std::strcmp(text, tools::kCoverPrompt) == 0) return "the library's English of the prompt";
    if (std::strcmp(text, tools::kCalibrationDone) == 0) return "the library's English of the completion";
    return nullptr;
}

// ---- The page's requests against a fake library -----------------------------

// The fake library: up to three cameras opened through the handle API,
// frames pushed by the test, temperature = gray / 100 + 100 k for camera
// index k (so 2500 is 25.0 degrees on the first camera, 125.0 on the
// second), the messages given as the library gives them: a camera's to its
// own callback while it has one, the others to the process-wide handler.
struct FakeCamera {
    std::string address, folder;
    bool folderGiven = false;
    IrcamFrameCallback callback = nullptr;
    void* context = nullptr;
    std::atomic<int> closes{0};
    std::vector<int32_t> focus;
    std::vector<float> ambients;
    int32_t openResult = IRCAM_OK;  // what IrcamOpen gives for this camera
    IrcamObjectParameters object{1.0f, 24.0f, 24.0f, 1.0f};
    bool messageOnOpen = false;     // IrcamOpen shows a message (blocking) about the camera it opens
    uint64_t frames = 0;
    IrcamAlarmCallback alarmCallback = nullptr;
    void* alarmContext = nullptr;
    IrcamMessageCallback messageCallback = nullptr;  // from its open to its close
    void* messageContext = nullptr;
    std::vector<IrcamRegion> regions;  // as IrcamSetRegions set them
    std::vector<IrcamAlarmRule> rules;
    std::atomic<int> regionSets{0};
    std::atomic<int> ruleSets{0};
    int32_t roomGray = -2;             // as IrcamSetRegionRoomGray set it
    IrcamCamera* Handle() { return reinterpret_cast<IrcamCamera*>(this); }
};
constexpr int kFakeCameras = 3;
struct FakeLibrary {
    FakeCamera cam[kFakeCameras];
    int opened = 0;  // cameras IrcamOpen gave
    std::atomic<int> opens{0};
    IrcamMessageCallback handler = nullptr;
    void* handlerContext = nullptr;
    std::atomic<int> handlerSets{0};
    CameraParams params{};
    std::atomic<int> lensOk{0};
    std::atomic<bool> beginReturned{false};
    std::atomic<int> lensCamera{-1};  // the camera IrcamBeginLensCap was given last
    std::string number;               // when set, every camera's number (as a calibration file holds it)
    std::atomic<int> processWide{0};  // messages the process-wide handler got
    // A message as the library gives it, about camera k (-1: none).
    void Show(int k, const char* text) {
        const char* caption = "\xcc\xe1\xca\xbe";  // "提示"
        if (k >= 0 && cam[k].messageCallback != nullptr) {
            cam[k].messageCallback(cam[k].Handle(), text, caption, 0, cam[k].messageContext);
            return;
        }
        ++processWide;
        handler(k < 0 ? nullptr : cam[k].Handle(), text, caption, 0, handlerContext);
    }
};
inline FakeLibrary* g_fake = nullptr;

inline int IndexOf(IrcamCamera* handle) {
    for (int k = 0; k < kFakeCameras; ++k)
        if (g_fake->cam[k].Handle() == handle) return k;
    return -1;
}

inline tools::IrcamApi FakeApi() {
    tools::IrcamApi api;
    api.IrcamOpen = [](const IrcamCameraOptions* o, IrcamCamera** handle) -> int32_t {
        if (g_fake->opened >= kFakeCameras) return IRCAM_E_RESOURCES;
        FakeCamera& c = g_fake->cam[g_fake->opened];
        c.address = o->address;
        c.folderGiven = o->calibrationFolder != nullptr;
        c.folder = c.folderGiven ? o->calibrationFolder : "";
        c.callback = o->callback;
        c.context = o->context;
        c.alarmCallback = o->alarmCallback;
        c.alarmContext = o->alarmContext;
        c.messageCallback = o->messageCallback;
        c.messageContext = o->messageContext;
        ++g_fake->opens;
        // The library speaks about a camera before its handle is given.
        if (c.messageOnOpen) g_fake->Show(g_fake->opened, "open");
        if (c.openResult != IRCAM_OK) {
            c.messageCallback = nullptr;
            return c.openResult;
        }
        *handle = c.Handle();
        ++g_fake->opened;
        return IRCAM_OK;
    };
    api.IrcamClose = [](IrcamCamera* h) -> int32_t {
        const int k = IndexOf(h);
        if (k < 0) return IRCAM_E_HANDLE;
        g_fake->cam[k].messageCallback = nullptr;
        ++g_fake->cam[k].closes;
        return IRCAM_OK;
    };
    api.IrcamResultText = [](int32_t rc) -> const char* { return rc == IRCAM_E_PORT_TAKEN ? "port taken" : "other"; };
    api.IrcamMessageEnglish = FakeEnglish;
    api.IrcamSetMessageHandler = [](IrcamMessageCallback h, void* context) {
        g_fake->handler = h;
        g_fake->handlerContext = context;
        ++g_fake->handlerSets;
    };
    api.IrcamGetCameraParameters = [](IrcamCamera*, CameraParams* p, int32_t size) -> int32_t {
        std::memcpy(p, &g_fake->params, static_cast<size_t>(size));
        return size;
    };
    api.IrcamGetCameraNumber = [](IrcamCamera* h, char* b, int32_t) -> int32_t {
        if (!g_fake->number.empty())
            std::snprintf(b, 10, "%s", g_fake->number.c_str());
        else
            std::snprintf(b, 10, "FAKE0000%c", static_cast<char>('1' + IndexOf(h)));  // 9 characters
        return IRCAM_OK;
    };
    api.IrcamGetCalibrationStatus = [](IrcamCamera*, IrcamCalibrationStatus* s, int32_t size) -> int32_t {
        *s = IrcamCalibrationStatus{};  // nothing loaded
        return size;
    };
    api.IrcamSetRoomTemperature = [](IrcamCamera*, float) -> int32_t { return IRCAM_OK; };
    // The object step of the fake: a division by the emissivity.
    api.IrcamGetTemperatureMap = [](IrcamCamera* h, const uint16_t* g, float* t, int32_t n, uint16_t) -> int32_t {
        const float offset = 100.0f * static_cast<float>(IndexOf(h));
        const float e = g_fake->cam[IndexOf(h)].object.emissivity;
        for (int32_t i = 0; i < n; ++i) t[i] = (static_cast<float>(g[i]) / 100.0f + offset) / e;
        return n;
    };
    api.IrcamGetObjectParameters = [](IrcamCamera* h, IrcamObjectParameters* p, int32_t) -> int32_t {
        *p = g_fake->cam[IndexOf(h)].object;
        return IRCAM_OK;
    };
    api.IrcamSetObjectParameters = [](IrcamCamera* h, const IrcamObjectParameters* p, int32_t) -> int32_t {
        if (!(p->emissivity >= 0.01f && p->emissivity <= 1.0f)) return IRCAM_E_RANGE;
        g_fake->cam[IndexOf(h)].object = *p;
        return IRCAM_OK;
    };
    api.IrcamGetRoomTemperature = [](IrcamCamera*, float* t) -> int32_t {
        *t = 24.0f;
        return IRCAM_OK;
    };
    api.IrcamLibraryVersion = []() -> const char* { return "9.9.9"; };
    api.IrcamGetStreamStatistics = [](IrcamCamera* h, IrcamStreamStats* s, int32_t) -> int32_t {
        *s = IrcamStreamStats{};
        s->framesDelivered = 42 + static_cast<uint64_t>(IndexOf(h));
        s->lastLatencyNs = 1500000;
        return static_cast<int32_t>(sizeof *s);
    };
    api.IrcamUnroutedDatagrams = []() -> uint64_t { return 7; };
    api.IrcamIsLensCapDone = [](IrcamCamera*) -> int32_t { return g_fake->lensOk; };
    api.IrcamBeginLensCap = [](IrcamCamera* h) -> int32_t {
        g_fake->lensCamera = IndexOf(h);
        g_fake->Show(IndexOf(h), tools::kCoverPrompt);  // blocks until the page answers
        g_fake->beginReturned = true;
        return IRCAM_OK;
    };
    api.IrcamAutoFocus = [](IrcamCamera* h, int32_t type) -> int32_t {
        g_fake->cam[IndexOf(h)].focus.push_back(type);
        return IRCAM_OK;
    };
    api.IrcamSelectAmbient = [](IrcamCamera* h, float t) -> int32_t {
        g_fake->cam[IndexOf(h)].ambients.push_back(t);
        return IRCAM_OK;
    };
    // The fake's regions: a region beyond x 1000 is refused as out of
    // range, a rule with an alarm level above 1000 too, and a rule naming
    // a region the camera does not have.
    api.IrcamRegionMask = [](const IrcamRegion* r, int32_t, int32_t, uint8_t*) -> int32_t {
        for (int32_t k = 0; k < r->pointCount; ++k)
            if (r->points[k].x > 1000.0f) return IRCAM_E_RANGE;
        return 1;
    };
    api.IrcamSetRegions = [](IrcamCamera* h, const IrcamRegion* r, int32_t n) -> int32_t {
        FakeCamera& c = g_fake->cam[IndexOf(h)];
        for (const IrcamAlarmRule& rule : c.rules)
            if (rule.region >= n) return IRCAM_E_ARGUMENT;
        for (int32_t k = 0; k < n; ++k)
            if (r[k].points[0].x > 1000.0f) return IRCAM_E_RANGE;
        c.regions.assign(r, r + n);
        ++c.regionSets;
        return IRCAM_OK;
    };
    api.IrcamSetAlarmRules = [](IrcamCamera* h, const IrcamAlarmRule* r, int32_t n) -> int32_t {
        FakeCamera& c = g_fake->cam[IndexOf(h)];
        for (int32_t k = 0; k < n; ++k) {
            if (r[k].alarmLevel > 1000.0f) return IRCAM_E_RANGE;
            if (r[k].region >= static_cast<int32_t>(c.regions.size())) return IRCAM_E_ARGUMENT;
        }
        c.rules.assign(r, r + n);
        ++c.ruleSets;
        return IRCAM_OK;
    };
    api.IrcamAlarmSetCreate = [](const IrcamAlarmRule* r, int32_t n, int32_t, IrcamAlarmSet** set) -> int32_t {
        for (int32_t k = 0; k < n; ++k)
            if (r[k].alarmLevel > 1000.0f) return IRCAM_E_RANGE;
        *set = nullptr;
        return IRCAM_OK;
    };
    api.IrcamGetAlarmStates = [](IrcamCamera* h, int32_t* states, int32_t capacity) -> int32_t {
        FakeCamera& c = g_fake->cam[IndexOf(h)];
        for (int32_t k = 0; k < capacity && k < static_cast<int32_t>(c.rules.size()); ++k) states[k] = 2;
        return static_cast<int32_t>(c.rules.size());
    };
    api.IrcamSetRegionRoomGray = [](IrcamCamera* h, int32_t gray) -> int32_t {
        g_fake->cam[IndexOf(h)].roomGray = gray;
        return IRCAM_OK;
    };
    return api;
}

class ViewerRequests : public ::testing::Test {
protected:
    void SetUp() override {
        UseFake();
        StartViewer();
    }
    void UseFake() {
        g_fake = &fake_;
        // Gray 5000 at the room temperature: P(x) = 5000 + 100 x around T0 = 24.
        fake_.params.Coefficients[0] = 5000.0;
        fake_.params.Coefficients[1] = 100.0;
        fake_.params.ReferenceTemperature = 24.0;
    }
    void TearDown() override {
        StopViewer();
        g_fake = nullptr;
    }
    void StartViewer(std::chrono::milliseconds messageTimeout = 10000ms,
                     std::chrono::milliseconds lensCapTimeout = 10000ms, std::vector<CameraConfig> cameras = {}) {
        ViewerOptions o;
        o.messageTimeout = messageTimeout;
        o.lensCapTimeout = lensCapTimeout;
        if (!cameras.empty()) o.cameras = cameras;
        StartWith(o);
    }
    void StartWith(ViewerOptions o) {
        viewer_ = std::make_unique<Viewer>(FakeApi(), o);
        server_ = std::make_unique<httplib::Server>();
        Configure(*server_);
        AddRoutes(*server_, *viewer_, "<!DOCTYPE html><title>page</title>");
        port_ = server_->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        listener_ = Listen(*server_);
        std::string error;
        ASSERT_TRUE(viewer_->Open(&error)) << error;
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(10, 0);
    }
    void StopViewer() {
        if (!viewer_) return;
        viewer_->Stop();
        server_->stop();
        listener_.join();
        viewer_.reset();
        fake_.opened = 0;  // the next viewer's first camera is the fake's first again
    }
    // Camera k's library thread delivers a frame.
    void Deliver(const std::vector<uint16_t>& frame, int k = 0) {
        FakeCamera& c = fake_.cam[k];
        IrcamFrame f{};
        f.size = static_cast<int32_t>(sizeof(IrcamFrame));
        f.width = kWidth;
        f.height = kHeight;
        f.pixels = frame.data();
        f.frameNumber = ++c.frames;
        f.timestampNs = c.frames * 40000000ull;  // 25 frames a second
        // Each region's statistics: its index as the pixel count, the
        // frame's first pixel as its maximum; every rule in alarm.
        std::vector<IrcamRegionStatistics> statistics(c.regions.size());
        for (size_t r = 0; r < statistics.size(); ++r) {
            statistics[r].size = static_cast<int32_t>(sizeof(IrcamRegionStatistics));
            statistics[r].pixelCount = static_cast<int32_t>(r + 1);
            statistics[r].minimum = statistics[r].mean = 20.0f;
            statistics[r].maximum = static_cast<float>(frame[0]) / 100.0f;
            statistics[r].maximumX = 3;
            statistics[r].maximumY = 4;
        }
        const std::vector<int32_t> states(c.rules.size(), IRCAM_ALARM_ALARM);
        f.regionCount = static_cast<int32_t>(statistics.size());
        f.regionStatistics = statistics.empty() ? nullptr : statistics.data();
        f.alarmCount = static_cast<int32_t>(states.size());
        f.alarmStates = states.empty() ? nullptr : states.data();
        c.callback(c.Handle(), &f, c.context);
    }
    std::string Get(const std::string& path, int* status = nullptr) {
        auto r = client_->Get(path.c_str());
        if (!r) return "(no answer)";
        if (status) *status = r->status;
        return r->body;
    }
    int Post(const std::string& path, std::string* body = nullptr) {
        auto r = client_->Post(path.c_str(), "", "text/plain");
        if (!r) return -1;
        if (body) *body = r->body;
        return r->status;
    }
    // The lens-cap state in /status.
    bool LensCapIs(const char* state) {
        return Get("/status").find(std::string("\"lensCap\":{\"state\":\"") + state + "\"") != std::string::npos;
    }
    // Sends request as written (the test's own headers, "Connection: close"
    // added) on a connection of its own; the answer as received, "" when
    // none came within 5 s.
    std::string Raw(std::string request) const {
        request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return "";
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char chunk[4096];
            for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<size_t>(n));
        }
        close(fd);
        return answer;
    }
    std::string Own() const { return "127.0.0.1:" + std::to_string(port_); }

    FakeLibrary fake_;
    std::unique_ptr<Viewer> viewer_;
    std::unique_ptr<httplib::Server> server_;
    std::unique_ptr<httplib::Client> client_;
    std::thread listener_;
    int port_ = 0;
};


inline int StatusOf(const std::string& answer) {
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}
inline std::string BodyOf(const std::string& answer) {
    const size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}


inline std::string JsonField(const std::string& s, const std::string& name, const std::string& after = "") {
    size_t at = after.empty() ? 0 : s.find(after);
    if (at == std::string::npos) return "(no " + after + ")";
    at = s.find("\"" + name + "\":", at);
    if (at == std::string::npos) return "(no " + name + ")";
    at += name.size() + 3;
    return s.substr(at, s.find_first_of(",}", at) - at);
}

// Two cameras: the first with the library's folder, the second with a
// folder of its own.
class ViewerCameras : public ViewerRequests {
protected:
    static std::vector<CameraConfig> Two() { return {{"127.0.0.2", ""}, {"127.0.0.3", "cal/camera2"}}; }
    void SetUp() override {
        UseFake();
        StartViewer(10000ms, 10000ms, Two());
    }
    static std::string Field(const std::string& s, const std::string& name, const std::string& after = "") {
        return JsonField(s, name, after);
    }
};


struct Folder {
    Folder() {
        char name[] = "ircam-view-test-XXXXXX";
        path = (std::filesystem::temp_directory_path() / name).string();
        std::vector<char> text(path.begin(), path.end());
        text.push_back('\0');
        path = mkdtemp(text.data()) ? text.data() : "";
    }
    ~Folder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string path;
};

class ViewerRecordings : public ViewerRequests {
protected:
    void SetUp() override {
        UseFake();
        ASSERT_FALSE(folder_.path.empty());
        StartRecordingViewer();
    }
    void StartRecordingViewer() {
        ViewerOptions o;
        o.recordFolder = folder_.path;
        StartWith(o);
    }
    // A field of a JSON answer, a string without its quotes.
    static std::string Text(const std::string& s, const std::string& name, const std::string& after = "") {
        const std::string v = JsonField(s, name, after);
        return v.size() >= 2 && v.front() == '"' ? v.substr(1, v.size() - 2) : v;
    }
    Folder folder_;
};


class ViewerRegions : public ViewerRecordings {
protected:
    int PostJson(const std::string& path, const std::string& json, std::string* body = nullptr) {
        auto r = client_->Post(path.c_str(), json, "application/json");
        if (!r) return -1;
        if (body) *body = r->body;
        return r->status;
    }
    std::string FileText() const {
        std::ifstream in(folder_.path + "/ircam-regions-127.0.0.2.json");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static constexpr const char* kSet =
        R"({"regions":[{"name":"bearing","shape":"rectangle","points":[[10,20],[30,40]]},)"
        R"({"name":"shaft","shape":"line","points":[[0,0],[5,5]],"object":{"emissivity":0.5,"reflected":24,)"
        R"("atmosphere":24,"transmission":1}}],)"
        R"("rules":[{"name":"hot","region":0,"kind":"level","quantity":"maximum","condition":"above","alarm":60}]})";
};


}  // namespace ircam::view::test

#endif  // IRCAM_TESTS_VIEW_VIEWER_TEST_SUPPORT_H
