// system_platform.h - the operating system's platform.
//
// Declared once here, from the table; each backend defines every member in
// its folder, in the file the table's section names and under the same
// name on every system (platform/posix/*.cpp, platform/win32/*.cpp), and
// CMake compiles exactly one folder. SystemPlatform() returns the one
// instance. Only platform/ includes this file.
#ifndef IRCAM_PLATFORM_SYSTEM_PLATFORM_H
#define IRCAM_PLATFORM_SYSTEM_PLATFORM_H

#include "base/private.h"
#include "platform/platform.h"

namespace ircam::platform {

// Has no state: safe to use during load and unload.
class System final : public Platform {
public:
#define IRCAM_PLATFORM_OPERATION(result, name, parameters, arguments) result name parameters override;
#include "platform/operations.def"
#undef IRCAM_PLATFORM_OPERATION
};

}  // namespace ircam::platform

#endif  // IRCAM_PLATFORM_SYSTEM_PLATFORM_H
