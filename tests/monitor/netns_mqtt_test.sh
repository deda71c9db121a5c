#!/bin/sh
# The network harness with a real broker: mosquitto on the broker's side,
# clients on both. A message passes the link, is held back while the link
# is cut (and a new connection cannot be made), and passes again once it is
# restored, the one held back included; a timed cut restores the link by
# itself. Run by netns.sh; every wait is bounded.
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${NETNS_CUT:-}" ]; then
    exec "$here/netns.sh" "$0" "$@"
fi
for tool in mosquitto mosquitto_sub mosquitto_pub timeout; do
    command -v "$tool" >/dev/null || { echo "SKIP: no $tool (mosquitto, mosquitto-clients)" >&2; exit 77; }
done

dir=$(mktemp -d)
trap 'kill $pids 2>/dev/null; rm -rf "$dir"' EXIT
pids=""
fail() {
    echo "FAIL: $*" >&2
    for f in "$dir"/*.txt "$dir"/*.log; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
    exit 1
}
# wait_for SECONDS COMMAND...: polls COMMAND every tenth of a second.
wait_for() {
    limit=$(($1 * 10))
    shift
    n=0
    until "$@"; do
        n=$((n + 1))
        [ "$n" -le "$limit" ] || return 1
        sleep 0.1
    done
}
has() { grep -qx "$2" "$dir/$1.txt"; }
publish() { timeout 5 mosquitto_pub -h "$NETNS_BROKER_ADDR" -t mon/test -m "$1" -q 1; }

cat >"$dir/broker.conf" <<CONF
user root
listener 1883 $NETNS_BROKER_ADDR
allow_anonymous true
persistence false
CONF
$NETNS_BROKER_RUN mosquitto -c "$dir/broker.conf" >"$dir/broker.log" 2>&1 &
pids="$pids $!"
wait_for 10 mosquitto_pub -h "$NETNS_BROKER_ADDR" -t mon/probe -m up 2>/dev/null || fail "the broker did not come up"

# One subscriber beside the broker, one across the link (a session that
# lasts through the cut: its keep-alive is longer than the test).
$NETNS_BROKER_RUN mosquitto_sub -h "$NETNS_BROKER_ADDR" -t mon/test -q 1 -k 120 >"$dir/broker-side.txt" 2>&1 &
pids="$pids $!"
mosquitto_sub -h "$NETNS_BROKER_ADDR" -t mon/test -q 1 -k 120 >"$dir/station-side.txt" 2>&1 &
pids="$pids $!"
# Both are subscribed once a probe reaches both.
n=0
until has broker-side probe && has station-side probe; do
    n=$((n + 1))
    [ "$n" -le 50 ] || fail "the subscribers did not start"
    publish probe || true
    sleep 0.2
done

publish one || fail "publishing across the link failed"
wait_for 10 has broker-side one || fail "'one' did not reach the broker"
wait_for 10 has station-side one || fail "'one' did not come back across the link"

$NETNS_CUT on || fail "cannot cut the link"
if timeout 3 mosquitto_pub -h "$NETNS_BROKER_ADDR" -t mon/test -m lost -q 1 2>/dev/null; then
    fail "a new connection crossed the cut link"
fi
$NETNS_BROKER_RUN mosquitto_pub -h "$NETNS_BROKER_ADDR" -t mon/test -m two -q 1 || fail "publishing beside the broker failed"
wait_for 10 has broker-side two || fail "'two' did not reach the subscriber beside the broker"
# While the link is cut nothing crosses it: 'two' must not arrive in 2 s.
if wait_for 2 has station-side two; then fail "'two' crossed the cut link"; fi

$NETNS_CUT off || fail "cannot restore the link"
wait_for 60 has station-side two || fail "'two' did not cross the restored link"
publish three || fail "publishing across the restored link failed"
wait_for 10 has station-side three || fail "'three' did not cross the restored link"
has broker-side lost && fail "'lost' was published across the cut link"

# A timed cut: on for a second, then off by itself.
$NETNS_CUT 1 &
cut=$!
wait_for 10 nft list table inet netns_cut >/dev/null 2>&1 || fail "the timed cut did not cut"
wait "$cut" || fail "the timed cut failed"
nft list table inet netns_cut >/dev/null 2>&1 && fail "the timed cut left the link cut"
publish four || fail "publishing after the timed cut failed"
wait_for 30 has station-side four || fail "'four' did not cross after the timed cut"
$NETNS_CUT x 2>/dev/null && fail "a bad cut argument was taken"
echo "netns_mqtt: passed, blocked while cut and passed again ($NETNS_STATION_ADDR <-> $NETNS_BROKER_ADDR)"
