#!/usr/bin/env bash
# A CAP without a backhaul flooded with 300 spoofed node-type-1 probes, each
# a new MAC: the configuration is read once per 5 s whatever the MACs (was
# once per probe: 300 "backhaul not configured!" lines and 1,800 platform
# commands), and the line is rate-limited. Then the backhaul is configured,
# bh_change says so, and the next genuine candidate is offered at once.
. "$(dirname "$0")/lib.sh"
require_sim

CAP_MAC=02:00:00:00:0c:01
RE=02:00:00:00:0e:31
up cap --mac $CAP_MAC --uci misc.backhauls.backhaul_5g_ap_iface=wl9.9
ROOT=$("$RS" root cap)
newkey re $RE
fresh_logs cap
start=$(now)
"$RS" wifi cap probe-flood --count 300 --mac-prefix 02:5d:0a --rssi 50 --node-type 1 \
	--ssid spoof --model SP --mesh-ver 4 >/dev/null || bad "the flood was delivered"
settle cap
took=$(($(now) - start))
reads=$(count cap /var/log/platform-calls '^\["uci","-q","get","quorvane\.common\.INITTED"\]$')
calls=$(grep -cv '"lumask","mesh_discovery"' "$ROOT/var/log/platform-calls")
lines=$(count cap /var/log/messages "$(dlog daemon.err 'backhaul not configured!$')")
echo "   300 probes in ${took} s: $reads reads, $calls platform calls, $lines lines (were 300, 1800, 300)"
between() { [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; }
check "at most one read per 5 s begun" between "$reads" 1 $((took / 5 + 1))
check "the platform calls are those reads' (6 each)" [ "$calls" -le $((reads * 6)) ]
check "said, at most 5 lines a minute" between "$lines" 1 5
absent cap /var/log/wifi-ops '"op":"set_configs"' "no offer while not configured"
bus_call cap status
check_eq "every candidate listed" 300 "$(reply_json 'r["count"]')"

uci_set cap misc.backhauls.backhaul_5g_ap_iface=wl0.1
bus_call cap bh_change '{"ifname":"wl0"}'
check_eq "bh_change answered" 0 "$RC"
"$RS" wifi cap probe --mac $RE --rssi 60 --node-type 1 --ssid re-ssid --model KX-RE --mesh-ver 4 >/dev/null
wait_for cap /var/log/wifi-ops "\"op\":\"set_configs\",\"ifname\":\"wl0\",\"peer\":\"$RE\"" 10 \
	"the next genuine candidate is offered at once"
check_match "and can open its offer" '^types=' \
	"$("$OFFER_TOOL" open "$ROUTERSIM_DIR/keys/re" "$AIR/$RE/offers/$CAP_MAC")"
finish
