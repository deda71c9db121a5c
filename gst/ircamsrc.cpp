/**
 * SECTION:element-ircamsrc
 * @title: ircamsrc
 *
 * ircamsrc is a live source of one ircam infrared camera on the network.
 * It opens its camera through the library's handle API and pushes the
 * corrected frames, turned a quarter turn (512 wide, 640 high, 25 a second),
 * as GRAY16_LE: each pixel's 16-bit gray value, or with output=centikelvin
 * its object temperature in hundredths of a kelvin. Regions and alarm rules
 * post their statistics and events as element messages (ircam-regions,
 * ircam-alarm), the library's messages come as ircam-message, and the
 * action signal lens-cap runs the lens-cap calibration.
 *
 * ## Example launch lines
 * |[
 * gst-launch-1.0 ircamsrc address=192.168.1.166 calibration-folder=cal ! videoconvert ! autovideosink
 * ]| Shows the live gray picture of the camera at 192.168.1.166, corrected
 * with the calibration-set files in the folder cal.
 * |[
 * gst-launch-1.0 -m ircamsrc address=127.0.0.2 calibration-folder=cal regions="centre=rect:206,270,306,370" ! fakesink
 * ]| Prints the statistics of the region centre once a second (ircam-regions
 * messages), from the simulator's camera (ircam-sim).
 */
// ircamsrc.cpp - the element: its type, start and stop, and its state
// changes. The other jobs are files of their own (ircamsrc_private.h
// lists them).
#include "ircamsrc_private.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

GST_DEBUG_CATEGORY(ircam_src_debug);

using namespace ircam::gstsrc;

// Also defines gst_ircam_src_parent_class, through which Query, ChangeState and Finalize chain up
// to the base class.
G_DEFINE_TYPE(GstIrcamSrc, gst_ircam_src, GST_TYPE_PUSH_SRC)

GType gst_ircam_output_get_type(void) {
    static gsize type = 0;
    // Static because g_enum_register_static keeps the pointer rather than copying the table. The
    // row of nulls marks its end.
    static const GEnumValue values[] = {
        {kOutputGray, "The corrected 16-bit gray value of each pixel", "gray"},
        {kOutputCentikelvin, "Each pixel's object temperature in hundredths of a kelvin", "centikelvin"},
        {0, nullptr, nullptr},
    };
    // Lets exactly one thread register the type, while others arriving at the same moment wait for
    // the result. Registering the same name twice would fail.
    if (g_once_init_enter(&type)) {
        GType t = g_enum_register_static("GstIrcamOutput", values);
        g_once_init_leave(&type, t);
    }
    return static_cast<GType>(type);
}

namespace {

// Buffers downstream may hold beyond the queue before frames are dropped.
constexpr guint kDownstreamBuffers = 8;
// The library's stream timeout bounds (IrcamCameraOptions::streamTimeoutMs).
constexpr double kMinStreamTimeoutMs = 100.0;
constexpr double kMaxStreamTimeoutMs = 3600000.0;

GstStaticPadTemplate g_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(IRCAM_SRC_CAPS));

// ---- start and stop ----------------------------------------------------------
// The gray value the room temperature gives: the calibration polynomial at
// room - T0, as the library's tools take it.
guint16 RoomGray(IrcamCamera* camera, float room) {
    CameraParams p;
    if (IrcamGetCameraParameters(camera, &p, sizeof p) < 0) return 0;
    // The polynomial takes the distance from the reference temperature. With the room exactly at
    // that reference x is 0 and the result is c[0], rounded to a whole gray value.
    const double x = static_cast<double>(room) - p.ReferenceTemperature;
    const double* c = p.Coefficients;
    const double g = (((c[0] + c[1] * x) + c[2] * x * x) + c[3] * x * x * x) + c[4] * x * x * x * x;
    // Infinity and NaN must be caught first: NaN would pass both range tests below and reach
    // lround, whose result is then unspecified.
    if (!std::isfinite(g)) return 0;
    return static_cast<guint16>(g <= 0.0 ? 0 : g >= 65535.0 ? 65535 : std::lround(g));
}

