// frame_hash.h - the digest of a frame's bytes that ircam-stream's frame
// log and a receiver of its radiometric mount compare: FNV-1a, 64 bits.
// Header only, so that a receiver takes it without the server.
#ifndef IRCAM_TOOLS_STREAM_FRAME_HASH_H
#define IRCAM_TOOLS_STREAM_FRAME_HASH_H

#include <cstddef>
#include <cstdint>

namespace ircam::stream {

inline uint64_t FrameHash(const uint8_t* data, size_t size) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; ++i) {
        h ^= data[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

}  // namespace ircam::stream

#endif  // IRCAM_TOOLS_STREAM_FRAME_HASH_H
