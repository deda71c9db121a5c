// calibration_file.cpp - calibration-set files around a valid one.
#include "calibration_file.h"

#include <algorithm>
#include <cstring>
#include <memory>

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

// Record k holds k and -k, for every record a file may have.
const std::vector<uint8_t>& Records() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> all(8 * 76800);
        for (int32_t k = 0; k < 76800; ++k) {
            const int32_t record[2] = {k, -k};
            std::memcpy(all.data() + 8 * static_cast<size_t>(k), record, sizeof record);
        }
        return all;
    }();
    return bytes;
}

}  // namespace

void BuildCalibrationFile(int32_t recordField, long long size, uint32_t tag, LayeredBytes* out) {
    const std::vector<uint8_t>& t = Template();
    const long long records = std::clamp<long long>(recordField, 0, 76800);
    size = std::max(size, 0LL);
    LayeredBytes& f = *out;
    f.Clear();
    // Shared bytes cut at the end of the file; small fields copied.
    auto share = [&](long long at, const uint8_t* data, long long n) {
        if (at < size) f.PutShared(at, data, std::min(n, size - at));
    };
    auto put = [&](long long at, const void* data, long long n) {
        if (at < size) f.Put(at, data, std::min(n, size - at));
    };
    share(0, t.data(), calset::kRecordsAt);
    // The small fields say which file this is.
    const int32_t header[4] = {static_cast<int32_t>(tag), 2, 3, 4};
    put(0, header, sizeof header);
    const double d = tag * 0.5;
    put(calset::kDAt, &d, sizeof d);
    put(calset::kRecordCountAt, &recordField, sizeof recordField);
    share(calset::kRecordsAt, Records().data(), 8 * records);
    // Parameter block, doubles, marker, float (148 bytes) and the tail.
    share(calset::kRecordsAt + 8 * records, t.data() + calset::kRecordsAt, 148 + 13);
    if (size >= calset::kTailBytes) {
        f.PutShared(size - calset::kTailBytes, t.data() + t.size() - calset::kTailBytes, calset::kTailBytes);
        f.PutByte(size - calset::kTailBytes + 8, static_cast<uint8_t>('0' + tag % 10));
    }
    f.Resize(size, 0);  // zeros up to the end
}

void Overlay(LayeredBytes* file, long long offset, const std::vector<uint8_t>& overlay) {
    const long long size = file->Size();
    const long long from = std::max(offset, 0LL);
    const long long to = std::min(offset + static_cast<long long>(overlay.size()), size);
    if (from < to) file->Put(from, overlay.data() + (from - offset), to - from);
}

CCalibData& Store() {
    static std::unique_ptr<CCalibData> store = std::make_unique<CCalibData>();
    return *store;
}

MemoryFiles& Files() {
    static MemoryFiles files;
    return files;
}

}  // namespace ircam::fuzz
