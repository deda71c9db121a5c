// answers.h - what the viewer's requests answer, shared by the live viewer
// and the playback of a recording: the reply, its JSON pieces, and a
// frame's temperatures with their spots.
#ifndef IRCAM_TOOLS_VIEW_ANSWERS_H
#define IRCAM_TOOLS_VIEW_ANSWERS_H

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ircam::view {

// One HTTP answer.
struct Reply {
    int status = 200;
    std::string body;
    std::string type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

// Text escaped for a JSON string (without the quotes), and quoted.
std::string JsonEscape(const std::string& text);
std::string Quoted(const std::string& text);
// A JSON number with that many decimals; null when not finite.
std::string Number(double v, int decimals = 3);
Reply Json(int status, const std::string& body);
// {"error": reason} with the status.
Reply Error(int status, const std::string& reason);
// 204, nothing new in time.
Reply NoFrame();
long long MillisecondsSince(std::chrono::steady_clock::time_point t);
// A run of the viewer: 16 random hexadecimal digits.
std::string NewRun();

// GET /palette/NAME: the palette as 256 RGB entries; GET /palettes: the names.
Reply PaletteColours(const std::string& name);
Reply PaletteNames();

// A frame's temperatures (512 x 640, row-major) and its spots.
struct TemperatureMap {
    uint64_t id = 0;
    std::vector<float> celsius;
    float min = 0, max = 0, centre = 0;
    int minAt = 0, maxAt = 0;  // pixel index
};
// The hottest, coldest (NaN ignored) and centre values of map.celsius.
void FindSpots(TemperatureMap* map);
// Steps a frame may be thinned by.
inline bool ValidStep(uint64_t step) { return step == 1 || step == 2 || step == 4 || step == 8; }
// 200 with the temperatures, every step-th pixel of every step-th row, and
// the headers of a frame (X-Frame-Id, the spots, the size sent), then extra.
Reply FrameAnswer(const TemperatureMap& map, int step, std::vector<std::pair<std::string, std::string>> extra);

}  // namespace ircam::view

#endif  // IRCAM_TOOLS_VIEW_ANSWERS_H
