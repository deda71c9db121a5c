#!/bin/sh
# netns.sh - a network of two namespaces for the monitoring station's tests:
# the station's side (where COMMAND runs, with the station and the camera
# simulator on its loopback) and the broker's side, joined by a veth pair,
# with the link between them cut and restored by nftables on demand.
#
#   tests/monitor/netns.sh COMMAND [ARG...]
#
# COMMAND runs on the station's side with:
#   NETNS_STATION_ADDR  10.77.0.1, the station's end of the pair
#   NETNS_BROKER_ADDR   10.77.0.2, the broker's end
#   NETNS_BROKER_RUN    a command prefix running a program on the broker's
#                       side: $NETNS_BROKER_RUN mosquitto -c broker.conf
#   NETNS_CUT           $NETNS_CUT on | off: drop everything both ways on
#                       the link, or restore it; $NETNS_CUT N: cut for N
#                       seconds, then restore (returns when restored)
# and its exit status is the script's. Everything is made in a user
# namespace of its own (unshare -r), so no root is needed where the system
# allows unprivileged user namespaces; where it does not, or where iproute2,
# nftables or veth links are missing, the script exits with 77 (a skip for
# CTest) and says why. It runs as the first process of a process namespace
# of its own: at its end, on failure too, every process left on either side
# is ended (SIGTERM from the script, and the kernel's SIGKILL for what is
# left once the script is gone, even when the script itself was killed),
# and both network namespaces go with their last process.
#
# A broker run as root inside the user namespace cannot drop its
# privileges: mosquitto's configuration needs "user root" there.
set -u

SKIP=77
STATION_DEV=monst0
BROKER_DEV=monbr0
STATION_ADDR=10.77.0.1
BROKER_ADDR=10.77.0.2
SELF=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

skip() {
    echo "netns.sh: SKIP: $*" >&2
    exit "$SKIP"
}

case "${1:-}" in
"")
    echo "usage: netns.sh COMMAND [ARG...]" >&2
    exit 2
    ;;
broker-run)
    # Runs a program on the broker's side (in the holder's namespace).
    shift
    exec nsenter -t "$NETNS_BROKER_PID" -n -- "$@"
    ;;
cut)
    # The link's drop rules live on the station's side: its input and
    # output through its end of the pair, which is all the traffic both
    # ways.
    case "${2:-}" in
    on)
        nft delete table inet netns_cut 2>/dev/null
        nft -f - <<EOF
table inet netns_cut {
    chain input { type filter hook input priority -10; policy accept; iifname "$STATION_DEV" drop; }
    chain output { type filter hook output priority -10; policy accept; oifname "$STATION_DEV" drop; }
}
EOF
        ;;
    off)
        nft delete table inet netns_cut 2>/dev/null || true
        ;;
    *)
        case "${2:-}" in
        '' | *[!0-9.]* | *.*.*)
            echo "netns.sh cut: expected on, off or a number of seconds, not '${2:-}'" >&2
            exit 2
            ;;
        esac
        "$SELF" cut on || exit 1
        sleep "$2"
        "$SELF" cut off
        ;;
    esac
    exit $?
    ;;
esac

# The outer step: into a user namespace with network, process and mount
# namespaces of its own (the last for a /proc of its processes alone),
# where this script goes on as root and as process 1.
if [ -z "${NETNS_INSIDE:-}" ]; then
    command -v unshare >/dev/null || skip "no unshare (util-linux)"
    for tool in ip nft nsenter; do
        command -v "$tool" >/dev/null || skip "no $tool (iproute2, nftables, util-linux)"
    done
    unshare -rn --pid --fork --kill-child --mount-proc true 2>/dev/null ||
        skip "unprivileged user, network and process namespaces are not allowed here (unshare -rn --pid)"
    NETNS_INSIDE=1 exec unshare -rn --pid --fork --kill-child --mount-proc "$SELF" "$@"
fi

# The station's side: this namespace. The broker's: one more, held by a
# sleeping child for as long as the script runs.
ip link set lo up || skip "cannot bring up the loopback in a network namespace of its own"
teardown() {
    status=$?
    trap - EXIT INT TERM
    # Every other process here is one of this run's, on either side.
    for p in /proc/[0-9]*; do
        p=${p#/proc/}
        [ "$p" = "$$" ] || kill "$p" 2>/dev/null
    done
    exit "$status"
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

unshare -n sleep 100000 &
holder=$!
# Bounded: the child is in its namespace once its namespace differs.
tries=0
while [ "$(readlink /proc/$holder/ns/net 2>/dev/null)" = "$(readlink /proc/$$/ns/net)" ]; do
    tries=$((tries + 1))
    [ "$tries" -le 100 ] || skip "the broker's namespace did not appear"
    sleep 0.05
done

ip link add "$STATION_DEV" type veth peer name "$BROKER_DEV" netns "$holder" 2>/dev/null ||
    skip "cannot make a veth pair here (no veth support?)"
ip addr add "$STATION_ADDR/24" dev "$STATION_DEV" && ip link set "$STATION_DEV" up &&
    nsenter -t "$holder" -n sh -c "ip link set lo up && ip addr add $BROKER_ADDR/24 dev $BROKER_DEV &&
        ip link set $BROKER_DEV up" || { echo "netns.sh: cannot set up the veth pair" >&2; exit 1; }
nft list ruleset >/dev/null 2>&1 || skip "nftables is refused in a network namespace of its own"

export NETNS_STATION_ADDR="$STATION_ADDR" NETNS_BROKER_ADDR="$BROKER_ADDR" NETNS_BROKER_PID="$holder"
export NETNS_BROKER_RUN="$SELF broker-run" NETNS_CUT="$SELF cut"
unset NETNS_INSIDE
"$@"
