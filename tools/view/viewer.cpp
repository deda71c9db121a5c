// viewer.cpp - the device session behind the web page and the answers to
// its requests.
#include "viewer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>

#include "common/messages.h"
#include "common/palette.h"

namespace ircam::view {

namespace {

Viewer* g_viewer = nullptr;  // the library's callbacks carry no context of ours

std::string Number(double v, int decimals = 3) {
    if (!std::isfinite(v)) return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

std::string Quoted(const std::string& s) { return "\"" + JsonEscape(s) + "\""; }

Reply Json(int status, const std::string& body) {
    Reply r;
    r.status = status;
    r.body = body;
    return r;
}

Reply Error(int status, const std::string& reason) { return Json(status, "{\"error\":" + Quoted(reason) + "}"); }

// P(x) = c0 + c1 x + ... + c4 x^4, the gray value of a temperature T at x = T - T0.
double Polynomial(const CameraParams& p, double x) {
    const double* c = p.Coefficients;
    return (((c[0] + c[1] * x) + c[2] * x * x) + c[3] * x * x * x) + c[4] * x * x * x * x;
}

// The set in use as the library reports it.
std::string DescribeStatus(const IrcamCalibrationStatus& s) {
    auto name = [&](int k) { return std::string(s.fileName[k], strnlen(s.fileName[k], sizeof s.fileName[k])); };
    switch (s.source) {
        case IRCAM_CALIBRATION_FILE: return name(0);
        case IRCAM_CALIBRATION_INTERPOLATED:
            return s.fileCount == 2 ? "interpolated between " + name(0) + " and " + name(1) : "interpolated";
        case IRCAM_CALIBRATION_DEFAULT_FILE: return name(0) + " (default)";
        default: return "none";
    }
}

const char* LensCapName(int state) {
    static const char* const kNames[] = {"idle", "covering", "calibrating", "done", "failed", "cancelled"};
    return state >= 0 && state <= 5 ? kNames[state] : "idle";
}

// Seconds as short as they can be written: 10, 0.25.
std::string Seconds(std::chrono::milliseconds ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(ms.count()) / 1000.0);
    return text;
}

std::string NewRun() {
    std::random_device entropy;
    const uint64_t r = (static_cast<uint64_t>(entropy()) << 32) ^ entropy() ^
                       static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(r));
    return text;
}

long long MillisecondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

std::string JsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

Viewer::Viewer(const tools::IrcamApi& api, ViewerOptions options)
    : api_(api),
      options_(std::move(options)),
      files_(ListCalibrationFiles(options_.libraryDir)),
      bridge_(options_.messageTimeout),
      buffer_(kPixels),
      run_(NewRun()),
      openedAt_(Clock::now()) {}

Viewer::~Viewer() { Stop(); }

bool Viewer::Open(std::string* error) {
    g_viewer = this;
    api_.SetMessageHandler(OnMessage);
    api_.PutCameraIPAddress(options_.camera.c_str());
    std::lock_guard<std::mutex> control(controlMutex_);
    if (api_.OpenDevice(this, 0, OnFrame, buffer_.data()) != 1) {
        api_.SetMessageHandler(nullptr);
        g_viewer = nullptr;
        *error = "the library could not open the device session (is UDP port 6351 taken? see: ss -ulpn "
                 "'sport = :6351')";
        return false;
    }
    open_ = true;
    openedAt_ = Clock::now();
    // OpenDevice selected the calibration for 24.0 degrees.
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        ambient_ = 24.0;
    }
    UpdateCalibration();
    return true;
}

void Viewer::Stop() {
    {
        std::lock_guard<std::mutex> lock(lensStateMutex_);
        lensStop_ = true;
    }
    lensChanged_.notify_all();
    bridge_.Shutdown();
    store_.Wake();
    {
        std::lock_guard<std::mutex> lock(lensMutex_);
        if (lensWorker_.joinable()) lensWorker_.join();
    }
    if (open_.exchange(false)) {
        std::lock_guard<std::mutex> control(controlMutex_);
        api_.CloseDevice();
    }
    if (g_viewer == this) {
        api_.SetMessageHandler(nullptr);
        g_viewer = nullptr;
    }
}

void IRCAM_CALL Viewer::OnFrame(void* context) {
    auto* self = static_cast<Viewer*>(context);
    self->store_.Push(self->buffer_.data());
}

void IRCAM_CALL Viewer::OnMessage(const char* text, const char* caption, unsigned int style) {
    if (Viewer* self = g_viewer) self->ShowMessage(text, caption, style);
}

