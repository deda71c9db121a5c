// command.h - the command datagram to the camera.
//
// A command is one 7-byte datagram (little-endian):
//   0..1 sequence  the camera's sequence counter, then counter + 1 (wraps)
//   2    kind      0x01
//   3    code      0x13 start, 0x01 focus
//   4..5 length    1
//   6    argument
// The counter starts at 0 with the camera (the default camera's when the
// library is loaded) and is never reset. Camera::IssueCommand sends them.
#ifndef IRCAM_CORE_COMMAND_H
#define IRCAM_CORE_COMMAND_H

#include <cstddef>
#include <cstdint>

#include "base/private.h"

namespace ircam {

constexpr size_t kCommandBytes = 7;
constexpr uint8_t kCommandKind = 0x01;
constexpr uint8_t kCodeStart = 0x13;
constexpr uint8_t kArgumentStart = 0x12;
constexpr uint8_t kCodeFocus = 0x01;

}  // namespace ircam

#endif
