#!/usr/bin/env bash
# A CAP without a backhaul: one spoofed node-type-2 probe fails its
# initialisation; the operator then configures the backhaul without telling
# the daemon. A genuine RE reporting every second (always within 4 s of its
# previous report) is served at its first report after the 30 s pause, as
# one reporting every 5 s is. Waits the pause out: slow.
# ctest: slow
. "$(dirname "$0")/lib.sh"
require_sim

CAP_MAC=02:00:00:00:0c:01
RE=02:00:00:00:0e:22
up cap --mac $CAP_MAC --uci misc.backhauls.backhaul_5g_ap_iface=wl9.9
newkey re $RE
fresh_logs cap
"$RS" wifi cap probe --mac 02:5e:00:00:00:01 --rssi 50 --node-type 2 --ssid spoof --model SP \
	--mesh-ver 4 >/dev/null || bad "the spoofed probe was delivered"
wait_for cap /var/log/messages "$(dlog daemon.info 'cap init, light-off!$')" 15 "the initialisation failed"
failed=$(now)
uci_set cap misc.backhauls.backhaul_5g_ap_iface=wl0.1

prober cap 1 --mac $RE --rssi 60 --node-type 2 --ssid re-ssid --model KX-RE --mesh-ver 4
wait_for cap /var/log/wifi-ops "\"op\":\"set_configs\",\"ifname\":\"wl0\",\"peer\":\"$RE\"" 45 \
	"the RE reporting every second is served after the pause (was never, 39 reports in 40 s)"
served=$(now)
kill "$PROBER"
wait "$PROBER" 2>/dev/null
echo "   served $((served - failed)) s after the failed initialisation, at report $(grep -c . "$("$RS" root cap)/tmp/probes")"
check_eq "the drop said once at info" 1 \
	"$(count cap /var/log/messages "$(dlog daemon.info "configuration request of $RE dropped: cap init failed, next attempt in [0-9]+ s\$")")"
check_eq "one offer: then the 4 s rule holds" 1 \
	"$(count cap /var/log/wifi-ops "\"op\":\"set_configs\",\"ifname\":\"wl0\",\"peer\":\"$RE\"")"
check_eq "init_cap ran once" 1 "$(count cap /var/log/platform-calls '"/usr/sbin/vorlink.sh","init_cap"')"
finish
