// Host threads calling every export a host may call while frames stream,
// beside the stream: conversions and the temperature map, the selection
// (two calibration sets in turn), the slope, lens-cap calibrations, the
// statistics and readers, and focus commands. Run under the thread
// sanitizer it must report nothing; in any build every delivered frame is
// corrected with one whole set, and every conversion works on one whole
// parameter block and every camera number is one file's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "calibration/file_link.h"
#include "core/library.h"
#include "ircam.h"
#include "support/calib_test_util.h"
#include "support/fake_fixture.h"
#include "support/frames.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ircam {
namespace {

constexpr uint16_t kPort = 6351;
constexpr uint16_t kRaw = 1000;  // every pixel of every frame sent
constexpr float kOffsetA = 100.0f, kOffsetB = 200.0f;
constexpr uint16_t kRoomGray = 8000;

calset::CalibrationSet Set(float offset, double c0, double c1, const char* number) {
    calset::CalibrationSet set = calset::UniformSet(1.0f, offset);
    set.params.Coefficients[0] = c0;
    set.params.Coefficients[1] = c1;
    set.params.ReferenceTemperature = 10.0;
    set.params.TemperatureOffset = offset / 100.0;
    calset::SetCameraNumber(set, number);
    return set;
}

struct Delivery {
    const uint16_t* host = nullptr;
    std::atomic<int> frames{0};
    std::atomic<int> mixed{0};  // frames not corrected with one whole set

