#!/usr/bin/env bash
# Two routers pair end to end: a CAP and an RE that is not initialised.
# Probe reports reach the CAP through the simulated driver, the CAP's
# encrypted offer reaches the RE, the button puts the RE on the node list,
# and the RE connects, fetches, applies and finishes. Then a second RE.
. "$(dirname "$0")/../sim/lib.sh"
require_sim

CAP_MAC=02:00:00:00:0c:01
RE1_MAC=02:00:00:00:0e:01
RE2_MAC=02:00:00:00:0e:02

up cap --mac $CAP_MAC
up re1 --netmode whc_re --mac $RE1_MAC
CAP=$("$RS" root cap)

# pair RE_NAME RE_MAC RSSI: one whole pairing of an RE with the CAP. The
# CAP's logs start afresh, so every wait sees this pairing's lines only.
pair() {
	local name=$1 mac=$2 rssi=$3 root f
	root=$("$RS" root "$name")
	for f in platform-calls wifi-ops mqtt-calls messages; do : >"$CAP/var/log/$f"; done
	check_eq "$name starts not initialised" NO "$("$RS" exec "$name" -- uci -q get quorvane.common.INITTED)"

	"$RS" wifi cap probe --mac "$mac" --rssi "$rssi" --node-type 1 --ssid "$name-ssid" --model KX-RE --mesh-ver 4 >/dev/null
	wait_for cap /var/log/wifi-ops "\"op\":\"get_pubkey\".*\"peer\":\"$mac\".*\"ok\":true" 10 \
		"cap fetched $name's public key from the driver"
	wait_for cap /var/log/wifi-ops "\"op\":\"set_configs\".*\"peer\":\"$mac\"" 10 \
		"cap handed the driver the encrypted settings for $name"
	wait_for "$name" /var/log/wifi-ops "\"op\":\"get_configs\".*\"cap\":\"$CAP_MAC\".*\"ok\":true" 10 \
		"$name took the cap's offer from the driver"
	wait_for "$name" /var/log/platform-calls '"/usr/sbin/vorlink.sh","re_connect"' 10 \
		"$name connects its backhaul"
	check_line "$name's re_connect carries the cap's backhaul settings" "$root/var/log/platform-calls" \
		"[\"/usr/sbin/vorlink.sh\",\"re_connect\",\"$CAP_SSID\",\"$CAP_KEY\",\"psk2\",\"192.168.77.1\",\"5180\",\"\"]"

	"$RS" exec cap -- ubus call korvex-discovery start_mesh >/dev/null
	wait_for cap /var/log/wifi-ops "\"op\":\"set_suitmacs\".*\"action\":2.*\"$mac\"" 10 \
		"the button put $name on the driver's join list"

	for st in 2 3 4; do
		wait_for cap /var/log/mqtt-calls "\"mac\":\"$mac\",\"status\":$st" 30 \
			"cap reported $name's status $st to cloud sync"
	done
	wait_for "$name" /var/log/platform-calls '"/usr/sbin/vorlink.sh","re_init"' 5 "$name applied the cap's configuration"
	wait_for "$name" /var/log/messages "Connectted to .* succeed!" 10 "$name's join worker ended initialised"
	# Two of ours: the configuration went sealed, and both ends say so.
	wait_for "$name" /var/log/messages "init sync with [0-9.]*: the configuration came sealed\$" 5 \
		"$name took the configuration sealed"
	wait_for cap /var/log/messages "init sync configuration sent to .*, sealed\$" 5 "cap sent it sealed"
	check_eq "$name is initialised" YES "$("$RS" exec "$name" -- uci -q get quorvane.common.INITTED)"
	wait_for cap /var/log/platform-calls '"lumask","mesh_finish"' 5 "cap's pairing LED back to finished"
	check_eq "cap's pairing LED started as meshing" '["lumask","meshing"]' \
		"$(grep -E '^\["lumask","(meshing|mesh_join|mesh_finish)"\]$' "$CAP/var/log/platform-calls" | head -1)"
	check "cap's mesh lock released" [ ! -e "$CAP/var/run/brisd.lock" ]
	wait_for "$name" /var/log/platform-calls '"lumask","mesh_finish"' 5 "$name's pairing LED back to finished"
	check_eq "$name's pairing LED showed joining before finished" '["lumask","mesh_join"]' \
		"$(grep -E '^\["lumask","(meshing|mesh_join|mesh_finish)"\]$' "$root/var/log/platform-calls" | head -1)"
	check "$name's mesh lock released" [ ! -e "$root/var/run/brisd.lock" ]

	# An initialised RE ignores further offers.
	local offers
	offers=$(grep -c '"op":"get_configs"' "$root/var/log/wifi-ops")
	"$RS" wifi "$name" probe-rsp --cap $CAP_MAC >/dev/null
	"$RS" exec "$name" -- ubus call korvex-discovery status >/dev/null # the event has been handled
	check_eq "$name ignores offers once initialised" "$offers" "$(grep -c '"op":"get_configs"' "$root/var/log/wifi-ops")"
}

CAP_SSID=$("$RS" exec cap -- sh -c "uci show wireless | sed -n \"s/^\(wireless\.[^.]*\)\.ifname='wl0.1'\$/\1/p\" | head -1")
CAP_KEY=$("$RS" exec cap -- uci -q get "$CAP_SSID.key")
CAP_SSID=$("$RS" exec cap -- uci -q get "$CAP_SSID.ssid")

pair re1 $RE1_MAC 60
up re2 --netmode whc_re --mac $RE2_MAC
# re1 is still listed as a candidate; the button takes the stronger re2.
pair re2 $RE2_MAC 70

# Each daemon stopped, so that a leak report is written at its exit; an
# ASan/UBSan build tree is checked through these outputs.
for r in cap re1 re2; do
	"$RS" stop $r >/dev/null 2>&1
	check_not "$r: no sanitizer report in daemon.out" \
		grep -Eq 'runtime error:|Sanitizer' "$("$RS" root $r)/var/log/daemon.out"
done

finish
