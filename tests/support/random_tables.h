// random_tables.h - random frames and correction tables for the tests that
// compare the correction's implementations with its per-pixel definition.
#ifndef IRCAM_TESTS_SUPPORT_RANDOM_TABLES_H
#define IRCAM_TESTS_SUPPORT_RANDOM_TABLES_H

#include <cstdint>
#include <random>
#include <vector>

#include "correction/gain_offset.h"

namespace ircam::test {

// A table value drawn mostly from ordinary calibration ranges, sometimes
// from the edges (not a number, infinities, huge, tiny, negative zero, -0.5,
// 65,535 and the limits of the 32-bit range) or any bit pattern at all.
float DrawTableValue(std::mt19937& random, bool isGain);

// The correction's paths this CPU can run, the scalar one first.
std::vector<gain_offset::Path> AvailablePaths();

// Random pixel values (pixel 0 is 0 and pixel 1 is 65,535) and tables.
void FillRandom(std::mt19937& random, std::vector<uint16_t>& frame, std::vector<float>& gain,
                std::vector<float>& offset);

}  // namespace ircam::test

#endif
