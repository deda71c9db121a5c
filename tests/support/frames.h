// frames.h - test frames and the camera's datagrams for them.
//
// TestFrame(seed): a RawFrame (640 x 512) whose every pixel differs from its
// neighbours and from the same pixel of another seed, so any misplaced,
// missing or mixed segment shows. FrameDatagram(frame, segment) is the
// 40,974-byte datagram the camera sends for one segment of it.
#ifndef IRCAM_TESTS_SUPPORT_FRAMES_H
#define IRCAM_TESTS_SUPPORT_FRAMES_H

#include <cstdint>
#include <vector>

namespace ircam::test {

constexpr uint32_t kTestCamera = 0x7F000002u;  // 127.0.0.2, the camera in tests
constexpr uint32_t kOtherHost = 0x7F000003u;   // 127.0.0.3, not the camera

// Value of pixel (row, column) of TestFrame(seed).
uint16_t TestPixel(uint32_t seed, int row, int column);
std::vector<uint16_t> TestFrame(uint32_t seed);

std::vector<uint8_t> FrameDatagram(const std::vector<uint16_t>& frame, int segment);
// A frame datagram whose segment field says segment but whose payload is
// filled with fill (for out-of-range and malformed cases).
std::vector<uint8_t> FrameDatagramWithPayload(int segment, uint16_t fill);

// The RotatedFrame (512 x 640) the host should get for frame: element
// (511 - r) + 512 c holds element 640 r + c.
std::vector<uint16_t> Rotated(const std::vector<uint16_t>& frame);

}  // namespace ircam::test

#endif
