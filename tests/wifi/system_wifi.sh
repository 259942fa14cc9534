#!/usr/bin/env bash
# Two simulated routers without daemons: a stand-in daemon (wifi-sim-client
# listen) subscribes inside router A, events come in through `routersim wifi`,
# and router B publishes a key and makes A an offer over the shared air.
set -u

skip() { echo "SKIP: $*"; exit 77; }

SRC=${KORVEX_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# The tree this test was built in, which is also the one the routers mount.
export KORVEX_BUILD_DIR=${KORVEX_TEST_BUILD_DIR:-${KORVEX_BUILD_DIR:-$SRC/build}}
RS=$SRC/sim/routersim
CLIENT=${WIFI_SIM_CLIENT:-$KORVEX_BUILD_DIR/tests/wifi/wifi-sim-client}
unset KORVEX_WIFI_SIM_ROOT

[ -x "$RS" ] || skip "sim/routersim is not there"
[ -x "$CLIENT" ] || skip "$CLIENT is not built"
if [ "$(id -u)" -eq 0 ]; then
  unshare --mount --net --pid --fork true 2>/dev/null || skip "no namespaces here (even as root)"
else
  unshare -Ur --mount --net --pid --fork true 2>/dev/null || skip "needs root or user namespaces"
fi

export ROUTERSIM_DIR
ROUTERSIM_DIR=$(mktemp -d /tmp/rs-wifi.XXXXXX)
A=wifia
B=wifib
MAC_A=02:00:00:00:0a:01
MAC_B=02:00:00:00:0b:01
LISTENER=

cleanup() {
  [ -n "$LISTENER" ] && kill "$LISTENER" 2>/dev/null
  "$RS" down "$A" >/dev/null 2>&1
  "$RS" down "$B" >/dev/null 2>&1
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }

# hexpad TEXT N: TEXT as hex, zero-padded to N bytes.
hexpad() {
  local h
  h=$(printf '%s' "$1" | od -An -tx1 | tr -d ' \n')
  while [ ${#h} -lt $(($2 * 2)) ]; do h+=00; done
  printf '%s' "$h"
}
zeros() { hexpad "" "$1"; }

# expect_event REGEX-TAIL: waits for the listener's line for one event.
expect_event() {
  if "$RS" wait "$A" /tmp/wifi-events "^event $1\$" --timeout 10 >/dev/null; then
    ok "event $1"
  else
    fail "no line 'event $1' in A's /tmp/wifi-events"
    cat "$("$RS" root "$A")/tmp/wifi-events"
  fi
}

inject() {
  "$RS" wifi "$A" "$@" || fail "routersim wifi $A $* exited $?"
}

"$RS" up "$A" --no-daemon --no-mqtt --mac "$MAC_A" || { echo "FAIL: up $A"; exit 1; }
"$RS" up "$B" --no-daemon --no-mqtt --mac "$MAC_B" || { echo "FAIL: up $B"; exit 1; }
ROOT_A=$("$RS" root "$A")
ROOT_B=$("$RS" root "$B")

"$RS" exec "$A" -- "$CLIENT" listen /tmp/wifi-events wl0 &
LISTENER=$!
"$RS" wait "$A" /tmp/wifi-events '^ready$' --timeout 10 >/dev/null ||
  { echo "FAIL: the stand-in daemon did not subscribe in $A"; exit 1; }

# A probe whose RSSI -56 travels as the signed byte 0xC8.
inject probe --mac 02:11:22:33:44:55 --rssi -56 --node-type 2 --ssid TestMesh --model KX-1000 \
  --obssid 02:11:22:33:44:56 --mesh-ver 4
expect_event "tarnel_probe len=64 data=021122334455c802$(hexpad TestMesh 33)$(hexpad KX-1000 16)02112233445604 thread=loop"

inject probe-raw 0211223344557f
expect_event "tarnel_probe len=64 data=0211223344557f$(zeros 57) thread=loop"

inject probe-rsp --cap 02:AA:BB:CC:DD:01
expect_event "tarnel_probe_rsp len=6 data=02aabbccdd01 thread=loop"

inject bh-assoc "wl0.1 linked"
expect_event "stabh_assoc len=13 data=$(hexpad 'wl0.1 linked' 13) thread=loop"

inject event tarnel_probe --null
expect_event "tarnel_probe len=0 data=NULL thread=loop"

inject event no_such_event a1b2
expect_event "no_such_event len=2 data=a1b2 thread=loop"

# Router B publishes its key and makes A an offer; A reads both back.
KEY=$(for i in $(seq 128 255); do printf '%02x' "$i"; done)010001
BLOCK=$(for i in $(seq 0 127); do printf '%02x' $(((i * 7 + 3) % 256)); done)
"$RS" exec "$B" -- "$CLIENT" set-pubkey "$KEY" || fail "set-pubkey in $B"
got=$("$RS" exec "$A" -- "$CLIENT" get-pubkey "$MAC_B")
[ "$got" = "$KEY" ] && ok "A reads B's key" || fail "A read key '$got'"
"$RS" exec "$B" -- "$CLIENT" set-configs "$MAC_A" "$BLOCK" || fail "set-configs in $B"
expect_event "tarnel_probe_rsp len=6 data=020000000b01 thread=loop"
got=$("$RS" exec "$A" -- "$CLIENT" get-configs "$MAC_B")
[ "$got" = "$BLOCK" ] && ok "A reads B's offer" || fail "A read offer '$got'"

# An injected driver failure.
mkdir -p "$ROOT_A/etc/sim/wifi/fail" && touch "$ROOT_A/etc/sim/wifi/fail/get_configs"
"$RS" exec "$A" -- "$CLIENT" get-configs "$MAC_B" >/dev/null && fail "get-configs did not fail"
rm -f "$ROOT_A/etc/sim/wifi/fail/get_configs"

expect_ops() {
  local root=$1
  shift
  local want
  want=$(printf '%s\n' "$@")
  if [ "$(cat "$root/var/log/wifi-ops")" = "$want" ]; then
    ok "wifi-ops of $root"
  else
    fail "wifi-ops of $root:"
    diff <(printf '%s\n' "$want") "$root/var/log/wifi-ops"
  fi
}
expect_ops "$ROOT_A" \
  '{"op":"subscribe","ifname":"wl0"}' \
  '{"op":"get_pubkey","ifname":"wl0","peer":"02:00:00:00:0b:01","ok":true}' \
  '{"op":"get_configs","ifname":"wl0","cap":"02:00:00:00:0b:01","ok":true}' \
  '{"op":"get_configs","ifname":"wl0","cap":"02:00:00:00:0b:01","ok":false}'
expect_ops "$ROOT_B" \
  "{\"op\":\"set_pubkey\",\"ifname\":\"wl0\",\"n\":\"${KEY:0:256}\",\"e\":\"010001\"}" \
  "{\"op\":\"set_configs\",\"ifname\":\"wl0\",\"peer\":\"02:00:00:00:0a:01\",\"data\":\"$BLOCK\"}"

# Once the subscriber is gone, events are dropped with a syslog line.
inject event quit --null
wait "$LISTENER"
LISTENER=
err=$("$RS" wifi "$A" probe-rsp --cap "$MAC_B" 2>&1 >/dev/null)
rc=$?
[ $rc -eq 1 ] && ok "no subscriber: exit 1" || fail "no subscriber: exit $rc"
[ "$err" = "event tarnel_probe_rsp dropped: no subscriber" ] || fail "stderr was '$err'"
"$RS" wait "$A" /var/log/messages 'user\.warn[a-z]* wifi-sim(\[[0-9]+\])?: event tarnel_probe_rsp dropped: no subscriber' \
  --timeout 5 >/dev/null && ok "drop logged" || fail "no drop line in A's syslog"

if [ $failures -ne 0 ]; then
  echo "$failures failure(s); routers left under $ROUTERSIM_DIR"
  exit 1
fi
cleanup
trap - EXIT
rm -rf "$ROUTERSIM_DIR"
echo "PASS"
