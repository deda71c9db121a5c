// private.h - marks a header as internal to the library.
//
// Every header of the library's own folders includes this one first. Only
// the library's own targets and its tests define IRCAM_BUILDING_LIBRARY
// (with the source root on their include path); a host that links the
// library sees include/ircam.h alone, and an internal header included
// from such a host stops the build here.
#ifndef IRCAM_BASE_PRIVATE_H
#define IRCAM_BASE_PRIVATE_H

#ifndef IRCAM_BUILDING_LIBRARY
#error "internal header of the ircam library: hosts include only ircam.h"
#endif

#endif
