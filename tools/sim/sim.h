// sim.h - the simulated camera: scene, synthetic calibration, frame
// datagrams, scripted faults and the record file.
//
// Everything here is plain computation without a process or a socket, so
// tests can use it directly; tools/sim/main.cpp puts it on the wire.
//
// The model, in the library's terms: the library corrects every pixel as
// corrected = gain[i] * raw + offset[i] with the tables of the calibration
// set of the ambient temperature, and turns a corrected gray value g into a
// temperature by solving P(T - T0) - P(TR - T0) = g - gR. The simulator
// starts from a temperature image, makes the "true" corrected gray image
// with gray = P(T - T0) (so the room gray value is gR = P(TR - T0)), adds a
// slight vignette that the lens-cap calibration removes, and inverts the
// correction: raw = (gray - offset[i]) / gain[i], plus temporal noise. The
// gain and offset tables carry fixed-pattern stripes and per-pixel noise,
// and are written into the calibration-set files that the library loads, so
// the library's correction and the simulator's raw data agree.
//
// The wire format (frame datagrams, command datagrams, the port) is written
// out here on purpose, not taken from the library: the simulator is the
// camera's side, and the tests check the library against this independent
// reading of the format, so that one mistaken constant cannot hide in both.
#ifndef IRCAM_TOOLS_SIM_SIM_H
#define IRCAM_TOOLS_SIM_SIM_H

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ircam.h"

namespace ircam::sim {

// ---- Sensor and wire geometry --------------------------------------------
constexpr int kWidth = 640;   // raw frame columns
constexpr int kHeight = 512;  // raw frame rows
constexpr int kPixels = kWidth * kHeight;
constexpr int kSegments = 16;
constexpr int kRowsPerSegment = kHeight / kSegments;             // 32
constexpr int kSegmentValues = kRowsPerSegment * kWidth;         // 20,480
constexpr int kSegmentBytes = kSegmentValues * 2;                // 40,960
constexpr int kHeaderBytes = 14;
constexpr int kDatagramBytes = kHeaderBytes + kSegmentBytes;     // 40,974
constexpr uint16_t kCameraPort = 6351;

// The host's picture is the raw frame turned a quarter turn clockwise:
// 512 columns x 640 rows. Column x, row y of it is raw column y, raw row
// 511 - x. The scene is laid out in the host's picture so that it appears
// upright there.
constexpr int kHostWidth = kHeight;   // 512
constexpr int kHostHeight = kWidth;   // 640
inline int RawIndexOfHostPixel(int x, int y) { return (kHeight - 1 - x) * kWidth + y; }

// ---- Calibration polynomial ---------------------------------------------
// P(x) = c0 + c1 x + c2 x^2 + c3 x^3 + c4 x^4, x = T - T0.
struct Polynomial {
    std::array<double, 5> c{};
    double t0 = 0.0;
    double Eval(double x) const;
    double GrayOf(double temperature) const { return Eval(temperature - t0); }
};

// The synthetic camera's polynomial: monotonic over -40 .. 150 degrees,
// about 60 gray levels per degree near room temperature.
Polynomial DefaultPolynomial();

// The parameter block written into the calibration-set files.
CameraParams MakeCameraParams(const Polynomial& p);

// The pixels of the lens-cap calibration's reference block: rows 101 to
// 105, columns 183 to 187 of the raw frame.
constexpr int kReferenceRow0 = 101, kReferenceRow1 = 105;
constexpr int kReferenceCol0 = 183, kReferenceCol1 = 187;

// ---- Calibration tables --------------------------------------------------
struct Calibration {
    double ambient = 24.0;       // degrees Celsius
    std::vector<float> gain;     // kPixels, raw frame order
    std::vector<float> offset;   // kPixels
};

// Per-pixel gain and offset for one ambient temperature: column and row
// stripes plus per-pixel noise, drifting slightly with the ambient
// temperature. The same seed gives the same sensor at every ambient.
Calibration MakeCalibration(double ambient, uint32_t seed);

// Additive vignette in gray levels: darker towards the corners, zero at
// the reference block (the level the lens-cap calibration brings every
// pixel to). amplitude is the gray-level drop from the reference block's
// radius to the corners' radius.
std::vector<float> MakeVignette(double amplitude);

// ---- Scene ---------------------------------------------------------------
struct SceneOptions {
    double room = 24.0;  // background (wall)
    double table = 22.5; // table top in the lower part of the picture
    double hand = 34.0;  // palm
    double cup = 60.0;   // cup body
    // The cup's body and handle as a grey body (a metal cup): emissivity
    // below 1 mixes its signal with that of the surroundings it reflects,
    //     S = e S(cup) + (1 - e) S(reflected),
    // S the gray value of the simulator's polynomial. 1: a black body, and
    // the scene is exactly the default one.
    double cupEmissivity = 1.0;
    double reflected = 24.0;  // the reflected surroundings, degrees C
};

// The temperature a black body would need to give the signal of a grey
// body of emissivity e at temperature t reflecting surroundings at
// reflected (the simulator's polynomial; t itself where e is 1).
double ApparentTemperature(double t, double emissivity, double reflected);

// Where the objects are, in the host's picture (x right, y down), for
// tests and for the README's description.
struct Landmark {
    const char* name;
    int x, y;
};
constexpr Landmark kPalm{"palm", 160, 300};
constexpr Landmark kCup{"cup", 372, 440};
constexpr Landmark kWall{"wall", 440, 100};

// Temperature of every pixel, raw frame order: what a black body at each
// pixel would show (the cup's apparent temperature where it is grey).
std::vector<float> SceneTemperatures(const SceneOptions& options);
// The corrected gray values a perfect correction delivers for a
// temperature image (raw frame order) with temporal noise of the given
// standard deviation, in the host's picture (640 rows of 512), rounded.
std::vector<uint16_t> DeliveredPicture(const std::vector<float>& temperatures, double noise, uint32_t seed);
// The same temperature everywhere (a lens cap in front of the lens).
std::vector<float> UniformTemperatures(double temperature);

// ---- Frames ----------------------------------------------------------------
struct SensorOptions {
    double vignette = 150.0;  // gray levels, see MakeVignette
    double noise = 2.0;       // temporal noise, standard deviation in gray levels
};

// Makes raw frames of a temperature image through the inverse of one
// calibration. Raw values are clamped into 0 .. 65535.
class FrameMaker {
public:
    FrameMaker(const Polynomial& polynomial, const Calibration& calibration,
               const SensorOptions& sensor, uint32_t seed);

