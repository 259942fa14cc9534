#!/usr/bin/env bash
# Command line, exit statuses and start-up failures of the daemon.
. "$(dirname "$0")/lib.sh"

D=/usr/sbin/korvex-discovery
USAGE=$(printf '%s [OPTION]\n\t -i: ifname used by mesh optimize \n\t -m: netmode, whc_cap/whc_re or others\n\t -v: mesh version\n\t -h: print this message\n' "$D" | od -An -c)

up r1 --no-daemon

# run ARGS...: the daemon run in the router, its stdout in $OUT, status in $RC.
run() {
	OUT=$(rs exec r1 -- "$D" "$@" 2>/dev/null | od -An -c)
	RC=${PIPESTATUS[0]}
}

run -h
expect_eq "-h status" "$RC" 255
expect_eq "-h usage text" "$OUT" "$USAGE"
run -x
expect_eq "unknown option status" "$RC" 255
expect_eq "unknown option usage" "$OUT" "$USAGE"
run -v 3 -i
expect_eq "-i as last word status" "$RC" 255
expect_eq "-i as last word usage" "$OUT" "$USAGE"

for m in whc_re2 whc WHC_CAPX ""; do
	OUT=$(rs exec r1 -- "$D" -m "$m" 2>/dev/null)
	RC=$?
	expect_eq "-m '$m' status" "$RC" 255
	expect_eq "-m '$m' text" "$OUT" "Unknown netmode $m"
done

# An interface name that does not fit 31 characters and its terminator is
# refused, not cut.
LONG=abcdefghijklmnopqrstuvwxyz012345
OUT=$(rs exec r1 -- "$D" -i "$LONG" 2>/dev/null)
RC=$?
expect_eq "-i of 32 characters status" "$RC" 255
case $OUT in
"ifname $LONG too long, at most 31 characters"$'\n'"$D [OPTION]"*) pass "-i of 32 characters refused with usage" ;;
*) fail "-i of 32 characters: [$OUT]" ;;
esac

# No bus to connect to: the log line, and 255.
rm -f "$(rs root r1)/var/run/ubus.sock"
rs exec r1 -- "$D" -v 3 >/dev/null 2>&1
expect_eq "no bus status" "$?" 255
expect_log r1 'daemon\.err korvex-discovery\[[0-9]+\]: Failed to connect to ubus'
rs down r1

# RE netmode, any case: node-type-0 reports are dropped, others kept.
up r2 --daemon-args "-m WHC_RE -v 3 -i $(printf 'x%.0s' $(seq 31))"
call r2 update_agent '{"mac":"02:00:00:00:00:01","rssi":90,"node_type":0,"ssid":"s","model":"m","need_sync":1}'
expect_eq "RE: node type 0 call status" "$RC" 0
call r2 update_agent '{"mac":"02:00:00:00:00:02","rssi":10,"node_type":1,"ssid":"s","model":"m","need_sync":1}'
call r2 status
expect_eq "RE: only node type 1 listed" "$(json 'r["count"]')" 1
expect_eq "RE: the listed one" "$(json 'r["agents"][0]["mac"]')" "02:00:00:00:00:02"
expect_eq "SIGTERM ends with 0" "$(rs stop r2)" 0

# lanapmode works as a CAP: node type 0 is kept.
up r3 --daemon-args "-m LanApMode -v x"
call r3 update_agent '{"mac":"02:00:00:00:00:03","rssi":41,"node_type":0,"ssid":"s","model":"m","need_sync":1}'
call r3 status
expect_eq "lanapmode: node type 0 kept" "$(json 'r["count"]')" 1

# A subscription the library refuses: both log lines, 255.
rs stop r3 >/dev/null
mkdir -p "$(rs root r3)/etc/sim/wifi/fail"
touch "$(rs root r3)/etc/sim/wifi/fail/subscribe"
rs start r3 --timeout 5 >/dev/null 2>&1
expect_log r3 'wlanifIfnameToFamilyName failed ifname: wl0'
expect_log r3 'Failed to subscribe probe event'
st=$(cat "$(rs root r3)/var/run/sim/daemon.status" 2>/dev/null)
expect_eq "refused subscription status" "$st" 255

finish
