#!/usr/bin/env bash
# The live viewer without a camera: builds the library and the tools, writes
# the simulated camera's calibration files beside the library, streams the
# simulated scene over loopback and serves the viewer on 127.0.0.1. Prints
# the address to open; Ctrl-C stops both.
#
#   scripts/view.sh [--port N] [--duration SECONDS]
#
# --port: the viewer's TCP port (default 8351); --duration: stop after that
# many seconds (default: run until Ctrl-C).
set -euo pipefail
port=8351
duration=0
while (($#)); do
  case "$1" in
    --port) port=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    *) echo "usage: scripts/view.sh [--port N] [--duration SECONDS]" >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."
root=$PWD
build=build

source scripts/common.sh
# The viewer records and plays HDF5 recordings, and is built only with them
# (on, also in a build tree configured before HDF5 was there).
release_packages+=(libhdf5-dev)
release_build_with_calibration "${build}" -DIRCAM_RECORDING=ON

sim="${root}/${build}/tools/sim/ircam-sim"
view="${root}/${build}/tools/view/ircam-view"

echo "=== simulated camera: 127.0.0.2 -> 127.0.0.1:6351, 50 frames a second"
"${sim}" --duration "${duration}" &
sim_pid=$!
trap 'kill "${sim_pid}" 2>/dev/null || true' EXIT

echo "=== viewer (the lens-cap button makes the simulator show a uniform scene meanwhile)"
# The library lists its numbered calibration files from the working
# directory, so the viewer runs in the folder of libircam.so.
(cd "${build}" && "${view}" --library ./libircam.so --camera 127.0.0.2 --port "${port}" \
   --duration "${duration}" \
   --cover-command "kill -USR1 ${sim_pid}" --uncover-command "kill -USR2 ${sim_pid}")
