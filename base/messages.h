// messages.h - the texts that several of the library's messages share.
// The route a message takes to the user is platform/message_route.h.
#ifndef IRCAM_BASE_MESSAGES_H
#define IRCAM_BASE_MESSAGES_H

#include "base/private.h"

namespace ircam {

// Caption of most messages: "提示" in code page 936.
constexpr const char kCaptionNotice[] = "\xcc\xe1\xca\xbe";

}  // namespace ircam

#endif
