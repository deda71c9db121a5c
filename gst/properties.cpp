// properties.cpp - the element's properties: what they are, their
// defaults, and setting and reading them. The settings are read when the
// element starts (ircamsrc.cpp); interval and post-messages also while it
// plays.
#include "ircamsrc_private.h"

namespace ircam::gstsrc {
namespace {

// Property ids. GObject keeps 0 for no property, so PROP_0 only fills that place and the real ids
// start at 1.
enum {
    PROP_0,
    PROP_ADDRESS,
    PROP_CALIBRATION_FOLDER,
    PROP_AMBIENT,
    PROP_OUTPUT,
    PROP_TIMEOUT,
    PROP_QUEUE_SIZE,
    PROP_STATS,
    PROP_CAMERA,
    PROP_REGIONS,
    PROP_ALARMS,
    PROP_INTERVAL,
    PROP_POST_MESSAGES,
    // Stands for a run of kObjectPropertyCount ids, so it must stay the last entry: a name after
    // it would share an id with the second object property. With PROP_OBJECT at 13, emissivity is
    // 13, reflected-temperature 14, atmosphere-temperature 15 and atmosphere-transmission 16.
    PROP_OBJECT,  // the first of kObjectPropertyCount, in kObjectProperties' order
};

// These defaults are used twice, in the parameter specs (InstallProperties) and in the new element
// (InitProperties), so that what GObject reports as a default is what an untouched element holds.
constexpr const char* kDefaultAddress = "192.168.1.166";
// Must lie within kMinAmbient to kMaxAmbient: g_param_spec_float refuses a default outside its own
// range.
constexpr float kDefaultAmbient = 24.0f;
// The ambient temperature's range, degrees C, as the library takes it.
constexpr float kMinAmbient = 5.0f;
constexpr float kMaxAmbient = 40.0f;
constexpr double kDefaultTimeout = 5.0;
constexpr guint kDefaultQueueSize = 4;
constexpr guint64 kDefaultInterval = GST_SECOND;

// Stores a value under the object lock, then passes on what a running element needs. The three
// locks are taken one after another, never one inside another, so no lock order arises here. The
// read-only stats and camera have no case, as GObject turns away writes to them before this is
// called.
void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    GstIrcamSrc* self = GST_IRCAM_SRC(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_ADDRESS:
            // The old string is freed here, so code that reads one of these strings must copy it
            // while it holds the object lock. A null value is stored as null.
            g_free(self->address);
            self->address = g_value_dup_string(value);
            break;
        case PROP_CALIBRATION_FOLDER:
            g_free(self->calibration_folder);
            self->calibration_folder = g_value_dup_string(value);
            break;
        case PROP_AMBIENT: self->ambient = g_value_get_float(value); break;
        case PROP_OUTPUT: self->output = g_value_get_enum(value); break;
        case PROP_TIMEOUT: self->timeout = g_value_get_double(value); break;
        case PROP_QUEUE_SIZE: self->queue_size = g_value_get_uint(value); break;
        case PROP_REGIONS:
            g_free(self->regions);
            self->regions = g_value_dup_string(value);
            break;
        case PROP_ALARMS:
            g_free(self->alarms);
            self->alarms = g_value_dup_string(value);
            break;
        case PROP_INTERVAL: self->interval = g_value_get_uint64(value); break;
        case PROP_POST_MESSAGES: self->post_messages = g_value_get_boolean(value); break;
        default:
            if (id >= PROP_OBJECT && id < PROP_OBJECT + kObjectPropertyCount) {
                self->object[id - PROP_OBJECT] = g_value_get_float(value);
                // Remembers that the property was set at all, even to its default. Bit i belongs
                // to entry i of kObjectProperties, the layout ApplyObjectProperties takes as its
                // mask: atmosphere-temperature is entry 2 and sets bit 4.
                self->object_set |= 1u << (id - PROP_OBJECT);
            } else {
                G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
            }
    }
    // Worked out on every set, whichever property changed, from both fields under one lock. With
    // post-messages off the rate becomes 0, the value at which PostStatistics posts nothing, while
    // self->interval keeps its number: switching post-messages on again brings the former rate
    // back.
    const guint64 interval = self->post_messages ? self->interval : 0;
    GST_OBJECT_UNLOCK(self);
    // The rate of the statistics changes at once, also while frames flow.
    g_mutex_lock(&self->lock);
    self->statistics_interval = interval;
    g_mutex_unlock(&self->lock);
    // Only these two properties warn; the other settings change silently. The camera pointer is
    // reduced to a flag so that the warning is posted with no lock held: posting takes the object
    // lock itself, and a synchronous bus handler that reads the camera property would need
    // camera_lock.
    if (id == PROP_REGIONS || id == PROP_ALARMS) {
        g_mutex_lock(&self->camera_lock);
        const gboolean started = self->camera != nullptr;
        g_mutex_unlock(&self->camera_lock);
        if (started)
            GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS,
                                ("The %s are read when the element starts: the new value takes effect at the next "
                                 "start (state NULL or READY, then PAUSED).",
                                 id == PROP_REGIONS ? "regions" : "alarm rules"),
                                (nullptr));
    }
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    GstIrcamSrc* self = GST_IRCAM_SRC(object);
    // Answered before the object lock is taken, so Stats runs with none of this function's locks
    // held. The value takes over the structure Stats returns and frees it.
    if (id == PROP_STATS) {
        g_value_take_boxed(value, Stats(self));
        return;
    }
    if (id == PROP_CAMERA) {
        g_mutex_lock(&self->camera_lock);
        // The lock covers only the reading of the pointer. The caller gets the bare handle and no
        // hold on the camera: once the camera is closed, the library refuses the handle with
        // IRCAM_E_HANDLE.
        g_value_set_pointer(value, self->camera);
        g_mutex_unlock(&self->camera_lock);
        return;
    }
    // Held while g_value_set_string makes its copy, so that SetProperty cannot free the string in
    // the middle of it.
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_ADDRESS: g_value_set_string(value, self->address); break;
        case PROP_CALIBRATION_FOLDER: g_value_set_string(value, self->calibration_folder); break;
        case PROP_AMBIENT: g_value_set_float(value, self->ambient); break;
        case PROP_OUTPUT: g_value_set_enum(value, self->output); break;
        case PROP_TIMEOUT: g_value_set_double(value, self->timeout); break;
        case PROP_QUEUE_SIZE: g_value_set_uint(value, self->queue_size); break;
        case PROP_REGIONS: g_value_set_string(value, self->regions); break;
        case PROP_ALARMS: g_value_set_string(value, self->alarms); break;
        case PROP_INTERVAL: g_value_set_uint64(value, self->interval); break;
        case PROP_POST_MESSAGES: g_value_set_boolean(value, self->post_messages); break;
        default:
            if (id >= PROP_OBJECT && id < PROP_OBJECT + kObjectPropertyCount)
                g_value_set_float(value, self->object[id - PROP_OBJECT]);
            else
                G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    GST_OBJECT_UNLOCK(self);
}

}  // namespace

