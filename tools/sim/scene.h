// scene.h - what the simulated camera looks at: a wall, a table, a hand and
// a cup as a temperature image, and the picture a perfect correction of it
// delivers.
#ifndef IRCAM_TOOLS_SIM_SCENE_H
#define IRCAM_TOOLS_SIM_SCENE_H

#include <cstdint>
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

}  // namespace ircam::sim

#endif  // IRCAM_TOOLS_SIM_SCENE_H
