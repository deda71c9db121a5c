// Tests of the vector state the correction's AVX2 paths leave behind.
//
// The library is built for SSE2: its own code after a correction, and the
// host's code on the delivery thread, use the legacy encoding. When an AVX2
// path returns with the upper halves of the ymm registers still in use, each
// such instruction afterwards pays the processor's penalty for mixing the
// two encodings (on many processors a merge on every instruction, for as
// long as nothing clears the state), so every AVX2 entry point must return
// with them cleared. The processor reports the state itself: XGETBV with
// ECX = 1 gives the components in use, bit 2 the upper halves of the ymm
// registers and, for the AVX-512 paths, bit 6 the upper halves of zmm0 to
// zmm15 (the two that legacy code pays for; zmm16 to zmm31 are out of its
// reach, and vzeroupper leaves them as they are).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/frame.h"
#include "correction/delivery.h"
#include "correction/gain_offset.h"
#include "correction/pixel_simd.h"
#include "correction/quarter_turn.h"

#if defined(IRCAM_HAVE_AVX2)
#include <cpuid.h>
#endif

namespace ircam::test {
namespace {

#if defined(IRCAM_HAVE_AVX2)
bool CanReadStateInUse() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_count(0xD, 1, &a, &b, &c, &d) == 0) return false;
    return (a & 4u) != 0;
}

constexpr uint32_t kYmmUpper = 1u << 2, kZmmUpper = 1u << 6;

uint32_t StateInUse() {
    uint32_t low = 0, high = 0;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(1u));
    (void)high;
    return low;
}

bool UpperHalvesInUse() { return (StateInUse() & (kYmmUpper | kZmmUpper)) != 0; }

// Written as instructions so that the compiler, which sees no ymm register
// here, adds nothing of its own.
void ClearUpperHalves() { asm volatile("vzeroupper" ::: "memory"); }
void FillUpperHalves() { asm volatile("vpcmpeqd %%ymm0, %%ymm0, %%ymm0" ::: "xmm0", "memory"); }

struct Tables {
    std::vector<uint16_t> raw, host;
    std::vector<float> gain, offset;
    std::vector<int32_t> lens;
    Tables()
        : raw(kFramePixels, 1000), host(kFramePixels), gain(kFramePixels, 1.5f), offset(kFramePixels, 2.0f),
          lens(kFramePixels, 3) {}
};
#endif

// Every AVX2 and AVX-512 entry point, whole frames and counts off the
// vector width (the remainder runs after the wide part), with and without
// the lens corrections, and the turn.
TEST(VectorState, AvxPathsReturnWithTheUpperHalvesCleared) {
#if !defined(IRCAM_HAVE_AVX2)
    GTEST_SKIP() << "no AVX2 path in this build";
#else
    if (!gain_offset::Available(gain_offset::Path::Avx2)) GTEST_SKIP() << "the CPU has no AVX2";
    if (!CanReadStateInUse()) GTEST_SKIP() << "the CPU does not report the state in use (XGETBV 1)";
    // The report may say "in use" for a state that is clear; it must tell
    // the two apart here for the checks below to mean anything.
    ClearUpperHalves();
    const bool clearReadsClear = !UpperHalvesInUse();
    FillUpperHalves();
    const bool filledReadsInUse = UpperHalvesInUse();
    ClearUpperHalves();
    if (!clearReadsClear || !filledReadsInUse) GTEST_SKIP() << "the report does not follow the state here";

    Tables t;
    struct Call {
        const char* what;
        void (*run)(gain_offset::Path, Tables&);
    };
    const Call calls[] = {
        {"gain/offset, whole frame",
         [](gain_offset::Path p, Tables& x) {
             gain_offset::Apply(p, x.raw.data(), x.gain.data(), x.offset.data(), kFramePixels);
         }},
        {"gain/offset, 32 x 4 + 16 + 7 pixels",
         [](gain_offset::Path p, Tables& x) {
             gain_offset::Apply(p, x.raw.data() + 3, x.gain.data(), x.offset.data(), 151);
         }},
        {"gain/offset, fewer than 16 pixels",
         [](gain_offset::Path p, Tables& x) {
             gain_offset::Apply(p, x.raw.data(), x.gain.data(), x.offset.data(), 9);
         }},
        {"delivery without lens corrections",
         [](gain_offset::Path p, Tables& x) {
             delivery::CorrectAndTurn(p, x.raw.data(), x.gain.data(), x.offset.data(), nullptr, x.host.data());
         }},
        {"delivery with lens corrections",
         [](gain_offset::Path p, Tables& x) {
             delivery::CorrectAndTurn(p, x.raw.data(), x.gain.data(), x.offset.data(), x.lens.data(), x.host.data());
         }},
        {"turn", [](gain_offset::Path p, Tables& x) { quarter_turn::Turn(p, x.raw.data(), x.host.data()); }},
    };
    int pathsRun = 0;
    for (gain_offset::Path path : {gain_offset::Path::Avx2, gain_offset::Path::Avx512}) {
        if (!gain_offset::Available(path)) continue;
        ++pathsRun;
        for (const Call& call : calls) {
            ClearUpperHalves();
            call.run(path, t);
            const uint32_t inUse = StateInUse();  // read before anything else runs
            ClearUpperHalves();
            EXPECT_EQ(0u, inUse & kYmmUpper) << gain_offset::Name(path) << ", " << call.what
                                             << ": returned with the upper halves of the ymm registers in use";
            EXPECT_EQ(0u, inUse & kZmmUpper) << gain_offset::Name(path) << ", " << call.what
                                             << ": returned with the upper halves of the zmm registers in use";
        }
    }
    EXPECT_GE(pathsRun, 1);
#endif
}

}  // namespace
}  // namespace ircam::test
