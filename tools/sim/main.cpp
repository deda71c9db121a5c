// ircam-sim - a simulated infrared camera on the wire.
//
// Streams frame datagrams of a synthetic thermal scene from a chosen source
// address to the host's port 6351, with scripted faults, and records or
// replays datagrams. It also writes the calibration-set files of its
// factory calibration, whose tables undo its sensor's response and
// vignette, so the library shows the scene's temperatures with the stripes
// and the vignette removed; what is left is a small drift that the
// lens-cap calibration removes.
//
// The parts: network.h (addresses and sockets), modes.h (the options and
// what the simulator does with them), sim_files.h (the calibration files),
// sim.h (the camera model itself, one header per concern: sensor, scene,
// wire, faults, record, pacing, schedule).
#include <iostream>
#include <tuple>

#include <CLI/CLI.hpp>

#include "../common/cli.h"
#include "modes.h"
#include "network.h"

using namespace ircam::sim;

int main(int argc, char** argv) {
    Options o;
    CLI::App app{
        "ircam-sim: a simulated 640 x 512 infrared camera. Streams frame datagrams of a synthetic\n"
        "scene (room-temperature wall, a hand at about 34 C, a cup at about 60 C) to the host's\n"
        "port 6351, with scripted faults; writes the matching calibration files; records and\n"
        "replays datagrams. SIGUSR1 switches to a uniform scene (lens cap on), SIGUSR2 back; with\n"
        "--schedule or --cup-ramp SIGUSR1 steps the schedule to its next line instead.",
        "ircam-sim"};
    app.option_defaults()->always_capture_default();

    app.add_option("--source", o.source, "Camera address the frames come from (any local address)");
    auto* hostOpt = app.add_option("--host", o.host, "Host address the frames go to");
    app.add_option("--host-port", o.hostPort, "Host port the frames go to")->check(CLI::Range(1, 65535));
    app.add_option("--rate", o.rate, "Frames per second")->check(CLI::Range(0.1, 1000.0));
    app.add_option("--frames", o.frames, "Number of frames to send (0: no limit)")->check(CLI::NonNegativeNumber);
    app.add_option("--duration", o.duration, "Seconds to stream (0: no limit; --frames or a signal stops)")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--burst", o.burst, "Send each frame's datagrams back to back (default: spread over the frame)");
    app.add_option("--ambient", o.ambient, "Ambient temperature of the sensor, degrees C (its raw data follow "
                                           "this calibration)")
        ->check(CLI::Range(5.0, 40.0));
    app.add_option("--seed", o.seed, "Sensor seed: the fixed pattern of gain and offset");
    app.add_option("--noise", o.noise, "Temporal noise, gray levels (standard deviation)")->check(CLI::Range(0.0, 1000.0));
    app.add_option("--vignette", o.vignette,
                   "Vignette depth at the corners, gray levels of a 24 C scene; the calibration files written "
                   "with the same --vignette undo it")
        ->check(CLI::Range(0.0, 5000.0));
    app.add_option("--drift", o.drift,
                   "Offset drift since the factory calibration, gray levels at most: a slight tilt and faint "
                   "column stripes that the calibration files do not hold and the lens-cap calibration removes")
        ->check(CLI::Range(0.0, 5000.0));
    app.add_option("--room", o.scene.room, "Wall temperature, degrees C")->check(CLI::Range(-20.0, 120.0));
    app.add_option("--table", o.scene.table, "Table temperature, degrees C")->check(CLI::Range(-20.0, 120.0));
    app.add_option("--hand", o.scene.hand, "Palm temperature, degrees C")->check(CLI::Range(-20.0, 120.0));
    app.add_option("--cup", o.scene.cup, "Cup temperature, degrees C")->check(CLI::Range(-20.0, 120.0));
    app.add_option("--cup-emissivity", o.scene.cupEmissivity,
                   "Emissivity of the cup's body and handle (a metal cup: 0.3); below 1 they reflect "
                   "--reflected")
        ->check(CLI::Range(0.01, 1.0));
    app.add_option("--reflected", o.scene.reflected,
                   "Temperature of the surroundings the cup reflects, degrees C")
        ->check(CLI::Range(-20.0, 120.0));
    app.add_option("--schedule", o.scheduleFile,
                   "Scene temperatures over time: lines 'SECONDS OBJECT TEMPERATURE' (seconds since the "
                   "stream started, in time order; OBJECT wall, table, hand, cup or coffee), a linear ramp "
                   "between successive lines of an object, held after its last; '#' starts a comment. "
                   "SIGUSR1 then steps to the next line at once (instead of the lens cap)")
        ->default_str("none");
    app.add_option("--cup-ramp", o.cupRamp,
                   "FROM:TO:SECONDS: the cup from FROM C at the start to TO C after SECONDS, held there "
                   "(a schedule of the cup; SIGUSR1 steps to its end)")
        ->default_str("none");
    app.add_flag("--uniform", o.uniform, "Send a uniform scene (lens cap on) from the start");
    app.add_option("--uniform-first", o.uniformFirst, "Send a uniform scene for the first N frames")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--uniform-temp", o.uniformTemp, "Temperature of the uniform scene (default: --room)")
        ->default_str("room")
        ->check(CLI::Range(-20.0, 120.0));
    app.add_option("--fault", o.faults,
                   "Scripted fault, repeatable: drop:F:S, repeat:F:S, swap:F:S (S+1 before S), "
                   "foreign:F[:N], notframe:F[:N], short:F[:N], badseg:F[:N]; F is the frame index "
                   "from 0 or *; injected datagrams go after segment 7")
        ->check([](const std::string& s) {
            Fault f{};
            std::string error;
            return ParseFault(s, &f, &error) ? std::string() : error;
        });
    app.add_option("--drop-ratio", o.dropRatio, "Lose each segment datagram with this probability")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--fault-seed", o.faultSeed, "Seed of --drop-ratio");
    app.add_option("--start-segment", o.startSegment, "Begin the first frame at this segment (start mid-frame)")
        ->check(CLI::Range(0, 15));
    app.add_option("--foreign-source", o.foreignSource, "Address of the foreign datagrams");
    app.add_option("--record", o.record, "Save every datagram sent (or, with --receive, received) to this file")
        ->default_str("none");
    app.add_option("--replay", o.replay, "Send the datagrams of a record file, with their timing, instead of a scene")
        ->default_str("none");
    app.add_option("--write-calibration", o.writeCalibration,
                   "Write kivset<tenths>.kiv of every --calibration-ambients, kivset.kiv and adjtmp.dat "
                   "into this folder, then exit")
        ->default_str("none");
    app.add_option("--calibration-ambients", o.calibrationAmbients, "Ambient temperatures of the numbered files")
        ->check(CLI::Range(5.0, 40.0));
    app.add_option("--write-raw", o.writeRaw, "Write the first frame's raw values (655,360 bytes, little-endian, "
                                              "640 x 512; with --cameras, the first camera's) to this file")
        ->default_str("none");
    app.add_flag("--wait-for-start", o.waitForStart,
                 "Bind port 6351 at --source, wait for the start command, then stream; log focus commands "
                 "(needs --source on its own network namespace when the host runs on this machine)");
    app.add_option("--start-timeout", o.startTimeout, "Seconds to wait for the start command")
        ->check(CLI::Range(0.1, 3600.0));
    app.add_flag("--receive", o.receive,
                 "Host side: bind --listen:--host-port, send a start command to --camera (if given) and "
                 "record what arrives for --duration seconds into --record");
    app.add_option("--listen", o.listen, "Address to listen on with --receive");
    app.add_option("--camera", o.camera, "Camera to start with --receive")->default_str("none");
    app.add_flag("--quiet", o.quiet, "Print only errors");
    app.add_option("--cameras", o.cameras,
                   "Play N cameras at once from --source, --source + 1, ... with camera numbers SIM000001, "
                   "SIM000002, ..., sensor seeds --seed, --seed + 1, ... and the cup 8 C warmer on each; "
                   "--write-calibration then writes one folder camera1, camera2, ... for each")
        ->check(CLI::Range(1, 32));

    if (const auto exitCode = ircam::tools::ParseCommandLine(app, argc, argv, "ircam-sim", " (see --help)"))
        return *exitCode;
    o.hostGiven = hostOpt->count() > 0;

    uint32_t source = 0, host = 0, foreign = 0, probe = 0;
    for (auto [text, out, name] : {std::tuple{&o.source, &source, "--source"}, {&o.host, &host, "--host"},
                                   {&o.foreignSource, &foreign, "--foreign-source"},
                                   {&o.listen, &probe, "--listen"}}) {
        if (!ParseAddress(*text, out)) {
            std::cerr << "ircam-sim: " << name << ": '" << *text << "' is not a dotted IPv4 address" << std::endl;
            return 2;
        }
    }
    if (!o.camera.empty() && !ParseAddress(o.camera, &probe)) {
        std::cerr << "ircam-sim: --camera: '" << o.camera << "' is not a dotted IPv4 address" << std::endl;
        return 2;
    }

    if (!o.writeCalibration.empty()) return WriteCalibration(o);
    if (o.cameras > 1 && (o.waitForStart || o.receive || !o.record.empty() || !o.replay.empty())) {
        std::cerr << "ircam-sim: --cameras plays scenes only (no --wait-for-start, --receive, --record, --replay)"
                  << std::endl;
        return 2;
    }

    {
        std::string error;
        if ((!o.scheduleFile.empty() && !o.schedule.Load(o.scheduleFile, &error)) ||
            (!o.cupRamp.empty() && !o.schedule.AddCupRamp(o.cupRamp, &error))) {
            std::cerr << "ircam-sim: " << error << std::endl;
            return 2;
        }
        if (!o.schedule.empty() && (o.receive || !o.replay.empty())) {
            std::cerr << "ircam-sim: --schedule and --cup-ramp change a scene (no --receive, --replay)" << std::endl;
            return 2;
        }
    }
    InstallSignalHandlers(!o.schedule.empty());

    if (o.receive) {
        if (o.record.empty()) {
            std::cerr << "ircam-sim: --receive needs --record FILE" << std::endl;
            return 2;
        }
        if (o.duration <= 0) {
            std::cerr << "ircam-sim: --receive needs a --duration above 0" << std::endl;
            return 2;
        }
        return Receive(o);
    }
    if (o.frames == 0 && o.duration == 0 && o.replay.empty())
        std::cerr << "ircam-sim: no --frames and no --duration: streaming until stopped" << std::endl;

    if (o.cameras > 1) return RunCameras(o, source, host, foreign);
    return RunCamera(o, source, host, foreign);
}
