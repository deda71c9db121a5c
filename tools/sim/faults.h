// faults.h - the fault script: what a network or a faulty camera does to
// the datagrams of each frame.
#ifndef IRCAM_TOOLS_SIM_FAULTS_H
#define IRCAM_TOOLS_SIM_FAULTS_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace ircam::sim {

// One datagram to send. Segment datagrams come from the camera's address;
// the others stand for what a network or a faulty camera produces.
struct Send {
    enum class Kind {
        Segment,     // segment `segment` of the frame
        Foreign,     // a well-formed segment datagram from another address
        NotFrame,    // full length, kind byte 0x01 (not a frame datagram)
        Short,       // a segment datagram cut to 1,000 bytes
        BadSegment,  // a well-formed datagram with segment index 16
    };
    Kind kind = Kind::Segment;
    int segment = 0;
};

struct Fault {
    enum class Kind { Drop, Repeat, Swap, Foreign, NotFrame, Short, BadSegment };
    Kind kind;
    long long frame;  // frame index, from 0; -1 for every frame
    int segment;      // Drop, Repeat, Swap: the segment
    int count;        // the injected kinds: how many
};

// Parses one fault: "drop:F:S", "repeat:F:S", "swap:F:S" (S+1 goes before
// S, S in 0..14), "foreign:F[:N]", "notframe:F[:N]", "short:F[:N]",
// "badseg:F[:N]". F is a frame index from 0 or "*" for every frame.
// Injected datagrams go between segments 7 and 8 of the frame. Returns false
// with a reason on bad text.
bool ParseFault(const std::string& text, Fault* fault, std::string* error);

struct FaultOptions {
    std::vector<Fault> faults;
    int startSegment = 0;     // the first frame begins at this segment
    double dropRatio = 0.0;   // every segment datagram is lost with this probability
    uint32_t seed = 1;
};

// Turns the fault script into the datagrams of each frame.
class FaultPlan {
public:
    explicit FaultPlan(FaultOptions options);
    std::vector<Send> Frame(long long frame);

private:
    FaultOptions options_;
    std::mt19937 rng_;
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
};

}  // namespace ircam::sim

#endif  // IRCAM_TOOLS_SIM_FAULTS_H
