// delivery.cpp - the one-pass delivery step on each path.
#include "correction/delivery.h"

#include <cstddef>

#include "base/frame.h"
#include "correction/pixel_simd.h"
#include "correction/quarter_turn.h"

namespace ircam::delivery {

namespace {

// The tables are read once, in memory order, one band of rows at a time:
// the band is corrected into a small buffer that stays in the cache, and
// turned from there into the host buffer. (Correcting inside the turn's
// column walk reads the three tables down the rows, stream by stream, which
// the hardware prefetch does not follow: that was slower than two passes.)
constexpr int kBandPixels = quarter_turn::kBandRows * kFrameWidth;

struct Tables {
    const uint16_t* raw;
    const float* gain;
    const float* offset;
    const int32_t* lens;  // or null
    const int32_t* LensAt(size_t i) const { return lens != nullptr ? lens + i : nullptr; }
};

void CorrectAndTurnScalar(const Tables& t, uint16_t* host) {
    for (int r = 0; r < kFrameHeight; ++r) {
        for (int c = 0; c < kFrameWidth; ++c) {
            const size_t i = static_cast<size_t>(r) * kFrameWidth + c;
            uint16_t value = gain_offset::CorrectPixel(t.raw[i], t.gain[i], t.offset[i]);
            if (t.lens != nullptr) value = static_cast<uint16_t>(value + static_cast<uint32_t>(t.lens[i]));
            host[quarter_turn::Destination(r, c)] = value;
        }
    }
}

#if defined(IRCAM_HAVE_SSE2)
void CorrectAndTurnSse2(const Tables& t, uint16_t* host) {
    alignas(64) uint16_t band[kBandPixels];
    for (int first = 0; first < kFrameHeight; first += quarter_turn::kBandRows) {
        const size_t base = static_cast<size_t>(first) * kFrameWidth;
        pixel_simd::CorrectRunSse2(t.raw + base, t.gain + base, t.offset + base, t.LensAt(base), band, kBandPixels);
        const quarter_turn::StoredRows rows{band, first};
        quarter_turn::TurnBandSse2(rows, host, first);
    }
}
#endif

#if defined(IRCAM_HAVE_AVX2)
IRCAM_TARGET_AVX2 void CorrectAndTurnAvx2(const Tables& t, uint16_t* host) {
    alignas(64) uint16_t band[kBandPixels];
    for (int first = 0; first < kFrameHeight; first += quarter_turn::kBandRows) {
        const size_t base = static_cast<size_t>(first) * kFrameWidth;
        for (int i = 0; i < kBandPixels; i += 16) {
            const size_t at = base + static_cast<size_t>(i);
            _mm256_store_si256(reinterpret_cast<__m256i*>(band + i),
                               pixel_simd::Correct16Avx2(t.raw + at, t.gain + at, t.offset + at, t.LensAt(at)));
        }
        const quarter_turn::StoredRows rows{band, first};
        quarter_turn::TurnBandAvx2(rows, host, first);
    }
    _mm256_zeroupper();  // see pixel_simd.h
}
#endif

#if defined(IRCAM_HAVE_AVX512)
IRCAM_TARGET_AVX512 void CorrectAndTurnAvx512(const Tables& t, uint16_t* host) {
    alignas(64) uint16_t band[kBandPixels];
    for (int first = 0; first < kFrameHeight; first += quarter_turn::kBandRows) {
        const size_t base = static_cast<size_t>(first) * kFrameWidth;
        for (int i = 0; i < kBandPixels; i += 32) {
            const size_t at = base + static_cast<size_t>(i);
            _mm512_store_si512(band + i,
                               pixel_simd::Correct32Avx512(t.raw + at, t.gain + at, t.offset + at, t.LensAt(at)));
        }
        const quarter_turn::StoredRows rows{band, first};
        quarter_turn::TurnBandAvx512(rows, host, first);
    }
    _mm256_zeroupper();  // see pixel_simd.h
}
#endif

}  // namespace

void CorrectAndTurn(Path path, const uint16_t* raw, const float* gain, const float* offset, const int32_t* lens,
                    uint16_t* host) {
    const Tables tables{raw, gain, offset, lens};
    switch (path) {
#if defined(IRCAM_HAVE_AVX512)
        case Path::Avx512: CorrectAndTurnAvx512(tables, host); return;
#endif
#if defined(IRCAM_HAVE_AVX2)
        case Path::Avx2: CorrectAndTurnAvx2(tables, host); return;
#endif
#if defined(IRCAM_HAVE_SSE2)
        case Path::Sse2: CorrectAndTurnSse2(tables, host); return;
#endif
        default: CorrectAndTurnScalar(tables, host); return;
    }
}

void CorrectAndTurn(const uint16_t* raw, const float* gain, const float* offset, const int32_t* lens,
                    uint16_t* host) {
    CorrectAndTurn(gain_offset::Best(), raw, gain, offset, lens, host);
}

}  // namespace ircam::delivery
