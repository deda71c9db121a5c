#!/usr/bin/env bash
# Cross-builds the 32-bit Windows DLL (build-win32/ircam.dll), its tests and
# the host test program with MinGW-w64, and runs them under Wine through
# CTest. Installs what is missing on a Debian 12 machine (as root or through
# sudo): the cross compiler, Wine with its 32-bit part, GoogleTest's sources
# and llvm-dlltool.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=build-win32
source scripts/jobs.sh

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  if [ "$(id -u)" -ne 0 ]; then sudo dpkg --add-architecture i386; else dpkg --add-architecture i386; fi
fi
scripts/install-deps.sh cmake ninja-build g++-mingw-w64-i686 mingw-w64-i686-dev wine wine32:i386 googletest llvm

# The toolchain file carries the ABI flags: GoogleTest gets the library's.
toolchain=$root/cmake/toolchain-i686-w64-mingw32.cmake

echo "=== win32: GoogleTest for the cross compiler"
if [ ! -f "$build/googletest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$build/googletest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$root/$build/googletest" -DBUILD_GMOCK=OFF >/dev/null
  cmake --build "$build/googletest-build" -j "$jobs" --target install >/dev/null
fi

echo "=== win32: configure and build"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DIRCAM_BUILD_TOOLS=OFF -DIRCAM_BUILD_BENCHMARKS=OFF -DIRCAM_WERROR=ON \
  -DGTest_DIR="$root/$build/googletest/lib/cmake/GTest" >/dev/null
cmake --build "$build" -j "$jobs"

echo "=== win32: tests under Wine"
export WINEPREFIX=$root/$build/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no prompts for Wine's .NET and HTML parts
# One persistent server for every test program, with its output and that of
# its helper processes sent nowhere: otherwise they hold CTest's pipes open.
wineserver -p >/dev/null 2>&1 </dev/null || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineboot -i >/dev/null 2>&1 </dev/null
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
echo "=== win32: all tests passed"
