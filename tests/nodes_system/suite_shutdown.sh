#!/usr/bin/env bash
# Suite nodes named by the platform at start (ostrel mesh_suites, tolvik
# peerN wl0/wl2): their ADD at start, del_node keeping them, add_node
# keeping their kind; a suite CAP that is not initialised refuses to run;
# shutdown empties the driver's join list and releases the mesh lock unless
# another process holds it.
. "$(dirname "$0")/lib.sh"

S1=02:00:00:00:5e:01
O1=06:00:00:00:5e:01
S2=02:00:00:00:5e:02
T1=02:11:22:33:77:01

up cap --mac 02:00:00:00:0c:01 --no-daemon
ROOT=$("$RS" root cap)
LOCK=$ROOT/var/run/brisd.lock
mkdir -p "$ROOT/etc/sim/ostrel" "$ROOT/etc/sim/tolvik"
printf '4\n' >"$ROOT/etc/sim/ostrel/mesh_suites"
printf '%s\n' ${S1^^} >"$ROOT/etc/sim/tolvik/peer1.wl0" # the tool's case is the tool's
printf '%s\n' $O1 >"$ROOT/etc/sim/tolvik/peer1.wl2"
printf '%s\n' $S2 >"$ROOT/etc/sim/tolvik/peer2.wl0" # no second interface
printf '%s\n' $S1 >"$ROOT/etc/sim/tolvik/peer3.wl0" # the same node again
# peer4 answers nothing: loading stops there.

# --- a suite CAP that is not initialised ends at start.
"$RS" exec cap -- sh -c 'uci set quorvane.common.INITTED=NO && uci commit quorvane'
check_not "start refused while not initialised" quiet "$RS" start cap --timeout 10
log_for cap "daemon\.err ${D}cap node at suite mode, not initted, exit!$" "suite CAP not initialised logged"
"$RS" exec cap -- sh -c 'uci set quorvane.common.INITTED=YES && uci commit quorvane'
empty_logs cap messages wifi-ops

# --- start: CLR, then one ADD with every suite MAC.
check "daemon starts" "$RS" start cap
check_eq "join list at start: CLR, then the suite ADD" \
	"$(suitmacs 3)"$'\n'"$(suitmacs 2 $S1 $O1 $S2)" "$(grep -F set_suitmacs "$ROOT/var/log/wifi-ops")"
log_for cap "daemon\.info ${D}suit mac\[0\] = $S1, obssid = $O1$" "peer 1 with its obssid"
log_for cap "daemon\.info ${D}suit mac\[1\] = $S2, obssid = null$" "peer 2 without obssid"
log_for cap "daemon\.err ${D}duplicate suit mac: $S1$" "peer 3 is a duplicate"
log_for cap "daemon\.err ${D}tolvik peer4 wl0 2>/dev/null failed, maybe suitmacs not set!$" "peer 4 stops the loading"
log_for cap "daemon\.info ${D}Suit nodes 2$" "two suite nodes"

# --- del_node of a suite node (by its MAC or its obssid): status 0, kept,
# nothing sent to the driver.
ops=$(wc -l <"$ROOT/var/log/wifi-ops")
expect_call "del_node of suite node 1" 0 "" cap del_node "{\"mac\":\"$S1\"}"
log_for cap "daemon\.info ${D}$S1 is not tmp node, don't del!$" "suite node kept"
expect_call "del_node of suite node 1 by its obssid" 0 "" cap del_node "{\"mac\":\"$O1\"}"
log_for cap "daemon\.info ${D}$O1 is not tmp node, don't del!$" "found by its obssid, kept"
expect_call "del_node of suite node 1 again" 0 "" cap del_node "{\"mac\":\"$S1\"}"
mark cap
check_eq "still a suite node, never 'not exist'" 0 "$(count cap /var/log/messages 'is not exist')"
check_eq "nothing sent to the driver" "$ops" "$(wc -l <"$ROOT/var/log/wifi-ops")"

# --- add_node of a suite MAC updates it (ADD) and keeps it a suite node.
expect_call "add_node of suite node 2" 0 "" cap add_node "{\"mac\":\"$S2\",\"locate\":\"hall\",\"obssid\":\"06:00:00:00:5e:02\"}"
check_eq "ADD of suite node 2 with the new obssid" "$(suitmacs 2 $S2 06:00:00:00:5e:02)" "$(last_suitmacs cap)"
empty_logs cap messages
expect_call "del_node of suite node 2" 0 "" cap del_node "{\"mac\":\"$S2\"}"
log_for cap "daemon\.info ${D}$S2 is not tmp node, don't del!$" "still a suite node after add_node"

# --- shutdown with the lock free after a pairing: CLR last, LED finished,
# lock released, exit status 0.
expect_call "add a temporary node" 0 "" cap add_node "{\"mac\":\"$T1\",\"locate\":\"x\"}"
expect_call "agent" 0 "" cap update_agent "$(agent 02:11:22:33:77:02 60 1 4)"
expect_call "start_mesh takes the lock" 0 "" cap start_mesh
check "lock taken" [ -s "$LOCK" ]
empty_logs cap platform-calls
check_eq "stop: exit status 0" 0 "$("$RS" stop cap)"
check_eq "the driver's join list is emptied last" "$(suitmacs 3)"$'\n''{"op":"join_list","ifname":"wl0","ok":true,"macs":[]}' \
	"$(tail -n 2 "$ROOT/var/log/wifi-ops")"
check_line "finished pattern on the LED" "$ROOT/var/log/platform-calls" '["lumask","mesh_finish"]'
check "lock released at shutdown" [ ! -e "$LOCK" ]
no_sanitizer cap

# --- shutdown while another process holds the lock: the join list is
# emptied all the same, the LED and the lock are left alone.
empty_logs cap wifi-ops
check "daemon starts again" "$RS" start cap
check_eq "suite ADD again at the next start" "$(suitmacs 2 $S1 $O1 $S2)" "$(last_suitmacs cap)"
expect_call "add a temporary node" 0 "" cap add_node "{\"mac\":\"$T1\",\"locate\":\"x\"}"
foreign_lock "$LOCK"
cp "$LOCK" "$ROUTERSIM_DIR/lock.before"
empty_logs cap platform-calls
check_eq "stop under a foreign lock: exit status 0" 0 "$("$RS" stop cap)"
check_eq "join list emptied under a foreign lock" "$(suitmacs 3)"$'\n''{"op":"join_list","ifname":"wl0","ok":true,"macs":[]}' \
	"$(tail -n 2 "$ROOT/var/log/wifi-ops")"
check_not "no LED command under a foreign lock" grep -q lumask "$ROOT/var/log/platform-calls"
check "foreign lock untouched" cmp -s "$LOCK" "$ROUTERSIM_DIR/lock.before"
no_sanitizer cap
finish
