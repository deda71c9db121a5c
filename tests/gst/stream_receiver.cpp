// stream_receiver: the receiving end of the network test. It plays one of
// ircam-stream's mounts and reports what arrived.
//   stream_receiver radiometric URL FRAMES SECONDS [udp|tcp]
//     depayloads the GRAY16_LE frames; one line per frame, "frame <FNV-1a 64
//     of its bytes> <pts ns> <bytes>"; then "summary received R gaps G
//     missing M short S": a gap is a step of more than 1.5 frame periods
//     between two frames' timestamps (M the frames it stands for), short a
//     frame of the wrong size.
//   stream_receiver picture URL FRAMES SECONDS [udp|tcp [OUT]]
//     decodes the H.264 picture; "playing", then "summary decoded D width W
//     height H" once FRAMES pictures are decoded; with OUT, the last of them
//     as RGB bytes (W x H x 3, rows without padding) into that file.
// Exit status 0 when FRAMES arrived within SECONDS, 1 otherwise.
// Credentials come from the environment, never the command line:
// STREAM_RECEIVER_USER and STREAM_RECEIVER_PASSWORD; STREAM_RECEIVER_CA, a
// PEM file of the certificates an rtsps:// server's is checked against.
#include <gio/gio.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame_hash.h"

namespace {

constexpr GstClockTime kPeriod = GST_SECOND / 25;
constexpr gsize kFrameBytes = 512 * 640 * 2;

// Errors end the run; the pipeline's own PLAYING is reported once.
bool CheckBus(GstElement* pipeline, bool* playing) {
    GstBus* bus = gst_element_get_bus(pipeline);
    bool ok = true;
    while (GstMessage* m = gst_bus_pop(bus)) {
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
            GError* e = nullptr;
            gst_message_parse_error(m, &e, nullptr);
            std::printf("error %s\n", e ? e->message : "?");
            if (e) g_error_free(e);
            ok = false;
        } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_STATE_CHANGED && GST_MESSAGE_SRC(m) == GST_OBJECT(pipeline)) {
            GstState now;
            gst_message_parse_state_changed(m, nullptr, &now, nullptr);
            if (now == GST_STATE_PLAYING && !*playing) {
                *playing = true;
                std::printf("playing\n");
            }
        }
        gst_message_unref(m);
    }
    gst_object_unref(bus);
    return ok;
}

// The RGB picture of sample (its rows maybe padded) as packed rows.
bool WriteStill(const std::string& path, GstSample* sample, int width, int height) {
    GstVideoInfo info;
    GstVideoFrame frame;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) ||
        !gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
        std::printf("error the decoded picture cannot be read\n");
        return false;
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f != nullptr;
    const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    for (int y = 0; ok && y < height; ++y)
        ok = std::fwrite(data + static_cast<size_t>(y) * stride, 3, static_cast<size_t>(width), f) ==
             static_cast<size_t>(width);
    if (f != nullptr) ok = std::fclose(f) == 0 && ok;
    gst_video_frame_unmap(&frame);
    if (!ok) std::printf("error cannot write %s\n", path.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: stream_receiver radiometric|picture URL FRAMES SECONDS [udp|tcp [OUT]]\n");
        return 2;
    }
    gst_init(nullptr, nullptr);
    const std::string mode = argv[1];
    const std::string url = argv[2];
    const long frames = std::strtol(argv[3], nullptr, 10);
    const double seconds = std::strtod(argv[4], nullptr);
    const std::string protocols = argc > 5 ? argv[5] : "udp";
    const bool picture = mode == "picture";
    const std::string still = picture && argc > 6 ? argv[6] : "";
    const std::string launch =
        "rtspsrc name=rtsp latency=300 udp-buffer-size=4194304 protocols=" + protocols + " location=\"" + url + "\" ! " +
        (picture ? std::string("decodebin ! videoconvert ! video/x-raw,format=") + (still.empty() ? "I420" : "RGB")
                 : std::string("rtpgstdepay")) +
        " ! appsink name=sink sync=false max-buffers=100";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
    if (!pipeline) {
        std::printf("error %s\n", error ? error->message : "?");
        return 1;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstElement* rtsp = gst_bin_get_by_name(GST_BIN(pipeline), "rtsp");
    if (const char* user = std::getenv("STREAM_RECEIVER_USER")) g_object_set(rtsp, "user-id", user, nullptr);
    if (const char* password = std::getenv("STREAM_RECEIVER_PASSWORD"))
        g_object_set(rtsp, "user-pw", password, nullptr);
    if (const char* ca = std::getenv("STREAM_RECEIVER_CA")) {
        GTlsDatabase* database = g_tls_file_database_new(ca, &error);
        if (!database) {
            std::printf("error %s\n", error ? error->message : "?");
            return 1;
        }
        g_object_set(rtsp, "tls-database", database, nullptr);
        g_object_unref(database);
    }
    gst_object_unref(rtsp);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
    long received = 0, gaps = 0, missing = 0, shorts = 0;
    int width = 0, height = 0;
    GstClockTime lastPts = GST_CLOCK_TIME_NONE;
    bool playing = false, ok = true;
    while (received < frames && g_get_monotonic_time() < deadline && ok) {
        ok = CheckBus(pipeline, &playing);
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 100 * GST_MSECOND);
        if (!sample) continue;
        GstBuffer* b = gst_sample_get_buffer(sample);
        if (picture) {
            GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
            gst_structure_get_int(s, "width", &width);
            gst_structure_get_int(s, "height", &height);
            if (!still.empty() && received + 1 == frames && !WriteStill(still, sample, width, height)) ok = false;
        } else {
            GstMapInfo map;
            gst_buffer_map(b, &map, GST_MAP_READ);
            const GstClockTime pts = GST_BUFFER_PTS(b);
            std::printf("frame %016llx %llu %zu\n", static_cast<unsigned long long>(ircam::stream::FrameHash(map.data, map.size)),
                        static_cast<unsigned long long>(pts), map.size);
            if (map.size != kFrameBytes) ++shorts;
            if (GST_CLOCK_TIME_IS_VALID(lastPts) && GST_CLOCK_TIME_IS_VALID(pts) && pts > lastPts + kPeriod * 3 / 2) {
                ++gaps;
                missing += static_cast<long>((pts - lastPts + kPeriod / 2) / kPeriod) - 1;
            }
            lastPts = pts;
            gst_buffer_unmap(b, &map);
        }
        ++received;
        gst_sample_unref(sample);
    }
    CheckBus(pipeline, &playing);
    if (picture)
        std::printf("summary decoded %ld width %d height %d\n", received, width, height);
    else
        std::printf("summary received %ld gaps %ld missing %ld short %ld\n", received, gaps, missing, shorts);
    std::fflush(stdout);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return received >= frames ? 0 : 1;
}
