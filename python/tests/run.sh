#!/usr/bin/env bash
# Installs the package into a fresh virtual environment over the system's
# Python packages (offline: pip looks at no index) and runs its tests
# against the installed copy, inside a network namespace of its own when
# the machine allows one, so that the camera port 6351 of the machine is
# not touched.
#   run.sh WORK_DIR SOURCE_DIR LIBRARY SIMULATOR [PYTHON]
# Exits 77 (skipped) when the Python, numpy, pytest or venv is missing.
set -euo pipefail
work=$1 source=$2 library=$3 simulator=$4 python=${5:-python3}

if ! "$python" -c 'import numpy, pytest, venv, ensurepip' 2>/dev/null; then
  echo "skipped: $python lacks numpy, pytest or venv (Debian: python3-numpy python3-pytest python3-venv)"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work"
cp -r "$source/python" "$work/package"     # pip builds in the tree it is given
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index "$work/package"
installed=$(cd "$work" && "$work/venv/bin/python" -c 'import ircam; print(ircam.__file__)')
case "$installed" in
  "$work/venv/"*) ;;
  *) echo "ircam imported from $installed, not from the virtual environment"; exit 1 ;;
esac

export IRCAM_LIBRARY=$library IRCAM_SIM=$simulator
tests=(-m pytest -q -p no:cacheprovider --durations=5 "$source/python/tests")
cd "$work"
if unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$work/venv/bin/python" "${tests[@]}"
fi
echo "no network namespace of our own here: the tests use the machine's loopback"
exec "$work/venv/bin/python" "${tests[@]}"
