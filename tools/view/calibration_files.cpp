// calibration_files.cpp - the calibration files of a folder and the choice
// among them.
#include "calibration_files.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

#include "common/paths.h"

namespace ircam::view {

namespace {

std::string Name(int n) { return "kivset" + std::to_string(n) + ".kiv"; }

}  // namespace

// A folder that cannot be opened gives no numbers and no default file, not an error.
CalibrationFiles ListCalibrationFiles(const std::string& libraryDir) {
    CalibrationFiles files;
    if (DIR* d = opendir(libraryDir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n == "kivset.kiv") files.hasDefault = true;
            // More than 10 characters leaves at least one between the prefix and the suffix, so
            // digits[0] below exists. "kivset240.kiv" has 13, and the three from position 6 are
            // "240".
            if (n.size() > 10 && n.compare(0, 6, "kivset") == 0 && n.compare(n.size() - 4, 4, ".kiv") == 0) {
                const std::string digits = n.substr(6, n.size() - 10);
                // At most eight digits fit an int. Refusing a leading zero keeps the number
                // reversible: Name(n) gives back the file's own name.
                if (digits.size() < 9 && digits[0] != '0' &&
                    std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
                    files.numbers.push_back(std::atoi(digits.c_str()));
            }
        }
        closedir(d);
    }
    // DescribeSelection looks numbers up with binary_search, which needs them in order.
    std::sort(files.numbers.begin(), files.numbers.end());
    files.listed = tools::RealPath(".") == tools::RealPath(libraryDir);
    return files;
}

std::string DescribeSelection(double celsius, const CalibrationFiles& files) {
    const std::string fallback = files.hasDefault ? "kivset.kiv (default)" : "none";
    // Written as a negated range so that NaN, which fails both comparisons, also takes the
    // fallback.
    if (!(celsius >= 5.0 && celsius <= 40.0) || !files.listed) return fallback;
    // Tenths of a degree as the library forms them: the float temperature
    // times ten in double precision, rounded to float, cut toward zero.
    const int n = static_cast<int>(static_cast<float>(static_cast<double>(static_cast<float>(celsius)) * 10.0));
    auto has = [&](int k) { return std::binary_search(files.numbers.begin(), files.numbers.end(), k); };
    // The first file above `from` up to 399, and below it down to 51.
    auto above = [&](int from) {
        // INT_MIN marks a search without a result. A file 400 is used only by an exact match at
        // 40.0 degrees, as this search ends at 399.
        for (int k = from + 1; k <= 399; ++k)
            if (has(k)) return k;
        return INT_MIN;
    };
    auto below = [&](int from) {
        for (int k = from - 1; k >= 51; --k)
            if (has(k)) return k;
        return INT_MIN;
    };
    if (has(n)) return Name(n);
    const int up = above(n), low = below(n);
    if (up != INT_MIN && low != INT_MIN) return "interpolated between " + Name(low) + " and " + Name(up);
    // Files on one side only: the two nearest are named. With 200 and 300 present, 240 is
    // interpolated and 150 is extrapolated from both; with 200 alone, 150 gives "kivset200.kiv
    // (nearest)".
    if (up != INT_MIN) {
        const int up2 = above(up);
        return up2 != INT_MIN ? "extrapolated from " + Name(up) + " and " + Name(up2) : Name(up) + " (nearest)";
    }
    if (low != INT_MIN) {
        const int low2 = below(low);
        return low2 != INT_MIN ? "extrapolated from " + Name(low2) + " and " + Name(low) : Name(low) + " (nearest)";
    }
    return fallback;
}

}  // namespace ircam::view
