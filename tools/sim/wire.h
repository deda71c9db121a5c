// wire.h - the camera's datagrams as the simulator writes and reads them:
// the frame datagrams it sends and the commands the host sends it.
//
// Written out here on purpose, not taken from the library: the simulator
// is the camera's side, and the tests check the library against this
// independent reading of the format, so that one mistaken constant cannot
// hide in both.
#ifndef IRCAM_TOOLS_SIM_WIRE_H
#define IRCAM_TOOLS_SIM_WIRE_H

#include <array>
#include <cstdint>

#include "sensor.h"

namespace ircam::sim {

// ---- Wire geometry ---------------------------------------------------------
constexpr int kSegments = 16;
constexpr int kRowsPerSegment = kHeight / kSegments;             // 32
constexpr int kSegmentValues = kRowsPerSegment * kWidth;         // 20,480
constexpr int kSegmentBytes = kSegmentValues * 2;                // 40,960
constexpr int kHeaderBytes = 14;
constexpr int kDatagramBytes = kHeaderBytes + kSegmentBytes;     // 40,974
constexpr uint16_t kCameraPort = 6351;

// ---- Frame datagrams --------------------------------------------------------
// Header (kHeaderBytes): 0-1 and 4-7 a frame counter the host does not
// interpret, 2 kind 0x81, 3 code 0x02, 8-9 segment index (little-endian),
// 10 tag 0x02, 11-13 zero; then the segment's 32 rows, little-endian.
constexpr int kFrameKindByte = 2;
constexpr uint8_t kFrameKind = 0x81;
constexpr int kFrameCodeByte = 3;
constexpr uint8_t kFrameCode = 0x02;
constexpr int kSegmentIndexByte = 8;
constexpr int kFrameTagByte = 10;
constexpr uint8_t kFrameTag = 0x02;

// Builds the frame datagram of one segment of a raw frame; out holds
// kDatagramBytes bytes. frameNumber goes into the bytes the host does not
// interpret (0-1 and 4-7), as a camera's frame counter would.
void BuildDatagram(const uint16_t* raw, int segment, uint32_t frameNumber, uint8_t* out);

// ---- Command datagrams -----------------------------------------------------
// What the host sends the camera: 0-1 sequence (little-endian), 2 kind
// 0x01, 3 code, 4-5 length 1 (little-endian), 6 argument.
constexpr int kCommandBytes = 7;
constexpr uint8_t kCommandKind = 0x01;
constexpr uint8_t kStartCode = 0x13;
constexpr uint8_t kStartArgument = 0x12;
constexpr uint8_t kFocusCode = 0x01;

// The start command with the given sequence number.
std::array<uint8_t, kCommandBytes> StartCommand(uint16_t sequence);
// Whether the n bytes at d are a start command (kind and code; the
// sequence and argument may be anything).
bool IsStartCommand(const uint8_t* d, int n);
// What the n bytes at d are, for the log: "start command", "focus command
// (type 0)" .. "(type 2)", "focus command (unknown argument)" or "command".
const char* CommandName(const uint8_t* d, int n);

}  // namespace ircam::sim

#endif  // IRCAM_TOOLS_SIM_WIRE_H