void CloseCamera(GstIrcamSrc* self) {
    StopLensCap(self);  // before the camera goes
    g_mutex_lock(&self->camera_lock);
    IrcamCamera* camera = self->camera;
    self->camera = nullptr;
    g_mutex_unlock(&self->camera_lock);
    if (camera) IrcamClose(camera);  // waits for the delivery thread and a message being shown
    DrainQueue(self);
    if (self->pool) {
        gst_buffer_pool_set_active(self->pool, FALSE);
        gst_object_unref(self->pool);
        self->pool = nullptr;
    }
    g_free(self->temperatures);
    self->temperatures = nullptr;
    delete self->measures;  // the delivery thread has ended
    self->measures = nullptr;
    if (self->mapped_clock) gst_object_unref(self->mapped_clock);
    self->mapped_clock = nullptr;
}

// Turns the result of a failed open into an element error, with a text a user can act on for the
// three causes that have their own case. It always returns FALSE; Start ignores that and leaves
// through its own cleanup.
gboolean OpenError(GstIrcamSrc* self, int32_t result, const gchar* address) {
    switch (result) {
        case IRCAM_E_ADDRESS:
            GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                              ("Invalid property value address=\"%s\": not a dotted-decimal IPv4 address.", address),
                              ("IrcamOpen: %s", IrcamResultText(result)));
            break;
        case IRCAM_E_ADDRESS_IN_USE:
            GST_ELEMENT_ERROR(self, RESOURCE, BUSY,
                              ("Camera %s is already open in this process (another ircamsrc or host).", address),
                              ("IrcamOpen: %s", IrcamResultText(result)));
            break;
        case IRCAM_E_PORT_TAKEN:
            GST_ELEMENT_ERROR(self, RESOURCE, BUSY,
                              ("UDP port 6351 is taken by another process; the camera's frames cannot be received."),
                              ("IrcamOpen: %s", IrcamResultText(result)));
            break;
        default:
            GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not open camera %s: %s.", address,
                                                           IrcamResultText(result)),
                              ("IrcamOpen: result %d", static_cast<int>(result)));
    }
    return FALSE;
}

// A camera without calibration delivers frames of zeros: a warning says so
// in English, with what the library said about it (said; may be empty).
void WarnIfUncalibrated(GstIrcamSrc* self, IrcamCamera* camera, const gchar* address, const gchar* folder,
                        const std::string& said) {
    IrcamCalibrationStatus status;
    std::memset(&status, 0, sizeof status);
    const int32_t copied = IrcamGetCalibrationStatus(camera, &status, sizeof status);
    if (copied < static_cast<int32_t>(sizeof status.source) || status.source != IRCAM_CALIBRATION_NONE) return;
    const std::string where = folder && *folder ? folder : "the library's folder";
    const std::string why = said.empty() ? "" : " The library says: " + said;
    GST_ELEMENT_WARNING(self, RESOURCE, NOT_FOUND,
                        ("No calibration-set file was loaded for camera %s, so every pixel corrects to 0 and the "
                         "temperatures mean nothing.%s Put the camera's kivset*.kiv files (and adjtmp.dat) into %s "
                         "(property calibration-folder); ircam-sim writes its own with ircam-sim "
                         "--write-calibration FOLDER.",
                         address, why.c_str(), where.c_str()),
                        ("IrcamGetCalibrationStatus: source none"));
}

// What a start works with: the properties as they were when it began.
struct StartSettings {
    std::string address;
    std::string folder;  // empty: the library's folder
    float ambient = 0;
    float object[kObjectPropertyCount] = {};
    guint objectSet = 0;  // bit i: object[i] was set
    std::string regionsValue, alarmsValue;
    std::vector<ircam::tools::NamedRegion> regions;
    std::vector<ircam::tools::NamedRule> rules;
};

