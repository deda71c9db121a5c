// messages.h - the library's modal messages and the route they take.
#ifndef IRCAM_BASE_MESSAGES_H
#define IRCAM_BASE_MESSAGES_H

#include "base/private.h"
#include "ircam.h"

namespace ircam {

// Caption of most messages: "提示" in code page 936.
constexpr const char kCaptionNotice[] = "\xcc\xe1\xca\xbe";

// Shows a modal message on the calling thread and returns once it has been
// dismissed. subject is the camera the message is about (null: none). The
// route: the host's camera message handler when one is installed (it gets
// the subject), else the host's message handler, else the platform's box.
// text and caption are code-page-936 bytes; style is a MessageBoxA uType
// value. Never call it while holding a lock that the frame path takes.
void ShowMessage(IrcamCamera* subject, const char* text, const char* caption, unsigned style);

// Installs the host's message handler; null restores the platform's box.
void InstallMessageHandler(MessageCallback handler);
// Installs the handler that receives every message with its camera; null
// uninstalls it (the route above then applies again).
void InstallCameraMessageHandler(IrcamMessageCallback handler, void* context);

}  // namespace ircam

#endif
