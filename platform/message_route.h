// message_route.h - the route a modal message of the library takes: the
// host's handlers when it installed one, else the platform's message box.
#ifndef IRCAM_PLATFORM_MESSAGE_ROUTE_H
#define IRCAM_PLATFORM_MESSAGE_ROUTE_H

#include "base/private.h"
#include "ircam.h"

namespace ircam::platform {

// Shows a modal message on the calling thread and returns once it has been
// dismissed. subject is the camera the message is about (null: none). The
// route: the host's camera message handler when one is installed (it gets
// the subject), else the host's message handler, else the box of the
// platform in use (Os().ShowMessageBox). text and caption are
// code-page-936 bytes; style is a MessageBoxA uType value. Never call it
// while holding a lock that the frame path takes.
void ShowMessage(IrcamCamera* subject, const char* text, const char* caption, unsigned style);

// Installs the host's message handler; null restores the platform's box.
void InstallMessageHandler(MessageCallback handler);
// Installs the handler that receives every message with its camera; null
// uninstalls it (the route above then applies again).
void InstallCameraMessageHandler(IrcamMessageCallback handler, void* context);

}  // namespace ircam::platform

#endif  // IRCAM_PLATFORM_MESSAGE_ROUTE_H
