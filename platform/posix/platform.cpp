// platform.cpp - facts of the POSIX system that the table reports.
#include "platform/backend.h"

namespace ircam::platform::backend {

char PathSeparator() { return '/'; }

}  // namespace ircam::platform::backend
