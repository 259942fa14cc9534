#!/usr/bin/env bash
# The DFS channel availability check around add_node and del_node: the mesh
# script turns CAC off while a node is added on a DFS channel and on again
# once no node is connecting, only on these transitions; the LED and the
# mesh lock follow.
. "$(dirname "$0")/lib.sh"

N1=02:11:22:33:55:01
N2=02:11:22:33:55:02
N3=02:11:22:33:55:03
N4=02:11:22:33:55:04

up cap --mac 02:00:00:00:0c:01
ROOT=$("$RS" root cap)
CALLS=$ROOT/var/log/platform-calls
LOCK=$ROOT/var/run/brisd.lock
mkdir -p "$ROOT/etc/sim/chanvoy"
channel() { printf '%s' "$1" >"$ROOT/etc/sim/chanvoy/get_chan_5g"; }
calls() { cat "$CALLS"; }
nl=$'\n'
Q='["/sbin/chanvoy.sh","get_chan_5g"]'
OFF='["/usr/sbin/vorlink.sh","cac_ctrl","disable"]'
ON='["/usr/sbin/vorlink.sh","cac_ctrl","enable"]'
MOD='["/usr/sbin/vorlink.sh","channel_modify"]'
FIN='["lumask","mesh_finish"]'

# Channels outside the DFS range, and answers that are no channel: the
# channel is asked, nothing else runs.
for ch in 36 48 149 165; do
	channel "$ch$nl"
	empty_logs cap platform-calls
	expect_call "add_node on channel $ch" 0 "" cap add_node "{\"mac\":\"$N1\",\"locate\":\"x\"}"
	check_eq "channel $ch: only the channel query" "$Q" "$(calls)"
done
channel "166$nl"
expect_call "add_node, channel 166" 0 "" cap add_node "{\"mac\":\"$N1\",\"locate\":\"x\"}"
log_for cap "daemon\.err ${D}invalid channel number 166$" "channel 166 is invalid"
channel ""
expect_call "add_node, no channel answer" 0 "" cap add_node "{\"mac\":\"$N1\",\"locate\":\"x\"}"
log_for cap "daemon\.err ${D}/sbin/chanvoy\.sh get_chan_5g failed!$" "empty channel answer logged"
check_eq "no CAC change on a non-DFS or unknown channel" 0 "$(count cap /var/log/platform-calls 'cac_ctrl|channel_modify')"

# DFS channel 52: CAC off, then the channel change, in this order.
channel "52$nl"
empty_logs cap platform-calls messages
expect_call "add_node on channel 52" 0 "" cap add_node "{\"mac\":\"$N2\",\"locate\":\"x\"}"
check_eq "channel 52: CAC off and channel change" "$Q$nl$OFF$nl$MOD" "$(calls)"
log_for cap "daemon\.info ${D}/usr/sbin/vorlink\.sh cac_ctrl disable$" "CAC command logged"
check_eq "the node went to the driver" "$(suitmacs 2 $N2)" "$(last_suitmacs cap)"
# CAC is already off: only the channel change.
channel "144$nl"
empty_logs cap platform-calls
expect_call "add_node on channel 144" 0 "" cap add_node "{\"mac\":\"$N3\",\"locate\":\"x\"}"
check_eq "channel 144: CAC stays off, channel change again" "$Q$nl$MOD" "$(calls)"

# The button takes the mesh lock for a discovered node.
expect_call "agent report" 0 "" cap update_agent "$(agent $N4 60 1 2)"
expect_call "start_mesh" 0 "" cap start_mesh
wait_for cap /var/log/platform-calls '^\["lumask","meshing"\]$' "pairing pattern on the LED"
check "the daemon holds the mesh lock" [ -s "$LOCK" ]
OWN=$(tr -d '\0' <"$LOCK")

# del_node while no node is connecting and the lock is the daemon's: LED
# off, CAC on, lock released, in this order; then the DEL.
empty_logs cap platform-calls messages
expect_call "del_node N2" 0 "" cap del_node "{\"mac\":\"$N2\"}"
check_eq "LED off, then CAC on" "$FIN$nl$ON" "$(calls)"
log_for cap "daemon\.info ${D}korvex_delnode: no node is connecting, led off$" "led-off line"
log_for cap "daemon\.info ${D}/usr/sbin/vorlink\.sh cac_ctrl enable$" "CAC on logged"
check "mesh lock released" [ ! -e "$LOCK" ]
check_eq "DEL of N2" "$(suitmacs 1 $N2)" "$(last_suitmacs cap)"
# CAC is on already: another del_node turns only the LED off.
empty_logs cap platform-calls
expect_call "del_node N3" 0 "" cap del_node "{\"mac\":\"$N3\"}"
check_eq "no second CAC on" "$FIN" "$(calls)"

# Another process holds the lock: del_node leaves the LED, CAC and the lock
# alone, and still takes the node off the driver's list.
channel "100$nl"
empty_logs cap platform-calls
expect_call "add_node on channel 100" 0 "" cap add_node "{\"mac\":\"$N3\",\"locate\":\"x\"}"
check_eq "CAC off again after it was on" "$Q$nl$OFF$nl$MOD" "$(calls)"
foreign_lock "$LOCK" "$OWN"
cp "$LOCK" "$ROUTERSIM_DIR/lock.before"
empty_logs cap platform-calls
expect_call "del_node N3 under a foreign lock" 0 "" cap del_node "{\"mac\":\"$N3\"}"
check_eq "no LED, no CAC command under a foreign lock" "" "$(calls)"
check "foreign lock untouched" cmp -s "$LOCK" "$ROUTERSIM_DIR/lock.before"
check_eq "DEL of N3" "$(suitmacs 1 $N3)" "$(last_suitmacs cap)"

check_eq "daemon ends with status 0" 0 "$("$RS" stop cap)"
no_sanitizer cap # leaks are reported at exit
finish
