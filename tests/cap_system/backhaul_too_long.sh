#!/usr/bin/env bash
# Legal WPA2 settings too long for one RSA-1024 block (117 bytes): a
# 32-character backhaul SSID with a 63-character key. No offer can be made,
# and one daemon.err line says why, with the two lengths and the room,
# however many candidates probe; the key is never logged. 22 + 63 fits.
. "$(dirname "$0")/lib.sh"
require_sim

CAP_MAC=02:00:00:00:0c:01
up cap --mac $CAP_MAC
ROOT=$("$RS" root cap)
SECTION=$("$RS" exec cap -- sh -c "uci show wireless | grep -w \"ifname='wl0.1'\" | cut -d . -f1-2")
check "the backhaul section was found" [ -n "$SECTION" ]
KEY=$(printf 'k%.0s' $(seq 1 62))Z
# ssid-length  too-long?  line (empty: none)
cases=(
	"32 yes backhaul SSID of 32 and key of 63 characters do not fit one encrypted offer: 95 together, room for 85"
	"22 no -"
)
for c in "${cases[@]}"; do
	read -r n long line <<<"$c"
	echo "-- SSID of $n characters, key of 63"
	rs_stop cap >/dev/null
	uci_set cap "$SECTION.ssid=$(printf 's%.0s' $(seq 1 "$n"))"
	uci_set cap "$SECTION.key=$KEY"
	fresh_logs cap
	quiet rs_start cap || bad "the daemon restarts"
	prefix=02:5c:$n
	"$RS" wifi cap probe-flood --count 40 --mac-prefix "$prefix" --rssi 50 --node-type 1 \
		--ssid spoof --model SP --mesh-ver 4 >/dev/null || bad "the flood was delivered"
	settle cap
	if [ "$long" = yes ]; then
		check_eq "one line with the lengths and the room for 40 candidates" 1 \
			"$(count cap /var/log/messages "$(dlog daemon.err "$line\$")")"
		check "and the cut config said at most a burst of times" [ "$(count cap /var/log/messages 'config is too long!$')" -le 5 ]
		absent cap /var/log/wifi-ops '"op":"set_configs"' "no offer made"
	else
		# A candidate with a key on the air is offered.
		newkey re $prefix:00:01:00
		"$RS" wifi cap probe --mac $prefix:00:01:00 --rssi 60 --node-type 1 --ssid re --model RE --mesh-ver 4 >/dev/null
		wait_for cap /var/log/wifi-ops "\"op\":\"set_configs\",\"ifname\":\"wl0\",\"peer\":\"$prefix:00:01:00\"" 10 "85 characters fit: offered"
		o=$("$OFFER_TOOL" open "$ROUTERSIM_DIR/keys/re" "$AIR/$prefix:00:01:00/offers/$CAP_MAC" --expect-key "$KEY")
		check_match "the offer carries the key" "key_match=yes" "$o"
		absent cap /var/log/messages 'do not fit' "nothing said about the room"
	fi
	check_not "the key never reaches the log" grep -rqF -- "$KEY" "$ROOT/var/log"
done
finish
