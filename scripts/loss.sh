#!/usr/bin/env bash
# Frames lost on a busy host. The camera side (bench/loss_run send) sends
# 50 frames a second from 127.0.0.2, each frame's 16 datagrams about 330 us
# apart (gigabit line rate) or back to back (a faster link); the host side
# (bench/loss_run host) runs the library with a host buffer and callback.
# Meanwhile one busy loop per core runs at normal priority. Each case runs
# with the receive buffer the library asks for and with the system's
# default; each prints the frames sent, completed and lost, and where the
# datagrams went (the socket's own drop count, frames dropped by the
# reassembly, hand-overs merged before the delivery took them).
#
#   scripts/loss.sh [SECONDS]     default 10 s per case (4 cases)
#
# As root the run has a network namespace of its own (nothing else on port
# 6351); otherwise it uses this machine's loopback. The camera side is given
# a higher priority where that is allowed: it stands for a camera, which no
# load on the host slows down.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
seconds=${1:-10}
frames=$((seconds * 50))

if [ -z "${IRCAM_LOSS_INNER:-}" ]; then
  scripts/install-deps.sh
  cmake -S . -B build-loss -G Ninja -DCMAKE_BUILD_TYPE=Release -DIRCAM_BUILD_TESTS=OFF >/dev/null
  cmake --build build-loss -j "${jobs}" --target loss_run
  if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
    exec env IRCAM_LOSS_INNER=1 unshare -n "$0" "$@"
  fi
fi
[ "$(id -u)" -eq 0 ] && ip link set lo up 2>/dev/null || true

run="build-loss/bench/loss_run"
busy=()
stop_busy() { for p in "${busy[@]}"; do kill "$p" 2>/dev/null || true; done; busy=(); }
trap stop_busy EXIT

echo "cores $(nproc), net.core.rmem_max $(cat /proc/sys/net/core/rmem_max), rmem_default $(cat /proc/sys/net/core/rmem_default)"
for load in idle busy; do
  for spacing in 330 0; do
    for buffer in library default; do
      if [ "$load" = busy ]; then
        for _ in $(seq "$(nproc)"); do
          ( while :; do :; done ) &
          busy+=($!)
        done
      fi
      hostArgs=(host --seconds $((seconds + 2)))
      [ "$buffer" = default ] && hostArgs+=(--default-buffer)
      "$run" "${hostArgs[@]}" >build-loss/host.out &
      host=$!
      sleep 0.5
      sender=("$run" send --frames "$frames" --spacing-us "$spacing")
      if chrt -f 10 true 2>/dev/null; then sender=(chrt -f 10 "${sender[@]}"); fi
      "${sender[@]}" >build-loss/send.out
      wait "$host"
      stop_busy
      read -r _ bytes _ datagrams _ drops _ completed _ dropped _ handed _ delivered _ merged <build-loss/host.out
      printf '%-4s spacing %3s us, %-7s buffer (%8s bytes): %d frames sent, %5d completed, %4d lost; socket drops %s, reassembly drops %s, hand-overs %s, merged %s\n' \
        "$load" "$spacing" "$buffer" "$bytes" "$frames" "$completed" $((frames - completed)) "$drops" "$dropped" "$handed" "$merged"
    done
  done
done
