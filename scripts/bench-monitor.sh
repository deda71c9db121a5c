#!/usr/bin/env bash
# Builds ircam-monitor-bench in Release (build-bench/, with the station and
# the simulator) and runs it in a network namespace of its own where the
# system allows one, so that nothing else on this machine that holds UDP
# port 6351 gets in the way; the table of figures is printed last. Its
# working files go into a temporary folder of build-bench/, removed after.
#   scripts/bench-monitor.sh [--short] [--figures cpu,latency,scale] [options]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DIRCAM_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "${jobs}" --target ircam-monitor-bench
bench=$PWD/build-bench/bench/ircam-monitor-bench
cd build-bench
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$0" "$@"' "$bench" "$@"
fi
exec "$bench" "$@"
