// server.cpp - ircam-stream's cameras, mounts and main loop.
#include "server.h"

#include <glib-unix.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "common/polynomial.h"
#include "frame_hash.h"
#include "ircamsrc.h"

namespace ircam::stream {
namespace {

// The caps strings below repeat this geometry as text, so a change here must be made there too.
constexpr int kWidth = 512;
constexpr int kHeight = 640;
constexpr int kPixels = kWidth * kHeight;

#define IRCAM_STREAM_GRAY_CAPS "video/x-raw,format=GRAY16_LE,width=512,height=640,framerate=25/1"
#define IRCAM_STREAM_RGB_CAPS "video/x-raw,format=RGB,width=512,height=640,framerate=25/1"

// The media of a mount: frames come from the camera's pipeline through an
// appsrc that never blocks (the oldest waiting frames give way).
constexpr const char* kAppSrc =
    "appsrc name=src is-live=true format=time max-buffers=4 leaky-type=downstream caps=";

// The picture's encoder. Each picture is cut into a fixed number of slices
// that x264's sliced threads encode at once (zerolatency: no frame is held
// back). The thread count is given, not left to x264, which takes it from
// the cores of the machine (ten slices on 15 cores, two on 2, one on 1):
// the stream's shape is the same wherever the server runs.
constexpr const char* kPictureEncoder =
    "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 sliced-threads=true threads=4";

// The picture's payloader. h264parse sends SPS and PPS in the stream once at
// the head of each IDR picture, for receivers that join between keyframes or
// ignore the SDP. rtph264pay's own config-interval=-1 must not do it: it
// sends them before every NAL unit of an IDR picture, before each of its
// slices too, and a parameter set after a slice begins a new access unit,
// so a decoder that follows H.264's rules (ffmpeg) takes each slice for a
// picture of its own and conceals the rest of it.
constexpr const char* kPicturePayloader =
    "h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au ! "
    "rtph264pay name=pay0 pt=96 config-interval=0";

// One mount of a camera: the appsrc of its media while a client plays it.
// Shared by the camera and by the handlers its factory and media call:
// the RTSP server's threads may unprepare a media after Run has let go of
// the cameras (a client that leaves as the server stops).
struct Mount {
    // Guards src, which the camera's streaming thread reads while the RTSP server's callbacks
    // replace it.
    std::mutex lock;
    // An owned reference, or null while no media is prepared; OnSample then skips the work for
    // this mount.
    GstElement* src = nullptr;
};
using MountRef = std::shared_ptr<Mount>;

// How often the tables of gray values (the isotherms' colours, the
// palette's index for a range of temperatures) follow the camera's
// conversion, which changes with its calibration: every this many frames.
constexpr uint64_t kConversionRefreshFrames = 25;

struct Camera {
    int number = 1;  // counted from 1 in the order given: its mounts are /cam<number>
    CameraSettings settings;
    GstElement* pipeline = nullptr;
    GstElement* source = nullptr;  // the pipeline's ircamsrc (the pipeline holds it)
    // The tables by gray value, touched by the appsink's callback only;
    // rebuilt every kConversionRefreshFrames frames (empty until the
    // camera's conversion is known).
    tools::IsothermTable isotherms;
    std::vector<uint8_t> paletteIndex;  // for a range of temperatures
    std::vector<float> temperatureOfGray;
    uint64_t frames = 0;
    MountRef picture = std::make_shared<Mount>(), radiometric = std::make_shared<Mount>();
};

// State shared by the callbacks. Run fills in the options, palette table and log before a camera
// starts, so the streaming threads can read them without a lock.
struct Server {
    const Options* options = nullptr;
    GMainLoop* loop = nullptr;
    int status = 0;
    std::vector<std::unique_ptr<Camera>> cameras;
    tools::PaletteTable table{};
    // Each camera delivers frames on its own streaming thread, and all of them write to the one
    // log.
    std::mutex logLock;
    std::FILE* log = nullptr;
};

// Points to a local of Run: set before any callback can run and cleared after the pipelines have
// stopped.
Server* g_server = nullptr;

// Takes an extra reference under the lock, so the appsrc outlives a media that is unprepared while
// a frame is being handed over. Push releases that reference.
GstElement* TakeSource(Mount& m) {
    std::lock_guard<std::mutex> g(m.lock);
    return m.src ? GST_ELEMENT(gst_object_ref(m.src)) : nullptr;
}

// Takes over the caller's reference to src; null just empties the mount. The old element is
// released outside the lock, since dropping a last reference can run teardown code.
void SetSource(Mount& m, GstElement* src) {
    GstElement* old;
    {
        std::lock_guard<std::mutex> g(m.lock);
        old = m.src;
        m.src = src;
    }
    if (old) gst_object_unref(old);
}

// Hands a frame to a mount's media with the element's timestamp, moved
// from the camera pipeline's running time into the media's (both run on
// the system clock): the receivers see the camera's own frame spacing.
void Push(GstElement* src, GstBuffer* buffer, GstElement* cameraPipeline) {
    // Push consumes both the buffer and the src reference on every path, so callers must not touch
    // either afterwards.
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
    if (GST_CLOCK_TIME_IS_VALID(pts)) {
        // For example, a pts of 2 s with a camera base time of 100 s is 102 s on the clock; for a
        // media whose base time is 101.5 s that becomes 0.5 s.
        const GstClockTime absolute = pts + gst_element_get_base_time(cameraPipeline);
        const GstClockTime mediaBase = gst_element_get_base_time(src);
        // A frame from before the media started playing is not sent.
        if (GST_STATE(src) != GST_STATE_PLAYING || absolute < mediaBase) {
            gst_buffer_unref(buffer);
            gst_object_unref(src);
            return;
        }
        // The times are unsigned; the test above keeps this difference from wrapping to a huge
        // timestamp.
        GST_BUFFER_PTS(buffer) = absolute - mediaBase;
    }
    // The appsrc takes ownership of the buffer, so only src is released here.
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    gst_object_unref(src);
}

// The gray range of one frame: 0.5 % and 99.5 % of its pixels, so that a
// few dead or hot pixels do not flatten the picture.
void FrameRange(const uint16_t* grays, int count, int* low, int* high) {
    // Kept per thread, so the 65,536 counters are not allocated for each frame and cameras do not
    // share them.
    static thread_local std::vector<uint32_t> histogram(65536);
    std::fill(histogram.begin(), histogram.end(), 0u);
    for (int i = 0; i < count; ++i) ++histogram[grays[i]];
    // A full frame of 327,680 pixels gives a cut of 1638, so each end of the range stops at the
    // gray value that holds the 1639th pixel from that side.
    const int cut = count / 200;
    int seen = 0, lo = 0, hi = 65535;
    for (lo = 0; lo < 65535; ++lo) {
        seen += static_cast<int>(histogram[lo]);
        if (seen > cut) break;
    }
    seen = 0;
    // Searches down from the top in the same way. If all pixels are 30000, both searches stop
    // there and the result is 30000 to 30001, since high is kept at least one above low.
    for (hi = 65535; hi > 0; --hi) {
        seen += static_cast<int>(histogram[hi]);
        if (seen > cut) break;
    }
    *low = lo;
    *high = std::max(hi, lo + 1);
}

// Rebuilds the camera's tables from its conversion now and then; while the
// conversion is refused they stay as they were (none at first: the
// picture shows no isotherm rather than a wrong one, and the frame's own
// range rather than a wrong one).
void RefreshConversion(Camera* camera, const Options& o) {
    const bool known = !camera->temperatureOfGray.empty();
    if (known && camera->frames % kConversionRefreshFrames != 0) return;
    gpointer handle = nullptr;
    g_object_get(camera->source, "camera", &handle, nullptr);
    if (handle == nullptr ||
        !TemperaturesOfGrays(static_cast<IrcamCamera*>(handle), o.ambient, &camera->temperatureOfGray)) {
        if (!known) camera->temperatureOfGray.clear();
        return;
    }
    if (!o.isotherms.empty()) camera->isotherms.Build(o.isotherms, camera->temperatureOfGray.data());
    if (o.fixedRange) PaletteIndexOfGrays(camera->temperatureOfGray, o.rangeLow, o.rangeHigh, &camera->paletteIndex);
}

GstFlowReturn OnSample(GstAppSink* sink, gpointer data) {
    auto* camera = static_cast<Camera*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_EOS;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
    if (g_server->log) {
        std::lock_guard<std::mutex> g(g_server->logLock);
        std::fprintf(g_server->log, "%d %llu %016llx\n", camera->number,
                     static_cast<unsigned long long>(GST_BUFFER_OFFSET(buffer)),
                     static_cast<unsigned long long>(FrameHash(map.data, map.size)));
        std::fflush(g_server->log);
    }
    if (GstElement* src = TakeSource(*camera->radiometric)) {
        Push(src, gst_buffer_copy(buffer), camera->pipeline);  // the same memory: the frame is not copied
    }
    if (GstElement* src = TakeSource(*camera->picture)) {
        const Options& o = *g_server->options;
        const auto* grays = reinterpret_cast<const uint16_t*>(map.data);
        const int count = std::min<int>(kPixels, static_cast<int>(map.size / 2));
        if ((o.fixedRange || !o.isotherms.empty()) && count == kPixels) RefreshConversion(camera, o);
        GstBuffer* rgb = gst_buffer_new_allocate(nullptr, static_cast<gsize>(kPixels) * 3, nullptr);
        gst_buffer_copy_into(rgb, buffer, GST_BUFFER_COPY_METADATA, 0, 0);
        GstMapInfo out;
        if (gst_buffer_map(rgb, &out, GST_MAP_WRITE)) {
            if (o.fixedRange && !camera->paletteIndex.empty()) {
                ColouriseIndexed(grays, count, g_server->table, camera->paletteIndex, out.data);
            } else {
                int low = 0, high = 0;
                FrameRange(grays, count, &low, &high);
                Colourise(grays, count, g_server->table, low, high, out.data);
            }
            if (!o.isotherms.empty() && count == kPixels && !camera->isotherms.empty())
                camera->isotherms.Apply(grays, kWidth, kHeight, out.data, static_cast<size_t>(kWidth) * 3);
            gst_buffer_unmap(rgb, &out);
        }
        ++camera->frames;
        Push(src, rgb, camera->pipeline);
    }
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// A handler's share of its mount, given up when the handler goes with its
// factory or media.
void ConnectToMount(gpointer instance, const char* signal, GCallback handler, const MountRef& mount) {
    g_signal_connect_data(instance, signal, handler, new MountRef(mount),
                          [](gpointer data, GClosure*) { delete static_cast<MountRef*>(data); }, GConnectFlags(0));
}

void OnMediaUnprepared(GstRTSPMedia*, gpointer data) {
    SetSource(**static_cast<MountRef*>(data), nullptr);
}

void OnMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
    const MountRef& mount = *static_cast<MountRef*>(data);
    GstElement* top = gst_rtsp_media_get_element(media);
    GstElement* src = gst_bin_get_by_name_recurse_up(GST_BIN(top), "src");
    gst_object_unref(top);
    SetSource(*mount, src);
    ConnectToMount(media, "unprepared", G_CALLBACK(OnMediaUnprepared), mount);
}

void AddMount(GstRTSPMountPoints* mounts, const std::string& path, const std::string& launch, const MountRef& mount) {
    GstRTSPMediaFactory* f = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(f, launch.c_str());
    gst_rtsp_media_factory_set_shared(f, TRUE);  // one media (and encoder) for every client
    ProtectMount(f, !g_server->options->tlsCertificate.empty());
    ConnectToMount(f, "media-configure", G_CALLBACK(OnMediaConfigure), mount);
    gst_rtsp_mount_points_add_factory(mounts, path.c_str(), f);
}

// Prints a camera pipeline's error or warning; true for an error.
bool Report(const Camera& camera, GstMessage* m) {
    if (GST_MESSAGE_TYPE(m) != GST_MESSAGE_ERROR && GST_MESSAGE_TYPE(m) != GST_MESSAGE_WARNING) return false;
    GError* error = nullptr;
    gchar* debug = nullptr;
    const bool fatal = GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR;
    if (fatal)
        gst_message_parse_error(m, &error, &debug);
    else
        gst_message_parse_warning(m, &error, &debug);
    std::fprintf(stderr, "ircam-stream: camera %d (%s): %s%s\n", camera.number, camera.settings.address.c_str(),
                 fatal ? "" : "warning: ", error ? error->message : "?");
    if (error) g_error_free(error);
    g_free(debug);
    return fatal;
}

gboolean OnBus(GstBus*, GstMessage* m, gpointer data) {
    if (Report(*static_cast<Camera*>(data), m)) {
        g_server->status = 1;
        g_main_loop_quit(g_server->loop);
    }
    return TRUE;
}

bool StartCamera(Camera* camera, const Options& o) {
    camera->pipeline = gst_pipeline_new(nullptr);
    GstElement* src = gst_element_factory_make("ircamsrc", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (!src || !sink) {
        std::fprintf(stderr, "ircam-stream: the elements ircamsrc and appsink are needed\n");
        return false;
    }
    g_object_set(src, "address", camera->settings.address.c_str(), "ambient", o.ambient, "timeout", o.timeout,
                 "emissivity", static_cast<float>(o.object.emissivity), "reflected-temperature",
                 static_cast<float>(o.object.reflected), "atmosphere-temperature",
                 static_cast<float>(o.object.atmosphere), "atmosphere-transmission",
                 static_cast<float>(o.object.transmission), nullptr);
    camera->source = src;
    if (!camera->settings.calibrationFolder.empty())
        g_object_set(src, "calibration-folder", camera->settings.calibrationFolder.c_str(), nullptr);
    g_object_set(sink, "sync", FALSE, "max-buffers", 2u, "drop", TRUE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = OnSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, camera, nullptr);
    gst_bin_add_many(GST_BIN(camera->pipeline), src, sink, nullptr);
    if (!gst_element_link(src, sink)) {
        std::fprintf(stderr, "ircam-stream: camera %d (%s): ircamsrc does not link to appsink\n", camera->number,
                     camera->settings.address.c_str());
        return false;
    }
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(camera->pipeline));
    gst_bus_add_watch(bus, OnBus, camera);
    const bool started = gst_element_set_state(camera->pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    if (!started) {
        // The main loop that runs the bus watch is never reached after a
        // failed start: what the element posted is printed here, up to the
        // first error (the reason; GStreamer's errors after it follow from it).
        bool said = false;
        while (!said) {
            GstMessage* m =
                gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING));
            if (!m) break;
            said = Report(*camera, m);
            gst_message_unref(m);
        }
        if (!said)
            std::fprintf(stderr, "ircam-stream: camera %d (%s): the camera's pipeline did not start\n", camera->number,
                         camera->settings.address.c_str());
    }
    gst_object_unref(bus);
    return started;
}

// The settings a camera's element runs with, as it reports them.
void PrintSettings(const Camera& camera, const Options& o) {
    gchar* folder = nullptr;
    gfloat ambient = 0, emissivity = 0, reflected = 0, atmosphere = 0, transmission = 0;
    g_object_get(camera.source, "calibration-folder", &folder, "ambient", &ambient, "emissivity", &emissivity,
                 "reflected-temperature", &reflected, "atmosphere-temperature", &atmosphere,
                 "atmosphere-transmission", &transmission, nullptr);
    std::string range = "each frame's own range";
    if (o.fixedRange) {
        char text[64];
        std::snprintf(text, sizeof text, "%g to %g C", o.rangeLow, o.rangeHigh);
        range = text;
    }
    std::printf("camera %d (%s): calibration folder %s, ambient %g C, emissivity %g, reflected %g C, atmosphere %g C, "
                "transmission %g; palette %s over %s\n",
                camera.number, camera.settings.address.c_str(), folder ? folder : "(the library's)",
                static_cast<double>(ambient), static_cast<double>(emissivity), static_cast<double>(reflected),
                static_cast<double>(atmosphere), static_cast<double>(transmission), tools::PaletteName(o.palette),
                range.c_str());
    g_free(folder);
}

// Serves both the signals and the duration timer.
gboolean OnQuit(gpointer) {
    g_main_loop_quit(g_server->loop);
    return G_SOURCE_REMOVE;
}

// Drops sessions that have timed out, such as those of clients that vanished without a teardown;
// otherwise their media would stay in use.
gboolean OnCleanup(gpointer data) {
    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(static_cast<GstRTSPServer*>(data));
    gst_rtsp_session_pool_cleanup(pool);
    g_object_unref(pool);
    return G_SOURCE_CONTINUE;
}

}  // namespace

