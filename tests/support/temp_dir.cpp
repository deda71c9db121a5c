// temp_dir.cpp - temporary folders and a minimal calibration-set writer.
#include "support/temp_dir.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace ircam::test {

TempDir::TempDir() {
    namespace fs = std::filesystem;
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("ircam-test-" + std::to_string(random()));
        std::error_code error;
        if (fs::create_directory(candidate, error)) {
            path_ = candidate.string();
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
}

namespace {
template <typename T>
void Put(std::vector<uint8_t>& out, T value) {  // little-endian hosts only (x86, ARM)
    uint8_t bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}
}  // namespace

bool WriteIdentityCalibrationSet(const std::string& path, const char* cameraNo, double d, double e) {
    constexpr int kPixels = 640 * 512;
    std::vector<uint8_t> file;
    file.reserve(16 + 8 * kPixels + 200);
    for (int i = 0; i < 4; ++i) Put<int32_t>(file, 0);  // header
    for (int i = 0; i < kPixels; ++i) Put<float>(file, 0.0f);  // offset table
    for (int i = 0; i < kPixels; ++i) Put<float>(file, 1.0f);  // gain table
    Put<int32_t>(file, 0);  // value after the tables
    Put<double>(file, d);
    Put<double>(file, e);
    Put<int32_t>(file, 0);  // no records
    file.insert(file.end(), 116, 0);  // parameter block
    for (int i = 0; i < 3; ++i) Put<double>(file, 0.0);
    Put<int32_t>(file, 20041);  // format marker
    Put<float>(file, 0.0f);
    char number[9] = {};
    for (size_t i = 0; i < sizeof number && cameraNo[i] != '\0'; ++i) number[i] = cameraNo[i];
    file.insert(file.end(), number, number + sizeof number);
    Put<int32_t>(file, 1979);  // end marker
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return static_cast<bool>(out);
}

}  // namespace ircam::test