void Viewer::RunCommand(const std::string& command) {
    if (command.empty()) return;
    std::cout << "ircam-view: running: " << command << std::endl;
    if (int rc = std::system(command.c_str()); rc != 0)
        std::cerr << "ircam-view: the command exited with status " << rc << std::endl;
}

void Viewer::ShowMessage(const char* text, const char* caption, unsigned style) {
    const bool cover = text && std::strcmp(text, tools::kCoverPrompt) == 0;
    const bool done = text && std::strcmp(text, tools::kCalibrationDone) == 0;
    std::cout << "ircam-view: library message [" << tools::ToUtf8(caption) << "] " << tools::ToUtf8(text)
              << std::endl;
    if (done) {
        // Only information, shown by the library's delivery thread: answered
        // at once and shown as a notice, so that the frames keep coming.
        {
            std::lock_guard<std::mutex> lock(lensStateMutex_);
            const bool abandoned = lensCap_ == kFailed || lensCap_ == kCancelled;
            lensCap_ = kDone;
            lensDetail_ = abandoned ? "the library finished the calibration that was given up, from the frames that "
                                      "came after; unless the lens was covered then, calibrate again"
                                    : "";
        }
        lensChanged_.notify_all();
        bridge_.Notify(text, caption, style);
        return;
    }
    auto cancelled = [&] {
        std::lock_guard<std::mutex> lock(lensStateMutex_);
        return lensCap_ == kCancelled;
    };
    if (cover) {
        if (cancelled()) return;  // cancelled before its prompt came
        if (!options_.coverCommand.empty()) {
            {
                std::lock_guard<std::mutex> lock(lensStateMutex_);
                coverCommandRan_ = true;
            }
            RunCommand(options_.coverCommand);
            // Frames already on their way still show the uncovered scene.
            store_.WaitFor(store_.Newest() + static_cast<uint64_t>(options_.settleFrames), std::chrono::seconds(5));
            if (cancelled()) return;
        }
    }
    const MessageBridge::Outcome outcome = bridge_.Show(text, caption, style, cover ? &coverPromptId_ : nullptr);
    if (outcome == MessageBridge::Outcome::TimedOut)
        std::cerr << "ircam-view: no answer from the page within " << options_.messageTimeout.count() / 1000
                  << " s; the message counts as dismissed" << std::endl;
    if (cover) {
        {
            std::lock_guard<std::mutex> lock(lensStateMutex_);
            if (lensCap_ == kCovering) {
                lensCap_ = kCalibrating;
                calibratingSince_ = Clock::now();
            }
        }
        lensChanged_.notify_all();
    }
}

void Viewer::AwaitLensCap() {
    std::unique_lock<std::mutex> lock(lensStateMutex_);
    if (lensCap_ == kCovering && !lensStop_) {
        // BeginHandJiaoYan returned without its prompt: the library took no request.
        lensCap_ = kFailed;
        lensDetail_ = "the library did not start a calibration (its device session is not running)";
    }
    while (lensCap_ == kCalibrating && !lensStop_) {
        // Given up once no frame came for the time-out, counted from the
        // start or the last frame, whichever is later.
        Clock::time_point last = calibratingSince_;
        if (const auto arrival = store_.NewestArrival(); arrival && *arrival > last) last = *arrival;
        const Clock::time_point deadline = last + options_.lensCapTimeout;
        if (Clock::now() >= deadline) {
            lensCap_ = kFailed;
            lensDetail_ = "no frame from " + options_.camera + " for " + Seconds(options_.lensCapTimeout) +
                          " s: the calibration needs 60; it was given up (when frames come back the library "
                          "still completes it from them)";
            break;
        }
        lensChanged_.wait_until(lock, deadline);
    }
    const bool uncover = coverCommandRan_;
    coverCommandRan_ = false;
    lock.unlock();
    if (uncover) RunCommand(options_.uncoverCommand);
}

