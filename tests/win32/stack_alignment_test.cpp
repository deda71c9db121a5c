// 32-bit Windows guarantees a thread's stack only 4-byte alignment: a host
// may call an export, and the system may start a thread, with the stack at
// any multiple of 4. The vector paths (SSE2, and AVX2 where the CPU has it)
// must then neither fault on an aligned spill nor give other results. Each
// case runs once normally and once for every stack position modulo 32 that
// such a caller can produce, and the results must be the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "correction/gain_offset.h"
#include "correction/quarter_turn.h"
#include "ircam.h"
#include "measurement/camera_params.h"
#include "support/calib_test_util.h"
#include "support/default_camera.h"
#include "support/frames.h"
#include "support/temp_dir.h"

#if defined(__i386__) && defined(__GNUC__)

// Calls function(argument) with the stack pointer 32-byte aligned minus
// misalignment (a multiple of 4), as a caller that keeps only 4-byte
// alignment may leave it.
extern "C" void CallWithStackAt(void (*function)(void*), void* argument, unsigned misalignment);
asm(R"(
    .text
    .globl _CallWithStackAt
_CallWithStackAt:
    pushl %ebp
    movl %esp, %ebp
    andl $-32, %esp
    subl 16(%ebp), %esp
    subl $12, %esp
    pushl 12(%ebp)
    call *8(%ebp)
    movl %ebp, %esp
    popl %ebp
    ret
)");

namespace ircam::test {
namespace {

// Runs work once normally, then on every stack position, and expects the
// same result each time.
template <typename Work>
void ExpectSameAtEveryStackPosition(Work& work) {
    const auto expected = work.Run();
    for (unsigned misalignment = 0; misalignment < 32; misalignment += 4) {
        SCOPED_TRACE(::testing::Message() << "stack at 32k - " << misalignment);
        work.result = {};
        CallWithStackAt([](void* raw) { auto* w = static_cast<Work*>(raw); w->result = w->Run(); }, &work,
                        misalignment);
        EXPECT_TRUE(expected == work.result);
    }
}

std::vector<float> Table(uint32_t seed, float scale) {
    std::vector<float> table(kFramePixels);
    for (int i = 0; i < kFramePixels; ++i) table[i] = static_cast<float>(TestPixel(seed, i / 640, i % 640)) * scale;
    return table;
}

TEST(StackAlignment, GainOffsetPathsOnAFourByteAlignedStack) {
    struct Work {
        gain_offset::Path path = gain_offset::Path::Scalar;
        std::vector<float> gain = Table(1, 1.0f / 16384), offset = Table(2, -0.25f);
        std::vector<uint16_t> frame = TestFrame(3);
        std::vector<uint16_t> result;
        std::vector<uint16_t> Run() {
            std::vector<uint16_t> pixels = frame;
            gain_offset::Apply(path, pixels.data(), gain.data(), offset.data(), pixels.size());
            return pixels;
        }
    };
    for (gain_offset::Path path : {gain_offset::Path::Sse2, gain_offset::Path::Avx2}) {
        if (!gain_offset::Available(path)) continue;
        SCOPED_TRACE(gain_offset::Name(path));
        Work work;
        work.path = path;
        ExpectSameAtEveryStackPosition(work);
    }
}

TEST(StackAlignment, InterpolationRotationAndTemperatureMapOnAFourByteAlignedStack) {
    struct Work {
        std::unique_ptr<CCalibData> store = NewStore();
        std::vector<uint16_t> frame = TestFrame(5);
        std::vector<uint16_t> rotated = std::vector<uint16_t>(kFramePixels);
        std::vector<float> temperatures = std::vector<float>(kFramePixels);
        std::vector<uint8_t> result;
        std::vector<uint8_t> Run() {
            store->Interpolate(23.45f, 20.0f, 30.0f);
            quarter_turn::Turn(frame.data(), rotated.data());
            GetTemperatureMap(frame.data(), temperatures.data(), kFramePixels, 8000);
            std::vector<uint8_t> bytes;
            auto append = [&bytes](const void* data, size_t size) {
                const auto* p = static_cast<const uint8_t*>(data);
                bytes.insert(bytes.end(), p, p + size);
            };
            const CCalibData::Tables& current = store->SlotTables(CCalibData::Slot::Current);
            append(current.offset, kFramePixels * sizeof(float));
            append(current.gain, kFramePixels * sizeof(float));
            append(rotated.data(), rotated.size() * sizeof(uint16_t));
            append(temperatures.data(), temperatures.size() * sizeof(float));
            return bytes;
        }
    };
    TempDir folder;
    calset::CalibrationSet lower = TaggedSet(20, 0.0f), upper = TaggedSet(30, 0.0f);
    lower.offset = Table(7, 0.5f);
    upper.gain = Table(8, 1.0f / 4096);
    ASSERT_TRUE(calset::WriteCalibrationSet(folder.File("lower.kiv"), lower));
    ASSERT_TRUE(calset::WriteCalibrationSet(folder.File("upper.kiv"), upper));
    Work work;
    ASSERT_TRUE(work.store->LoadSet(folder.File("lower.kiv").c_str(), CCalibData::Slot::Lower));
    ASSERT_TRUE(work.store->LoadSet(folder.File("upper.kiv").c_str(), CCalibData::Slot::Upper));
    CameraParams block{};
    block.Coefficients[0] = 8000;
    block.Coefficients[1] = 40;
    block.Coefficients[2] = 0.02;
    block.ReferenceTemperature = 25;
    PublishCameraParams(block);
    ExpectSameAtEveryStackPosition(work);
    PublishCameraParams(CameraParams{});
}

}  // namespace
}  // namespace ircam::test

#endif
