#!/usr/bin/env bash
# Builds and runs every test: once plainly (with a short smoke run of the
# benchmarks), once under AddressSanitizer + UndefinedBehaviorSanitizer and
# once under ThreadSanitizer; then the 32-bit Windows DLL and its tests under
# Wine (scripts/test-windows.sh); then the four fuzz targets for 60 s each (at
# once). Fails on any failing test, sanitizer report or fuzz finding.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

source scripts/jobs.sh
# Every sanitizer report is fatal.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
# GLib's and GStreamer's process-lifetime allocations (the element's tests
# load them) are not leaks of ours.
export LSAN_OPTIONS="suppressions=$(pwd)/tests/gst/lsan.supp"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

step() {  # step TEXT: a heading with the time since the start
  printf '=== %s (at %d:%02d)\n' "$1" $((SECONDS / 60)) $((SECONDS % 60))
}

run() {  # run NAME [cmake options...]; a warning of our own code fails the build
  local name=$1; shift
  step "${name}: configure and build"
  cmake -S . -B "build-${name}" -G Ninja -DIRCAM_WERROR=ON "$@" >/dev/null
  cmake --build "build-${name}" -j "${jobs}"
  step "${name}: tests"
  ctest --test-dir "build-${name}" --output-on-failure -j "${jobs}" --timeout 600
}

# Line tables only (-g1): the sanitizers' reports and a debugger's
# backtraces keep file and line, and the builds take a fifth less time.
optimised=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
           "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
unoptimised=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-g1" "-DCMAKE_CXX_FLAGS_DEBUG=-g1")

run plain "${optimised[@]}"
step "plain: benchmark smoke run"
# ircam-bench in its short mode; the loopback part in a network namespace
# of its own where the system allows one (figures are not judged here).
bench=build-plain/bench/ircam-bench
if unshare -rn true 2>/dev/null; then
  unshare -rn sh -c 'ip link set lo up && exec "$0" --short --benchmark_min_time=0.01' "$bench" >/dev/null
else
  "$bench" --short --benchmark_min_time=0.01 >/dev/null
fi
# The monitoring station's benchmark, where it is built: one short run of
# the event's latency (the station, the broker, the sender and the table).
monitor_bench=$PWD/build-plain/bench/ircam-monitor-bench
if [ -x "${monitor_bench}" ] && unshare -rn true 2>/dev/null; then
  (cd build-plain && unshare -rn sh -c 'ip link set lo up && exec "$0" --short --figures latency --trips 2' \
    "${monitor_bench}" >/dev/null)
fi
run asan "${unoptimised[@]}" -DIRCAM_SANITIZE=address,undefined -DIRCAM_BUILD_BENCHMARKS=OFF
run tsan "${optimised[@]}" -DIRCAM_SANITIZE=thread -DIRCAM_BUILD_BENCHMARKS=OFF
step "win32"
scripts/test-windows.sh
step "fuzz: 60 s per target"
scripts/fuzz.sh 60
step "all test runs passed"