// The order is shared by four places: the ids from PROP_OBJECT on, self->object, the bits of
// object_set and the fields in ApplyObjectProperties. A new or moved entry must change in all of
// them. The numbers are minimum, maximum and default, equal to those of IrcamObjectParameters;
// emissivity and transmission stay above 0 because the library's formula divides by their product.
const ObjectProperty kObjectProperties[kObjectPropertyCount] = {
    {"emissivity", "Emissivity", "Emissivity of the object (1: a black body)", 0.01f, 1.0f, 1.0f},
    {"reflected-temperature", "Reflected temperature",
     "Reflected apparent temperature of the object's surroundings, degrees C", -273.15f, 3000.0f, 24.0f},
    {"atmosphere-temperature", "Atmosphere temperature",
     "Temperature of the atmosphere between the camera and the object, degrees C", -273.15f, 3000.0f, 24.0f},
    {"atmosphere-transmission", "Atmosphere transmission",
     "Transmission of the atmosphere between the camera and the object (1: none absorbed)", 0.01f, 1.0f, 1.0f},
};

// Overwrites only the parameters whose bit is set in mask and leaves the others as p held them, so
// the caller must fill p first. Mask 5 (1 + 4), for example, replaces emissivity and
// atmosphereTemperature only.
void ApplyObjectProperties(const gfloat* values, guint mask, IrcamObjectParameters* p) {
    float* fields[kObjectPropertyCount] = {&p->emissivity, &p->reflectedTemperature, &p->atmosphereTemperature,
                                           &p->atmosphereTransmission};
    for (int i = 0; i < kObjectPropertyCount; ++i)
        if (mask & (1u << i)) *fields[i] = values[i];
}

