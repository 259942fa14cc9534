#!/usr/bin/env bash
# Every method of korvex-discovery through the ubus tool, good and bad.
. "$(dirname "$0")/../sim/lib.sh"
require_routersim

up cap --mesh-ver 3

agent() { # MAC RSSI NODE_TYPE NEED_SYNC [EXTRA JSON MEMBERS]
	echo "{\"mac\":\"$1\",\"rssi\":$2,\"node_type\":$3,\"ssid\":\"ssid-$1\",\"model\":\"model-x\",\"need_sync\":$4${5:+,$5}}"
}

# An empty list: only count and current_uptime. The uptime lies between
# the host's uptime read before and after the call (the routers share the
# host's clock; the kernel's sysinfo rounds a started second up).
up_before=$(cut -d' ' -f1 /proc/uptime)
bus_call cap status
up_after=$(cut -d' ' -f1 /proc/uptime)
check_eq "empty status status" 0 "$RC"
check_eq "empty status members" "['count', 'current_uptime']" "$(reply_json 'list(r.keys())')"
check_eq "empty status count" 0 "$(reply_json 'r["count"]')"
check_eq "empty status uptime between the host's before and after ($up_before, $up_after)" True \
	"$(reply_json "int($up_before) <= r['current_uptime'] <= int($up_after) + 1")"
bus_call cap relist
check_eq "empty relist" "{'relist': []}" "$(reply_json 'r')"

# A good report, every member, and its status table.
bus_call cap update_agent "$(agent 02:11:22:33:44:01 60 1 1 '"obssid":"06:11:22:33:44:01","mesh_ver":4')"
check_eq "update_agent status" 0 "$RC"
check_eq "update_agent no reply body" "" "$REPLY"
bus_call cap status
check_eq "status count" 1 "$(reply_json 'r["count"]')"
check_eq "status member order" "['mac', 'rssi', 'obssid', 'mesh_ver', 'need_sync', 'status', 'first_uptime', 'latest_uptime']" \
	"$(reply_json 'list(r["agents"][0].keys())')"
check_eq "status agent" "['02:11:22:33:44:01', 60, '06:11:22:33:44:01', 4, 1, 'idle']" \
	"$(reply_json '[r["agents"][0][k] for k in ("mac","rssi","obssid","mesh_ver","need_sync","status")]')"
check_eq "status member order after agents" "['count', 'current_uptime', 'agents']" "$(reply_json 'list(r.keys())')"

# Without obssid: all zero, over the stored one; without mesh_ver: 0.
bus_call cap update_agent "$(agent 02:11:22:33:44:01 61 1 1)"
check_eq "update_agent without optional members" 0 "$RC"
bus_call cap status
check_eq "obssid zeroed" "00:00:00:00:00:00" "$(reply_json 'r["agents"][0]["obssid"]')"
check_eq "mesh_ver defaults to 0" 0 "$(reply_json 'r["agents"][0]["mesh_ver"]')"
# A malformed obssid is silently all zero.
bus_call cap update_agent "$(agent 02:11:22:33:44:01 61 1 1 '"obssid":"nonsense"')"
check_eq "malformed obssid accepted" 0 "$RC"

# Bad arguments: status 2 (the tool exits 254) and the log line.
bus_call cap update_agent '{"mac":"02:11:22:33:44:09","rssi":"60","node_type":1,"ssid":"s","model":"m","need_sync":1}'
check_eq "rssi as a string" 254 "$RC"
check_log cap 'daemon\.err korvex-discovery\[[0-9]+\]: Invalid argument'
bus_call cap update_agent '{"mac":"02:11:22:33:44:09","rssi":60,"node_type":1,"ssid":"s","model":"m"}'
check_eq "missing need_sync" 254 "$RC"
bus_call cap update_agent
check_eq "no arguments" 254 "$RC"
bus_call cap update_agent "$(agent 00:00:00:00:00:00 60 1 1)"
check_eq "zero MAC" 254 "$RC"
check_log cap 'daemon\.err korvex-discovery\[[0-9]+\]: MAC 00:00:00:00:00:00 in wrong format'
bus_call cap update_agent "$(agent 02:11:22:33:44 60 1 1)"
check_eq "short MAC" 254 "$RC"
check_log cap 'MAC 02:11:22:33:44 in wrong format'
# Another spelling of the zero address passes the text test.
bus_call cap update_agent "$(agent 0:0:0:0:0:0 60 1 0)"
check_eq "zero address spelled short" 0 "$RC"

# A weak node-type-0 report: accepted call, no agent.
bus_call cap update_agent "$(agent 02:11:22:33:44:02 40 0 1)"
check_eq "weak node type 0 status" 0 "$RC"
bus_call cap status
check_eq "weak node type 0 not listed" False "$(reply_json '"02:11:22:33:44:02" in [a["mac"] for a in r["agents"]]')"
bus_call cap update_agent "$(agent 02:11:22:33:44:02 41 0 1)"
bus_call cap status
check_eq "node type 0 at 41 listed" True "$(reply_json '"02:11:22:33:44:02" in [a["mac"] for a in r["agents"]]')"

# relist: node type not 0 and need_sync set, RSSI minus 96.
bus_call cap update_agent "$(agent 02:11:22:33:44:03 60 2 1 '"obssid":"06:11:22:33:44:03","mesh_ver":5')"
bus_call cap update_agent "$(agent 02:11:22:33:44:04 60 1 0)"
bus_call cap relist
check_eq "relist status" 0 "$RC"
check_eq "relist members" "['02:11:22:33:44:01', '02:11:22:33:44:03']" "$(reply_json '[a["mac"] for a in r["relist"]]')"
check_eq "relist member order" "['mac', 'rssi', 'ssid', 'obssid', 'model', 'nodetype', 'mesh_ver']" \
	"$(reply_json 'list(r["relist"][1].keys())')"
check_eq "relist entry" "['02:11:22:33:44:03', -36, 'ssid-02:11:22:33:44:03', '06:11:22:33:44:03', 'model-x', 2, 5]" \
	"$(reply_json 'list(r["relist"][1].values())')"
# First-seen order in status.
bus_call cap status
check_eq "status order" "['01', '00', '02', '03', '04']" "$(reply_json '[a["mac"][-2:] for a in r["agents"]]')"

# debug twice: enable, then disable; the reply bytes as the tool prints them.
bus_call cap debug
check_eq "debug 1st" $'{\n\t"debug": "enable"\n}' "$REPLY"
bus_call cap debug
check_eq "debug 2nd" $'{\n\t"debug": "disable"\n}' "$REPLY"

# A method that is not there (yet): 253.
bus_call cap no_such_method
check_eq "unknown method" 253 "$RC"
# Listed methods and their signatures.
SIG=$("$RS" exec cap -- ubus -v list korvex-discovery 2>&1)
case $SIG in
*'"update_agent":{"mac":"String","rssi":"Integer","node_type":"Integer","ssid":"String","model":"String","obssid":"String","mesh_ver":"Integer","need_sync":"Integer"}'*)
	ok "update_agent signature" ;;
*) bad "update_agent signature: $SIG" ;;
esac

check_eq "daemon still running, SIGTERM gives 0" 0 "$("$RS" stop cap)"
finish_with_logs
