#!/usr/bin/env bash
# The main job without a camera: builds the library and the tools, writes
# the simulated camera's calibration files beside the library, streams the
# simulated scene over loopback, runs the capture tool with a lens-cap
# calibration and leaves capture.png and capture-raw-vs-corrected.png in the
# repository's root. Bounded: the simulator stops by itself after 60 s.
# With --docs it also copies both pictures into docs/ (for the README and
# docs/capture.md).
set -euo pipefail
docs=0
[ "${1:-}" = "--docs" ] && docs=1
cd "$(dirname "$0")/.."
root=$PWD
build=build

source scripts/common.sh
release_build_with_calibration "${build}"

sim="${root}/${build}/tools/sim/ircam-sim"
capture="${root}/${build}/tools/capture/ircam-capture"

echo "=== simulated camera: 127.0.0.2 -> 127.0.0.1:6351, 50 frames a second"
rm -f "${build}/raw-frame.bin"
"${sim}" --duration 60 --write-raw "${build}/raw-frame.bin" &
sim_pid=$!
trap 'kill "${sim_pid}" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  [ -s "${build}/raw-frame.bin" ] && break
  sleep 0.1
done

echo "=== capture (lens-cap calibration first: the simulator shows a uniform scene meanwhile)"
# The library lists its numbered calibration files from the working
# directory, so the capture runs in the folder of libircam.so.
(cd "${build}" && "${capture}" --library ./libircam.so --camera 127.0.0.2 --frames 10 \
   --lens-cap --cover-command "kill -USR1 ${sim_pid}" --uncover-command "kill -USR2 ${sim_pid}" \
   --png "${root}/capture.png" \
   --raw-frame raw-frame.bin --side-by-side "${root}/capture-raw-vs-corrected.png")

kill "${sim_pid}" 2>/dev/null || true
wait "${sim_pid}" 2>/dev/null || true
trap - EXIT
if [ "${docs}" = 1 ]; then
  cp capture.png docs/capture.png
  cp capture-raw-vs-corrected.png docs/raw-vs-corrected.png
fi
echo "=== done: capture.png and capture-raw-vs-corrected.png"
