#!/usr/bin/env bash
# A CAP with no backhaul configured, flooded with node-type-2 requests from
# 30 spoofed MACs: one CAP initialisation runs (and fails: the backhaul is
# still missing), the other requests wait out the pause without a script,
# an LED command or a UCI read. Every request is still listed.
. "$(dirname "$0")/lib.sh"
require_sim

# The backhaul interface names no wireless section: not configured.
up cap --uci misc.backhauls.backhaul_5g_ap_iface=wl9.9
fresh_logs cap
"$RS" wifi cap probe-flood --count 30 --mac-prefix 02:5e:00 --rssi 50 --node-type 2 \
	--ssid spoof --model SP --mesh-ver 4 >/dev/null || bad "the flood was delivered"
settle cap
bus_call cap status
check_eq "all 30 requests listed" 30 "$(reply_json 'r["count"]')"
check_eq "init_cap ran once for 30 MACs" 1 "$(count cap /var/log/platform-calls '"/usr/sbin/vorlink.sh","init_cap"')"
check_eq "one initialisation failed, said once" 1 "$(count cap /var/log/messages "$(dlog daemon.err 'korvex_cap_init failed!$')")"
check_eq "the pairing LED lit once" 1 "$(count cap /var/log/platform-calls '"lumask","meshing"')"
check_eq "and switched back once" 1 "$(count cap /var/log/messages "$(dlog daemon.info 'cap init, light-off!$')")"
# Beside the discovery LED the agent list starts for each new agent.
calls=$(grep -cv '"lumask","mesh_discovery"' "$("$RS" root cap)/var/log/platform-calls")
echo "   platform calls of the 30 requests: $calls"
check "the requests' platform calls are one initialisation's (at most 20, were 480)" [ "$calls" -le 20 ]
check "the lock was released" [ ! -e "$("$RS" root cap)/var/run/brisd.lock" ]
finish
