#!/bin/sh
# Runs the installed tools as docs/install.md tells a user to: the simulator
# writes its calibration files beside the installed library and streams to
# this machine; ircam-capture, started in the library's folder without
# --library, must load the installed library and select the calibration
# for 24.0 C from those files.
#   installed_tools.sh PREFIX LIBDIR WORKDIR
set -eu
prefix=$1
libdir=$2
work=$3
bin=$prefix/bin
mkdir -p "$work"

"$bin/ircam-sim" --write-calibration "$libdir" >/dev/null
# At most 60 s; stopped below once the capture is done.
"$bin/ircam-sim" --duration 60 --quiet &
sim=$!
status=0
(cd "$libdir" && "$bin/ircam-capture" --frames 3 --timeout 30 --png "$work/capture.png") >"$work/capture.out" 2>&1 ||
  status=$?
kill "$sim" 2>/dev/null || true
wait "$sim" 2>/dev/null || true
cat "$work/capture.out"
if [ "$status" -ne 0 ]; then
  echo "installed_tools.sh: ircam-capture failed ($status)" >&2
  exit 1
fi

line=$(grep -m1 '^ircam-capture: .*, camera ' "$work/capture.out" || true)
loaded=${line#ircam-capture: }
loaded=${loaded%, camera *}
if [ -z "$line" ] || [ "$(realpath "$loaded")" != "$(realpath "$libdir/libircam.so")" ]; then
  echo "installed_tools.sh: ircam-capture loaded '$loaded', not $libdir/libircam.so" >&2
  exit 1
fi
if ! grep -q '^calibration: 24.0 C from kivset240.kiv' "$work/capture.out"; then
  echo "installed_tools.sh: the calibration files beside the installed library were not used" >&2
  exit 1
fi