// The properties a start reads, under the object lock; the frame path's
// settings become the active ones.
StartSettings ReadSettings(GstIrcamSrc* self) {
    StartSettings s;
    GST_OBJECT_LOCK(self);
    s.address = self->address ? self->address : "";
    s.folder = self->calibration_folder ? self->calibration_folder : "";
    s.ambient = self->ambient;
    std::copy(self->object, self->object + kObjectPropertyCount, s.object);
    s.objectSet = self->object_set;
    self->active_output = self->output;
    self->active_queue_size = self->queue_size;
    self->active_timeout = self->timeout;
    s.regionsValue = self->regions ? self->regions : "";
    s.alarmsValue = self->alarms ? self->alarms : "";
    GST_OBJECT_UNLOCK(self);
    return s;
}

// Checks the settings before anything is opened, and parses the regions
// and rules; false, with the element's error posted, for a bad one. (The
// temperatures' properties take no value outside the library's ranges.)
bool CheckSettings(GstIrcamSrc* self, StartSettings* s) {
    if (s->address.empty()) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("No camera address: set the property address."), (nullptr));
        return false;
    }
    std::string why;
    if (!ParseMeasures(s->regionsValue, s->alarmsValue, &s->regions, &s->rules, &why)) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("%s", why.c_str()), (nullptr));
        return false;
    }
    return true;
}

// The frame buffers (queue-size of them for the queue, one being filled,
// and what downstream may hold), the scratch of the temperatures, and the
// counters from 0.
bool PrepareFramePath(GstIrcamSrc* self) {
    self->pool = gst_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(self->pool);
    GstCaps* caps = gst_caps_from_string(IRCAM_SRC_CAPS);
    gst_buffer_pool_config_set_params(config, caps, kFrameBytes, self->active_queue_size + 1,
                                      self->active_queue_size + kDownstreamBuffers);
    gst_caps_unref(caps);
    if (!gst_buffer_pool_set_config(self->pool, config) || !gst_buffer_pool_set_active(self->pool, TRUE)) {
        GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("Could not allocate the frame buffers."), (nullptr));
        return false;
    }
    if (self->active_output == kOutputCentikelvin) self->temperatures = g_new(float, kPixels);

    g_mutex_lock(&self->lock);
    self->frames_received = self->frames_pushed = self->frames_dropped = 0;
    self->frames_not_playing = self->discontinuities = 0;
    self->flushing = FALSE;
    self->playing = FALSE;
    g_mutex_unlock(&self->lock);
    self->have_last = FALSE;
    self->warned = FALSE;
    return true;
}

// Opens the camera with the element's callbacks; what the library warns of
// meanwhile is gathered into said until the first selection is made.
// Null, with the element's error posted, when it cannot be opened.
IrcamCamera* OpenCamera(GstIrcamSrc* self, const StartSettings& s, std::string* said) {
    IrcamCameraOptions options;
    std::memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.address = s.address.c_str();
    options.calibrationFolder = s.folder.empty() ? nullptr : s.folder.c_str();
    options.callback = OnFrame;
    options.context = self;
    options.alarmCallback = OnAlarm;
    options.alarmContext = self;
    options.messageCallback = OnMessage;
    options.messageContext = self;
    // The library's stream events come when the element's own warning does.
    options.streamTimeoutMs =
        self->active_timeout > 0
            ? static_cast<int32_t>(
                  std::lround(std::clamp(self->active_timeout * 1000.0, kMinStreamTimeoutMs, kMaxStreamTimeoutMs)))
            : 0;
    // Before the camera's first frame and event; read by the delivery thread only then.
    self->measures = new Measures;
    for (const auto& r : s.regions) self->measures->regionNames.push_back(r.name);
    for (const auto& r : s.rules) self->measures->ruleNames.push_back(r.name);
    IrcamCamera* camera = nullptr;
    BeginStartWarnings(self, said);
    const int32_t opened = IrcamOpen(&options, &camera);
    if (opened != IRCAM_OK || !camera) {
        EndStartWarnings(self);
        OpenError(self, opened != IRCAM_OK ? opened : IRCAM_E_RESOURCES, s.address.c_str());
        return nullptr;
    }
    g_mutex_lock(&self->camera_lock);
    self->camera = camera;
    g_mutex_unlock(&self->camera_lock);
    return camera;
}

