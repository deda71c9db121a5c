// platform.cpp - facts of the POSIX system that the table reports.
#include "platform/system_platform.h"

namespace ircam::platform {

char System::PathSeparator() { return '/'; }

}  // namespace ircam::platform
