// plugin.cpp - the gstircam plugin: the ircamsrc element.
#include <gst/gst.h>

#include "ircamsrc.h"

#ifndef PACKAGE
// GST_PLUGIN_DEFINE expands PACKAGE, so a build that sets none needs this fallback.
#define PACKAGE "ircam"
#endif

// A FALSE result makes GStreamer fail the plugin's load.
static gboolean plugin_init(GstPlugin* plugin) { return gst_ircam_src_register(plugin); }

// The origin is the URL of the plugin's provider (gst/CMakeLists.txt).
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, ircam, "ircam infrared cameras", plugin_init, IRCAM_VERSION,
                  "Proprietary", "ircam", IRCAM_GST_ORIGIN)
