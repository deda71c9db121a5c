// messages.cpp - the library's messages on the element's bus.
//
// Each element opens its camera with a message callback of its own (its
// context the element), so every message about that camera, from the
// open's first on, reaches this element's bus and no other host's handler;
// the process-wide route stays the other hosts'. Each is posted as an
// ircam-message element message with the library's text, its caption and
// their English.
#include <string>

#include "ircamsrc_private.h"

namespace ircam::gstsrc {
namespace {

// The library's texts are code page 936; the bus carries UTF-8.
gchar* ToUtf8(const char* text) {
    if (!text) return g_strdup("");
    gchar* utf8 = g_convert(text, -1, "UTF-8", "GB18030", nullptr, nullptr, nullptr);
    if (!utf8) utf8 = g_utf8_make_valid(text, -1);
    return utf8;
}

// The library's English of one of its texts; "" for any other.
const char* English(const char* text) {
    const char* english = text ? IrcamMessageEnglish(text) : nullptr;
    return english ? english : "";
}

}  // namespace

void IRCAM_CALL OnMessage(IrcamCamera*, const char* text, const char* caption, unsigned int style, void* context) {
    auto* self = static_cast<GstIrcamSrc*>(context);
    gchar* utf8Text = ToUtf8(text);
    gchar* utf8Caption = ToUtf8(caption);
    const char* english = English(text);
    GThread* here = g_thread_self();
    g_mutex_lock(&self->message_lock);
    // The calibration's prompt comes on the thread that began it.
    const gboolean prompt = self->prompt_thread == here;
    if (self->start_thread == here && (style & IRCAM_MB_ICONWARNING)) {
        std::string& said = *self->start_said;
        said += (said.empty() ? "" : " ") + std::string(*english ? english : utf8Text);
    }
    g_mutex_unlock(&self->message_lock);
    GstStructure* s =
        gst_structure_new("ircam-message", "text", G_TYPE_STRING, utf8Text, "caption", G_TYPE_STRING, utf8Caption,
                          "style", G_TYPE_UINT, style, "prompt", G_TYPE_BOOLEAN, prompt, "english", G_TYPE_STRING,
                          english, "english-caption", G_TYPE_STRING, English(caption), nullptr);
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), s));
    if (prompt) AnswerLensCapPrompt(self, utf8Text);
    g_free(utf8Text);
    g_free(utf8Caption);
}

void BeginStartWarnings(GstIrcamSrc* self, std::string* said) {
    g_mutex_lock(&self->message_lock);
    self->start_thread = g_thread_self();
    self->start_said = said;
    g_mutex_unlock(&self->message_lock);
}

void EndStartWarnings(GstIrcamSrc* self) {
    g_mutex_lock(&self->message_lock);
    self->start_thread = nullptr;
    self->start_said = nullptr;
    g_mutex_unlock(&self->message_lock);
}

void BeginLensCapPrompt(GstIrcamSrc* self) {
    g_mutex_lock(&self->message_lock);
    self->prompt_thread = g_thread_self();
    g_mutex_unlock(&self->message_lock);
}

void EndLensCapPrompt(GstIrcamSrc* self) {
    g_mutex_lock(&self->message_lock);
    self->prompt_thread = nullptr;
    g_mutex_unlock(&self->message_lock);
}

}  // namespace ircam::gstsrc
