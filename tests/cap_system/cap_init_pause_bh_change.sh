#!/usr/bin/env bash
# A CAP without a backhaul: one spoofed node-type-2 probe fails its
# initialisation and starts the pause. A genuine RE reporting every second
# is dropped, said once at info with the seconds left. The operator
# configures the backhaul and the platform calls bh_change: the pause ends
# at once and the RE's next report is served (its requests dropped in the
# pause did not count as handled).
. "$(dirname "$0")/lib.sh"
require_sim

CAP_MAC=02:00:00:00:0c:01
RE=02:00:00:00:0e:21
up cap --mac $CAP_MAC --uci misc.backhauls.backhaul_5g_ap_iface=wl9.9
newkey re $RE
fresh_logs cap
"$RS" wifi cap probe --mac 02:5e:00:00:00:01 --rssi 50 --node-type 2 --ssid spoof --model SP \
	--mesh-ver 4 >/dev/null || bad "the spoofed probe was delivered"
wait_for cap /var/log/messages "$(dlog daemon.info 'cap init, light-off!$')" 15 "the initialisation failed"

prober cap 1 --mac $RE --rssi 60 --node-type 2 --ssid re-ssid --model KX-RE --mesh-ver 4
wait_for cap /tmp/probes '^probe 3$' 15 "the RE reported three times"
settle cap
check_eq "the pause's drop said once at info, with the seconds left" 1 \
	"$(count cap /var/log/messages "$(dlog daemon.info "configuration request of $RE dropped: cap init failed, next attempt in [0-9]+ s\$")")"
absent cap /var/log/wifi-ops '"op":"set_configs"' "no offer within the pause"

uci_set cap misc.backhauls.backhaul_5g_ap_iface=wl0.1
before=$(now)
bus_call cap bh_change '{"ifname":"wl0"}'
check_eq "bh_change answered" 0 "$RC"
wait_for cap /var/log/wifi-ops "\"op\":\"set_configs\",\"ifname\":\"wl0\",\"peer\":\"$RE\"" 10 \
	"the RE is served right after bh_change"
echo "   served $(($(now) - before)) s after bh_change, inside a 30 s pause"
kill "$PROBER"
wait "$PROBER" 2>/dev/null
check_eq "init_cap ran once: the configured CAP needs no second one" 1 \
	"$(count cap /var/log/platform-calls '"/usr/sbin/vorlink.sh","init_cap"')"
o=$("$OFFER_TOOL" open "$ROUTERSIM_DIR/keys/re" "$AIR/$RE/offers/$CAP_MAC")
check_match "the RE can open its offer" '^types=' "$o"
finish