    static void IRCAM_CALL Callback(void* context) {
        auto* d = static_cast<Delivery*>(context);
        const uint16_t first = d->host[0];
        bool whole = first == kRaw + kOffsetA || first == kRaw + kOffsetB;
        for (int i = 1; whole && i < IRCAM_ROTATED_PIXELS; ++i) whole = d->host[i] == first;
        if (!whole) d->mixed++;
        d->frames++;
    }
};

class ConcurrencyTest : public test::FakePlatformTest {};

TEST_F(ConcurrencyTest, EveryExportBesideTheStreamSeesWholeSetsAndBlocks) {
    test::TempDir folder;
    ASSERT_TRUE(calset::WriteCalibrationSet(folder.File("kivset240.kiv"), Set(kOffsetA, 0.0, 60.0, "AAAAAAAAA")));
    ASSERT_TRUE(calset::WriteCalibrationSet(folder.File("kivset300.kiv"), Set(kOffsetB, 500.0, 40.0, "BBBBBBBBB")));
    test::ScopedCurrentDirectory cwd(folder.Path());
    test::ScopedLibraryDirectory libraryDirectory(folder.Path());
    // The list is built once per process; this test names its own files.
    SetList().Clear();
    SetList().Add(folder.File("kivset240.kiv").c_str());
    SetList().Add(folder.File("kivset300.kiv").c_str());
    SetMessageHandler([](const char*, const char*, unsigned) {});  // prompts are dismissed at once

    // What each set gives, measured alone.
    const uint16_t grays[4] = {7000, 8000, 9500, 12000};
    float expected[2][4];
    for (int k = 0; k < 2; ++k) {
        ChangeTheDatFile(k == 0 ? 24.0f : 30.0f);
        for (int g = 0; g < 4; ++g) expected[k][g] = GetTemperature(grays[g], kRoomGray);
        ASSERT_NE(expected[k][1], expected[k][2]);
    }
    ASSERT_NE(expected[0][3], expected[1][3]);

    std::vector<uint16_t> host(IRCAM_ROTATED_PIXELS, 0);
    Delivery delivery;
    delivery.host = host.data();
    PutCameraIPAddress("127.0.0.2");
    ASSERT_EQ(OpenDevice(&delivery, 0, Delivery::Callback, host.data()), 1);

    std::atomic<bool> stop{false};
    std::atomic<int> tornConversions{0}, tornNumbers{0}, selections{0}, conversions{0};
    std::vector<std::thread> threads;
    // The selection and the slope, on one thread as the host must.
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            ChangeTheDatFile(i % 2 == 0 ? 30.0f : 24.0f);
            SetDatCompensateMode(0);
            if (i % 8 == 0) SetSlope(0.5 + i);
            selections++;
        }
    });
    // Conversions, one by one and as a map.
    threads.emplace_back([&] {
        std::vector<uint16_t> map(4096);
        std::vector<float> out(map.size());
        for (size_t i = 0; i < map.size(); ++i) map[i] = grays[i % 4];
        while (!stop) {
            for (int g = 0; g < 4; ++g) {
                const float t = GetTemperature(grays[g], kRoomGray);
                if (t != expected[0][g] && t != expected[1][g]) tornConversions++;
            }
            if (GetTemperatureMap(map.data(), out.data(), static_cast<int32_t>(map.size()), kRoomGray) == 4096) {
                const int k = out[3] == expected[0][3] ? 0 : 1;
                for (size_t i = 0; i < map.size(); ++i) {
                    if (out[i] != expected[k][i % 4]) {
                        tornConversions++;
                        break;
                    }
                }
            }
            GetGrayValueByTemperature(30.0f, 24.0f, kRoomGray);
            conversions++;
        }
    });
    // Readers.
    threads.emplace_back([&] {
        while (!stop) {
            char number[16] = {};
            GetCameraNo(number);
            if (std::strcmp(number, "AAAAAAAAA") != 0 && std::strcmp(number, "BBBBBBBBB") != 0) tornNumbers++;
            IrcamStreamStats s{};
            GetStreamStatistics(&s, sizeof s);
            double d = 0, e = 0;
            GetDAndE(&d, &e);
            float env = 0;
            GetEntironmentTemperature(&env, 1);
            (void)GetCameraParameter()->Coefficients[0];
            IsHandJiaoYanOk();
            GetJiaoYanType();
        }
    });
    // Lens-cap calibrations and focus commands.
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            if (i % 50 == 0) BeginHandJiaoYan();
            AutoFocus(i % 3);
            SetJiaoYanType(i);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // Frames, uniform: a whole set turns each into kRaw + its offset.
    std::vector<uint16_t> uniform(static_cast<size_t>(640) * 512, kRaw);
    // The counts end the run; the deadline only bounds a run that stopped
    // making progress (a slow machine takes its time).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    int sent = 0;
    while ((delivery.frames.load() < 150 || selections.load() < 20) && std::chrono::steady_clock::now() < deadline) {
        for (int s = 0; s < 16; ++s) {
            const std::vector<uint8_t> d = test::FrameDatagram(uniform, s);
            ASSERT_TRUE(fake.InjectDatagram(kPort, test::kTestCamera, d.data(), d.size()));
        }
        ++sent;
    }
    stop = true;
    for (auto& t : threads) t.join();
    // The lens-cap calibration outlives the session: finish one on uniform
    // frames of one set, so it leaves a correction of zero behind for
    // whatever runs next in this process.
    ChangeTheDatFile(24.0f);
    SetDatCompensateMode(0);
    BeginHandJiaoYan();
    for (int i = 0; i < 64; ++i) {
        const int before = delivery.frames.load();
        for (int copy = 0; copy < 2; ++copy) {
            for (int s = 0; s < 16; ++s) {
                const std::vector<uint8_t> d = test::FrameDatagram(uniform, s);
                ASSERT_TRUE(fake.InjectDatagram(kPort, test::kTestCamera, d.data(), d.size()));
            }
        }
        ASSERT_TRUE(test::WaitUntil([&] { return delivery.frames.load() > before; }, 5000));
    }
    EXPECT_EQ(IsHandJiaoYanOk(), 1);
    EXPECT_EQ(CloseDevice(), 0);
    SetMessageHandler(nullptr);

    EXPECT_GE(delivery.frames.load(), 150) << "frames delivered in the time";
    EXPECT_GE(selections.load(), 20);
    EXPECT_GT(conversions.load(), 0);
    EXPECT_EQ(delivery.mixed.load(), 0) << "frames corrected with a mixture of two sets";
    EXPECT_EQ(tornConversions.load(), 0) << "conversions from a mixture of two parameter blocks";
    EXPECT_EQ(tornNumbers.load(), 0) << "camera numbers mixed from two files";
}

}  // namespace
}  // namespace ircam
