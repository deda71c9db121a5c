// frames.cpp - test frames and frame datagrams.
#include "support/frames.h"

#include <cstring>

namespace ircam::test {

namespace {
// Builds synthetic frames and cuts them into datagrams. TestFrame fills a row-major image from
// TestPixel, FrameDatagram puts 32 rows of it behind the bytes from Header, and Rotated gives the
// turned image to compare with. FrameDatagram indexes the frame by segment, so it needs 0 to 15;
// FrameDatagramWithPayload reads no frame and takes numbers beyond that.
constexpr int kWidth = 640, kHeight = 512, kRowsPerSegment = 32;
// 32 * 640 * 2 = 40,960 payload bytes, 40,974 with the header.
constexpr size_t kHeader = 14, kPayload = kRowsPerSegment * kWidth * 2;
}  // namespace

uint16_t TestPixel(uint32_t seed, int row, int column) {
    uint32_t v = static_cast<uint32_t>(row) * 640u + static_cast<uint32_t>(column);
    // Unsigned arithmetic wraps modulo 2^32, and the odd multiplier keeps v distinct for each
    // pixel of one seed.
    v = v * 2654435761u + seed * 40503u + seed;
    return static_cast<uint16_t>(v ^ (v >> 16));
}

std::vector<uint16_t> TestFrame(uint32_t seed) {
    std::vector<uint16_t> frame(static_cast<size_t>(kWidth) * kHeight);
    for (int r = 0; r < kHeight; ++r)
        for (int c = 0; c < kWidth; ++c) frame[static_cast<size_t>(r) * kWidth + c] = TestPixel(seed, r, c);
    return frame;
}

static std::vector<uint8_t> Header(int segment) {
    std::vector<uint8_t> d(kHeader + kPayload, 0);
    d[0] = 0x5A;  // not interpreted
    d[2] = 0x81;
    d[3] = 0x02;
    // Low byte first: segment 258 gives 2 here and 1 in the next byte.
    d[8] = static_cast<uint8_t>(segment & 0xFF);
    d[9] = static_cast<uint8_t>((segment >> 8) & 0xFF);
    d[10] = 0x02;
    return d;
}

std::vector<uint8_t> FrameDatagram(const std::vector<uint16_t>& frame, int segment) {
    std::vector<uint8_t> d = Header(segment);
    // Segment 3 starts at pixel 3 * 32 * 640 = 61,440.
    const uint16_t* rows = frame.data() + static_cast<size_t>(segment) * kRowsPerSegment * kWidth;
    for (size_t i = 0; i < kPayload / 2; ++i) {  // little-endian on the wire
        d[kHeader + 2 * i] = static_cast<uint8_t>(rows[i] & 0xFF);
        d[kHeader + 2 * i + 1] = static_cast<uint8_t>(rows[i] >> 8);
    }
    return d;
}

std::vector<uint8_t> FrameDatagramWithPayload(int segment, uint16_t fill) {
    std::vector<uint8_t> d = Header(segment);
    for (size_t i = 0; i < kPayload / 2; ++i) {
        d[kHeader + 2 * i] = static_cast<uint8_t>(fill & 0xFF);
        d[kHeader + 2 * i + 1] = static_cast<uint8_t>(fill >> 8);
    }
    return d;
}

std::vector<uint16_t> Rotated(const std::vector<uint16_t>& frame) {
    std::vector<uint16_t> out(frame.size());
    // A clockwise quarter turn: pixel (0, 0) lands at index 511, pixel (511, 0) at 0.
    for (int r = 0; r < kHeight; ++r)
        for (int c = 0; c < kWidth; ++c)
            out[static_cast<size_t>(kHeight - 1 - r) + static_cast<size_t>(kHeight) * c] =
                frame[static_cast<size_t>(r) * kWidth + c];
    return out;
}

}  // namespace ircam::test