// Selects the calibration of the ambient temperature and makes it the
// room reference; warns when the camera has no calibration (said: what the
// library warned of since the open).
bool SelectAmbient(GstIrcamSrc* self, IrcamCamera* camera, const StartSettings& s, const std::string& said) {
    int32_t rc = IrcamSelectAmbient(camera, s.ambient);
    EndStartWarnings(self);
    if (rc == IRCAM_OK) WarnIfUncalibrated(self, camera, s.address.c_str(), s.folder.c_str(), said);
    if (rc == IRCAM_OK) rc = IrcamSetRoomTemperature(camera, s.ambient);
    if (rc != IRCAM_OK) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                          ("Invalid property value ambient=%g: %s.", static_cast<double>(s.ambient),
                           IrcamResultText(rc)),
                          (nullptr));
        return false;
    }
    self->room_gray = RoomGray(camera, s.ambient);
    return true;
}

// The object parameters of the conversion that were set; the camera keeps
// its own for the others.
bool SetObjectParameters(GstIrcamSrc* self, IrcamCamera* camera, const StartSettings& s) {
    if (s.objectSet == 0) return true;
    IrcamObjectParameters p;
    std::memset(&p, 0, sizeof p);
    int32_t rc = IrcamGetObjectParameters(camera, &p, sizeof p);
    ApplyObjectProperties(s.object, s.objectSet, &p);
    if (rc == IRCAM_OK) rc = IrcamSetObjectParameters(camera, &p, sizeof p);
    if (rc != IRCAM_OK) {
        std::string values;
        for (int i = 0; i < kObjectPropertyCount; ++i)
            if (s.objectSet & (1u << i)) {
                gchar* value = g_strdup_printf("%s%s=%g", values.empty() ? "" : ", ", kObjectProperties[i].name,
                                               static_cast<double>(s.object[i]));
                values += value;
                g_free(value);
            }
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                          ("Invalid property values %s: %s.", values.c_str(), IrcamResultText(rc)), (nullptr));
        return false;
    }
    return true;
}

// The camera is ready: its number for the statistics, and the lens-cap
// requests taken from here on.
void Ready(GstIrcamSrc* self, IrcamCamera* camera, const StartSettings& s) {
    std::memset(self->camera_number, 0, sizeof self->camera_number);
    IrcamGetCameraNumber(camera, self->camera_number, sizeof self->camera_number);
    GST_INFO_OBJECT(self, "camera %s open (number \"%s\"), room gray %u", s.address.c_str(), self->camera_number,
                    self->room_gray);
    TakeLensCapRequests(self, camera);
}

gboolean Start(GstBaseSrc* base) {
    GstIrcamSrc* self = GST_IRCAM_SRC(base);
    StartSettings settings = ReadSettings(self);
    std::string said;  // the library's warnings while the camera comes up
    IrcamCamera* camera = nullptr;
    const bool ok = CheckSettings(self, &settings) && PrepareFramePath(self) &&
                    (camera = OpenCamera(self, settings, &said)) != nullptr &&
                    SelectAmbient(self, camera, settings, said) && SetObjectParameters(self, camera, settings) &&
                    SetMeasures(self, camera, settings.regions, settings.rules, settings.regionsValue,
                                settings.alarmsValue);
    if (!ok) {
        CloseCamera(self);
        return FALSE;
    }
    Ready(self, camera, settings);
    return TRUE;
}

gboolean Stop(GstBaseSrc* base) {
    CloseCamera(GST_IRCAM_SRC(base));
    return TRUE;
}

// ---- the streaming thread -----------------------------------------------------
gboolean Unlock(GstBaseSrc* base) {
    GstIrcamSrc* self = GST_IRCAM_SRC(base);
    g_mutex_lock(&self->lock);
    self->flushing = TRUE;
    g_cond_broadcast(&self->cond);
    g_mutex_unlock(&self->lock);
    return TRUE;
}

gboolean UnlockStop(GstBaseSrc* base) {
    GstIrcamSrc* self = GST_IRCAM_SRC(base);
    g_mutex_lock(&self->lock);
    self->flushing = FALSE;
    g_mutex_unlock(&self->lock);
    return TRUE;
}

