// messages.cpp - the library's messages on the element's bus.
//
// The library has one message handler for the process: every started
// element registers its camera here, and the handler posts each message on
// the bus of the element whose camera it is about, as an ircam-message
// element message with the library's text, its caption and their English.
#include <string>

#include "ircamsrc_private.h"

namespace ircam::gstsrc {
namespace {

GMutex g_registry_lock;
GHashTable* g_registry = nullptr;  // IrcamCamera* -> GstIrcamSrc* (not owned)
guint g_started = 0;
// The element whose IrcamOpen runs on this thread (its camera is not known yet).
thread_local GstIrcamSrc* t_opening = nullptr;
// The element whose IrcamBeginLensCap runs on this thread: a message of
// its camera here is the prompt to cover the lens.
thread_local GstIrcamSrc* t_lens_cap = nullptr;
// The element whose start (open and first selection) runs on this thread,
// and what the library warned it of meanwhile, in English where the
// library has it: the reason a camera came up without calibration.
struct StartWarnings {
    GstIrcamSrc* self;
    std::string* said;
};
thread_local StartWarnings t_start_warnings{nullptr, nullptr};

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

// The element of a camera, with a reference; null for a camera of no element.
GstIrcamSrc* RegistryFind(IrcamCamera* camera) {
    GstIrcamSrc* self = nullptr;
    g_mutex_lock(&g_registry_lock);
    if (g_registry && camera) self = static_cast<GstIrcamSrc*>(g_hash_table_lookup(g_registry, camera));
    if (self) gst_object_ref(self);
    g_mutex_unlock(&g_registry_lock);
    return self;
}

void IRCAM_CALL OnMessage(IrcamCamera* camera, const char* text, const char* caption, unsigned int style, void*) {
    GstIrcamSrc* self = RegistryFind(camera);
    if (!self && t_opening) self = GST_IRCAM_SRC(gst_object_ref(t_opening));
    gchar* utf8Text = ToUtf8(text);
    gchar* utf8Caption = ToUtf8(caption);
    if (!self) {
        // Another host of this process (or the default camera): logged only.
        GST_INFO("message of a camera of no ircamsrc: %s: %s", utf8Caption, utf8Text);
        g_free(utf8Text);
        g_free(utf8Caption);
        return;
    }
    const gboolean prompt = t_lens_cap == self;
    const char* english = English(text);
    if (t_start_warnings.self == self && (style & IRCAM_MB_ICONWARNING)) {
        std::string& said = *t_start_warnings.said;
        said += (said.empty() ? "" : " ") + std::string(*english ? english : utf8Text);
    }
    GstStructure* s =
        gst_structure_new("ircam-message", "text", G_TYPE_STRING, utf8Text, "caption", G_TYPE_STRING, utf8Caption,
                          "style", G_TYPE_UINT, style, "prompt", G_TYPE_BOOLEAN, prompt, "english", G_TYPE_STRING,
                          english, "english-caption", G_TYPE_STRING, English(caption), nullptr);
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), s));
    if (prompt) AnswerLensCapPrompt(self, utf8Text);
    g_free(utf8Text);
    g_free(utf8Caption);
    gst_object_unref(self);
}

}  // namespace

void RegistryAttach() {
    g_mutex_lock(&g_registry_lock);
    if (!g_registry) g_registry = g_hash_table_new(g_direct_hash, g_direct_equal);
    if (g_started++ == 0) IrcamSetMessageHandler(OnMessage, nullptr);
    g_mutex_unlock(&g_registry_lock);
}

void RegistryDetach() {
    g_mutex_lock(&g_registry_lock);
    if (--g_started == 0) IrcamSetMessageHandler(nullptr, nullptr);
    g_mutex_unlock(&g_registry_lock);
}

void RegistrySet(IrcamCamera* camera, GstIrcamSrc* self) {
    g_mutex_lock(&g_registry_lock);
    if (self)
        g_hash_table_insert(g_registry, camera, self);
    else
        g_hash_table_remove(g_registry, camera);
    g_mutex_unlock(&g_registry_lock);
}

void BeginOpening(GstIrcamSrc* self, std::string* said) {
    t_start_warnings = StartWarnings{self, said};
    t_opening = self;
}

void EndOpening() { t_opening = nullptr; }

void EndStartWarnings() { t_start_warnings = StartWarnings{nullptr, nullptr}; }

void BeginLensCapPrompt(GstIrcamSrc* self) { t_lens_cap = self; }

void EndLensCapPrompt() { t_lens_cap = nullptr; }

}  // namespace ircam::gstsrc
