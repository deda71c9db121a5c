// recording_fixture.cpp - writes a recording whose content a reader can
// compute again, for the Python reader's tests:
//   recording_fixture PATH FRAMES [FAIL_AT]
// Frame k holds (row * 512 + column + 7919 k) mod 65536 at each pixel and
// frame number 1000 + 2k, timestamp 5e9 + 40e6 k; table row r holds
// level / 100 + r. Frames from FRAMES / 2 on are under row 1 (emissivity
// 0.5). With FAIL_AT the write of that frame fails as a full disk would.
// Prints the writer's message and counts; exits 0 when the writer did
// what was asked.
//   recording_fixture --until-killed PATH
// writes the same frames (all under row 0), 25 a second as a camera
// delivers them, until the process is killed: the file a writer that dies
// leaves behind.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "recording.h"

using namespace ircam::record;

namespace {

void FillFrame(int k, std::vector<uint16_t>* frame) {
    for (int p = 0; p < kFramePixels; ++p) (*frame)[size_t(p)] = uint16_t((p + 7919 * k) & 0xFFFF);
}

}  // namespace

int main(int argc, char** argv) {
    const bool untilKilled = argc == 3 && std::strcmp(argv[1], "--until-killed") == 0;
    if (argc < 3 || (argv[1][0] == '-' && !untilKilled)) {
        std::fprintf(stderr, "usage: recording_fixture PATH FRAMES [FAIL_AT]\n"
                             "       recording_fixture --until-killed PATH\n");
        return 2;
    }
    const std::string path = untilKilled ? argv[2] : argv[1];
    const int frames = untilKilled ? 0 : std::atoi(argv[2]);
    std::vector<float> table(kLevels);
    for (int g = 0; g < kLevels; ++g) table[size_t(g)] = float(g) / 100.0f;
    Metadata m;
    m.cameraAddress = "127.0.0.2";
    m.cameraNumber = "SIM000001";
    m.calibrationKind = "file";
    m.calibrationFiles = "kivset240.kiv";
    m.calibrationAmbient = 24.0f;
    m.libraryVersion = "0.1.0";
    m.conditions.roomGray = 8244;
    for (int i = 0; i < kParameterBlockBytes; ++i) m.conditions.parameterBlock[size_t(i)] = uint8_t(i);
    WriterOptions options;
    options.queueFrames = frames > 0 ? frames : untilKilled ? 32 : 1;
    std::string error;
    auto writer = RecordingWriter::Create(path, m, table.data(), options, &error);
    if (writer == nullptr) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::vector<uint16_t> frame(kFramePixels);
    if (untilKilled) {
        // Paced by the clock as a camera is; a frame the queue had no room
        // for is dropped as the camera's would be, its number left out.
        const auto period = std::chrono::milliseconds(40);
        auto next = std::chrono::steady_clock::now();
        for (int k = 0;; ++k) {
            FillFrame(k, &frame);
            writer->AddFrame(frame.data(), 1000 + 2 * uint64_t(k), 5000000000ull + 40000000ull * uint64_t(k));
            next += period;
            std::this_thread::sleep_until(next);
        }
    }
    if (argc > 3) writer->FailAtFrameForTest(std::strtoull(argv[3], nullptr, 10));
    writer->HoldForTest(true);  // every frame queued before the writer starts
    for (int k = 0; k < frames; ++k) {
        if (k == frames / 2 && k > 0) {
            Conditions plate = m.conditions;
            plate.emissivity = 0.5f;
            for (int g = 0; g < kLevels; ++g) table[size_t(g)] = float(g) / 100.0f + 1.0f;
            writer->AddTable(plate, table.data());
        }
        FillFrame(k, &frame);
        if (!writer->AddFrame(frame.data(), 1000 + 2 * uint64_t(k), 5000000000ull + 40000000ull * uint64_t(k))) {
            std::fprintf(stderr, "frame %d refused\n", k);
            return 1;
        }
    }
    const WriterStatus status = writer->Finish();
    std::printf("written %llu dropped %llu tables %llu\n%s\n", (unsigned long long)status.framesWritten,
                (unsigned long long)status.framesDropped, (unsigned long long)status.tables, status.message.c_str());
    return status.failed == (argc > 3) ? 0 : 1;
}
