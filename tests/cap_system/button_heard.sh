#!/usr/bin/env bash
# ctest: slow
# The pairing button pairs the RE in front of the user. A node-type-0
# router heard once, then an RE offered to at RSSI 70 and unplugged; a
# second RE probes at 60 every 2 s. Once the first has been silent for more
# than 10 s a press adds the one being heard (it added the silent one, and
# the one in front of the user waited out its window). Waits 12 s of real
# probing: slow.
. "$(dirname "$0")/lib.sh"
require_sim

CAP_MAC=02:00:00:00:0c:01
GONE=02:00:00:00:0e:41
HERE=02:00:00:00:0e:42
up cap --mac $CAP_MAC
ROOT=$("$RS" root cap)
newkey gone $GONE
newkey here $HERE
fresh_logs cap
"$RS" wifi cap probe --mac 02:00:00:00:0e:40 --rssi 60 --node-type 0 --ssid other --model BR \
	--mesh-ver 3 >/dev/null || bad "the node-type-0 probe was delivered"
"$RS" wifi cap probe --mac $GONE --rssi 70 --node-type 1 --ssid re --model KX-RE \
	--mesh-ver 4 >/dev/null || bad "the first RE's probe was delivered"
wait_for cap /var/log/wifi-ops "\"op\":\"set_configs\",\"ifname\":\"wl0\",\"peer\":\"$GONE\"" 10 \
	"the first RE is offered to, then unplugged"
gone_at=$(now)

prober cap 2 --mac $HERE --rssi 60 --node-type 1 --ssid re --model KX-RE --mesh-ver 4
# The seventh probe comes 12 s after the first.
wait_for cap /tmp/probes '^probe 7$' 30 "the second RE keeps probing"
bus_call cap start_mesh
check_eq "the press is answered 0" 0 "$RC"
echo "   pressed with the first RE silent for $(($(now) - gone_at)) s"
kill "$PROBER"
wait "$PROBER" 2>/dev/null
check_eq "the press adds the RE being heard" \
	"{\"op\":\"set_suitmacs\",\"ifname\":\"wl0\",\"action\":2,\"macs\":[\"$HERE\"]}" \
	"$(grep '"op":"set_suitmacs"' "$ROOT/var/log/wifi-ops")"
check_match "the scan file names it" "\"mac\":\"$(ether_ntoa $HERE)\"" "$(cat "$ROOT/var/run/scanrelist")"
absent cap /var/log/platform-calls 'brisd' "no brisd for the node-type-0 router heard before"
finish
