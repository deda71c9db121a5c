# common.sh - steps shared by the scripts that run the tools against the
# simulator (demo.sh, view.sh); sourced, not run.
source scripts/jobs.sh

# The Debian packages the Release build of the library and the tools needs:
# the compiler and build tools, and the libraries of the simulator, the
# capture tool and the viewer's configuration (PNG, CLI11, cpp-httplib). The
# GStreamer plugin and the HDF5 recordings are built where their packages
# are already installed (scripts/install-deps.sh installs everything the
# tests need). A script that needs more adds to the list before the build.
release_packages=(cmake ninja-build g++ pkg-config libpng-dev libcli11-dev libcpp-httplib-dev)

# release_build_with_calibration BUILD [CMAKE OPTION...]: installs what is
# missing of release_packages, builds the library and the tools in Release
# mode in BUILD/ (tests and benchmarks off) and writes the simulated
# camera's calibration files beside the library.
release_build_with_calibration() {
  local build=$1; shift
  scripts/install-deps.sh "${release_packages[@]}"
  echo "=== build (Release, ${build}/)"
  cmake -S . -B "${build}" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DIRCAM_BUILD_TESTS=OFF -DIRCAM_BUILD_BENCHMARKS=OFF "$@" >/dev/null
  cmake --build "${build}" -j "${jobs}"
  echo "=== calibration files beside the library (${build}/)"
  "${build}/tools/sim/ircam-sim" --write-calibration "${build}"
}
