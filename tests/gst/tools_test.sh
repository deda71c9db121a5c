#!/bin/sh
# The element from GStreamer's own tools, with the plugin from the build tree.
#   tools_test.sh inspect PLUGIN_DIR
#     gst-inspect-1.0 lists ircamsrc with its caps, properties (the
#     temperatures with the library's ranges) and signals, and the plugin
#     with a URL for its origin.
#   tools_test.sh launch PLUGIN_DIR SIM WORK_DIR
#     the gst-launch-1.0 line of docs/gstreamer.md against the simulator writes a
#     512 x 640 PNG picture.
#   tools_test.sh messages PLUGIN_DIR SIM WORK_DIR
#     gst-launch-1.0 -m with regions and a rule that trips prints the
#     ircam-regions and ircam-alarm messages; a bad regions value ends it
#     with the reason.
set -eu
mode=$1
export GST_PLUGIN_PATH="$2"
fail() { echo "FAILED: $*"; exit 1; }
# The simulator SIM streaming for 30 s, its calibration files in WORK/cal.
start_sim() {
  sim=$1
  work=$2
  rm -rf "$work"
  mkdir -p "$work/cal"
  "$sim" --write-calibration "$work/cal" --quiet
  "$sim" --duration 30 --quiet &
  pid=$!
  trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true' EXIT
}

case "$mode" in
inspect)
  out=$(gst-inspect-1.0 ircamsrc) || fail "gst-inspect-1.0 ircamsrc: $out"
  for word in "Source/Video/Sensor" "GRAY16_LE" "width: 512" "height: 640" "framerate: 25/1" \
              address calibration-folder ambient emissivity reflected-temperature atmosphere-temperature \
              atmosphere-transmission output centikelvin \
              timeout queue-size stats camera regions alarms interval post-messages \
              '"lens-cap"' '"lens-cap-prompt"' '"lens-covered"'; do
    printf '%s\n' "$out" | grep -q -- "$word" || fail "gst-inspect-1.0 ircamsrc does not list $word"
  done
  # Each temperature's range and default, as the library takes them: the
  # property's line, then its flags, then "Float. Range: MIN - MAX Default: D".
  for want in "ambient 5 40 24" "emissivity 0.01 1 1" "reflected-temperature -273.15 3000 24" \
              "atmosphere-temperature -273.15 3000 24" "atmosphere-transmission 0.01 1 1"; do
    set -- $want
    got=$(printf '%s\n' "$out" | awk -v name="$1" '
      $1 == name || $1 == name ":" { found = NR }
      found && NR == found + 2 { print $3, $5, $7; exit }')
    [ "$got" = "$2 $3 $4" ] || fail "gst-inspect-1.0 ircamsrc shows $1 with range and default '$got', not '$2 $3 $4'"
  done
  # The plugin's origin is a URL.
  printf '%s\n' "$out" | grep -Eq '^ +Origin URL +[a-z][a-z0-9+.-]*://[^ ]+$' ||
    fail "the plugin's origin is not a URL: $(printf '%s\n' "$out" | grep 'Origin URL')"
  # The plugin's own listing names the element.
  gst-inspect-1.0 ircam | grep -q "ircamsrc" || fail "gst-inspect-1.0 ircam does not list ircamsrc"
  echo "gst-inspect-1.0 lists ircamsrc"
  ;;
launch)
  start_sim "$3" "$4"
  cd "$work"
  timeout 60 gst-launch-1.0 -q ircamsrc address=127.0.0.2 num-buffers=50 calibration-folder="$work/cal" \
    ! videoconvert ! pngenc snapshot=true ! filesink location=frame.png || fail "gst-launch-1.0 failed"
  [ -s frame.png ] || fail "no frame.png"
  # PNG signature, then the IHDR chunk: width 512, height 640.
  head=$(od -A n -t x1 -N 24 frame.png | tr -d ' \n')
  [ "$head" = "89504e470d0a1a0a0000000d494844520000020000000280" ] || fail "frame.png is not a 512 x 640 PNG: $head"
  echo "frame.png: $(wc -c < frame.png) bytes, 512 x 640"
  ;;
messages)
  start_sim "$3" "$4"
  out=$(timeout 60 gst-launch-1.0 -m ircamsrc address=127.0.0.2 num-buffers=25 calibration-folder="$work/cal" \
    interval=200000000 regions="bearing=rect:100,120,180,200;e=0.95|cabinet=ellipse:300,400,380,460" \
    alarms="warm=max(bearing)>0;hysteresis=2|gap=max(bearing-cabinet)>1000" ! fakesink 2>&1) ||
    fail "gst-launch-1.0 failed: $out"
  # (The regions' structures are nested, hence escaped.)
  for word in "ircam-regions" 'name\=\(string\)bearing' 'name\=\(string\)cabinet' "ircam-alarm" \
              "rule=(string)warm" "state=(string)alarm"; do
    printf '%s\n' "$out" | grep -q -F -- "$word" || fail "gst-launch-1.0 -m does not print $word: $out"
  done
  # At most one a frame (the rate by the frames' timestamps is the element
  # test's: here the simulator's pace on a loaded machine decides it).
  n=$(printf '%s\n' "$out" | grep -c "ircam-regions")
  [ "$n" -ge 1 ] && [ "$n" -le 25 ] || fail "$n ircam-regions messages for 25 frames"
  printf '%s\n' "$out" | grep -q "rule=(string)gap" && fail "the gap rule tripped: $out"
  if out=$(timeout 60 gst-launch-1.0 ircamsrc address=127.0.0.2 calibration-folder="$work/cal" \
      regions="bearing=rect:100,120" ! fakesink 2>&1); then
    fail "gst-launch-1.0 ran with a rectangle of one corner"
  fi
  printf '%s\n' "$out" | grep -q -F 'Invalid property value regions="bearing=rect:100,120"' ||
    fail "gst-launch-1.0 does not say what is wrong with regions: $out"
  echo "gst-launch-1.0 -m prints the regions' statistics and the alarm"
  ;;
*) fail "unknown mode $mode" ;;
esac
