#!/usr/bin/env bash
# The daemon's own UCI settings reach it: a small agent-list bound from
# korvex-discovery.main.max_agents keeps the list at that size (the agent heard
# least recently makes room), and a value that is no number falls back to
# the built-in bound with one line at daemon.err.
. "$(dirname "$0")/../sim/lib.sh"
require_routersim

D='korvex-discovery\[[0-9]+\]: '

up cap --uci korvex-discovery.main.max_agents=3
for i in 1 2 3 4; do
	"$RS" wifi cap probe --mac 02:0b:00:00:00:0$i --rssi 60 --node-type 0 --ssid s$i \
		--model KX --mesh-ver 4 || bad "probe $i not delivered"
done
bus_call cap status
check_eq "status answers" 0 "$RC"
check_eq "the list holds the bound" 3 "$(reply_json 'r["count"]')"
check_eq "the agent heard least recently made room" \
	"['02:0B:00:00:00:02', '02:0B:00:00:00:03', '02:0B:00:00:00:04']" \
	"$(reply_json '[a["mac"] for a in r["agents"]]')"
check_log cap "daemon\.info ${D}Agent list full at 3 agents"

up other --uci korvex-discovery.main.max_agents=abc
check_log other "daemon\.err ${D}korvex-discovery\.main\.max_agents: 'abc' is not a number from 1 to [0-9]+, using [0-9]+"
bus_call other status
check_eq "a bad setting leaves the daemon working" 0 "$RC"

finish_with_logs
