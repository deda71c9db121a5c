#!/usr/bin/env bash
# Builds and runs every test: once plainly (with a short smoke run of the
# benchmarks), once under AddressSanitizer + UndefinedBehaviorSanitizer and
# once under ThreadSanitizer; then the 32-bit Windows DLL and its tests under
# Wine (scripts/test-windows.sh); then the three fuzz targets for 60 s each (at
# once). Fails on any failing test, sanitizer report or fuzz finding.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
# Every sanitizer report is fatal.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

run() {  # run NAME [cmake options...]
  local name=$1; shift
  echo "=== ${name}: configure and build"
  cmake -S . -B "build-${name}" -G Ninja "$@" >/dev/null
  cmake --build "build-${name}" -j "${jobs}"
  echo "=== ${name}: tests"
  ctest --test-dir "build-${name}" --output-on-failure -j "${jobs}" --timeout 600
}

run plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "=== plain: benchmark smoke run"
for b in build-plain/bench/*_bench; do
  [ -x "$b" ] && "$b" --benchmark_min_time=0.01 >/dev/null
done
# ircam-bench in its short mode; the loopback part in a network namespace
# of its own where the system allows one (figures are not judged here).
bench=build-plain/bench/ircam-bench
if unshare -rn true 2>/dev/null; then
  unshare -rn sh -c 'ip link set lo up && exec "$0" --short --benchmark_min_time=0.01' "$bench" >/dev/null
else
  "$bench" --short --benchmark_min_time=0.01 >/dev/null
fi
run asan -DCMAKE_BUILD_TYPE=Debug -DIRCAM_SANITIZE=address,undefined -DIRCAM_BUILD_BENCHMARKS=OFF
run tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIRCAM_SANITIZE=thread -DIRCAM_BUILD_BENCHMARKS=OFF
scripts/test-windows.sh
echo "=== fuzz: 60 s per target"
scripts/fuzz.sh 60
echo "=== all test runs passed"
