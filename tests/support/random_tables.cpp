// random_tables.cpp - random frames and correction tables.
#include "support/random_tables.h"

#include <cstring>
#include <limits>

namespace ircam::test {

// Draws test data from the caller's generator, so its state decides the values. FillRandom takes a
// pixel, a gain and an offset for each element in turn, the last two through DrawTableValue.
std::vector<gain_offset::Path> AvailablePaths() {
    using gain_offset::Path;
    std::vector<Path> paths;
    for (Path p : {Path::Scalar, Path::Sse2, Path::Avx2, Path::Avx512}) {
        if (gain_offset::Available(p)) paths.push_back(p);
    }
    return paths;
}

float DrawTableValue(std::mt19937& random, bool isGain) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    std::uniform_int_distribution<int> pick(0, 99);
    const int k = pick(random);
    if (k < 70) {
        std::uniform_real_distribution<float> ordinary(isGain ? -4.0f : -70000.0f, isGain ? 4.0f : 70000.0f);
        return ordinary(random);
    }
    if (k < 80) {  // any bit pattern at all
        uint32_t bits = static_cast<uint32_t>(random());
        float value;
        // Copies the bits unchanged; a cast would convert the number.
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    const float edges[] = {kNaN, kInf, -kInf, 1e9f, -1e9f, 3.4e38f, 1e-40f, -0.0f, 0.0f, 32768.0f,
                           2147483648.0f, -2147483648.0f, 65535.0f, 0.5f, -0.5f, 1.0f, 32767.5f, 16384.0f};
    // Here k is 80 to 99 and there are 18 edges: 80 gives index 8, 90 gives 0, 99 gives 9. Each
    // edge is reachable, 0.0 and 32768 twice as often.
    return edges[static_cast<size_t>(k) % (sizeof edges / sizeof edges[0])];
}

void FillRandom(std::mt19937& random, std::vector<uint16_t>& frame, std::vector<float>& gain,
                std::vector<float>& offset) {
    std::uniform_int_distribution<int> value(0, 65535);
    // gain and offset must be at least as long as frame.
    for (size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<uint16_t>(value(random));
        gain[i] = DrawTableValue(random, true);
        offset[i] = DrawTableValue(random, false);
    }
    // Set after the loop so it cannot overwrite them; frame needs two elements.
    frame[0] = 0;
    frame[1] = 65535;
}

}  // namespace ircam::test
