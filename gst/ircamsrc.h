// ircamsrc.h - ircamsrc, a live GStreamer source of one ircam camera: each
// element opens its own camera through the library's handle API and pushes
// its corrected 16-bit frames (or their temperatures in hundredths of a
// kelvin) as video/x-raw GRAY16_LE, 512 x 640 at 25 frames a second.
#ifndef IRCAM_GST_IRCAMSRC_H
#define IRCAM_GST_IRCAMSRC_H

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_IRCAM_SRC (gst_ircam_src_get_type())
G_DECLARE_FINAL_TYPE(GstIrcamSrc, gst_ircam_src, GST, IRCAM_SRC, GstPushSrc)

#define GST_TYPE_IRCAM_OUTPUT (gst_ircam_output_get_type())
GType gst_ircam_output_get_type(void);

// Registers "ircamsrc" with the plugin (null: for this process only, as a
// program that links the element in does).
gboolean gst_ircam_src_register(GstPlugin* plugin);

G_END_DECLS

#endif  // IRCAM_GST_IRCAMSRC_H
