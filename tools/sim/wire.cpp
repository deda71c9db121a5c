// wire.cpp - frame datagrams and command datagrams.
#include "wire.h"

#include <cstring>

namespace ircam::sim {

// ---- Frame datagrams ----------------------------------------------------------
void BuildDatagram(const uint16_t* raw, int segment, uint32_t frameNumber, uint8_t* out) {
    // Only the header is cleared, which gives bytes 11-13 their zeros; the payload is overwritten
    // in full below.
    std::memset(out, 0, kHeaderBytes);
    // Bytes 0-1 carry the low 16 bits of the counter and wrap after 65,536 frames; bytes 4-7 carry
    // all 32. Frame 0x00012345 gives 45 23 here and 45 23 01 00 there.
    out[0] = static_cast<uint8_t>(frameNumber & 0xFF);
    out[1] = static_cast<uint8_t>((frameNumber >> 8) & 0xFF);
    out[kFrameKindByte] = kFrameKind;
    out[kFrameCodeByte] = kFrameCode;
    for (int k = 0; k < 4; ++k) out[4 + k] = static_cast<uint8_t>((frameNumber >> (8 * k)) & 0xFF);
    out[kSegmentIndexByte] = static_cast<uint8_t>(segment & 0xFF);
    out[kSegmentIndexByte + 1] = static_cast<uint8_t>((segment >> 8) & 0xFF);
    out[kFrameTagByte] = kFrameTag;
    // Segment 3 starts at value 3 * 20,480 = 61,440. The segment is not checked, so the caller
    // must keep it within 0 to 15.
    const uint16_t* src = raw + static_cast<size_t>(segment) * kSegmentValues;
    uint8_t* dst = out + kHeaderBytes;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(dst, src, kSegmentBytes);  // the wire order is the host's
    return;
#endif
    // Reached only where the host is not known to be little-endian; it writes the low byte first.
    for (int k = 0; k < kSegmentValues; ++k) {
        dst[2 * k] = static_cast<uint8_t>(src[k] & 0xFF);
        dst[2 * k + 1] = static_cast<uint8_t>(src[k] >> 8);
    }
}

// ---- Commands ----------------------------------------------------------------
std::array<uint8_t, kCommandBytes> StartCommand(uint16_t sequence) {
    // Sequence 0x1234 gives the bytes 34 12 01 13 01 00 12.
    return {static_cast<uint8_t>(sequence & 0xFF), static_cast<uint8_t>(sequence >> 8), kCommandKind, kStartCode,
            0x01, 0x00, kStartArgument};
}

namespace {

bool IsCommand(const uint8_t* d, int n, uint8_t code) {
    // The length is tested first, so a short datagram is never read past its end.
    return n == kCommandBytes && d[2] == kCommandKind && d[3] == code;
}

}  // namespace

bool IsStartCommand(const uint8_t* d, int n) { return IsCommand(d, n, kStartCode); }

const char* CommandName(const uint8_t* d, int n) {
    if (IsStartCommand(d, n)) return "start command";
    if (!IsCommand(d, n, kFocusCode)) return "command";
    // IsCommand has confirmed seven bytes, so d[6] exists.
    switch (d[6]) {
        case 0x00: return "focus command (type 0)";
        case 0x03: return "focus command (type 1)";
        case 0x04: return "focus command (type 2)";
        default: return "focus command (unknown argument)";
    }
}

}  // namespace ircam::sim