void Viewer::UpdateCalibration() {
    CameraParams params;
    std::memcpy(&params, api_.GetCameraParameter(), sizeof params);
    const CameraParams zero{};
    const bool loaded = std::memcmp(&params, &zero, sizeof params) != 0;
    int gray = options_.roomGray;
    if (gray < 0) {
        const double g = Polynomial(params, options_.roomTemperature - params.ReferenceTemperature);
        gray = std::isfinite(g) ? static_cast<int>(std::clamp(std::lround(g), 0L, 65535L)) : 0;
    }
    api_.SetShiWen(static_cast<float>(options_.roomTemperature), static_cast<uint16_t>(gray));
    roomGray_ = gray;
    char number[16] = {};
    api_.GetCameraNo(number);
    std::lock_guard<std::mutex> lock(stateMutex_);
    cameraNumber_ = number;
    // The library's own account when it gives one; else what the files
    // beside it make it choose.
    IrcamCalibrationStatus status{};
    if (api_.GetCalibrationStatus &&
        api_.GetCalibrationStatus(&status, static_cast<int32_t>(sizeof status)) == static_cast<int32_t>(sizeof status))
        setInUse_ = DescribeStatus(status);
    else
        setInUse_ = DescribeSelection(ambient_, files_);
    warning_ = loaded ? ""
                      : "No calibration file was loaded: every pixel corrects to 0 and the temperatures mean "
                        "nothing. Put kivset*.kiv beside the library and run the viewer in its folder.";
    {
        std::lock_guard<std::mutex> maps(mapMutex_);
        map_.id = 0;  // converted with the old calibration
    }
}

bool Viewer::Convert(uint64_t id, const uint16_t* grays, Map* out) {
    out->celsius.resize(kPixels);
    if (api_.GetTemperatureMap(grays, out->celsius.data(), kPixels, static_cast<uint16_t>(roomGray_.load())) !=
        kPixels)
        return false;
    out->id = id;
    int minAt = -1, maxAt = -1;
    for (int i = 0; i < kPixels; ++i) {
        const float t = out->celsius[static_cast<size_t>(i)];
        if (!std::isfinite(t)) continue;
        if (minAt < 0 || t < out->celsius[static_cast<size_t>(minAt)]) minAt = i;
        if (maxAt < 0 || t > out->celsius[static_cast<size_t>(maxAt)]) maxAt = i;
    }
    out->minAt = std::max(minAt, 0);
    out->maxAt = std::max(maxAt, 0);
    out->min = minAt < 0 ? NAN : out->celsius[static_cast<size_t>(minAt)];
    out->max = maxAt < 0 ? NAN : out->celsius[static_cast<size_t>(maxAt)];
    out->centre = out->celsius[static_cast<size_t>(kHeight / 2) * kWidth + kWidth / 2];
    return true;
}

Reply Viewer::Frame(uint64_t after, std::chrono::milliseconds wait, const std::string& run) {
    // Numbers of another run mean nothing here: the page gets the newest frame.
    if (!run.empty() && run != run_) after = 0;
    std::vector<uint16_t> grays(kPixels);
    Clock::time_point arrived;
    const uint64_t id = store_.WaitNewer(after, wait, grays.data(), &arrived);
    if (id == 0) {
        Reply r;
        r.status = 204;
        r.headers = {{"Cache-Control", "no-store"}};
        return r;
    }
    std::lock_guard<std::mutex> lock(mapMutex_);
    if (map_.id != id && !Convert(id, grays.data(), &map_)) return Error(500, "GetTemperatureMap failed");
    Reply r;
    r.type = "application/octet-stream";
    r.body.assign(reinterpret_cast<const char*>(map_.celsius.data()), map_.celsius.size() * sizeof(float));
    auto at = [](int i) { return std::to_string(i % kWidth) + "," + std::to_string(i / kWidth); };
    r.headers = {{"X-Frame-Id", std::to_string(id)},
                 {"X-Frame-Age-Ms", std::to_string(MillisecondsSince(arrived))},
                 {"X-Width", std::to_string(kWidth)},
                 {"X-Height", std::to_string(kHeight)},
                 {"X-Min", Number(map_.min)},
                 {"X-Max", Number(map_.max)},
                 {"X-Centre", Number(map_.centre)},
                 {"X-Min-At", at(map_.minAt)},
                 {"X-Max-At", at(map_.maxAt)},
                 {"Cache-Control", "no-store"}};
    return r;
}

