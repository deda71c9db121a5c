// calibration_file.cpp - calibration-set files around a valid one.
#include "calibration_file.h"

#include <algorithm>
#include <cstring>

namespace ircam::fuzz {

namespace {

// A valid file with no records: fixed part, then everything from P on.
const std::vector<uint8_t>& Template() {
    static const std::vector<uint8_t> bytes = [] {
        calset::CalibrationSet set = calset::UniformSet(1.0f, 0.0f);
        for (int i = 0; i < calset::kPixels; ++i) {
            set.offset[static_cast<size_t>(i)] = static_cast<float>(i % 977) - 400.0f;
            set.gain[static_cast<size_t>(i)] = 1.0f + static_cast<float>(i % 13) / 64.0f;
        }
        set.header = {1, 2, 3, 4};
        set.postTableValue = 77;
        set.d = 0.25;
        set.e = -0.5;
        set.params.ReferenceTemperature = 24.0f;
        set.params.Coefficients[1] = 60.0;
        set.doubles = {1.0, 2.0, 3.0};
        set.finalFloat = 9.5f;
        calset::SetCameraNumber(set, "FUZZ00001");
        return calset::Serialize(set);
    }();
    return bytes;
}

}  // namespace

void BuildCalibrationFile(int32_t recordField, long long size, uint32_t tag, std::vector<uint8_t>* out) {
    const std::vector<uint8_t>& t = Template();
    const long long records = std::clamp<long long>(recordField, 0, 76800);
    out->assign(static_cast<size_t>(std::max(size, 0LL)), 0);
    std::vector<uint8_t>& f = *out;
    auto put = [&](long long at, const void* data, long long n) {
        if (at >= size) return;
        n = std::min(n, size - at);
        std::memcpy(f.data() + at, data, static_cast<size_t>(n));
    };
    put(0, t.data(), calset::kRecordsAt);
    // The small fields say which file this is.
    const int32_t header[4] = {static_cast<int32_t>(tag), 2, 3, 4};
    put(0, header, sizeof header);
    const double d = tag * 0.5;
    put(calset::kDAt, &d, sizeof d);
    put(calset::kRecordCountAt, &recordField, sizeof recordField);
    for (long long k = 0; k < records && calset::kRecordsAt + 8 * k < size; ++k) {
        const int32_t record[2] = {static_cast<int32_t>(k), static_cast<int32_t>(-k)};
        put(calset::kRecordsAt + 8 * k, record, sizeof record);
    }
    // Parameter block, doubles, marker, float (148 bytes) and the tail.
    put(calset::kRecordsAt + 8 * records, t.data() + calset::kRecordsAt, 148 + 13);
    if (size >= calset::kTailBytes) {
        std::memcpy(f.data() + size - calset::kTailBytes, t.data() + t.size() - calset::kTailBytes,
                    calset::kTailBytes);
        f[static_cast<size_t>(size - calset::kTailBytes + 8)] = static_cast<uint8_t>('0' + tag % 10);
    }
}

void Overlay(std::vector<uint8_t>* file, long long offset, const std::vector<uint8_t>& overlay) {
    for (size_t i = 0; i < overlay.size(); ++i) {
        const long long at = offset + static_cast<long long>(i);
        if (at >= 0 && at < static_cast<long long>(file->size())) (*file)[static_cast<size_t>(at)] = overlay[i];
    }
}

}  // namespace ircam::fuzz
