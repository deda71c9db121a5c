/* host_view.c - built as a host of ircam::ircam: it sees the public header
 * and none of the library's own. */
#include "ircam.h"

#if defined(IRCAM_PRIVATE)
#error "a host of ircam::ircam is built with the library's private define"
#endif
#if defined(IRCAM_BUILDING_LIBRARY) || defined(IRCAM_STATIC)
#error "a host of ircam::ircam does not declare the exports as the shared library's imports"
#endif
#if defined(__has_include)
#if __has_include("base/private.h") || __has_include("core/library.h") || __has_include("platform/platform.h")
#error "a host of ircam::ircam sees the library's internal headers"
#endif
#endif

int main(void) { return SetFrameSpeed(7) == 7 ? 0 : 1; }