void Colourise(const uint16_t* grays, int count, const tools::PaletteTable& table, int low, int high, uint8_t* rgb) {
    // Maps low to entry 0 and high to entry 255, rounding to the nearest. With 1000 to 1510 the
    // scale is 0.5: gray 1101 gives 51, and 900 is clamped to 0. The max avoids a division by zero
    // when low equals high.
    const double scale = 255.0 / std::max(1, high - low);
    for (int i = 0; i < count; ++i) {
        const int v = std::clamp(static_cast<int>((grays[i] - low) * scale + 0.5), 0, 255);
        const tools::Rgb& c = table[static_cast<size_t>(v)];
        rgb[3 * i] = c[0];
        rgb[3 * i + 1] = c[1];
        rgb[3 * i + 2] = c[2];
    }
}

void PaletteIndexOfGrays(const std::vector<float>& temperatures, double low, double high,
                         std::vector<uint8_t>* index) {
    index->resize(temperatures.size());
    const double scale = 255.0 / (high - low);
    for (size_t g = 0; g < temperatures.size(); ++g) {
        const double t = temperatures[g];
        (*index)[g] = std::isnan(t) ? 0 : static_cast<uint8_t>(std::clamp((t - low) * scale + 0.5, 0.0, 255.0));
    }
}

void ColouriseIndexed(const uint16_t* grays, int count, const tools::PaletteTable& table,
                      const std::vector<uint8_t>& index, uint8_t* rgb) {
    for (int i = 0; i < count; ++i) {
        const tools::Rgb& c = table[index[grays[i]]];
        rgb[3 * i] = c[0];
        rgb[3 * i + 1] = c[1];
        rgb[3 * i + 2] = c[2];
    }
}

