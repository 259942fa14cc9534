#!/usr/bin/env bash
# Driver events through the simulated Wi-Fi library.
. "$(dirname "$0")/lib.sh"

up cap --mesh-ver 3 --uci misc.wireless.ifname_5G=wl5
# The subscription asked the library for the configured 5 GHz interface.
if grep -q '"op":"subscribe","ifname":"wl5"' "$(rs root cap)/var/log/wifi-ops"; then
	pass "subscribed on wl5"
else
	fail "subscription: $(cat "$(rs root cap)/var/log/wifi-ops")"
fi

macs() { call cap status; json '[a["mac"] for a in r.get("agents", [])]'; }

# A probe record with RSSI byte 0xC8: -56 (node type 1 has no threshold).
HEX=02aabbccdd01c801$(printf 'ssid' | od -An -tx1 | tr -d ' \n')
rs wifi cap probe-raw "${HEX}" || fail "probe-raw injection"
rs wifi cap probe --mac 02:aa:bb:cc:dd:02 --rssi -56 --node-type 1 --ssid s1 --model M1 --mesh-ver 4 ||
	fail "probe injection"
call cap status
expect_eq "signed RSSI" "$(json '[a["rssi"] for a in r["agents"] if a["mac"]=="02:AA:BB:CC:DD:02"]')" "[-56]"
# The raw record (mesh version 0 < 4) is a node-type-0 report of RSSI -56: dropped.
expect_eq "raw weak old-version probe dropped" "$(json '"02:AA:BB:CC:DD:01" in [a["mac"] for a in r["agents"]]')" False
HEX64=02aabbccdd01c801$(printf '00%.0s' $(seq 55))04
rs wifi cap probe-raw "$HEX64"
call cap status
expect_eq "raw 0xC8 version 4" "$(json '[a["rssi"] for a in r["agents"] if a["mac"]=="02:AA:BB:CC:DD:01"]')" "[-56]"

# Mesh version 3: node type 0, "default" texts, so the threshold applies
# and relist leaves it out.
rs wifi cap probe --mac 02:aa:bb:cc:dd:03 --rssi 60 --node-type 1 --ssid s3 --model M3 --mesh-ver 3
rs wifi cap probe --mac 02:aa:bb:cc:dd:04 --rssi 40 --node-type 1 --ssid s4 --model M4 --mesh-ver 3
call cap status
expect_eq "v3 strong recorded" "$(json '"02:AA:BB:CC:DD:03" in [a["mac"] for a in r["agents"]]')" True
expect_eq "v3 weak dropped (node type 0)" "$(json '"02:AA:BB:CC:DD:04" in [a["mac"] for a in r["agents"]]')" False
expect_eq "v3 mesh_ver" "$(json '[a["mesh_ver"] for a in r["agents"] if a["mac"]=="02:AA:BB:CC:DD:03"]')" "[3]"
call cap relist
expect_eq "v3 not in relist" "$(json '[a["mac"] for a in r["relist"]]')" "['02:AA:BB:CC:DD:02', '02:AA:BB:CC:DD:01']"
expect_eq "relist texts of a v4 probe" "$(json '[(a["ssid"], a["model"], a["nodetype"], a["rssi"]) for a in r["relist"]][0]')" "('s1', 'M1', 1, -152)"

# Version 4, node type 0 at RSSI 40: dropped; node type 2 at 40: kept.
rs wifi cap probe --mac 02:aa:bb:cc:dd:05 --rssi 40 --node-type 0 --ssid s --model m --mesh-ver 4
rs wifi cap probe --mac 02:aa:bb:cc:dd:06 --rssi 40 --node-type 2 --ssid s --model m --mesh-ver 4
call cap status
expect_eq "v4 type 0 at 40 dropped" "$(json '"02:AA:BB:CC:DD:05" in [a["mac"] for a in r["agents"]]')" False
expect_eq "v4 type 2 at 40 kept" "$(json '"02:AA:BB:CC:DD:06" in [a["mac"] for a in r["agents"]]')" True

# obssid given, then all zero: replaced.
rs wifi cap probe --mac 02:aa:bb:cc:dd:07 --rssi 60 --node-type 1 --ssid s --model m --obssid 06:aa:bb:cc:dd:07 --mesh-ver 4
call cap status
expect_eq "obssid stored" "$(json '[a["obssid"] for a in r["agents"] if a["mac"]=="02:AA:BB:CC:DD:07"]')" "['06:AA:BB:CC:DD:07']"
rs wifi cap probe --mac 02:aa:bb:cc:dd:07 --rssi 60 --node-type 1 --ssid s --model m --mesh-ver 4
call cap status
expect_eq "obssid zeroed" "$(json '[a["obssid"] for a in r["agents"] if a["mac"]=="02:AA:BB:CC:DD:07"]')" "['00:00:00:00:00:00']"

# All-zero MAC, NULL data, unknown names: logged or ignored, nothing recorded.
before=$(macs)
rs wifi cap probe --mac 00:00:00:00:00:00 --rssi 60 --node-type 1 --ssid s --model m --mesh-ver 4
expect_log cap 'daemon\.err korvex-discovery\[[0-9]+\]: MAC 00:00:00:00:00:00 in wrong format'
rs wifi cap event tarnel_probe --null
expect_log cap 'daemon\.err korvex-discovery\[[0-9]+\]: event_tarnel_probereq data = NULL'
rs wifi cap event stabh_assoc --null
expect_log cap 'event_tarnel_bhsta_assoc data = NULL'
rs wifi cap event no_such_event 02aabbccdd08c8
expect_eq "unknown event exit" "$?" 0
rs wifi cap event tarnel_probeX 02aabbccdd09c801
rs wifi cap event TARNEL_PROBE 02aabbccdd09c801
expect_eq "nothing new recorded" "$(macs)" "$before"
# Short data is padded: a 7-byte probe is a node-type-0, version-0 report.
rs wifi cap event tarnel_probe 02aabbccdd0a3c
call cap status
expect_eq "short probe padded" "$(json '[(a["rssi"], a["mesh_ver"]) for a in r["agents"] if a["mac"]=="02:AA:BB:CC:DD:0A"]')" "[(60, 0)]"

# Backhaul association: the log line and the topology script.
rs wifi cap bh-assoc "wl0.1 linked"
expect_log cap 'daemon\.err korvex-discovery\[[0-9]+\]: event_tarnel_bhsta_assoc data wl0\.1 linked!'
expect_call cap '^\["/usr/sbin/sevrant\.sh","notify_wifi_bh_linked"\]$'
expect_eq "script runs once per event" "$(calls_count cap 'sevrant')" 1

# No subscriber any more once the daemon is gone: the injector says so.
rs stop cap >/dev/null
rs wifi cap probe --mac 02:aa:bb:cc:dd:0b --rssi 60 --node-type 1 --ssid s --model m --mesh-ver 4 2>/dev/null
expect_eq "no subscriber after stop" "$?" 1

finish
