#!/usr/bin/env bash
# Command line, exit statuses and start-up failures of the daemon.
. "$(dirname "$0")/../sim/lib.sh"
require_routersim

D=/usr/sbin/korvex-discovery
USAGE=$(printf '%s [OPTION]\n\t -i: ifname used by mesh optimize \n\t -m: netmode, whc_cap/whc_re or others\n\t -v: mesh version\n\t -h: print this message\n\t -d: debug log from the start\n' "$D" | od -An -c)

up r1 --no-daemon

# run ARGS...: the daemon run in the router, its stdout in $OUT, status in $RC.
run() {
	OUT=$("$RS" exec r1 -- "$D" "$@" 2>/dev/null | od -An -c)
	RC=${PIPESTATUS[0]}
}

run -h
check_eq "-h status" 255 "$RC"
check_eq "-h usage text" "$USAGE" "$OUT"
run -x
check_eq "unknown option status" 255 "$RC"
check_eq "unknown option usage" "$USAGE" "$OUT"
run -v 3 -i
check_eq "-i as last word status" 255 "$RC"
check_eq "-i as last word usage" "$USAGE" "$OUT"

for m in whc_re2 whc WHC_CAPX ""; do
	OUT=$("$RS" exec r1 -- "$D" -m "$m" 2>/dev/null)
	RC=$?
	check_eq "-m '$m' status" 255 "$RC"
	check_eq "-m '$m' text" "Unknown netmode $m" "$OUT"
done

# An interface name that does not fit 31 characters and its terminator is
# refused, not cut.
LONG=abcdefghijklmnopqrstuvwxyz012345
OUT=$("$RS" exec r1 -- "$D" -i "$LONG" 2>/dev/null)
RC=$?
check_eq "-i of 32 characters status" 255 "$RC"
case $OUT in
"ifname $LONG too long, at most 31 characters"$'\n'"$D [OPTION]"*) ok "-i of 32 characters refused with usage" ;;
*) bad "-i of 32 characters: [$OUT]" ;;
esac

# No bus to connect to: the log line, and 255.
rm -f "$("$RS" root r1)/var/run/ubus.sock"
"$RS" exec r1 -- "$D" -v 3 >/dev/null 2>&1
check_eq "no bus status" 255 "$?"
check_log r1 'daemon\.err korvex-discovery\[[0-9]+\]: Failed to connect to ubus'
"$RS" down r1

# RE netmode, any case: node-type-0 reports are dropped, others kept.
up r2 --daemon-args "-m WHC_RE -v 3 -i $(printf 'x%.0s' $(seq 31))"
bus_call r2 update_agent '{"mac":"02:00:00:00:00:01","rssi":90,"node_type":0,"ssid":"s","model":"m","need_sync":1}'
check_eq "RE: node type 0 bus_call status" 0 "$RC"
bus_call r2 update_agent '{"mac":"02:00:00:00:00:02","rssi":10,"node_type":1,"ssid":"s","model":"m","need_sync":1}'
bus_call r2 status
check_eq "RE: only node type 1 listed" 1 "$(reply_json 'r["count"]')"
check_eq "RE: the listed one" "02:00:00:00:00:02" "$(reply_json 'r["agents"][0]["mac"]')"
check_eq "SIGTERM ends with 0" 0 "$("$RS" stop r2)"

# lanapmode works as a CAP: node type 0 is kept.
up r3 --daemon-args "-m LanApMode -v x"
bus_call r3 update_agent '{"mac":"02:00:00:00:00:03","rssi":41,"node_type":0,"ssid":"s","model":"m","need_sync":1}'
bus_call r3 status
check_eq "lanapmode: node type 0 kept" 1 "$(reply_json 'r["count"]')"

# A subscription the library refuses: both log lines, 255.
"$RS" stop r3 >/dev/null
mkdir -p "$("$RS" root r3)/etc/sim/wifi/fail"
touch "$("$RS" root r3)/etc/sim/wifi/fail/subscribe"
"$RS" start r3 --timeout 5 >/dev/null 2>&1
check_log r3 'wlanifIfnameToFamilyName failed ifname: wl0'
check_log r3 'Failed to subscribe probe event'
st=$(cat "$("$RS" root r3)/var/run/sim/daemon.status" 2>/dev/null)
check_eq "refused subscription status" 255 "$st"

finish_with_logs