Reply Viewer::Temperature(uint64_t frame, int x, int y, const std::string& run) {
    if (!run.empty() && run != run_)
        return Error(409, "frame " + std::to_string(frame) + " is of another run of the viewer (this one is " + run_ +
                              ")");
    if (x < 0 || y < 0 || x >= kWidth || y >= kHeight)
        return Error(400, "the pixel lies outside the 512 x 640 picture");
    std::vector<uint16_t> grays(kPixels);
    if (!store_.Copy(frame, grays.data()))
        return Error(404, "frame " + std::to_string(frame) + " is not held (the viewer keeps the last " +
                              std::to_string(FrameStore::kSlots) + ")");
    Map map;
    if (!Convert(frame, grays.data(), &map)) return Error(500, "GetTemperatureMap failed");
    const size_t i = static_cast<size_t>(y) * kWidth + static_cast<size_t>(x);
    return Json(200, "{\"frame\":" + std::to_string(frame) + ",\"x\":" + std::to_string(x) + ",\"y\":" +
                         std::to_string(y) + ",\"gray\":" + std::to_string(grays[i]) +
                         ",\"celsius\":" + Number(map.celsius[i], 4) + "}");
}

Reply Viewer::Status() {
    IrcamStreamStats s{};
    api_.GetStreamStatistics(&s, static_cast<int32_t>(sizeof s));
    auto u = [](uint64_t v) { return std::to_string(v); };
    const uint64_t ignored = s.ignoredForeignSource + s.ignoredNotFrame + s.ignoredBadLength + s.ignoredBadSegment;
    const auto arrival = store_.NewestArrival();
    std::string j = "{\"run\":" + Quoted(run_) + ",\"frame\":" + u(store_.Newest()) +
                    ",\"frameAgeMs\":" + (arrival ? std::to_string(MillisecondsSince(*arrival)) : "null") +
                    ",\"openMs\":" + (open_ ? std::to_string(MillisecondsSince(openedAt_)) : "null") +
                    ",\"waiting\":" + std::to_string(store_.Waiting()) + ",\"fps\":" + Number(store_.Rate(), 2);
    j += ",\"stats\":{\"datagramsReceived\":" + u(s.datagramsReceived) + ",\"ignored\":" + u(ignored) +
         ",\"ignoredForeignSource\":" + u(s.ignoredForeignSource) + ",\"ignoredNotFrame\":" + u(s.ignoredNotFrame) +
         ",\"ignoredBadLength\":" + u(s.ignoredBadLength) + ",\"ignoredBadSegment\":" + u(s.ignoredBadSegment) +
         ",\"framesCompleted\":" + u(s.framesCompleted) + ",\"framesDropped\":" + u(s.framesDropped) +
         ",\"framesHandedOver\":" + u(s.framesHandedOver) + ",\"framesDelivered\":" + u(s.framesDelivered) +
         ",\"handOversMerged\":" + u(s.handOversMerged) +
         ",\"latencyMs\":" + Number(static_cast<double>(s.lastLatencyNs) / 1e6, 3) +
         ",\"receiveBufferBytes\":" + std::to_string(s.receiveBufferBytes) +
         ",\"sessionOpen\":" + std::to_string(s.sessionOpen) + "}";
    {
        std::lock_guard<std::mutex> lock(lensStateMutex_);
        j += ",\"lensCap\":{\"state\":" + Quoted(LensCapName(lensCap_)) +
             ",\"ok\":" + std::to_string(api_.IsHandJiaoYanOk()) + ",\"detail\":" + Quoted(lensDetail_) + "}";
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        j += ",\"ambient\":{\"requested\":" + Number(ambient_, 1) + ",\"inUse\":" + Quoted(setInUse_) + "}";
        j += ",\"camera\":" + Quoted(options_.camera) + ",\"cameraNumber\":" + Quoted(cameraNumber_);
        j += ",\"warning\":" + Quoted(warning_) + ",\"focus\":" + Quoted(lastFocus_);
    }
    j += ",\"room\":{\"celsius\":" + Number(options_.roomTemperature, 1) +
         ",\"gray\":" + std::to_string(roomGray_.load()) + "}";
    j += ",\"messages\":[";
    bool first = true;
    for (const Message& m : bridge_.Pending()) {
        j += std::string(first ? "" : ",") + "{\"id\":" + u(m.id) + ",\"caption\":" + Quoted(m.caption) +
             ",\"text\":" + Quoted(m.text) + ",\"english\":" + Quoted(m.english) +
             ",\"style\":" + std::to_string(m.style) + "}";
        first = false;
    }
    j += "],\"notices\":[";
    first = true;
    for (const Message& m : bridge_.Notices()) {
        j += std::string(first ? "" : ",") + "{\"id\":" + u(m.id) + ",\"caption\":" + Quoted(m.caption) +
             ",\"text\":" + Quoted(m.text) + ",\"english\":" + Quoted(m.english) +
             ",\"ageMs\":" + std::to_string(MillisecondsSince(m.at)) + "}";
        first = false;
    }
    j += "],\"lastMessage\":" + Quoted(bridge_.LastOutcome()) + "}";
    return Json(200, j);
}

