// command.h - the command channel to the camera.
//
// A command is one 7-byte CommandDatagram (little-endian):
//   0..1 sequence  the process-wide sequence counter, then counter + 1 (wraps)
//   2    kind      0x01
//   3    code      0x13 start, 0x01 focus
//   4..5 length    1
//   6    argument
// The counter starts at 0 when the library is loaded and is never reset.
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

// Sends count bytes as one datagram from the session's socket to the
// camera. Returns 1 when the system took the datagram, 0 when it did not
// (no open session, or the send failed).
int32_t SendCommand(const uint8_t* bytes, size_t count);

// Fills the process-wide command buffer with the next sequence number and
// code/argument, and sends it with SendCommand; returns SendCommand's result.
int32_t IssueCommand(uint8_t code, uint8_t argument);

// The sequence number the next command will carry.
uint16_t NextCommandSequence();

}  // namespace ircam

#endif
