#!/usr/bin/env bash
# Configuration requests of node-type-2 REs: on a ready CAP the offer and the
# status init; on a CAP that is not ready the LED, CAC, lock and CAP-script
# sequence and its failure; with the mesh lock held elsewhere; and once a
# CAP initialisation has succeeded, no light-on before the next one.
. "$(dirname "$0")/lib.sh"
require_sim

CAP_MAC=02:00:00:00:0c:01
RE1=02:00:00:00:0e:01
RE2=02:00:00:00:0e:02
RE6=02:00:00:00:0e:06
hex() { echo "$1" | tr -d : | tr a-f A-F; }

up cap --mac $CAP_MAC
CAP=$("$RS" root cap)
M=/var/log/messages
P=/var/log/platform-calls

# The CAP script as a test sees it: it notes whether the mesh lock was held
# while it ran and, when /tmp/init_cap_initialises exists, initialises the
# router as a real CAP initialisation would. Then the stand-in runs as ever.
mv "$CAP/usr/sbin/vorlink.sh" "$CAP/usr/sbin/vorlink.sim"
cat >"$CAP/usr/sbin/vorlink.sh" <<'SH'
#!/bin/sh
if [ "$1" = init_cap ]; then
	if [ -s /var/run/brisd.lock ]; then echo held >>/tmp/lock-at-init-cap; else echo free >>/tmp/lock-at-init-cap; fi
	[ -e /tmp/init_cap_initialises ] && uci set quorvane.common.INITTED=YES && uci commit quorvane
fi
. /usr/sbin/vorlink.sim
SH
chmod +x "$CAP/usr/sbin/vorlink.sh"

request() { "$RS" wifi cap probe --mac "$1" --rssi 60 --node-type 2 --ssid re-ssid --model KX-RE --mesh-ver 4 >/dev/null; }
add_node() { quiet "$RS" exec cap -- ubus call korvex-discovery add_node "{\"mac\":\"$1\",\"locate\":\"$2\"}"; }
restart() {
	rs_stop cap >/dev/null
	fresh_logs cap
	rm -f "$CAP/tmp/lock-at-init-cap"
	check "$1" quiet rs_start cap
}

# --- a ready configuration -------------------------------------------------
newkey re1 $RE1
newkey re2 $RE2
newkey re6 $RE6
add_node $RE1 Office
fresh_logs cap
request $RE1
wait_for cap /var/log/mqtt-calls "^\\{\"mac\":\"$RE1\",\"status\":1\\}\$" 10 "status init reported to cloud sync"
check "the offer went to the driver before the status" in_order cap /var/log/wifi-ops \
	"\"op\":\"get_pubkey\",\"ifname\":\"wl0\",\"peer\":\"$RE1\",\"ok\":true" \
	"\"op\":\"set_configs\",\"ifname\":\"wl0\",\"peer\":\"$RE1\""
check_line "the mesh script hears of the status" "$CAP$P" \
	"[\"/usr/sbin/vorlink.sh\",\"mesh_status\",\"$(hex $RE1)\",\"init\"]"
check "the status change at daemon.err, the report at daemon.info" in_order cap $M \
	"$(dlog daemon.err "korvex_re_status_change mac: $RE1 status init")" \
	"$(dlog daemon.info "ubus call qv_info_sync_mqtt re_status '\\{\"mac\":\"$RE1\", \"status\":1\\}', succeed!!")"
o=$("$OFFER_TOOL" open "$ROUTERSIM_DIR/keys/re1" "$AIR/$RE1/offers/$CAP_MAC")
check_match "the offer carries the node's label" '^locate=Office$' "$o"
absent cap $M 'do cap init!' "a ready CAP is not initialised again"
absent cap $P '"lumask","meshing"' "no pairing LED"

# a request from a MAC that is not on the node list: offer, no status
request $RE6
wait_for cap /var/log/wifi-ops "\"op\":\"set_configs\",\"ifname\":\"wl0\",\"peer\":\"$RE6\"" 10 \
	"an unlisted RE gets the offer"
settle cap
absent cap /var/log/mqtt-calls "$RE6" "but no status report"
absent cap $P "mesh_status\",\"$(hex $RE6)\"" "and no mesh script status"
check_match "its offer has no label element" '^types=1,2,3,4,6$' \
	"$("$OFFER_TOOL" open "$ROUTERSIM_DIR/keys/re6" "$AIR/$RE6/offers/$CAP_MAC")"

# --- backhaul not configured: the CAP initialisation runs and fails -------
uci_set cap misc.backhauls.backhaul_5g_ap_iface=wl9
restart "the cap restarts without a backhaul"
add_node $RE1 Office
request $RE1
wait_for cap $M "$(dlog daemon.info 'cap init, light-off!$')" 15 "the request ends with light-off"
check "the syslog sequence" in_order cap $M \
	"$(dlog daemon.info 'add mesh node while bh not initted, light-on before cap init!$')" \
	"$(dlog daemon.info 'do cap init!$')" \
	"$(dlog daemon.err 'backhaul not configured!$')" \
	"$(dlog daemon.err 'korvex_cap_init failed!$')" \
	"$(dlog daemon.info 'cap init, light-off!$')"
