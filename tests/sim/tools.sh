#!/usr/bin/env bash
# The platform-tool stand-ins: one call-log line each, answers with and
# without answer files, and the uci stand-in on the default configuration.
. "$(dirname "$0")/lib.sh"
require_sim

up cap --no-daemon --no-mqtt
up re --no-daemon --no-mqtt --netmode whc_re --uci network.lan.proto=dhcp
CAP=$("$RS" root cap)
RE=$("$RS" root re)
CALLS=/var/log/platform-calls
capmac=$(cat "$CAP/etc/sim/wifi/mac")

check "boot leaves no harness uci calls in the call log" [ ! -s "$CAP$CALLS" ]

# run ROUTER CMD...: output of CMD in ROUTER (status in $RC).
run() {
	OUT=$("$RS" exec "$@")
	RC=$?
}

run cap ostrel backhaul get band
check_eq "ostrel band default" 5g "$OUT"
check_line "ostrel call logged" "$CAP$CALLS" '["ostrel","backhaul","get","band"]'
mkdir -p "$CAP/etc/sim/ostrel" && printf '2g\n' >"$CAP/etc/sim/ostrel/band"
run cap ostrel backhaul get band
check_eq "ostrel band from its answer file" 2g "$OUT"

run cap ostrel mesh_suites
check_eq "ostrel mesh_suites default" 0 "$OUT"
echo 2 >"$CAP/etc/sim/ostrel/mesh_suites"
run cap ostrel mesh_suites
check_eq "ostrel mesh_suites from its file" 2 "$OUT"

run cap ostrel init_sync
check_match "ostrel init_sync default is one JSON object" '^\{.*\}$' "$OUT"
for m in bsd ssid_2g pswd_2g mgmt_2g ssid_5g pswd_5g mgmt_5g ssid_bh pswd_bh mgmt_bh initbuf; do
	grep -q "\"$m\":" <<<"$OUT" || bad "init_sync default lacks $m"
done
check_match "init_sync default is two-band" '"bsd":0[,}]' "$OUT"
printf '{"bsd":1}' >"$CAP/etc/sim/ostrel/init_sync"
run cap ostrel init_sync
check_eq "init_sync from its file, as it stands" '{"bsd":1}' "$OUT"

run cap tolvik wl0
check_eq "tolvik IFNAME default is the router MAC" "$capmac" "$OUT"
mkdir -p "$CAP/etc/sim/tolvik"
echo 02:00:00:00:00:09 >"$CAP/etc/sim/tolvik/wl2"
run cap tolvik wl2
check_eq "tolvik IFNAME from its file" 02:00:00:00:00:09 "$OUT"
run cap tolvik peer1 wl0
check_eq "tolvik peerN default: nothing" "" "$OUT"
check_eq "tolvik peerN default: exit 1" 1 "$RC"
echo 02:00:00:00:01:01 >"$CAP/etc/sim/tolvik/peer1.wl0"
run cap tolvik peer1 wl0
check_eq "tolvik peerN from its file" "0:02:00:00:00:01:01" "$RC:$OUT"
check_line "tolvik call logged" "$CAP$CALLS" '["tolvik","peer1","wl0"]'

run cap /sbin/chanvoy.sh get_chan_5g
check_eq "chanvoy default channel" 36 "$OUT"
mkdir -p "$CAP/etc/sim/chanvoy" && echo 149 >"$CAP/etc/sim/chanvoy/get_chan_5g"
run cap /sbin/chanvoy.sh get_chan_5g
check_eq "chanvoy channel from its file" 149 "$OUT"
check_line "chanvoy call logged with its path" "$CAP$CALLS" '["/sbin/chanvoy.sh","get_chan_5g"]'

run cap /usr/sbin/vorlink.sh mesh_status 021122AABBCC connected
check_eq "vorlink exits 0 by default" 0 "$RC"
check_line "vorlink call logged" "$CAP$CALLS" '["/usr/sbin/vorlink.sh","mesh_status","021122AABBCC","connected"]'
mkdir -p "$CAP/etc/sim/vorlink" && echo 3 >"$CAP/etc/sim/vorlink/re_connect.exit"
run cap /usr/sbin/vorlink.sh re_connect ssid key psk2 192.168.77.1 5180 5g
check_eq "vorlink exit status from SUB.exit" 3 "$RC"
run cap /usr/sbin/vorlink.sh cac_ctrl 'a "quoted" \ back' $'tab\tnl\n\001' é
check_line "call log escapes JSON" "$CAP$CALLS" '["/usr/sbin/vorlink.sh","cac_ctrl","a \"quoted\" \\ back","tab\tnl\n\u0001","é"]'

# re_init on an RE sets INITTED through uci, only when it succeeds.
run re uci get quorvane.common.INITTED
check_eq "RE starts uninitialised" NO "$OUT"
mkdir -p "$RE/etc/sim/vorlink" && echo 1 >"$RE/etc/sim/vorlink/re_init.exit"
run re /usr/sbin/vorlink.sh re_init s2 p2 psk2 s5 p5 psk2 sb pb psk2 0 apsta
check_eq "failing re_init exits with its status" 1 "$RC"
check_eq "a failing re_init leaves INITTED" NO "$("$RS" exec re -- uci get quorvane.common.INITTED)"
rm "$RE/etc/sim/vorlink/re_init.exit"
run re /usr/sbin/vorlink.sh re_init_bsd s2 p2 psk2 sb pb psk2 0 apsta
check_eq "re_init_bsd exits 0" 0 "$RC"
check_eq "re_init_bsd sets INITTED=YES" YES "$("$RS" exec re -- uci get quorvane.common.INITTED)"