    // Sets the temperature image (raw frame order) of later frames.
    void SetScene(const std::vector<float>& temperatures);
    // Writes the next raw frame (kPixels values, raw frame order).
    void Make(uint16_t* raw);
    // The noise-free raw value of pixel i of the current scene.
    double Expected(int i) const { return base_[static_cast<size_t>(i)]; }

private:
    Polynomial polynomial_;
    Calibration calibration_;
    std::vector<float> vignette_;
    std::vector<double> base_;
    double noise_;
    std::mt19937 rng_;
};

// The corrected value the library computes from a raw value.
inline int32_t Correct(float gain, float offset, uint16_t raw) {
    double y = static_cast<double>(gain) * raw + offset;
    return static_cast<int32_t>(y);
}

// ---- Frame datagrams --------------------------------------------------------
// Header (kHeaderBytes): 0-1 and 4-7 a frame counter the host does not
// interpret, 2 kind 0x81, 3 code 0x02, 8-9 segment index (little-endian),
// 10 tag 0x02, 11-13 zero; then the segment's 32 rows, little-endian.
constexpr int kFrameKindByte = 2;
constexpr uint8_t kFrameKind = 0x81;
constexpr int kFrameCodeByte = 3;
constexpr uint8_t kFrameCode = 0x02;
constexpr int kSegmentIndexByte = 8;
constexpr int kFrameTagByte = 10;
constexpr uint8_t kFrameTag = 0x02;

// Builds the frame datagram of one segment of a raw frame; out holds
// kDatagramBytes bytes. frameNumber goes into the bytes the host does not
// interpret (0-1 and 4-7), as a camera's frame counter would.
void BuildDatagram(const uint16_t* raw, int segment, uint32_t frameNumber, uint8_t* out);

// ---- Command datagrams -----------------------------------------------------
// What the host sends the camera: 0-1 sequence (little-endian), 2 kind
// 0x01, 3 code, 4-5 length 1 (little-endian), 6 argument.
constexpr int kCommandBytes = 7;
constexpr uint8_t kCommandKind = 0x01;
constexpr uint8_t kStartCode = 0x13;
constexpr uint8_t kStartArgument = 0x12;
constexpr uint8_t kFocusCode = 0x01;

// The start command with the given sequence number.
std::array<uint8_t, kCommandBytes> StartCommand(uint16_t sequence);
// Whether the n bytes at d are a start command (kind and code; the
// sequence and argument may be anything).
bool IsStartCommand(const uint8_t* d, int n);
// What the n bytes at d are, for the log: "start command", "focus command
// (type 0)" .. "(type 2)", "focus command (unknown argument)" or "command".
const char* CommandName(const uint8_t* d, int n);

// ---- Scripted faults -----------------------------------------------------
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

// ---- Record file ---------------------------------------------------------
// "IRCAMREC", version 1, then one entry per datagram: 8-byte time in
// nanoseconds since the recording began, 4-byte IPv4 source (host order),
// 2-byte source port, 2 reserved bytes, 4-byte length, the bytes. All
// little-endian.
struct RecordEntry {
    uint64_t timeNs = 0;
    uint32_t source = 0;
    uint16_t port = 0;
    std::vector<uint8_t> data;
};

class RecordWriter {
public:
    RecordWriter() = default;
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;
    bool Open(const std::string& path, std::string* error);
    bool Write(uint64_t timeNs, uint32_t source, uint16_t port, const uint8_t* data, size_t length);
    bool Close();  // false when a write or the close failed

private:
    std::FILE* file_ = nullptr;
    bool ok_ = true;
};

class RecordReader {
public:
    RecordReader() = default;
    ~RecordReader();
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;
    bool Open(const std::string& path, std::string* error);
    // Reads the next entry; false at the end or on a damaged entry (then
    // error says which).
    bool Next(RecordEntry* entry, std::string* error);

private:
    std::FILE* file_ = nullptr;
};

// The file name of the calibration set of an ambient temperature, e.g.
// kivset240.kiv for 24.0.
std::string CalibrationFileName(double ambient);

// The monotonic clock in nanoseconds, the time base of the pacing.
uint64_t MonotonicNs();
// Sleeps until the monotonic clock reads ns; a signal ends it early when it
// has set *stop (null: never early).
void SleepUntilNs(uint64_t ns, const volatile std::sig_atomic_t* stop = nullptr);

}  // namespace ircam::sim

#endif  // IRCAM_TOOLS_SIM_SIM_H
