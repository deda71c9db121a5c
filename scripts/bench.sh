#!/usr/bin/env bash
# Builds ircam-bench in Release (build-bench/) and runs it; the table of
# figures against their floors is printed last. The loopback streams run in
# a network namespace of their own where the system allows one, so that
# nothing else on this machine that holds UDP port 6351 gets in the way.
#   scripts/bench.sh [--short] [Google Benchmark options]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DIRCAM_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "${jobs}" --target ircam-bench
bench=build-bench/bench/ircam-bench
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$0" "$@"' "$bench" "$@"
fi
exec "$bench" "$@"