run cap /usr/sbin/sevrant.sh notify_wifi_bh_linked
check_line "sevrant call logged" "$CAP$CALLS" '["/usr/sbin/sevrant.sh","notify_wifi_bh_linked"]'
run cap lumask mesh_finish
check_line "lumask call logged" "$CAP$CALLS" '["lumask","mesh_finish"]'
run cap sh -c "/usr/sbin/brisd -m 1 -a 02:11:22:33:44:55 -l 'living room' &"
"$RS" wait cap "$CALLS" '^\["/usr/sbin/brisd"' --timeout 5 >/dev/null
check_line "brisd call logged" "$CAP$CALLS" '["/usr/sbin/brisd","-m","1","-a","02:11:22:33:44:55","-l","living room"]'
run cap /usr/bin/lua /usr/sbin/pelomar.lua locale c2ltLWxhYg==
check_eq "lua pelomar.lua exits 0" 0 "$RC"
check_line "lua call logged" "$CAP$CALLS" '["/usr/bin/lua","/usr/sbin/pelomar.lua","locale","c2ltLWxhYg=="]'

# uci on the default configuration
check_eq "CAP INITTED" YES "$("$RS" exec cap -- uci -q get quorvane.common.INITTED)"
check_eq "CAP NETMODE" whc_cap "$("$RS" exec cap -- uci -q get quorvane.common.NETMODE)"
check_eq "RE NETMODE" whc_re "$("$RS" exec re -- uci -q get quorvane.common.NETMODE)"
check_eq "ifname_5G" wl0 "$("$RS" exec cap -- uci -q get misc.wireless.ifname_5G)"
check_eq "ifname_2G" wl1 "$("$RS" exec cap -- uci -q get misc.wireless.ifname_2G)"
check_eq "backhaul_5g_ap_iface" wl0.1 "$("$RS" exec cap -- uci -q get misc.backhauls.backhaul_5g_ap_iface)"
check_eq "--uci sets a value before boot" dhcp "$("$RS" exec re -- uci -q get network.lan.proto)"
sec=$("$RS" exec cap -- sh -c "uci show wireless | grep -w \"ifname='wl0.1'\" | cut -d '.' -f1-2")
check_match "the backhaul section is found as the daemon looks for it" '^wireless\.@wifi-iface\[[0-9]+\]$' "$sec"
capssid=$("$RS" exec cap -- uci -q get "$sec.ssid")
check_match "its ssid is readable by that name" '.' "$capssid"
"$RS" exec cap -- uci -q get "$sec.key" >/dev/null
check_eq "and it has a key" 0 "$?"
resec=$("$RS" exec re -- sh -c "uci show wireless | grep -w \"ifname='wl0.1'\" | cut -d '.' -f1-2")
check "the RE's backhaul ssid differs from the CAP's" [ "$("$RS" exec re -- uci -q get "$resec.ssid")" != "$capssid" ]
show=$("$RS" exec cap -- uci show quorvane)
check_eq "uci show PACKAGE" "quorvane.common=common
quorvane.common.INITTED='YES'
quorvane.common.NETMODE='whc_cap'" "$show"
check_match "uci show lists every package" "^network\.lan\.ipaddr='192\.168\.77\.1'$" "$("$RS" exec cap -- uci show)"
"$RS" exec cap -- uci get quorvane.common.nothing 2>/dev/null
check_eq "uci get of a missing option exits 1" 1 "$?"
check_eq "uci -q prints no error" "" "$("$RS" exec cap -- uci -q get nopkg.x.y 2>&1)"
check_eq "uci without -q says Entry not found" "uci: Entry not found" "$("$RS" exec cap -- uci get nopkg.x.y 2>&1)"
"$RS" exec cap -- uci set "$sec.ssid=it's new"
check_eq "uci get sees a set value" "it's new" "$("$RS" exec cap -- uci get "$sec.ssid")"
check "uci show quotes it as uci does" grep -Fqx -- "$sec.ssid='it'\\''s new'" <<<"$("$RS" exec cap -- uci show wireless)"
# Addressed as @type[i], a section shows by the name uci gave it.
check_match "the section by its generated name" "^wireless\.cfg[0-9a-f]{6}\.ssid='it'\\\\''s new'$" "$("$RS" exec cap -- uci show "$sec.ssid")"
check "uci commit" "$RS" exec cap -- uci commit wireless
check "the file keeps UCI's format" grep -q "option ssid 'it'\\\\''s new'" "$CAP/etc/config/wireless"
"$RS" exec cap -- uci set quorvane.common.EXTRA=1
check_eq "set adds an option" 1 "$("$RS" exec cap -- uci get quorvane.common.EXTRA)"
cat >"$CAP/etc/config/handmade" <<'EOT'
# comment
config thing
	option a "double \"quoted\""
	option b bare
	list l 'x'
	list l 'y z'
config thing 'named'
EOT
check_eq "double-quoted values" 'double "quoted"' "$("$RS" exec cap -- uci get handmade.@thing[0].a)"
check_eq "unquoted values" bare "$("$RS" exec cap -- uci get handmade.@thing[0].b)"
check_eq "negative section index" thing "$("$RS" exec cap -- uci get handmade.@thing[-1])"
check_eq "a named section shows by name" "handmade.named=thing" "$("$RS" exec cap -- uci show handmade.named)"
check "lists in show" grep -Fqx -- "handmade.@thing[0].l='x' 'y z'" <<<"$("$RS" exec cap -- uci show handmade)"
check_line "uci calls are logged" "$CAP$CALLS" '["uci","show","handmade.named"]'

finish
