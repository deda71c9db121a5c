// message_route.h - the route a modal message of the library takes: the
// subject's own callback when it has one, else the host's handlers when it
// installed one, else the platform's message box.
#ifndef IRCAM_PLATFORM_MESSAGE_ROUTE_H
#define IRCAM_PLATFORM_MESSAGE_ROUTE_H

#include "base/private.h"
#include "ircam.h"

namespace ircam::platform {

// Shows a modal message on the calling thread and returns once it has been
// dismissed. subject is the camera the message is about (null: none). The
// route: the subject's own callback when SetSubjectMessageCallback gave it
// one, else the host's camera message handler when one is installed (it
// gets the subject), else the host's message handler, else the box of the
// platform in use (Os().ShowMessageBox). text and caption are
// code-page-936 bytes; style is a MessageBoxA uType value. Never call it
// while holding a lock that the frame path takes.
void ShowMessage(IrcamCamera* subject, const char* text, const char* caption, unsigned style);

// Installs the host's message handler; null restores the platform's box.
void InstallMessageHandler(MessageCallback handler);
// Installs the handler that receives every message with its camera; null
// uninstalls it (the route above then applies again).
void InstallCameraMessageHandler(IrcamMessageCallback handler, void* context);

// Subjects that can have a callback of their own at once (the cameras open
// at once, and as many closed ones whose callback is still on its way out).
constexpr int kMessageSubjects = 128;

// Gives subject (not null, never given before) a callback of its own: its
// messages go to callback(subject, ..., context) until
// ClearSubjectMessageCallback. False when every entry is taken.
bool SetSubjectMessageCallback(IrcamCamera* subject, IrcamMessageCallback callback, void* context);
// Takes subject's callback away: no call of it begins afterwards. Waits at
// most waitMs for the calls in progress on other threads to return (one of
// this thread, the caller's own, returns later); false when one still runs
// then (a message the user has not dismissed), true otherwise, also for a
// subject without a callback.
bool ClearSubjectMessageCallback(IrcamCamera* subject, int waitMs) noexcept;

}  // namespace ircam::platform

#endif  // IRCAM_PLATFORM_MESSAGE_ROUTE_H
