// modes.h - what the simulator does: stream a scene (or replay a record)
// as the camera, record as the host, or write the calibration files. main
// parses the options and runs one mode.
#ifndef IRCAM_TOOLS_SIM_MODES_H
#define IRCAM_TOOLS_SIM_MODES_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim.h"

namespace ircam::sim {

struct Options {
    std::string source = "127.0.0.2";
    std::string host = "127.0.0.1";
    bool hostGiven = false;
    int hostPort = kCameraPort;
    double rate = 50.0;
    long long frames = 0;
    double duration = 10.0;
    bool burst = false;
    double ambient = 24.0;
    uint32_t seed = 1;
    double noise = SensorOptions{}.noise;
    double vignette = SensorOptions{}.vignette;
    double drift = SensorOptions{}.drift;
    SceneOptions scene;
    bool uniform = false;
    long long uniformFirst = 0;
    double uniformTemp = -1000.0;
    std::vector<std::string> faults;
    double dropRatio = 0.0;
    uint32_t faultSeed = 1;
    int startSegment = 0;
    std::string foreignSource = "127.0.0.3";
    std::string record;
    std::string replay;
    std::string writeCalibration;
    std::vector<double> calibrationAmbients{20.0, 24.0, 30.0};
    std::string writeRaw;
    bool waitForStart = false;
    double startTimeout = 10.0;
    bool receive = false;
    std::string listen = "0.0.0.0";
    std::string camera;
    bool quiet = false;
    int cameras = 1;                    // cameras played at once
    bool followsUniformSignals = true;  // SIGUSR1/SIGUSR2 switch this camera's scene
    int cameraIndex = 0;                // k of CameraOptions: its camera number SIM<k+1, six digits>
    std::string scheduleFile;           // --schedule
    std::string cupRamp;                // --cup-ramp
    Schedule schedule;                  // of both, read by main
    double cupOffset = 0.0;             // added to the schedule's cup and coffee (CameraOptions)
};

// Camera k (from 0) of --cameras: its source is --source + k, its sensor
// seed --seed + k, its cup 8 degrees warmer per camera, its camera number
// SIM<k+1 in six digits>, and its calibration folder <--write-calibration>/camera<k+1>.
Options CameraOptions(const Options& o, int k);
std::string CameraFolder(const std::string& folder, int k);

// SIGINT and SIGTERM stop a running mode; SIGUSR1 switches the stream to
// the uniform scene (lens cap on), SIGUSR2 back to the thermal scene. With
// a schedule (steps true) SIGUSR1 steps every camera's schedule to its next
// line at once instead.
void InstallSignalHandlers(bool steps = false);

// Writes the calibration files into o.writeCalibration; the exit code.
int WriteCalibration(const Options& o);

// Host side: takes port 6351 itself, optionally starts a camera, and
// records what arrives, to replay it later to the library. The exit code.
int Receive(const Options& o);

// Camera side: binds the camera's socket at source (port 6351 with
// o.waitForStart, then waits for the start command) and the foreign one,
// then streams the scene or replays o.replay to host. The exit code.
int RunCamera(const Options& o, uint32_t source, uint32_t host, uint32_t foreign);

// o.cameras cameras at once, each on a thread of its own (only the first
// follows SIGUSR1/SIGUSR2). The exit code: 0 when every camera's was.
int RunCameras(const Options& o, uint32_t source, uint32_t host, uint32_t foreign);

}  // namespace ircam::sim

#endif  // IRCAM_TOOLS_SIM_MODES_H