check "the platform sequence: LED, CAC off, CAP script, CAC on, LED" in_order cap $P \
	'^\["lumask","meshing"\]$' \
	'^\["/usr/sbin/vorlink.sh","cac_ctrl","disable"\]$' \
	'^\["/usr/sbin/vorlink.sh","init_cap","1"\]$' \
	'^\["/usr/sbin/vorlink.sh","cac_ctrl","enable"\]$' \
	'^\["lumask","mesh_finish"\]$'
check_eq "the mesh lock was held while the CAP script ran" held "$(cat "$CAP/tmp/lock-at-init-cap" 2>/dev/null)"
check "and released afterwards" [ ! -e "$CAP/var/run/brisd.lock" ]
absent cap /var/log/wifi-ops '"op":"set_configs"' "no offer"
absent cap /var/log/mqtt-calls . "no status"

# --- the mesh lock held by another process ---------------------------------
restart "the cap restarts (still without a backhaul)"
add_node $RE1 Office
printf '%s\n' "$(now)" >"$CAP/var/run/brisd.lock"
cp "$CAP/var/run/brisd.lock" "$ROUTERSIM_DIR/lock.before"
request $RE1
wait_for cap $M "$(dlog daemon.info 'cap init, light-off!$')" 10 "the request ends with light-off"
check "the lock failure comes before it" in_order cap $M \
	"$(dlog daemon.info 'add mesh node while bh not initted, light-on before cap init!$')" \
	"$(dlog daemon.info 'do cap init!$')" \
	"$(dlog daemon.err 'korvex mesh do lock failed!$')" \
	"$(dlog daemon.info 'cap init, light-off!$')"
absent cap $P 'cac_ctrl|init_cap' "CAC and the CAP script untouched"
check "the LED on, then back to finished" in_order cap $P '^\["lumask","meshing"\]$' '^\["lumask","mesh_finish"\]$'
check "the foreign lock is left as it was" cmp -s "$CAP/var/run/brisd.lock" "$ROUTERSIM_DIR/lock.before"
rm -f "$CAP/var/run/brisd.lock"

# --- a successful CAP initialisation, then another one ---------------------
rs_stop cap >/dev/null
uci_set cap misc.backhauls.backhaul_5g_ap_iface=wl0.1
uci_set cap quorvane.common.INITTED=NO
: >"$CAP/tmp/init_cap_initialises"
restart "the cap restarts uninitialised"
add_node $RE1 Office
add_node $RE2 Hall
request $RE1
wait_for cap /var/log/mqtt-calls "\"mac\":\"$RE1\",\"status\":1" 15 "status init after the CAP initialisation"
check "light-on, the CAP initialisation, success" in_order cap $M \
	"$(dlog daemon.info 'add mesh node while bh not initted, light-on before cap init!$')" \
	"$(dlog daemon.info 'do cap init!$')" \
	"$(dlog daemon.info 'korvex_cap_init succeed!$')"
check "the offer follows the initialisation" in_order cap /var/log/wifi-ops \
	"\"op\":\"set_configs\",\"ifname\":\"wl0\",\"peer\":\"$RE1\""
check_eq "the lock was held for the CAP script" held "$(cat "$CAP/tmp/lock-at-init-cap")"
check "and released after it" [ ! -e "$CAP/var/run/brisd.lock" ]
absent cap $P 'cac_ctrl","enable' "CAC stays disabled after a successful initialisation"
check_eq "the router is initialised now" YES "$("$RS" exec cap -- uci -q get quorvane.common.INITTED)"

# Not ready again: the address became unreadable (valid copy dropped) and
# the router reads as uninitialised.
uci_set cap network.lan.ipaddr=bogus
quiet "$RS" exec cap -- ubus call korvex-discovery ip_changed
uci_set cap network.lan.ipaddr=192.168.77.1
uci_set cap quorvane.common.INITTED=NO
fresh_logs cap
: >"$CAP/tmp/lock-at-init-cap"
request $RE2
wait_for cap /var/log/mqtt-calls "\"mac\":\"$RE2\",\"status\":1" 15 "the second request is served"
check "the CAP was initialised again" in_order cap $M "$(dlog daemon.info 'do cap init!$')" \
	"$(dlog daemon.info 'korvex_cap_init succeed!$')"
absent cap $M 'light-on before cap init' "no light-on line once the backhaul was initialised"
absent cap $P '"lumask","(meshing|mesh_finish)"' "no pairing LED change around it"
absent cap $P 'cac_ctrl' "CAC already off: the script is not run again"
check_match "the second node's offer has its label" '^locate=Hall$' \
	"$("$OFFER_TOOL" open "$ROUTERSIM_DIR/keys/re2" "$AIR/$RE2/offers/$CAP_MAC")"

finish
