// private.h - marks a header as internal to the library.
//
// Every header of the library's own folders includes this one first. Only
// the library's own targets, its tests and its benchmarks define
// IRCAM_PRIVATE (with the source root on their include path); a host that
// links the library sees include/ircam.h alone, and an internal header
// included from such a host stops the build here. (Whether a declaration
// of ircam.h exports, imports or links statically is another switch, in
// that header.)
#ifndef IRCAM_BASE_PRIVATE_H
#define IRCAM_BASE_PRIVATE_H

#ifndef IRCAM_PRIVATE
#error "internal header of the ircam library: hosts include only ircam.h"
#endif

#endif
