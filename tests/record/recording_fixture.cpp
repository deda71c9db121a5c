// recording_fixture.cpp - writes a recording whose content a reader can
// compute again, for the Python reader's tests:
//   recording_fixture PATH FRAMES [FAIL_AT]
// Frame k holds (row * 512 + column + 7919 k) mod 65536 at each pixel and
// frame number 1000 + 2k, timestamp 5e9 + 40e6 k; table row r holds
// level / 100 + r. Frames from FRAMES / 2 on are under row 1 (emissivity
// 0.5). With FAIL_AT the write of that frame fails as a full disk would.
// It measures two regions, "spot" (a point at 256, 320) and "box" (the
// rectangle 10, 20 to 30, 40, emissivity 0.9, reflected 21.5 C), with one
// rule "hot" (max(spot) > 80, pre-alarm 70, hysteresis 2, delay 5 s). Frame
// k's room gray is 8000 + k; region r's statistics: pixel_count 1 + 440 r,
// no_temperature_count k % 2, minimum 20 + k / 4 + r, maximum 30 + k / 4 +
// r, mean 25 + k / 4 + r, standard_deviation 0.5 r, the minimum at (k %
// 512, r), the maximum at (511 - k % 512, 639 - r); the rule's state after
// it (k / 3) % 3, and where that changes (k a multiple of 3 from 3 on) an
// event of the rule: state (k / 3) % 3, previous (k / 3 + 2) % 3, value 70
// + k, frame k's number and timestamp.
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

void AddMeasurement(Metadata* m) {
    RecordedRegion spot{"spot", {}}, box{"box", {}};
    spot.region.size = box.region.size = sizeof(IrcamRegion);
    spot.region.shape = IRCAM_REGION_POINT;
    spot.region.pointCount = 1;
    spot.region.points[0] = {256, 320};
    box.region.shape = IRCAM_REGION_RECTANGLE;
    box.region.pointCount = 2;
    box.region.points[0] = {10, 20};
    box.region.points[1] = {30, 40};
    box.region.useObjectParameters = 1;
    box.region.objectParameters = {0.9f, 21.5f, 24.0f, 1.0f};
    m->regions = {spot, box};
    RecordedRule hot{"hot", {}};
    hot.rule.size = sizeof(IrcamAlarmRule);
    hot.rule.kind = IRCAM_ALARM_LEVEL;
    hot.rule.quantity = IRCAM_QUANTITY_MAXIMUM;
    hot.rule.preAlarmLevel = 70;
    hot.rule.alarmLevel = 80;
    hot.rule.hysteresis = 2;
    hot.rule.delaySeconds = 5;
    m->rules = {hot};
}

// Frame k with its measurement and, where the rule's state changes, its event.
bool AddFrame(RecordingWriter& writer, int k, const std::vector<uint16_t>& frame) {
    const uint64_t number = 1000 + 2 * uint64_t(k), timestamp = 5000000000ull + 40000000ull * uint64_t(k);
    IrcamRegionStatistics statistics[2] = {};
    for (int r = 0; r < 2; ++r) {
        IrcamRegionStatistics& s = statistics[r];
        s.size = sizeof s;
        s.pixelCount = 1 + 440 * r;
        s.noTemperatureCount = k % 2;
        s.minimum = 20.0f + float(k) / 4 + float(r);
        s.maximum = 30.0f + float(k) / 4 + float(r);
        s.mean = 25.0f + float(k) / 4 + float(r);
        s.standardDeviation = 0.5f * float(r);
        s.minimumX = k % 512;
        s.minimumY = r;
        s.maximumX = 511 - k % 512;
        s.maximumY = 639 - r;
    }
    const int32_t state = (k / 3) % 3;
    if (k >= 3 && k % 3 == 0) {
        IrcamAlarmEvent e{};
        e.size = sizeof e;
        e.kind = IRCAM_EVENT_STATE;
        e.rule = 0;
        e.state = state;
        e.previousState = (k / 3 + 2) % 3;
        e.value = 70.0f + float(k);
        e.frameNumber = number;
        e.timestampNs = timestamp;
        writer.AddEvent(e);
    }
    RecordingWriter::Measured measured;
    measured.roomGray = 8000 + k;
    measured.regionCount = 2;
    measured.statistics = statistics;
    measured.alarmCount = 1;
    measured.alarmStates = &state;
    return writer.AddFrame(frame.data(), number, timestamp, measured);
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
    AddMeasurement(&m);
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
            AddFrame(*writer, k, frame);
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
        if (!AddFrame(*writer, k, frame)) {
            std::fprintf(stderr, "frame %d refused\n", k);
            return 1;
        }
    }
    const WriterStatus status = writer->Finish();
    std::printf("written %llu dropped %llu tables %llu\n%s\n", (unsigned long long)status.framesWritten,
                (unsigned long long)status.framesDropped, (unsigned long long)status.tables, status.message.c_str());
    return status.failed == (argc > 3) ? 0 : 1;
}
