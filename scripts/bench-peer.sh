#!/usr/bin/env bash
# This library's receiving process against Aravis, the GigE Vision library,
# on the same machine: CPU per frame of each receiver, 640 x 512 16-bit
# frames at 50, 500 and 1,000 a second, over the loopback of a network
# namespace of the script's own.
#
#   scripts/bench-peer.sh [ROUNDS] [SECONDS]   default 5 rounds, 5 s windows
#
# The receivers, each pinned to one core (BENCH_PEER_CPU, default 2); the
# senders on another (BENCH_PEER_SEND_CPU, default 3):
#   library   bench/peer/ours_run library: the library's handle API with the
#             simulated camera's calibration; it reassembles every frame,
#             corrects and turns every other one (the delivered frames) and
#             calls back; the sender is ircam-sim, 16 datagrams a frame
#             back to back.
#   floor     bench/peer/ours_run floor: a bare recvmmsg loop over the same
#             datagrams from the same sender, 4 MiB receive buffer.
#   sock9000  bench/peer/aravis_run: Aravis's ArvStream with 8 buffers that
#             only counts them, from arv-fake-gv-camera-0.8 streaming Mono16,
#             on its UDP socket with a fixed 4 MiB buffer and 9,000-byte
#             packets (74 a frame plus leader and trailer);
#   sock40996 the same with 40,996-byte packets (16 a frame, as ours);
#   ring      the same stream with 9,000-byte packets on Aravis's packet
#             socket ring, where this namespace gives Aravis CAP_NET_RAW.
# Each receiver waits for its first frame and 1 s more, then measures its
# own process CPU over the window (CLOCK_PROCESS_CPUTIME_ID) against the
# frames it completed in it. Within a round the five run one after the
# other, in an order that turns by one each round, so that a change of the
# machine's load falls on all of them; the ratios are taken within a round
# and their median and spread over the rounds printed.
#
# Not part of the test command: it installs Aravis's Debian packages and
# takes about ROUNDS x 2.5 minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
rounds=${1:-5}
seconds=${2:-5}
build=build-peer
recvCpu=${BENCH_PEER_CPU:-2}
sendCpu=${BENCH_PEER_SEND_CPU:-3}

if [ -z "${IRCAM_PEER_INNER:-}" ]; then
  scripts/install-deps.sh cmake ninja-build g++ pkg-config libpng-dev libcli11-dev libcpp-httplib-dev \
    libbenchmark-dev iproute2 util-linux python3 aravis-tools libaravis-dev libusb-1.0-0-dev
  echo "=== build (Release, ${build}/)"
  cmake -S . -B "${build}" -G Ninja -DCMAKE_BUILD_TYPE=Release -DIRCAM_BUILD_TESTS=OFF \
        -DIRCAM_BENCH_PEER=ON >/dev/null
  cmake --build "${build}" -j "${jobs}" --target ours_run aravis_run ircam-sim
  mkdir -p "${build}/peer-calibration"
  "${build}/tools/sim/ircam-sim" --write-calibration "${build}/peer-calibration" >/dev/null
  # A namespace of its own: nothing else on port 6351 or 3956, and the
  # capability the packet socket needs.
  if [ "$(id -u)" -eq 0 ]; then
    exec env IRCAM_PEER_INNER=1 unshare -n "$0" "$@"
  fi
  exec env IRCAM_PEER_INNER=1 unshare -rn "$0" "$@"
fi
ip link set lo up

out=${build}/peer-runs
rm -rf "${out}" && mkdir -p "${out}"
results=${out}/results.txt
: >"${results}"
fake=""
stop_fake() {
  if [ -n "${fake}" ]; then kill "${fake}" 2>/dev/null || true; wait "${fake}" 2>/dev/null || true; fi
  fake=""
}
trap stop_fake EXIT

# wait_ready FILE: until the receiver has said "ready" on FILE (10 s at most).
wait_ready() {
  for _ in $(seq 200); do
    grep -q '^ready' "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# run ROUND RATE MODE: one receiver's run; appends its line to the results.
run() {
  local round=$1 rate=$2 mode=$3
  local log="${out}/${round}-${rate}-${mode}"
  local frames=$(((2 * seconds + 5) * rate / 2))  # warm-up, window and a margin
  local window=(--warmup 1 --window "${seconds}")
  local receiver
  case "${mode}" in
    library|floor)
      taskset -c "${recvCpu}" "${build}/bench/peer/ours_run" "${mode}" --calibration "${build}/peer-calibration" \
        "${window[@]}" --expect "${frames}" >"${log}.out" 2>"${log}.err" &
      receiver=$!
      if wait_ready "${log}.err"; then
        taskset -c "${sendCpu}" "${build}/tools/sim/ircam-sim" --rate "${rate}" --frames "${frames}" --burst --quiet
      fi
      wait "${receiver}" || true
      ;;
    sock9000|sock40996|ring)
      local size=9000 how=socket
      [ "${mode}" = sock40996 ] && size=40996
      [ "${mode}" = ring ] && how=ring
      # A fresh camera each run: its 16-bit block ids start again.
      taskset -c "${sendCpu}" arv-fake-gv-camera-0.8 -i 127.0.0.1 >"${log}.camera" 2>&1 &
      fake=$!
      # Until its control port (GVCP, UDP 3956) is bound, 3 s at most.
      for _ in $(seq 60); do
        [ -n "$(ss -Hlun 'sport = :3956' 2>/dev/null)" ] && break
        sleep 0.05
      done
      taskset -c "${recvCpu}" "${build}/bench/peer/aravis_run" --camera 127.0.0.1 --packet-size "${size}" \
        --mode "${how}" --fps "${rate}" "${window[@]}" >"${log}.out" 2>"${log}.err" || true
      stop_fake
      ;;
  esac
  if grep -q '^mode ' "${log}.out"; then
    echo "round ${round} rate ${rate} run ${mode} $(cat "${log}.out")" >>"${results}"
  else
    echo "round ${round} rate ${rate} run ${mode} failed: $(tr '\n' ' ' <"${log}.err")" | tee -a "${results}"
  fi
}

