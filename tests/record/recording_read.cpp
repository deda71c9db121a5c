// recording_read.cpp - reads a recording with the C++ reader and writes what
// it read, for the tests of other writers (the Python package's):
//   recording_read PATH OUT_DIR
// Prints the metadata, one "name value" a line, the table conditions and
// the per-frame vectors, and writes OUT_DIR/frames.u16 (every frame, 640
// rows of 512) and OUT_DIR/temperatures.f32 (every frame's temperatures
// through its table row). Exits 1 with the reader's message when it
// refuses the file.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "recording.h"

using namespace ircam::record;

namespace {

void PrintConditions(const char* prefix, const Conditions& c) {
    std::printf("%s %.9g %u %.9g %.9g %.9g %.9g", prefix, c.roomTemperature, unsigned(c.roomGray), c.emissivity,
                c.reflectedTemperature, c.atmosphereTemperature, c.atmosphereTransmission);
    for (uint8_t b : c.parameterBlock) std::printf(" %u", unsigned(b));
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: recording_read PATH OUT_DIR\n");
        return 2;
    }
    std::string error;
    auto reader = RecordingReader::Open(argv[1], &error);
    if (reader == nullptr) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const Metadata& m = reader->metadata();
    std::printf("format_version %d\nframes %lld\ntables %lld\nframes_lost %llu\nend_reason %s\n",
                reader->formatVersion(), (long long)reader->frames(), (long long)reader->tables(),
                (unsigned long long)reader->framesLost(), reader->endReason().c_str());
    std::printf("start_time_utc %s\ncamera_address %s\ncamera_number %s\ncalibration_kind %s\n"
                "calibration_files %s\ncalibration_ambient %.9g\nlibrary_version %s\n",
                m.startTimeUtc.c_str(), m.cameraAddress.c_str(), m.cameraNumber.c_str(), m.calibrationKind.c_str(),
                m.calibrationFiles.c_str(), m.calibrationAmbient, m.libraryVersion.c_str());
    PrintConditions("conditions", m.conditions);
    for (const Conditions& c : reader->tableConditions()) PrintConditions("table", c);
    for (int64_t i = 0; i < reader->frames(); ++i) {
        std::printf("frame %llu %llu %u\n", (unsigned long long)reader->frameNumbers()[size_t(i)],
                    (unsigned long long)reader->timestampsNs()[size_t(i)], reader->lutIndex()[size_t(i)]);
    }
    const std::string out = argv[2];
    std::ofstream frames(out + "/frames.u16", std::ios::binary), temperatures(out + "/temperatures.f32", std::ios::binary);
    std::vector<uint16_t> pixels(kFramePixels);
    std::vector<float> celsius(kFramePixels);
    for (int64_t i = 0; i < reader->frames(); ++i) {
        if (!reader->ReadFrame(i, pixels.data(), &error) || !reader->ReadTemperatures(i, celsius.data(), &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        frames.write(reinterpret_cast<const char*>(pixels.data()), std::streamsize(pixels.size() * sizeof pixels[0]));
        temperatures.write(reinterpret_cast<const char*>(celsius.data()),
                           std::streamsize(celsius.size() * sizeof celsius[0]));
    }
    return frames && temperatures ? 0 : 1;
}
