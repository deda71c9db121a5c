// messages.cpp - the English of the library's message texts.
#include "base/messages.h"
#include "core/exports/guard.h"
#include "ircam.h"

using namespace ircam;

extern "C" IRCAM_API const char* IRCAM_CALL IrcamMessageEnglish(const char* text) {
    return Guarded(static_cast<const char*>(nullptr), [text] { return MessageEnglish(text); });
}