modes=(library floor sock9000 sock40996 ring)
echo "=== machine"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores;" \
     "kernel $(uname -r); Aravis $(pkg-config --modversion aravis-0.8)"
echo "net.core.rmem_max $(cat /proc/sys/net/core/rmem_max); receivers on core ${recvCpu}, senders on core ${sendCpu}"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "=== ${rounds} rounds, ${seconds} s windows, at 50, 500 and 1,000 frames a second"
for round in $(seq "${rounds}"); do
  for rate in 50 500 1000; do
    for k in "${!modes[@]}"; do
      run "${round}" "${rate}" "${modes[$(((k + round - 1) % ${#modes[@]}))]}"
    done
  done
  echo "round ${round} done, load average $(cut -d' ' -f1-3 /proc/loadavg)"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "${results}" <<'EOF'
import statistics, sys
runs = {}
failed = {}
for line in open(sys.argv[1]):
    f = line.split()
    key = (int(f[3]), f[5])  # rate, run
    if f[6] == "failed:":
        failed.setdefault(key, line.split("failed:", 1)[1].strip())
        continue
    kv = dict(zip(f[6::2], f[7::2]))
    runs.setdefault(key, {})[int(f[1])] = kv

def cpu(rate, mode):
    return {r: float(kv["cpu_us_per_frame"]) for r, kv in runs.get((rate, mode), {}).items()
            if float(kv["cpu_us_per_frame"]) > 0}

def spread(values):
    if not values:
        return "-"
    return "%.2f (%.2f-%.2f)" % (statistics.median(values), min(values), max(values))

rates = [50, 500, 1000]
peers = [("sock9000", "UDP socket, 9,000-byte packets"),
         ("sock40996", "UDP socket, 40,996-byte packets"),
         ("ring", "packet-socket ring, 9,000-byte packets")]
names = [("library", "library (ours_run library)"), ("floor", "recvmmsg floor")] + peers

print()
print("CPU per frame, us: median of the rounds (lowest-highest)")
print("%-42s %22s %22s %22s" % ("receiver", "50 fps", "500 fps", "1000 fps"))
for mode, label in names:
    print("%-42s %22s %22s %22s" % (label, *[spread(list(cpu(r, mode).values())) for r in rates]))

print()
print("ours / peer, within each round: median (lowest-highest)")
print("%-42s %22s %22s %22s" % ("against", "50 fps", "500 fps", "1000 fps"))
for mode, label in peers + [("floor", "recvmmsg floor (library / floor)")]:
    cells = []
    for r in rates:
        ours, other = cpu(r, "library"), cpu(r, mode)
        cells.append(spread([ours[k] / other[k] for k in ours if k in other]))
    print("%-42s %22s %22s %22s" % (label, *cells))

print()
print("frames lost: each round's count, and the frames completed in all")
for mode, label in names:
    cells = []
    for r in rates:
        got = runs.get((r, mode), {})
        if not got:
            cells.append("-")
            continue
        lost = [int(got[k]["lost"]) for k in sorted(got)]
        done = sum(int(got[k]["completed"]) for k in got)
        cells.append("%s of %d" % ("/".join(map(str, lost)), done))
    print("%-42s %22s %22s %22s" % (label, *cells))

print()
for r in rates:
    got = runs.get((r, "ring"), {})
    if got and all(kv.get("ring") == "0" for kv in got.values()):
        print("ring at %d fps: Aravis used no packet socket (no CAP_NET_RAW here): its figures are the socket's" % r)
    fps = {m: spread([float(kv["window_fps"]) for kv in runs.get((r, m), {}).values()]) for m, _ in names}
    print("frames a second completed in the window at %d: %s" % (r, ", ".join("%s %s" % kv for kv in fps.items())))
for (r, mode), why in sorted(failed.items()):
    print("%s at %d fps could not run: %s" % (mode, r, why))
EOF
