// server.h - ircam-stream's RTSP server: each camera is opened once by an
// ircamsrc pipeline of its own, and its frames are served on two mounts for
// any number of clients:
//   /cam<N>              an 8-bit palette picture, H.264 (x264enc) over RTP,
//   /cam<N>/radiometric  the 16-bit GRAY16_LE frames bit for bit (rtpgstpay),
// N counting the cameras from 1 in the order given, as the viewer does.
#ifndef IRCAM_TOOLS_STREAM_SERVER_H
#define IRCAM_TOOLS_STREAM_SERVER_H

#include <cstdint>
#include <string>
#include <vector>

#include "auth.h"
#include "ircam.h"
#include "common/arguments.h"
#include "common/isotherm.h"
#include "common/palette.h"

namespace ircam::stream {

struct CameraSettings {
    std::string address;
    std::string calibrationFolder;  // empty: the library's folder
};

struct Options {
    std::vector<CameraSettings> cameras;
    float ambient = 24.0f;
    // The object parameters of every camera's conversion.
    tools::ObjectParameterOptions object;
    std::string bind = "127.0.0.1";
    int port = 8554;
    tools::Palette palette = tools::Palette::Iron;
    // The temperatures the palette spans, degrees C, where fixedRange;
    // otherwise each frame's own range (0.5 % and 99.5 % of its pixels).
    bool fixedRange = false;
    double rangeLow = 0, rangeHigh = 0;
    // Bands of temperatures coloured over the palette picture, later over
    // earlier (tools/common/isotherm.h).
    std::vector<tools::Isotherm> isotherms;
    int bitrate = 2000;  // kbit/s of the H.264 picture
    double timeout = 5.0;
    double duration = 0;  // seconds; 0: until a signal
    std::string frameLog;  // one line per frame: camera, offset, FNV-1a 64 of its bytes
    // Who may play the mounts (digest authentication); empty: anyone who
    // reaches the port.
    std::vector<User> users;
    // RTSPS: the server's PEM certificate, and its key when that is in a
    // file of its own; empty: plain RTSP.
    std::string tlsCertificate, tlsKey;
};

// The palette picture of one GRAY16 frame (512 x 640) as RGB bytes, the
// palette spanning the gray values low to high.
void Colourise(const uint16_t* grays, int count, const tools::PaletteTable& table, int low, int high,
               uint8_t* rgb);
// The palette index (0..255) of every gray value whose temperature is
// given, the palette spanning the temperatures low to high (degrees C):
// below it 0, above it 255, a gray without a temperature 0.
void PaletteIndexOfGrays(const std::vector<float>& temperatures, double low, double high,
                         std::vector<uint8_t>* index);
// The palette picture of one GRAY16 frame as RGB bytes through such an index.
void ColouriseIndexed(const uint16_t* grays, int count, const tools::PaletteTable& table,
                      const std::vector<uint8_t>& index, uint8_t* rgb);

// The temperatures of all 65536 gray values under an open camera's
// conversion at the room temperature given (its gray value from the
// camera's polynomial, as the element takes it): what an IsothermTable is
// built from. false when the library refused.
bool TemperaturesOfGrays(IrcamCamera* camera, float roomTemperature, std::vector<float>* temperatures);

// Runs until the duration ends, a signal arrives or a camera fails;
// returns the exit status.
int Run(const Options& options);

}  // namespace ircam::stream

#endif  // IRCAM_TOOLS_STREAM_SERVER_H
