#!/usr/bin/env bash
# Driver events through the simulated Wi-Fi library.
. "$(dirname "$0")/../sim/lib.sh"
require_routersim

up cap --mesh-ver 3 --uci misc.wireless.ifname_5G=wl5
# The subscription asked the library for the configured 5 GHz interface.
if grep -q '"op":"subscribe","ifname":"wl5"' "$("$RS" root cap)/var/log/wifi-ops"; then
	ok "subscribed on wl5"
else
	bad "subscription: $(cat "$("$RS" root cap)/var/log/wifi-ops")"
fi

macs() { bus_call cap status; reply_json '[a["mac"] for a in r.get("agents", [])]'; }

# A probe record with RSSI byte 0xC8: -56 (node type 1 has no threshold).
HEX=02aabbccdd01c801$(printf 'ssid' | od -An -tx1 | tr -d ' \n')
"$RS" wifi cap probe-raw "${HEX}" || bad "probe-raw injection"
"$RS" wifi cap probe --mac 02:aa:bb:cc:dd:02 --rssi -56 --node-type 1 --ssid s1 --model M1 --mesh-ver 4 ||
	bad "probe injection"
bus_call cap status
check_eq "signed RSSI" "[-56]" "$(reply_json '[a["rssi"] for a in r["agents"] if a["mac"]=="02:AA:BB:CC:DD:02"]')"
# The raw record (mesh version 0 < 4) is a node-type-0 report of RSSI -56: dropped.
check_eq "raw weak old-version probe dropped" False "$(reply_json '"02:AA:BB:CC:DD:01" in [a["mac"] for a in r["agents"]]')"
HEX64=02aabbccdd01c801$(printf '00%.0s' $(seq 55))04
"$RS" wifi cap probe-raw "$HEX64"
bus_call cap status
check_eq "raw 0xC8 version 4" "[-56]" "$(reply_json '[a["rssi"] for a in r["agents"] if a["mac"]=="02:AA:BB:CC:DD:01"]')"

# Mesh version 3: node type 0, "default" texts, so the threshold applies
# and relist leaves it out.
"$RS" wifi cap probe --mac 02:aa:bb:cc:dd:03 --rssi 60 --node-type 1 --ssid s3 --model M3 --mesh-ver 3
"$RS" wifi cap probe --mac 02:aa:bb:cc:dd:04 --rssi 40 --node-type 1 --ssid s4 --model M4 --mesh-ver 3
bus_call cap status
check_eq "v3 strong recorded" True "$(reply_json '"02:AA:BB:CC:DD:03" in [a["mac"] for a in r["agents"]]')"
check_eq "v3 weak dropped (node type 0)" False "$(reply_json '"02:AA:BB:CC:DD:04" in [a["mac"] for a in r["agents"]]')"
check_eq "v3 mesh_ver" "[3]" "$(reply_json '[a["mesh_ver"] for a in r["agents"] if a["mac"]=="02:AA:BB:CC:DD:03"]')"
bus_call cap relist
check_eq "v3 not in relist" "['02:AA:BB:CC:DD:02', '02:AA:BB:CC:DD:01']" "$(reply_json '[a["mac"] for a in r["relist"]]')"
check_eq "relist texts of a v4 probe" "('s1', 'M1', 1, -152)" "$(reply_json '[(a["ssid"], a["model"], a["nodetype"], a["rssi"]) for a in r["relist"]][0]')"

# Version 4, node type 0 at RSSI 40: dropped; node type 2 at 40: kept.
"$RS" wifi cap probe --mac 02:aa:bb:cc:dd:05 --rssi 40 --node-type 0 --ssid s --model m --mesh-ver 4
"$RS" wifi cap probe --mac 02:aa:bb:cc:dd:06 --rssi 40 --node-type 2 --ssid s --model m --mesh-ver 4
bus_call cap status
check_eq "v4 type 0 at 40 dropped" False "$(reply_json '"02:AA:BB:CC:DD:05" in [a["mac"] for a in r["agents"]]')"
check_eq "v4 type 2 at 40 kept" True "$(reply_json '"02:AA:BB:CC:DD:06" in [a["mac"] for a in r["agents"]]')"

# obssid given, then all zero: replaced.
"$RS" wifi cap probe --mac 02:aa:bb:cc:dd:07 --rssi 60 --node-type 1 --ssid s --model m --obssid 06:aa:bb:cc:dd:07 --mesh-ver 4
bus_call cap status
check_eq "obssid stored" "['06:AA:BB:CC:DD:07']" "$(reply_json '[a["obssid"] for a in r["agents"] if a["mac"]=="02:AA:BB:CC:DD:07"]')"
"$RS" wifi cap probe --mac 02:aa:bb:cc:dd:07 --rssi 60 --node-type 1 --ssid s --model m --mesh-ver 4
bus_call cap status
check_eq "obssid zeroed" "['00:00:00:00:00:00']" "$(reply_json '[a["obssid"] for a in r["agents"] if a["mac"]=="02:AA:BB:CC:DD:07"]')"

# All-zero MAC, NULL data, unknown names: logged or ignored, nothing recorded.
before=$(macs)
"$RS" wifi cap probe --mac 00:00:00:00:00:00 --rssi 60 --node-type 1 --ssid s --model m --mesh-ver 4
check_log cap 'daemon\.err korvex-discovery\[[0-9]+\]: MAC 00:00:00:00:00:00 in wrong format'
"$RS" wifi cap event tarnel_probe --null
check_log cap 'daemon\.err korvex-discovery\[[0-9]+\]: event_tarnel_probereq data = NULL'
"$RS" wifi cap event stabh_assoc --null
check_log cap 'event_tarnel_bhsta_assoc data = NULL'
"$RS" wifi cap event no_such_event 02aabbccdd08c8
check_eq "unknown event exit" 0 "$?"
"$RS" wifi cap event tarnel_probeX 02aabbccdd09c801
"$RS" wifi cap event TARNEL_PROBE 02aabbccdd09c801
check_eq "nothing new recorded" "$before" "$(macs)"
# Short data is padded: a 7-byte probe is a node-type-0, version-0 report.
"$RS" wifi cap event tarnel_probe 02aabbccdd0a3c
bus_call cap status
check_eq "short probe padded" "[(60, 0)]" "$(reply_json '[(a["rssi"], a["mesh_ver"]) for a in r["agents"] if a["mac"]=="02:AA:BB:CC:DD:0A"]')"

# Backhaul association: the log line and the topology script.
"$RS" wifi cap bh-assoc "wl0.1 linked"
check_log cap 'daemon\.err korvex-discovery\[[0-9]+\]: event_tarnel_bhsta_assoc data wl0\.1 linked!'
check_platform_call cap '^\["/usr/sbin/sevrant\.sh","notify_wifi_bh_linked"\]$'
check_eq "script runs once per event" 1 "$(count_platform_calls cap 'sevrant')"

# No subscriber any more once the daemon is gone: the injector says so.
"$RS" stop cap >/dev/null
"$RS" wifi cap probe --mac 02:aa:bb:cc:dd:0b --rssi 60 --node-type 1 --ssid s --model m --mesh-ver 4 2>/dev/null
check_eq "no subscriber after stop" 1 "$?"

finish_with_logs
