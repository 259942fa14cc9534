#!/usr/bin/env bash
# Mesh init on a CAP as the driver and the platform see it: the published
# key, the driver's join list from the suite nodes (or two clears without
# any), a suite CAP that is not initialised refusing to run, the same on an
# RE running on, and a driver that rejects the key.
. "$(dirname "$0")/lib.sh"
require_sim

CAP_MAC=02:00:00:00:0c:01
S1=02:00:00:00:5a:01
S1_OB=02:00:00:00:5a:11
S2=02:00:00:00:5a:02

# suites ROUTER: two suite peers, the first with a second interface.
suites() {
	set_answer "$1" ostrel/mesh_suites $'2\n'
	set_answer "$1" tolvik/peer1.wl0 "$S1"$'\n'
	set_answer "$1" tolvik/peer1.wl2 "$S1_OB"$'\n'
	set_answer "$1" tolvik/peer2.wl0 "$S2"$'\n'
}

# --- a CAP with two suite peers -----------------------------------------
up cap --mac $CAP_MAC --no-daemon
CAP=$("$RS" root cap)
suites cap
check "cap starts with suite peers" quiet rs_start cap
OPS=$CAP/var/log/wifi-ops

check_match "the key goes to the driver first, on wl0, 1024-bit modulus, e 010001" \
	'^\{"op":"set_pubkey","ifname":"wl0","n":"[0-9a-f]{256}","e":"010001"\}$' "$(head -n 1 "$OPS")"
PUB=$AIR/$CAP_MAC/pubkey
check_eq "air/<cap mac>/pubkey is 131 bytes" 131 "$(stat -c %s "$PUB" 2>/dev/null)"
check_eq "the published key ends 01 00 01" 010001 "$(tail -c 3 "$PUB" | od -An -tx1 | tr -d ' \n')"
n_ops=$(sed -n '1s/.*"n":"\([0-9a-f]*\)".*/\1/p' "$OPS")
check_eq "the published modulus is the one handed to the driver" "$n_ops" \
	"$(head -c 128 "$PUB" | od -An -tx1 -v | tr -d ' \n')"
check_eq "the modulus has its top bit set (a full 1024-bit key)" 1 \
	"$(($(head -c 1 "$PUB" | od -An -tu1) >= 128))"
check "join list: CLR, then ADD of the suite MACs in peer order" in_order cap /var/log/wifi-ops \
	'^\{"op":"set_suitmacs","ifname":"wl0","action":3,"macs":\[\]\}$' \
	"^\\{\"op\":\"set_suitmacs\",\"ifname\":\"wl0\",\"action\":2,\"macs\":\\[\"$S1\",\"$S1_OB\",\"$S2\"\\]\\}\$"
check_eq "two join-list updates at start" 2 "$(count cap /var/log/wifi-ops '"op":"set_suitmacs"')"
M=$CAP/var/log/messages
check "suite peer 1 logged with its second interface" grep -Eq \
	"$(dlog daemon.info "suit mac\\[0\\] = $S1, obssid = $S1_OB")" "$M"
check "suite peer 2 logged without one" grep -Eq "$(dlog daemon.info "suit mac\\[1\\] = $S2, obssid = null")" "$M"
check "suite count logged" grep -Eq "$(dlog daemon.info 'Suit nodes 2')" "$M"
check "tolvik asked for both peers' interfaces" in_order cap /var/log/platform-calls \
	'^\["ostrel","mesh_suites"\]$' '^\["tolvik","peer1","wl0"\]$' '^\["tolvik","peer1","wl2"\]$' \
	'^\["tolvik","peer2","wl0"\]$' '^\["tolvik","peer2","wl2"\]$'
check "the discovery bus object is there" quiet "$RS" exec cap -- ubus call korvex-discovery status

: >"$OPS"
check_eq "a normal stop exits 0" 0 "$(rs_stop cap)"
check_line "shutdown empties the driver's join list" "$OPS" \
	'{"op":"set_suitmacs","ifname":"wl0","action":3,"macs":[]}'
check "shutdown with the lock free: LED to finished" grep -Fqx '["lumask","mesh_finish"]' \
	"$CAP/var/log/platform-calls"

# --- no suites: two clears and "suitmacs is null!" ---------------------
: >"$OPS"
: >"$M"
rm -f "$CAP/etc/sim/ostrel/mesh_suites"
check "cap starts without suites" quiet rs_start cap
check_eq "two CLR records, nothing else for the join list" \
	$'{"op":"set_suitmacs","ifname":"wl0","action":3,"macs":[]}\n{"op":"set_suitmacs","ifname":"wl0","action":3,"macs":[]}' \
	"$(grep '"op":"set_suitmacs"' "$OPS")"
check "\"suitmacs is null!\" at daemon.info" grep -Eq "$(dlog daemon.info 'suitmacs is null!$')" "$M"
check "\"Not meshSuites, return!\" at daemon.info" grep -Eq "$(dlog daemon.info 'Not meshSuites, return!$')" "$M"
rs_stop cap >/dev/null

# --- a suite CAP that is not initialised refuses to start -------------
: >"$M"
suites cap
uci_set cap quorvane.common.INITTED=NO
out=$(rs_start cap --timeout 10 2>&1)
check_eq "routersim start fails" 1 $?
check_match "routersim says the daemon exited 255" 'exited with status 255' "$out"
check_eq "the supervisor's status is 255" 255 "$(cat "$CAP/var/run/sim/daemon.status" 2>/dev/null)"
check "\"cap node at suite mode, not initted, exit!\" at daemon.err" grep -Eq \
	"$(dlog daemon.err 'cap node at suite mode, not initted, exit!$')" "$M"
check_eq "stop of the ended daemon says not running" "not running" "$(rs_stop cap)"
check_not "no bus object" quiet "$RS" exec cap -- ubus call korvex-discovery status

# --- the same on an RE runs on ------------------------------------------
up re --netmode whc_re --no-daemon
suites re
check "a suite RE that is not initialised starts" quiet rs_start re
check_eq "the RE is not initialised" NO "$("$RS" exec re -- uci -q get quorvane.common.INITTED)"
check_not "no refusal on the RE" grep -q 'not initted, exit' "$("$RS" root re)/var/log/messages"

# --- the driver rejects the key -----------------------------------------
up cap2 --no-daemon
C2=$("$RS" root cap2)
mkdir -p "$C2/etc/sim/wifi/fail" && : >"$C2/etc/sim/wifi/fail/set_pubkey"
check_not "a cap whose driver rejects the key does not start" quiet rs_start cap2 --timeout 10
check "the key failure is logged, then the init failure" in_order cap2 /var/log/messages \
	"$(dlog daemon.err 'set pubkey to wifi driver failed for wl0!$')" \
	"$(dlog daemon.err 'korvex_mesh_init failed!$')"
check_eq "exit status 255" 255 "$(cat "$C2/var/run/sim/daemon.status" 2>/dev/null)"

finish
