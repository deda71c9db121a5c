// selection.cpp - the calibration-set list, the selection by ambient
// temperature and the exports ChangeTheDatFile and SetDatCompensateMode.
#include "calibration/selection.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "calibration/calib_data.h"
#include "calibration/file_link.h"
#include "core/library.h"
#include "core/state.h"
#include "ircam.h"
#include "platform/platform.h"

namespace ircam {

namespace {

constexpr char kStem[] = "kivset";
constexpr char kPattern[] = "kivset*.kiv";
constexpr size_t kProbeSize = 1000;  // names probed and loaded, with the terminator
constexpr int kHighestNeighbour = 399;
constexpr int kLowestNeighbour = 51;
constexpr int kNone = -1;

std::atomic<float> g_deferredTemp{0.0f};

// Forms the numbered file name for k in buf; false when it would not fit.
bool NumberedName(int k, char (&buf)[kProbeSize]) {
    const int length = std::snprintf(buf, sizeof buf, "%s%c%s%d.kiv", LibraryDirectory(),
                                     platform::Os().PathSeparator(), kStem, k);
    return length >= 0 && static_cast<size_t>(length) < sizeof buf;
}

bool Listed(int k, char (&buf)[kProbeSize]) { return NumberedName(k, buf) && SetList().Contains(buf); }

// The first listed number from first towards last (inclusive), step +1 or -1.
int FirstListed(int first, int last, int step) {
    char buf[kProbeSize];
    for (int k = first; step > 0 ? k <= last : k >= last; k += step) {
        if (Listed(k, buf)) return k;
    }
    return kNone;
}

float Tenths(double value) { return static_cast<float>(value / 10.0); }

void Load(int k, CCalibData::Slot slot) {
    char buf[kProbeSize];
    if (NumberedName(k, buf)) CalibStore().LoadSet(buf, slot, Tenths(k));
}

// Loads the pair into the lower and upper sets and derives the current set.
void LoadPairAndInterpolate(float t10, int lower, int upper) {
    Load(lower, CCalibData::Slot::Lower);
    Load(upper, CCalibData::Slot::Upper);
    CalibStore().Interpolate(Tenths(t10), Tenths(lower), Tenths(upper));
}

}  // namespace

void BuildSetList() {
    platform::Platform& os = platform::Os();
    const std::string directory = os.CurrentDirectory();
    if (directory.size() >= CFileLink::kNameSize) return;  // no full name under it would fit
    const char separator = os.PathSeparator();
    bool first = true;
    os.FindFiles(directory, kPattern, [&](const char* name) {
        CFileLink& list = SetList();
        if (first) {
            list.Clear();
            first = false;
        }
        char full[CFileLink::kNameSize];
        const int length = std::snprintf(full, sizeof full, "%s%c%s", directory.c_str(), separator, name);
        // A name that does not fit is left out rather than cut into another one.
        if (length >= 0 && static_cast<size_t>(length) < sizeof full) list.Add(full);
    });
}

void SelectSet(float t10) {
    // Callers pass 50..400; anything a 32-bit integer cannot hold selects nothing.
    if (!(t10 > -2147483648.0f && t10 < 2147483648.0f)) return;
    const int n = static_cast<int>(t10);
    CalibStore().NoteSelection(Tenths(t10));

    char* directory = LibraryDirectory();
    if (directory[0] == '\0') {
        const std::string current = platform::Os().CurrentDirectory();
        if (current.size() < kLibraryDirectorySize) std::memcpy(directory, current.c_str(), current.size() + 1);
    }

    char buf[kProbeSize];
    if (Listed(n, buf)) {
        CalibStore().LoadSet(buf, CCalibData::Slot::Current, Tenths(n));
        return;
    }
    const int up = n + 1 <= kHighestNeighbour ? FirstListed(n + 1, kHighestNeighbour, +1) : kNone;
    const int low = n - 1 >= kLowestNeighbour ? FirstListed(n - 1, kLowestNeighbour, -1) : kNone;
    if (up != kNone && low != kNone) {
        LoadPairAndInterpolate(t10, low, up);
    } else if (up != kNone) {
        const int up2 = up + 1 <= kHighestNeighbour ? FirstListed(up + 1, kHighestNeighbour, +1) : kNone;
        if (up2 != kNone) {
            LoadPairAndInterpolate(t10, up, up2);
        } else {
            Load(up, CCalibData::Slot::Current);
        }
    } else if (low != kNone) {
        const int low2 = low - 1 >= kLowestNeighbour ? FirstListed(low - 1, kLowestNeighbour, -1) : kNone;
        if (low2 != kNone) {
            LoadPairAndInterpolate(t10, low2, low);
        } else {
            Load(low, CCalibData::Slot::Current);
        }
    } else {
        const int length = std::snprintf(buf, sizeof buf, "%s%c%s.kiv", directory, platform::Os().PathSeparator(), kStem);
        if (length >= 0 && static_cast<size_t>(length) < sizeof buf) {
            CalibStore().LoadSet(buf, CCalibData::Slot::Current);
        }
    }
}

void ApplyAmbient(float t) {
    if (!(t >= 5.0f && t <= 40.0f)) return;  // also not a number
    SelectSet(static_cast<float>(static_cast<double>(t) * 10.0));
}

float DeferredTemp() { return g_deferredTemp.load(std::memory_order_relaxed); }

}  // namespace ircam

extern "C" IRCAM_API void IRCAM_CALL ChangeTheDatFile(float ambient) {
    if (ircam::TakeListBuildTurn()) ircam::BuildSetList();
    if (ircam::IsRunning()) {
        ircam::g_deferredTemp.store(ambient, std::memory_order_relaxed);
        return;
    }
    ircam::ApplyAmbient(ambient);
}

extern "C" IRCAM_API void IRCAM_CALL SetDatCompensateMode(int32_t /*mode: no further effect*/) {
    ircam::ApplyAmbient(ircam::g_deferredTemp.load(std::memory_order_relaxed));
}
