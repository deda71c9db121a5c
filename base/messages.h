// messages.h - the library's modal messages.
#ifndef IRCAM_BASE_MESSAGES_H
#define IRCAM_BASE_MESSAGES_H

#include "base/private.h"
#include "ircam.h"

namespace ircam {

// Caption of most messages: "提示" in code page 936.
constexpr const char kCaptionNotice[] = "\xcc\xe1\xca\xbe";

// Shows a modal message on the calling thread and returns once it has been
// dismissed: through the host's message handler when one is installed,
// otherwise through the platform's message box. text and caption are
// code-page-936 bytes; style is a MessageBoxA uType value.
// Never call it while holding a lock that the frame path takes.
void ShowMessage(const char* text, const char* caption, unsigned style);

// Installs the host's message handler; null restores the platform's box.
void InstallMessageHandler(MessageCallback handler);

}  // namespace ircam

#endif
