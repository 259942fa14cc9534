#!/usr/bin/env bash
# The cloud-sync stand-in: its call log, its configurable status, and its
# syslog lines with facility, priority and ident[pid].
. "$(dirname "$0")/lib.sh"
require_sim

up cap --no-daemon
CAP=$("$RS" root cap)

out=$("$RS" exec cap -- ubus call qv_info_sync_mqtt re_status '{"mac":"02:11:22:33:44:55","status":2}' 2>&1)
check_eq "re_status answers status 0 by default" "0:" "$?:$out"
check_line "the call's message is logged as one JSON line" "$CAP/var/log/mqtt-calls" '{"mac":"02:11:22:33:44:55","status":2}'
line=$("$RS" wait cap /var/log/messages 'korvex-cloudsync-sim' --timeout 5)
check_match "its syslog line has facility.priority ident[pid]:" ' daemon\.info korvex-cloudsync-sim\[[0-9]+\]: re_status mac 02:11:22:33:44:55 status 2$' "$line"

mkdir -p "$CAP/etc/sim/mqtt"
echo 5 >"$CAP/etc/sim/mqtt/status"
"$RS" exec cap -- ubus call qv_info_sync_mqtt re_status '{"mac":"02:11:22:33:44:66","status":4}' 2>/dev/null
st=$?
check_eq "re_status answers the status in /etc/sim/mqtt/status (ubus exits 256-5)" 251 "$st"
check_line "that call is logged too" "$CAP/var/log/mqtt-calls" '{"mac":"02:11:22:33:44:66","status":4}'
rm "$CAP/etc/sim/mqtt/status"
"$RS" exec cap -- ubus call qv_info_sync_mqtt re_status '{"mac":"02:11:22:33:44:77","status":1}'
check_eq "and 0 again once the file is gone" 0 "$?"
check_eq "one line per call" 3 "$(wc -l <"$CAP/var/log/mqtt-calls")"

sig=$("$RS" exec cap -- ubus -v list qv_info_sync_mqtt)
check_match "re_status publishes mac and status" '"re_status":\{"mac":"String","status":"Integer"\}' "$sig"

finish
