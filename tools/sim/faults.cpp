// faults.cpp - the fault script and the datagrams it makes of each frame.
#include "faults.h"

#include <algorithm>

#include "wire.h"

namespace ircam::sim {

namespace {

// Cuts s at each colon and keeps empty pieces: "drop:3:5" gives three parts, "drop:" gives "drop"
// and an empty one. The part is pushed before the end test, so even an empty string yields one
// part and ParseFault can read parts[0] unchecked.
std::vector<std::string> SplitColon(const std::string& s) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(':', start);
        parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return parts;
}

// Takes plain decimal digits only, so a sign, a space or an empty string fails. On failure *out
// keeps its old value.
bool ParseNumber(const std::string& s, long long lo, long long hi, long long* out) {
    // Eighteen digits at most stay below 10^18, which fits a long long, so std::stoll below cannot
    // throw out_of_range.
    if (s.empty() || s.size() > 18) return false;
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    long long v = std::stoll(s);
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

// Looks up the kind first, because the kind decides how many parts are needed and whether the
// third is a segment or a count. *fault is written only on success; each failure sets *error. For
// example "foreign:*:3" gives frame -1, segment 0 and count 3.
bool ParseFault(const std::string& text, Fault* fault, std::string* error) {
    struct Name {
        const char* text;
        Fault::Kind kind;
        bool segmented;
    };
    static const Name names[] = {
        {"drop", Fault::Kind::Drop, true},         {"repeat", Fault::Kind::Repeat, true},
        {"swap", Fault::Kind::Swap, true},         {"foreign", Fault::Kind::Foreign, false},
        {"notframe", Fault::Kind::NotFrame, false}, {"short", Fault::Kind::Short, false},
        {"badseg", Fault::Kind::BadSegment, false},
    };
    auto parts = SplitColon(text);
    const Name* name = nullptr;
    for (const auto& n : names)
        if (parts[0] == n.text) name = &n;
    if (!name) {
        *error = "unknown fault '" + parts[0] + "' in '" + text +
                 "' (drop, repeat, swap, foreign, notframe, short, badseg)";
        return false;
    }
    // The frame part is required for every kind; the third part is required for segmented kinds
    // and optional for the injected ones.
    if (parts.size() < 2 || parts.size() > 3 || (name->segmented && parts.size() != 3)) {
        *error = name->segmented ? "fault '" + text + "' needs KIND:FRAME:SEGMENT"
                                 : "fault '" + text + "' needs KIND:FRAME[:COUNT]";
        return false;
    }
    // These defaults stand for what the text leaves out: frame -1 remains when the frame is "*",
    // and count 1 when no count is given.
    Fault f{name->kind, -1, 0, 1};
    if (parts[1] != "*" && !ParseNumber(parts[1], 0, 1LL << 40, &f.frame)) {
        *error = "bad frame index '" + parts[1] + "' in fault '" + text + "' (a number from 0, or *)";
        return false;
    }
    if (parts.size() == 3) {
        long long v = 0;
        // Swap exchanges S with S+1, so S stops at 14 to leave segment 15 as the last partner.
        long long maxSegment = name->kind == Fault::Kind::Swap ? 14 : 15;
        if (name->segmented && !ParseNumber(parts[2], 0, maxSegment, &v)) {
            *error = "bad segment '" + parts[2] + "' in fault '" + text + "' (0 to " +
                     std::to_string(maxSegment) + ")";
            return false;
        }
        if (!name->segmented && !ParseNumber(parts[2], 1, 1000, &v)) {
            *error = "bad count '" + parts[2] + "' in fault '" + text + "' (1 to 1000)";
            return false;
        }
        if (name->segmented)
            f.segment = static_cast<int>(v);
        else
            f.count = static_cast<int>(v);
    }
    *fault = f;
    return true;
}

// The generator is seeded from options_, not from the parameter, which has been moved from by
// then. This relies on options_ being declared before rng_ in the class.
FaultPlan::FaultPlan(FaultOptions options) : options_(std::move(options)), rng_(options_.seed) {}

// Builds the list in fixed stages: segments with repeats, swaps, injected datagrams, scripted
// drops, random loss. Drops come late so that a segment dropped by the script can still serve as a
// partner in a swap or as the anchor for injected datagrams. With a drop ratio above 0 the call
// also advances rng_, so the result depends on the calls made before.
std::vector<Send> FaultPlan::Frame(long long frame) {
    auto applies = [frame](const Fault& f) { return f.frame < 0 || f.frame == frame; };
    std::vector<Send> sends;
    // Only frame 0 can start late. A clamped value equal to kSegments leaves the list empty, which
    // the later stages tolerate.
    int first = frame == 0 ? std::clamp(options_.startSegment, 0, kSegments) : 0;
    for (int s = first; s < kSegments; ++s) {
        sends.push_back({Send::Kind::Segment, s});
        // Each matching repeat adds one more copy right behind the first, so two faults on segment
        // 5 send it three times.
        for (const auto& f : options_.faults)
            if (f.kind == Fault::Kind::Repeat && f.segment == s && applies(f))
                sends.push_back({Send::Kind::Segment, s});
    }
    // Finds the first copy of a segment in the list as it stands now, and skips injected entries,
    // which also carry a segment number.
    auto find = [&sends](int s) {
        return std::find_if(sends.begin(), sends.end(), [s](const Send& x) {
            return x.kind == Send::Kind::Segment && x.segment == s;
        });
    };
    // Swaps act in script order on the already changed list: swapping 3 and then 4 turns 3, 4, 5
    // into 4, 3, 5 and then 5, 3, 4. If either partner is absent, as after a late start, nothing
    // moves.
    for (const auto& f : options_.faults) {
        if (f.kind != Fault::Kind::Swap || !applies(f)) continue;
        auto a = find(f.segment), b = find(f.segment + 1);
        if (a != sends.end() && b != sends.end()) std::iter_swap(a, b);
    }
    // Injected datagrams go right after segment 7 (or mid-list when it is absent).
    std::vector<Send> injected;
    for (const auto& f : options_.faults) {
        if (!applies(f)) continue;
        Send::Kind kind;
        switch (f.kind) {
            case Fault::Kind::Foreign: kind = Send::Kind::Foreign; break;
            case Fault::Kind::NotFrame: kind = Send::Kind::NotFrame; break;
            case Fault::Kind::Short: kind = Send::Kind::Short; break;
            case Fault::Kind::BadSegment: kind = Send::Kind::BadSegment; break;
            // This continues the outer loop, so kind is always set when the push below is reached.
            default: continue;
        }
        for (int k = 0; k < f.count; ++k) injected.push_back({kind, 8});
    }
    if (!injected.empty()) {
        auto at = find(7);
        // Starting at segment 10, the list holds 10 to 15, so the injected datagrams land at
        // position 3, between 12 and 13.
        auto pos = at != sends.end() ? at + 1 : sends.begin() + static_cast<long>(sends.size() / 2);
        sends.insert(pos, injected.begin(), injected.end());
    }
    // Removes every copy of the segment, repeats included, but leaves injected datagrams alone.
    for (const auto& f : options_.faults) {
        if (f.kind != Fault::Kind::Drop || !applies(f)) continue;
        sends.erase(std::remove_if(sends.begin(), sends.end(),
                                   [&f](const Send& x) {
                                       return x.kind == Send::Kind::Segment && x.segment == f.segment;
                                   }),
                    sends.end());
    }
    // One draw is made per remaining segment entry, so the copies of a repeated segment are lost
    // independently. The kind is tested first, so injected datagrams use up no draw. Draws lie in
    // [0, 1), hence a ratio of 1 loses every segment.
    if (options_.dropRatio > 0.0) {
        sends.erase(std::remove_if(sends.begin(), sends.end(),
                                   [this](const Send& x) {
                                       return x.kind == Send::Kind::Segment &&
                                              uniform_(rng_) < options_.dropRatio;
                                   }),
                    sends.end());
    }
    return sends;
}

}  // namespace ircam::sim
