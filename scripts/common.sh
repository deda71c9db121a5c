# common.sh - steps shared by the scripts that run the tools against the
# simulator (demo.sh, view.sh); sourced, not run.
source scripts/jobs.sh

# release_build_with_calibration BUILD: installs what is missing, builds the
# library and the tools in Release mode in BUILD/ (tests and benchmarks off)
# and writes the simulated camera's calibration files beside the library.
release_build_with_calibration() {
  local build=$1
  scripts/install-deps.sh
  echo "=== build (Release, ${build}/)"
  cmake -S . -B "${build}" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DIRCAM_BUILD_TESTS=OFF -DIRCAM_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "${build}" -j "${jobs}"
  echo "=== calibration files beside the library (${build}/)"
  "${build}/tools/sim/ircam-sim" --write-calibration "${build}"
}