bool TemperaturesOfGrays(IrcamCamera* camera, float roomTemperature, std::vector<float>* temperatures) {
    static const std::vector<uint16_t> grays = [] {
        std::vector<uint16_t> all(65536);
        for (size_t g = 0; g < all.size(); ++g) all[g] = static_cast<uint16_t>(g);
        return all;
    }();
    CameraParams params;
    if (IrcamGetCameraParameters(camera, &params, sizeof params) < 0) return false;
    const auto roomGray = static_cast<uint16_t>(tools::RoomGray(params, roomTemperature));
    temperatures->resize(grays.size());
    return IrcamGetTemperatureMap(camera, grays.data(), temperatures->data(), static_cast<int32_t>(grays.size()),
                                  roomGray) == static_cast<int32_t>(grays.size());
}

int Run(const Options& o) {
    gst_init(nullptr, nullptr);
    gst_ircam_src_register(nullptr);
    Server server;
    server.options = &o;
    server.table = tools::MakePaletteTable(o.palette);
    g_server = &server;
    if (!o.frameLog.empty()) {
        server.log = std::fopen(o.frameLog.c_str(), "w");
        if (!server.log) {
            std::fprintf(stderr, "ircam-stream: cannot write %s\n", o.frameLog.c_str());
            return 1;
        }
    }
    server.loop = g_main_loop_new(nullptr, FALSE);

    GstRTSPServer* rtsp = gst_rtsp_server_new();
    gst_rtsp_server_set_address(rtsp, o.bind.c_str());
    const std::string port = std::to_string(o.port);
    gst_rtsp_server_set_service(rtsp, port.c_str());
    std::string authError;
    if (!ConfigureAuth(rtsp, o.users, o.tlsCertificate, o.tlsKey, &authError)) {
        std::fprintf(stderr, "ircam-stream: %s\n", authError.c_str());
        g_object_unref(rtsp);
        g_main_loop_unref(server.loop);
        if (server.log) std::fclose(server.log);
        g_server = nullptr;
        return 2;
    }
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(rtsp);
    const std::string pictureLaunch = std::string("( ") + kAppSrc + IRCAM_STREAM_RGB_CAPS +
                                      " ! videoconvert ! video/x-raw,format=I420 ! " + kPictureEncoder +
                                      " bitrate=" + std::to_string(o.bitrate) + " ! " + kPicturePayloader + " )";
    const std::string radiometricLaunch =
        std::string("( ") + kAppSrc + IRCAM_STREAM_GRAY_CAPS + " ! rtpgstpay name=pay0 pt=97 config-interval=1 )";
    for (size_t i = 0; i < o.cameras.size(); ++i) {
        auto camera = std::make_unique<Camera>();
        camera->number = static_cast<int>(i) + 1;
        camera->settings = o.cameras[i];
        const std::string base = "/cam" + std::to_string(camera->number);
        AddMount(mounts, base, pictureLaunch, camera->picture);
        AddMount(mounts, base + "/radiometric", radiometricLaunch, camera->radiometric);
        server.cameras.push_back(std::move(camera));
    }
    g_object_unref(mounts);
    const guint attached = gst_rtsp_server_attach(rtsp, nullptr);
    if (attached == 0) {
        std::fprintf(stderr, "ircam-stream: cannot listen on %s port %d\n", o.bind.c_str(), o.port);
        g_object_unref(rtsp);
        return 1;
    }
    for (auto& camera : server.cameras) {
        if (!StartCamera(camera.get(), o)) {
            server.status = 1;
            break;
        }
        const std::string url = (o.tlsCertificate.empty() ? "rtsp://" : "rtsps://") + o.bind + ":" + port + "/cam" +
                                std::to_string(camera->number);
        std::printf("camera %s: %s (palette picture, H.264)\n", camera->settings.address.c_str(), url.c_str());
        std::printf("camera %s: %s/radiometric (GRAY16_LE frames, rtpgstpay)\n", camera->settings.address.c_str(),
                    url.c_str());
        PrintSettings(*camera, o);
    }
    std::fflush(stdout);
    if (server.status == 0) {
        g_timeout_add_seconds(2, OnCleanup, rtsp);
        g_unix_signal_add(SIGINT, OnQuit, nullptr);
        g_unix_signal_add(SIGTERM, OnQuit, nullptr);
        if (o.duration > 0) g_timeout_add(static_cast<guint>(o.duration * 1000), OnQuit, nullptr);
        g_main_loop_run(server.loop);
    }
    for (auto& camera : server.cameras) {
        if (camera->pipeline) {
            gst_element_set_state(camera->pipeline, GST_STATE_NULL);
            gst_object_unref(camera->pipeline);
        }
        SetSource(*camera->picture, nullptr);
        SetSource(*camera->radiometric, nullptr);
    }
    g_source_remove(attached);
    g_object_unref(rtsp);
    g_main_loop_unref(server.loop);
    if (server.log) std::fclose(server.log);
    g_server = nullptr;
    return server.status;
}

}  // namespace ircam::stream
