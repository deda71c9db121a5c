#!/usr/bin/env bash
# Builds the fuzz targets (clang 14, AddressSanitizer + UndefinedBehaviorSanitizer)
# in build-fuzz/ and runs each for a bounded time, all at once, starting
# from the seed corpus our tools make and the regression inputs of
# tests/fuzz/regressions/. Fails on any finding; a finding's input is left
# in build-fuzz/findings/<target>/ (copy it into tests/fuzz/regressions/<target>/
# once the fault is mended, so every later run replays it).
#
#   scripts/fuzz.sh [SECONDS]     default 60 per target; e.g. 3600 for a long run
#
# The corpus that a run grows stays in build-fuzz/corpus/ for the next run.
# The four targets run side by side, one process each; each prints its
# executions a second (libFuzzer's average over the run).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
root=$(pwd)
seconds=${1:-60}
targets=(datagrams calibration_set aux_files recording)

if ! command -v clang++-14 >/dev/null; then scripts/install-deps.sh; fi
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DIRCAM_FUZZ=ON -DIRCAM_BUILD_TESTS=OFF -DIRCAM_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz -j "${jobs}" \
  --target make_seeds $(printf 'fuzz_%s ' "${targets[@]}")

out="$root/build-fuzz"
rm -rf "$out/seeds" "$out/findings"
"$out/tests/fuzz/make_seeds" "$out/seeds"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
# Leaks of HDF5's own allocations are left out (tests/fuzz/lsan.supp says why).
export LSAN_OPTIONS="suppressions=$root/tests/fuzz/lsan.supp"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t" "$out/findings/$t"
  # The calibration targets hold files of a few MB in memory, the
  # recording target HDF5's chunks: 4 GB of RSS is their bound, a few
  # seconds per input the time-out. Paths are absolute.
  "$out/tests/fuzz/fuzz_$t" "$out/corpus/$t" "$out/seeds/$t" "$root/tests/fuzz/regressions/$t" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$out/findings/$t/" >"$out/fuzz-$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/fuzz-$t.log" | grep -o '[0-9]*$' || echo "?")
    rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$out/fuzz-$t.log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz $t: no finding in ${seconds} s, ${runs} executions, ${rate} a second"
  else
    failed=1
    echo "fuzz $t: FINDING (see build-fuzz/fuzz-$t.log and build-fuzz/findings/$t/)"
    tail -n 40 "$out/fuzz-$t.log"
  fi
done
exit "$failed"