Reply Viewer::PaletteTable(const std::string& name) const {
    tools::Palette p;
    if (!tools::ParsePalette(name, &p)) return Error(404, "no palette \"" + name + "\"");
    std::string j = "{\"name\":" + Quoted(tools::PaletteName(p)) + ",\"colours\":[";
    const tools::PaletteTable table = tools::MakePaletteTable(p);
    for (size_t i = 0; i < table.size(); ++i)
        j += std::string(i ? "," : "") + "[" + std::to_string(table[i][0]) + "," + std::to_string(table[i][1]) +
             "," + std::to_string(table[i][2]) + "]";
    return Json(200, j + "]}");
}

Reply Viewer::Palettes() const {
    std::string j = "[";
    for (tools::Palette p : tools::kPalettes) j += std::string(j.size() > 1 ? "," : "") + Quoted(tools::PaletteName(p));
    return Json(200, j + "]");
}

Reply Viewer::StartLensCap() {
    if (!open_) return Error(409, "the device session is not open");
    std::lock_guard<std::mutex> lock(lensMutex_);
    if (lensWorkerRunning_) return Error(409, "a lens-cap calibration is already running");
    if (lensWorker_.joinable()) lensWorker_.join();
    {
        std::lock_guard<std::mutex> state(lensStateMutex_);
        if (lensStop_) return Error(409, "the viewer is stopping");
        lensCap_ = kCovering;
        lensDetail_.clear();
    }
    lensWorkerRunning_ = true;
    // BeginHandJiaoYan waits in the message handler until the page answers
    // the prompt, and the calibration then takes the next frames, so both
    // are awaited on a thread of its own.
    lensWorker_ = std::thread([this] {
        api_.BeginHandJiaoYan();
        AwaitLensCap();
        lensWorkerRunning_ = false;
    });
    return Json(202, "{\"started\":true}");
}

Reply Viewer::CancelLensCap() {
    {
        std::lock_guard<std::mutex> lock(lensStateMutex_);
        if (lensCap_ != kCovering && lensCap_ != kCalibrating)
            return Error(409, "no lens-cap calibration is running");
        lensCap_ = kCancelled;
        lensDetail_ = "cancelled (once its prompt was answered the library still completes it from the next frames)";
    }
    lensChanged_.notify_all();
    // The library's thread waits in the prompt: dismissing it lets it go.
    if (const uint64_t prompt = coverPromptId_) bridge_.Answer(prompt);
    return Json(200, "{\"cancelled\":true}");
}

Reply Viewer::AnswerMessage(uint64_t id) {
    if (!bridge_.Answer(id)) return Error(404, "no message " + std::to_string(id) + " waits for an answer");
    return Json(200, "{\"answered\":" + std::to_string(id) + "}");
}

Reply Viewer::Focus(const std::string& type) {
    for (const auto& [name, value] : kFocusTypes) {
        if (type != name) continue;
        int32_t result = 0;
        {
            std::lock_guard<std::mutex> control(controlMutex_);
            result = api_.AutoFocus(value);
        }
        std::lock_guard<std::mutex> lock(stateMutex_);
        lastFocus_ = std::string(name) + (result != 0 ? " sent" : " not sent");
        return Json(200, "{\"type\":" + Quoted(name) + ",\"code\":" + std::to_string(value) +
                             ",\"result\":" + std::to_string(result) + "}");
    }
    return Error(400, "focus type must be near, far or auto");
}

Reply Viewer::Ambient(double celsius) {
    if (!(celsius >= 5.0 && celsius <= 40.0))
        return Error(400, "the ambient temperature must lie between 5.0 and 40.0 degrees");
    if (!open_) return Error(409, "the device session is not open");
    {
        std::lock_guard<std::mutex> control(controlMutex_);
        // While the device runs the library only records the temperature;
        // SetDatCompensateMode applies it.
        api_.ChangeTheDatFile(static_cast<float>(celsius));
        api_.SetDatCompensateMode(1);
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            ambient_ = static_cast<float>(celsius);
        }
        UpdateCalibration();
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    return Json(200, "{\"requested\":" + Number(ambient_, 1) + ",\"inUse\":" + Quoted(setInUse_) + "}");
}

}  // namespace ircam::view