void InstallProperties(GObjectClass* gobject) {
    // Both handlers must be in place before the first install: GObject refuses a writable property
    // of a class without set_property, and a readable one without get_property.
    gobject->set_property = SetProperty;
    gobject->get_property = GetProperty;

    // The mutable flags only tell applications when a change takes effect; they stop no call, so
    // SetProperty stores a value in any state. With static strings GObject keeps the pointers
    // without a copy: names and descriptions must live as long as the process.
    const auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                             GST_PARAM_MUTABLE_READY);
    const auto ro = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
    const auto live = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
    g_object_class_install_property(
        gobject, PROP_ADDRESS,
        g_param_spec_string("address", "Address", "The camera's dotted-decimal IPv4 address", kDefaultAddress, rw));
    g_object_class_install_property(
        gobject, PROP_CALIBRATION_FOLDER,
        g_param_spec_string("calibration-folder", "Calibration folder",
                            "Folder of the camera's calibration-set files and adjtmp.dat (none: the library's "
                            "folder)",
                            nullptr, rw));
    // The ranges are the library's: GObject refuses a value outside them
    // when it is set; one that is not a number gives an error naming it
    // when the element starts.
    g_object_class_install_property(
        gobject, PROP_AMBIENT,
        g_param_spec_float("ambient", "Ambient temperature",
                           "Ambient (room) temperature in degrees C: selects the calibration and is the room "
                           "reference of the conversions",
                           kMinAmbient, kMaxAmbient, kDefaultAmbient, rw));
    for (int i = 0; i < kObjectPropertyCount; ++i) {
        const ObjectProperty& o = kObjectProperties[i];
        g_object_class_install_property(
            gobject, PROP_OBJECT + static_cast<guint>(i),
            g_param_spec_float(o.name, o.nick, o.blurb, o.minimum, o.maximum, o.fallback, rw));
    }
    g_object_class_install_property(
        gobject, PROP_OUTPUT,
        g_param_spec_enum("output", "Output", "What each 16-bit pixel holds", GST_TYPE_IRCAM_OUTPUT, kOutputGray, rw));
    g_object_class_install_property(
        gobject, PROP_TIMEOUT,
        g_param_spec_double("timeout", "Timeout",
                            "Seconds without a frame before a warning is posted; after as long again, an error "
                            "(0: wait for ever)",
                            0.0, 3600.0, kDefaultTimeout, rw));
    g_object_class_install_property(
        gobject, PROP_QUEUE_SIZE,
        g_param_spec_uint("queue-size", "Queue size",
                          "Frames that wait for a slow downstream; beyond them the oldest is dropped and counted",
                          1, 64, kDefaultQueueSize, rw));
    g_object_class_install_property(
        gobject, PROP_STATS,
        g_param_spec_boxed("stats", "Statistics",
                           "The element's frame counters and the camera's stream statistics", GST_TYPE_STRUCTURE,
                           ro));
    g_object_class_install_property(
        gobject, PROP_CAMERA,
        g_param_spec_pointer("camera", "Camera",
                             "The open camera's IrcamCamera handle (for its conversions), null when not started", ro));

    // Read and checked when the element starts: a bad value fails the start
    // with its reason; a change while started is said to wait for the next.
    g_object_class_install_property(
        gobject, PROP_REGIONS,
        g_param_spec_string("regions", "Regions",
                            "Measurement regions: a file of them (one a line, # comments) or a list separated by "
                            "'|', each [NAME=]SHAPE:X,Y[,X,Y...][;OPTION...] with SHAPE point, line, rect, ellipse "
                            "or polygon in the turned frame (x 0..511, y 0..639) and OPTIONs e=, reflected=, "
                            "atmosphere=, transmission=; their statistics are posted as ircam-regions messages",
                            nullptr, rw));
    // The rules are checked against the regions parsed at the same start (ParseMeasures). A value
    // that names a regular file is read as that file; any other must contain '(' to pass as a
    // list.
    g_object_class_install_property(
        gobject, PROP_ALARMS,
        g_param_spec_string("alarms", "Alarm rules",
                            "Alarm rules on the regions: a file of them or a list separated by '|', each "
                            "[NAME=]QUANTITY(REGION[-REGION])>ALARM[/PRE][;hysteresis=D][;delay=S] (or <), "
                            "QUANTITY max, min or mean, or rise(QUANTITY(REGION),WINDOW)>RATE; every change of "
                            "state is posted as an ircam-alarm message",
                            nullptr, rw));
    // The whole 64-bit range is allowed because PostStatistics caps the next due time instead of
    // letting it wrap: at G_MAXUINT64 the first frame posts and no later one does.
    g_object_class_install_property(
        gobject, PROP_INTERVAL,
        g_param_spec_uint64("interval", "Interval",
                            "Nanoseconds between ircam-regions messages, by the frames' timestamps (0: none; at "
                            "most one a frame)",
                            0, G_MAXUINT64, kDefaultInterval, live));
    g_object_class_install_property(
        gobject, PROP_POST_MESSAGES,
        g_param_spec_boolean("post-messages", "Post messages",
                             "Post the regions' statistics as ircam-regions element messages (alarm events are "
                             "always posted)",
                             TRUE, live));
}

// None of the properties is installed with a construct flag, so GObject does not apply the
// defaults itself and they are set here. The calibration folder, regions and alarms stay null, as
// GObject clears a new instance.
void InitProperties(GstIrcamSrc* self) {
    self->address = g_strdup(kDefaultAddress);
    self->ambient = kDefaultAmbient;
    for (int i = 0; i < kObjectPropertyCount; ++i) self->object[i] = kObjectProperties[i].fallback;
    self->object_set = 0;
    self->output = kOutputGray;
    self->timeout = kDefaultTimeout;
    self->queue_size = kDefaultQueueSize;
    self->interval = kDefaultInterval;
    self->post_messages = TRUE;
    // What SetProperty would work out from the two lines above; it must follow them if either
    // default changes.
    self->statistics_interval = kDefaultInterval;
}

// g_free accepts null, so strings that were never set need no test. The pointers are not cleared:
// call this once, when nothing reads the properties any more.
void FreeProperties(GstIrcamSrc* self) {
    g_free(self->address);
    g_free(self->calibration_folder);
    g_free(self->regions);
    g_free(self->alarms);
}

}  // namespace ircam::gstsrc
