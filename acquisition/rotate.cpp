// rotate.cpp - quarter-turn rotation in cache-sized tiles.
//
// A plain transpose reads one of its two frames with a stride of a whole
// row, touching a new cache line for every element. Working in square tiles
// keeps the lines of both the source rows and the destination rows of one
// tile in the cache while the tile is done.
#include "acquisition/rotate.h"

#include "core/frame.h"

namespace ircam {

namespace {
constexpr int kTile = 32;  // divides both 512 and 640
static_assert(kFrameHeight % kTile == 0 && kFrameWidth % kTile == 0, "tiles cover the frame");
}  // namespace

void RotateQuarterClockwise(const uint16_t* src, uint16_t* dst) {
    for (int r0 = 0; r0 < kFrameHeight; r0 += kTile) {
        for (int c0 = 0; c0 < kFrameWidth; c0 += kTile) {
            // Source rows r0..r0+31 of columns c0..c0+31 become destination
            // rows c0..c0+31, columns 511-r0 down to 480-r0.
            for (int c = c0; c < c0 + kTile; ++c) {
                uint16_t* out = dst + static_cast<size_t>(c) * kRotatedWidth + (kFrameHeight - 1 - r0);
                const uint16_t* in = src + static_cast<size_t>(r0) * kFrameWidth + c;
                for (int k = 0; k < kTile; ++k) out[-k] = in[static_cast<size_t>(k) * kFrameWidth];
            }
        }
    }
}

void RotateQuarterClockwiseReference(const uint16_t* src, uint16_t* dst) {
    for (int r = 0; r < kFrameHeight; ++r) {
        for (int c = 0; c < kFrameWidth; ++c) {
            dst[(kFrameHeight - 1 - r) + kRotatedWidth * c] = src[kFrameWidth * r + c];
        }
    }
}

}  // namespace ircam
