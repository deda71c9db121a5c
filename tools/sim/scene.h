// scene.h - what the simulated camera looks at: a wall, a table, a hand and
// a cup as a temperature image, and the picture a perfect correction of it
// delivers.
#ifndef IRCAM_TOOLS_SIM_SCENE_H
#define IRCAM_TOOLS_SIM_SCENE_H

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "sensor.h"

namespace ircam::sim {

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
    // The coffee at the top of the cup (a black body); NaN: 2 degrees
    // above the cup.
    double coffee = std::numeric_limits<double>::quiet_NaN();
};

// The coffee's temperature of a scene: options.coffee, or the cup's + 2.
double CoffeeTemperature(const SceneOptions& options);

// The temperature a black body would need to give the signal of a grey
// body of emissivity e at temperature t reflecting surroundings at
// reflected (the simulator's polynomial; t itself where e is 1).
double ApparentTemperature(double t, double emissivity, double reflected);

// Where the objects are, in the host's picture (x right, y down), for
// tests and for the simulator's guide (docs/simulator.md).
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
// The scene laid out once, for scenes whose objects change temperature
// while the camera streams: every pixel's temperature is kept as a blend of
// the objects' (wall, table, hand, cup body, cup handle, coffee), so that a
// change recomputes only the pixels the changed objects reach, and the
// cup's apparent temperatures are worked out once per change. The
// temperatures equal SceneTemperatures' up to float rounding.
class SceneModel {
public:
    SceneModel();  // about the cost of one SceneTemperatures
    // Brings *temperatures (raw frame order) to the scene of options and
    // lists in *changed the pixels it recomputed: every pixel at the first
    // call, afterwards those of the objects whose temperature changed.
    void Update(const SceneOptions& options, std::vector<float>* temperatures, std::vector<int>* changed);

private:
    static constexpr size_t kLayers = 6;
    std::vector<float> constant_;              // per pixel
    std::vector<uint32_t> first_;              // per pixel: its first entry in layer_ and weight_
    std::vector<uint8_t> layer_;               // the layer of each entry
    std::vector<float> weight_;                // its weight
    std::array<std::vector<int>, kLayers> pixels_;  // the pixels each layer reaches
    std::array<double, kLayers> values_{};     // the layers' temperatures of the last call
    std::vector<uint8_t> marks_;
    bool valid_ = false;
};

// The same temperature everywhere (a lens cap in front of the lens).
std::vector<float> UniformTemperatures(double temperature);

}  // namespace ircam::sim

#endif  // IRCAM_TOOLS_SIM_SCENE_H
