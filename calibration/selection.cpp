// selection.cpp - the calibration-set list and the selection by ambient temperature.
#include "calibration/selection.h"

#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace ircam {

namespace {

constexpr char kStem[] = "kivset";
constexpr char kPattern[] = "kivset*.kiv";
constexpr size_t kProbeSize = 1000;  // names probed and loaded, with the terminator
constexpr int kHighestNeighbour = 399;
constexpr int kLowestNeighbour = 51;
constexpr int kNone = -1;

float Tenths(double value) { return static_cast<float>(value / 10.0); }

// One selection: what it loads into, chooses from and opens the files in.
class Selection {
public:
    Selection(CCalibData& store, const CFileLink& list, const LibraryDirectory& directory)
        : store_(store), list_(list), directory_(directory) {}

    // Forms the numbered file name for k in buf; false when it would not fit.
    bool NumberedName(int k, char (&buf)[kProbeSize]) const {
        const int length = std::snprintf(buf, sizeof buf, "%s%c%s%d.kiv", directory_.Text(),
                                         platform::Os().PathSeparator(), kStem, k);
        return length >= 0 && static_cast<size_t>(length) < sizeof buf;
    }

    bool Listed(int k, char (&buf)[kProbeSize]) const { return NumberedName(k, buf) && list_.Contains(buf); }

    // The first listed number from first towards last (inclusive), step +1 or -1.
    int FirstListed(int first, int last, int step) const {
        char buf[kProbeSize];
        for (int k = first; step > 0 ? k <= last : k >= last; k += step) {
            if (Listed(k, buf)) return k;
        }
        return kNone;
    }

    bool Load(int k, CCalibData::Slot slot) {
        char buf[kProbeSize];
        return NumberedName(k, buf) && store_.LoadSet(buf, slot, Tenths(k));
    }

    // Loads the pair into the lower and upper sets and derives the current
    // set. When either load fails the current set stays as it was: an
    // interpolation with what the failed slot holds (nothing, or an older
    // file's tables) would match no file. The reader's own message has told
    // the user; both files are still read, so each can show its message.
    void LoadPairAndInterpolate(float t10, int lower, int upper) {
        const bool lowerLoaded = Load(lower, CCalibData::Slot::Lower);
        const bool upperLoaded = Load(upper, CCalibData::Slot::Upper);
        if (lowerLoaded && upperLoaded) store_.Interpolate(Tenths(t10), Tenths(lower), Tenths(upper));
    }

    void Run(float t10);

private:
    CCalibData& store_;
    const CFileLink& list_;
    const LibraryDirectory& directory_;
};

void Selection::Run(float t10) {
    const int n = static_cast<int>(t10);
    store_.NoteSelection(Tenths(t10));
    char buf[kProbeSize];
    if (Listed(n, buf)) {
        store_.LoadSet(buf, CCalibData::Slot::Current, Tenths(n));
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
        const int length = std::snprintf(buf, sizeof buf, "%s%c%s.kiv", directory_.Text(),
                                         platform::Os().PathSeparator(), kStem);
        if (length >= 0 && static_cast<size_t>(length) < sizeof buf) {
            store_.LoadSet(buf, CCalibData::Slot::Current);
        }
    }
}

}  // namespace

bool BuildSetList(CFileLink& list, const char* folder) {
    platform::Platform& os = platform::Os();
    const std::string directory = folder != nullptr && folder[0] != '\0' ? std::string(folder) : os.CurrentDirectory();
    if (directory.empty()) return false;                        // the system could not say
    if (directory.size() >= CFileLink::kNameSize) return true;  // no full name under it would ever fit
    const char separator = os.PathSeparator();
    bool first = true;
    bool complete = true;  // every name found is in the list
    const bool listed = os.FindFiles(directory, kPattern, [&](const char* name) {
        if (first) {
            list.Clear();
            first = false;
        }
        char full[CFileLink::kNameSize];
        const int length = std::snprintf(full, sizeof full, "%s%c%s", directory.c_str(), separator, name);
        // A name that does not fit is left out rather than cut into another one.
        if (length >= 0 && static_cast<size_t>(length) < sizeof full && list.Add(full) < 0) complete = false;
    });
    if (listed && complete) return true;
    // Part of a list (a node that could not be allocated, a listing that
    // broke off) would steer every later selection to the wrong files.
    list.Clear();
    return false;
}

void SelectSet(CCalibData& store, const CFileLink& list, LibraryDirectory& directory, float t10) {
    // Callers pass 50..400; anything a 32-bit integer cannot hold selects nothing.
    if (!(t10 > -2147483648.0f && t10 < 2147483648.0f)) return;
    if (directory.Empty()) {
        const std::string current = platform::Os().CurrentDirectory();
        directory.Set(current.c_str(), current.size());
    }
    Selection(store, list, directory).Run(t10);
}

void ApplyAmbient(CCalibData& store, const CFileLink& list, LibraryDirectory& directory, float t) {
    if (!(t >= 5.0f && t <= 40.0f)) return;  // also not a number
    SelectSet(store, list, directory, static_cast<float>(static_cast<double>(t) * 10.0));
}

}  // namespace ircam
