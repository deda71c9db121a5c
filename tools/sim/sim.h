// sim.h - the simulated camera as a library, one header per concern:
// sensor.h (geometry, calibration polynomial and tables, vignette, drift, raw
// frames), scene.h (the temperature image), wire.h (frame and command
// datagrams), faults.h (the fault script), record.h (the record file),
// schedule.h (scene temperatures over time) and
// pacing.h (the clock of the frames).
//
// Everything here is plain computation without a process or a socket, so
// tests can use it directly; tools/sim/main.cpp puts it on the wire.
//
// The model, in the library's terms: the library corrects every pixel as
// corrected = gain[i] * raw + offset[i] with the tables of the calibration
// set of the ambient temperature, and turns a corrected gray value g into a
// temperature by solving P(T - T0) - P(TR - T0) = g - gR. The simulator
// starts from a temperature image and makes the "true" corrected gray image
// with gray = P(T - T0) (so the room gray value is gR = P(TR - T0)). The
// optics pass the share V[i] of it (the vignette, darker towards the
// corners), a small drift D[i] adds to it, and the sensor's response turns
// it into raw values: raw = (V[i] gray + D[i] - o[i]) / g[i], plus temporal
// noise; g and o carry fixed-pattern stripes and per-pixel noise. The
// calibration-set files hold the factory calibration, gain = g / V and
// offset = o / V (FactoryCalibration), so the library's correction gives
// back gray + D / V: the scene's temperatures, stripes and vignette removed,
// up to the drift of a few gray levels, which is what the lens-cap
// calibration takes out.
//
// The wire format (frame datagrams, command datagrams, the port) is written
// out in wire.h on purpose, not taken from the library: the simulator is
// the camera's side, and the tests check the library against this
// independent reading of the format, so that one mistaken constant cannot
// hide in both.
#ifndef IRCAM_TOOLS_SIM_SIM_H
#define IRCAM_TOOLS_SIM_SIM_H

#include "faults.h"
#include "pacing.h"
#include "record.h"
#include "scene.h"
#include "schedule.h"
#include "sensor.h"
#include "wire.h"

#endif  // IRCAM_TOOLS_SIM_SIM_H
