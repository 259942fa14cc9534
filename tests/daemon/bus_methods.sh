#!/usr/bin/env bash
# Every method of korvex-discovery through the ubus tool, good and bad.
. "$(dirname "$0")/lib.sh"

up cap --mesh-ver 3

agent() { # MAC RSSI NODE_TYPE NEED_SYNC [EXTRA JSON MEMBERS]
	echo "{\"mac\":\"$1\",\"rssi\":$2,\"node_type\":$3,\"ssid\":\"ssid-$1\",\"model\":\"model-x\",\"need_sync\":$4${5:+,$5}}"
}

# An empty list: only count and current_uptime.
call cap status
expect_eq "empty status status" "$RC" 0
expect_eq "empty status members" "$(json 'list(r.keys())')" "['count', 'current_uptime']"
expect_eq "empty status count" "$(json 'r["count"]')" 0
expect_eq "empty status uptime" "$(json 'abs(r["current_uptime"] - int(float(open("/proc/uptime").read().split()[0]))) <= 2')" True
call cap relist
expect_eq "empty relist" "$(json 'r')" "{'relist': []}"

# A good report, every member, and its status table.
call cap update_agent "$(agent 02:11:22:33:44:01 60 1 1 '"obssid":"06:11:22:33:44:01","mesh_ver":4')"
expect_eq "update_agent status" "$RC" 0
expect_eq "update_agent no reply body" "$REPLY" ""
call cap status
expect_eq "status count" "$(json 'r["count"]')" 1
expect_eq "status member order" "$(json 'list(r["agents"][0].keys())')" \
	"['mac', 'rssi', 'obssid', 'mesh_ver', 'need_sync', 'status', 'first_uptime', 'latest_uptime']"
expect_eq "status agent" "$(json '[r["agents"][0][k] for k in ("mac","rssi","obssid","mesh_ver","need_sync","status")]')" \
	"['02:11:22:33:44:01', 60, '06:11:22:33:44:01', 4, 1, 'idle']"
expect_eq "status member order after agents" "$(json 'list(r.keys())')" "['count', 'current_uptime', 'agents']"

# Without obssid: all zero, over the stored one; without mesh_ver: 0.
call cap update_agent "$(agent 02:11:22:33:44:01 61 1 1)"
expect_eq "update_agent without optional members" "$RC" 0
call cap status
expect_eq "obssid zeroed" "$(json 'r["agents"][0]["obssid"]')" "00:00:00:00:00:00"
expect_eq "mesh_ver defaults to 0" "$(json 'r["agents"][0]["mesh_ver"]')" 0
# A malformed obssid is silently all zero.
call cap update_agent "$(agent 02:11:22:33:44:01 61 1 1 '"obssid":"nonsense"')"
expect_eq "malformed obssid accepted" "$RC" 0

# Bad arguments: status 2 (the tool exits 254) and the log line.
call cap update_agent '{"mac":"02:11:22:33:44:09","rssi":"60","node_type":1,"ssid":"s","model":"m","need_sync":1}'
expect_eq "rssi as a string" "$RC" 254
expect_log cap 'daemon\.err korvex-discovery\[[0-9]+\]: Invalid argument'
call cap update_agent '{"mac":"02:11:22:33:44:09","rssi":60,"node_type":1,"ssid":"s","model":"m"}'
expect_eq "missing need_sync" "$RC" 254
call cap update_agent
expect_eq "no arguments" "$RC" 254
call cap update_agent "$(agent 00:00:00:00:00:00 60 1 1)"
expect_eq "zero MAC" "$RC" 254
expect_log cap 'daemon\.err korvex-discovery\[[0-9]+\]: MAC 00:00:00:00:00:00 in wrong format'
call cap update_agent "$(agent 02:11:22:33:44 60 1 1)"
expect_eq "short MAC" "$RC" 254
expect_log cap 'MAC 02:11:22:33:44 in wrong format'
# Another spelling of the zero address passes the text test.
call cap update_agent "$(agent 0:0:0:0:0:0 60 1 0)"
expect_eq "zero address spelled short" "$RC" 0

# A weak node-type-0 report: accepted call, no agent.
call cap update_agent "$(agent 02:11:22:33:44:02 40 0 1)"
expect_eq "weak node type 0 status" "$RC" 0
call cap status
expect_eq "weak node type 0 not listed" "$(json '"02:11:22:33:44:02" in [a["mac"] for a in r["agents"]]')" False
call cap update_agent "$(agent 02:11:22:33:44:02 41 0 1)"
call cap status
expect_eq "node type 0 at 41 listed" "$(json '"02:11:22:33:44:02" in [a["mac"] for a in r["agents"]]')" True

# relist: node type not 0 and need_sync set, RSSI minus 96.
call cap update_agent "$(agent 02:11:22:33:44:03 60 2 1 '"obssid":"06:11:22:33:44:03","mesh_ver":5')"
call cap update_agent "$(agent 02:11:22:33:44:04 60 1 0)"
call cap relist
expect_eq "relist status" "$RC" 0
expect_eq "relist members" "$(json '[a["mac"] for a in r["relist"]]')" "['02:11:22:33:44:01', '02:11:22:33:44:03']"
expect_eq "relist member order" "$(json 'list(r["relist"][1].keys())')" \
	"['mac', 'rssi', 'ssid', 'obssid', 'model', 'nodetype', 'mesh_ver']"
expect_eq "relist entry" "$(json 'list(r["relist"][1].values())')" \
	"['02:11:22:33:44:03', -36, 'ssid-02:11:22:33:44:03', '06:11:22:33:44:03', 'model-x', 2, 5]"
# First-seen order in status.
call cap status
expect_eq "status order" "$(json '[a["mac"][-2:] for a in r["agents"]]')" "['01', '00', '02', '03', '04']"

# debug twice: enable, then disable; the reply bytes as the tool prints them.
call cap debug
expect_eq "debug 1st" "$REPLY" $'{\n\t"debug": "enable"\n}'
call cap debug
expect_eq "debug 2nd" "$REPLY" $'{\n\t"debug": "disable"\n}'

# A method that is not there (yet): 253.
call cap no_such_method
expect_eq "unknown method" "$RC" 253
# Listed methods and their signatures.
SIG=$(rs exec cap -- ubus -v list korvex-discovery 2>&1)
case $SIG in
*'"update_agent":{"mac":"String","rssi":"Integer","node_type":"Integer","ssid":"String","model":"String","obssid":"String","mesh_ver":"Integer","need_sync":"Integer"}'*)
	pass "update_agent signature" ;;
*) fail "update_agent signature: $SIG" ;;
esac

expect_eq "daemon still running, SIGTERM gives 0" "$(rs stop cap)" 0
finish