gboolean Query(GstBaseSrc* base, GstQuery* query) {
    GstIrcamSrc* self = GST_IRCAM_SRC(base);
    if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
        // A frame is pushed within one frame period of its arrival while
        // downstream keeps up, and waits at most queue-size periods when not.
        GST_OBJECT_LOCK(self);
        const guint queued = self->queue_size;
        GST_OBJECT_UNLOCK(self);
        // TRUE marks the source as live. The default queue of 4 gives a minimum of 40 ms and a
        // maximum of 160 ms; with a queue of 1 the two are equal.
        gst_query_set_latency(query, TRUE, kFramePeriod, kFramePeriod * queued);
        return TRUE;
    }
    return GST_BASE_SRC_CLASS(gst_ircam_src_parent_class)->query(base, query);
}

GstStateChangeReturn ChangeState(GstElement* element, GstStateChange transition) {
    GstIrcamSrc* self = GST_IRCAM_SRC(element);
    if (transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED) {
        g_mutex_lock(&self->lock);
        self->playing = FALSE;
        self->have_running = FALSE;
        g_mutex_unlock(&self->lock);
        DrainQueue(self);
    }
    const GstStateChangeReturn ret = GST_ELEMENT_CLASS(gst_ircam_src_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING && ret != GST_STATE_CHANGE_FAILURE) {
        // A new base time: the clock is mapped again, here where the
        // pipeline has given it (else at the next frame). No frame is
        // queued for the streaming thread before playing is set below.
        if (self->mapped_clock) gst_object_unref(self->mapped_clock);
        self->mapped_clock = nullptr;
        if (GstClock* clock = gst_element_get_clock(element)) {
            MapClock(self, clock);
            gst_object_unref(clock);
        }
        g_mutex_lock(&self->lock);
        self->playing = TRUE;
        g_mutex_unlock(&self->lock);
    }
    return ret;
}

void Finalize(GObject* object) {
    GstIrcamSrc* self = GST_IRCAM_SRC(object);
    CloseCamera(self);
    FreeProperties(self);
    g_mutex_clear(&self->lock);
    g_cond_clear(&self->cond);
    g_mutex_clear(&self->camera_lock);
    g_mutex_clear(&self->lens_lock);
    g_cond_clear(&self->lens_cond);
    g_mutex_clear(&self->message_lock);
    G_OBJECT_CLASS(gst_ircam_src_parent_class)->finalize(object);
}

}  // namespace

static void gst_ircam_src_class_init(GstIrcamSrcClass* klass) {
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
    GstPushSrcClass* push = GST_PUSH_SRC_CLASS(klass);
    gobject->finalize = Finalize;
    InstallProperties(gobject);
    InstallLensCapSignals(element);

    gst_element_class_set_static_metadata(element, "ircam camera source", "Source/Video/Sensor",
                                          "Frames of an ircam infrared camera: corrected 16-bit gray values or "
                                          "temperatures in hundredths of a kelvin",
                                          "ircam");
    gst_element_class_add_static_pad_template(element, &g_src_template);
    element->change_state = ChangeState;
    base->start = Start;
    base->stop = Stop;
    base->unlock = Unlock;
    base->unlock_stop = UnlockStop;
    base->query = Query;
    push->create = Create;
    gst_type_mark_as_plugin_api(GST_TYPE_IRCAM_OUTPUT, static_cast<GstPluginAPIFlags>(0));
}

static void gst_ircam_src_init(GstIrcamSrc* self) {
    g_mutex_init(&self->lock);
    g_cond_init(&self->cond);
    g_mutex_init(&self->camera_lock);
    g_mutex_init(&self->lens_lock);
    g_cond_init(&self->lens_cond);
    g_mutex_init(&self->message_lock);
    g_queue_init(&self->queue);
    InitProperties(self);
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}

gboolean gst_ircam_src_register(GstPlugin* plugin) {
    GST_DEBUG_CATEGORY_INIT(ircam_src_debug, "ircamsrc", 0, "ircam camera source");
    // Rank NONE keeps the element out of automatic selection; a pipeline has to name it.
    return gst_element_register(plugin, "ircamsrc", GST_RANK_NONE, GST_TYPE_IRCAM_SRC);
}
