#!/usr/bin/env bash
# The pairing button (start_mesh) on a CAP with candidates of each node
# type and mesh version: the driver's join list, the mesh lock with the
# daemon's uptime stamp, the LED, brisd for node type 0, the scan file the
# platform's scripts read, the statistics line, and a lock held elsewhere.
. "$(dirname "$0")/lib.sh"

CAP_MAC=02:00:00:00:0c:01
A1=02:0a:00:1b:c0:01 # leading zeros: glibc's ether_ntoa writes 2:a:0:1b:c0:1, musl's 02:0A:00:1B:C0:01
O1=06:0a:00:1b:c0:01
A2=02:0a:00:1b:c0:02
A3=02:ab:cd:00:00:03
A4=02:0a:00:1b:c0:04
O4=06:0a:00:1b:c0:04

up cap --mac $CAP_MAC
ROOT=$("$RS" root cap)
LOCK=$ROOT/var/run/brisd.lock
SCAN=$ROOT/var/run/scanrelist
# scan_is LINE: the scan file holds exactly LINE and a newline.
scan_is() { printf '%s\n' "$1" | cmp -s - "$SCAN" || { echo "   scan file: $(od -c "$SCAN" 2>&1 | head -5)"; false; }; }
# scan_line MAC OBSSID VERSION: the line the daemon writes, the MACs in the C
# library's ether_ntoa spelling.
scan_line() { printf '{"mac":"%s","obssid":"%s","mesh_ver":%s}' "$(ether_ntoa "$1")" "$(ether_ntoa "$2")" "$3"; }
buttons() { occurrences cap /var/log/daemon.out mesh.re.conn.type=button:1; }

# --- an empty agent list: status 0, nothing happens. With debug on, the
# daemon says why.
expect_call "debug on" 0 $'{\n\t"debug": "enable"\n}' cap debug
empty_logs cap platform-calls
expect_call "start_mesh, no agents" 0 "" cap start_mesh
log_for cap "daemon\.debug ${D}button pressed detected, but no node found$" "no candidate logged"
expect_call "debug off" 0 $'{\n\t"debug": "disable"\n}' cap debug
check_eq "no command for an empty list" "" "$(cat "$ROOT/var/log/platform-calls")"
check "no lock for an empty list" [ ! -e "$LOCK" ]
check "no scan file for an empty list" [ ! -e "$SCAN" ]
check_eq "no statistics line for an empty list" 0 "$(buttons)"

# --- node type 1, mesh version 3: scan file, ADD with both MACs, the lock
# taken with the daemon's uptime, the pairing LED, the statistics line.
expect_call "agent A1 (type 1, v3)" 0 "" cap update_agent "$(agent $A1 50 1 3 $O1)"
empty_logs cap platform-calls wifi-ops messages
t0=$(now)
expect_call "start_mesh for A1" 0 "" cap start_mesh
t1=$(now)
check "scan file: A1 as ether_ntoa writes it, and a newline" \
	scan_is "$(scan_line $A1 $O1 3)"
check_eq "ADD of A1 with its obssid" "$(suitmacs 2 $A1 $O1)" "$(last_suitmacs cap)"
check_eq "lock file is 32 bytes" 32 "$(wc -c <"$LOCK")"
stamp=$(tr -d '\0' <"$LOCK")
check_match "lock file: digits, then zero bytes" '^[0-9]+$' "$stamp"
check_eq "lock file has nothing but the stamp and zero bytes" "${#stamp}" "$(tr -d '\0' <"$LOCK" | wc -c)"
# sysinfo's uptime rounds up what /proc/uptime prints rounded down.
check "lock stamp is the daemon's uptime" test "$stamp" -ge "$t0" -a "$stamp" -le $((t1 + 1))
wait_for cap /var/log/platform-calls '^\["lumask","meshing"\]$' "pairing pattern on the LED"
log_for cap "local1\.info ${D}mesh\.re\.conn\.type=button:1$" "button statistics line in syslog"
check_eq "button statistics line on stdout" 1 "$(buttons)"
check_eq "the button writes no wireless statistics line" 0 \
	"$(occurrences cap /var/log/daemon.out mesh.re.conn.type=wireless:1)"
check_not "no brisd for node type 1" grep -q brisd "$ROOT/var/log/platform-calls"

# --- mesh version 2 (the stronger candidate now): the scan file goes and
# is not written again; the daemon's own lock is taken again.
expect_call "agent A2 (type 1, v2)" 0 "" cap update_agent "$(agent $A2 60 1 2)"
expect_call "start_mesh for A2" 0 "" cap start_mesh
check "scan file removed for mesh version 2" [ ! -e "$SCAN" ]
check_eq "ADD of A2 alone" "$(suitmacs 2 $A2)" "$(last_suitmacs cap)"
check "the own lock is taken again" [ "$(tr -d '\0' <"$LOCK")" -ge "$stamp" ]
check_eq "second button statistics line" 2 "$(buttons)"

# --- node type 0 on a CAP: brisd starts in the background with the
# upper-case MAC; no ADD from the daemon itself. The driver reports this one
# (a probe): below mesh version 4 a node is node type 0 whatever it says.
# The injector returns once the daemon's callback has run.
adds=$(count cap /var/log/wifi-ops '"action":2')
check "probe of A3 (says type 1, v3)" "$RS" wifi cap probe --mac $A3 --rssi 70 --node-type 1 \
	--ssid s --model KX --obssid 06:ab:cd:00:00:03 --mesh-ver 3
expect_call "start_mesh for A3" 0 "" cap start_mesh
wait_for cap /var/log/platform-calls '^\["/usr/sbin/brisd","-m","1","-a","02:AB:CD:00:00:03","-l","default"\]$' \
	"brisd started for node type 0"
check "scan file: A3 and its obssid" scan_is "$(scan_line $A3 06:ab:cd:00:00:03 3)"
check_eq "no ADD for node type 0" "$adds" "$(count cap /var/log/wifi-ops '"action":2')"
check_eq "third button statistics line" 3 "$(buttons)"
# Reported over the bus as node type 0, mesh version 4.
expect_call "agent A6 (type 0, v4)" 0 "" cap update_agent "$(agent 02:ab:cd:00:00:06 75 0 4)"
expect_call "start_mesh for A6" 0 "" cap start_mesh
wait_for cap /var/log/platform-calls '^\["/usr/sbin/brisd","-m","1","-a","02:AB:CD:00:00:06","-l","default"\]$' \
	"brisd started for A6"
check "scan file: A6, zero obssid" scan_is "$(scan_line 02:ab:cd:00:00:06 00:00:00:00:00:00 4)"
check_eq "no ADD for A6" "$adds" "$(count cap /var/log/wifi-ops '"action":2')"
check_eq "fourth button statistics line" 4 "$(buttons)"

# --- another process holds the lock: "retry", the failure line, no ADD,
# no statistics line, the lock untouched; the scan file is written anyway.
expect_call "agent A4 (type 1, v3)" 0 "" cap update_agent "$(agent $A4 80 1 3 $O4)"
foreign_lock "$LOCK" "$(tr -d '\0' <"$LOCK")"
cp "$LOCK" "$ROUTERSIM_DIR/lock.before"
empty_logs cap platform-calls messages
adds=$(count cap /var/log/wifi-ops '"action":2')
expect_call "start_mesh under a foreign lock" 0 "" cap start_mesh
log_for cap "daemon\.err ${D}maybe wps is meshing, retry!$" "retry line"
log_for cap "daemon\.err ${D}add out suites RE\(02:0A:00:1B:C0:04\) RSSI\(80\) into the CAP failed!$" "failure line"
mark cap
check_eq "retry line before the failure line" "maybe wps is meshing, retry!|add out suites" \
	"$(grep -oE 'maybe wps is meshing, retry!|add out suites' "$ROOT/var/log/messages" | paste -sd'|')"
check_eq "no ADD under a foreign lock" "$adds" "$(count cap /var/log/wifi-ops '"action":2')"
check_eq "no statistics line under a foreign lock" 4 "$(buttons)"
check_not "no statistics line in syslog" grep -q 'button:1' "$ROOT/var/log/messages"
check "foreign lock untouched" cmp -s "$LOCK" "$ROUTERSIM_DIR/lock.before"
check_not "no pairing LED" grep -q meshing "$ROOT/var/log/platform-calls"
check "scan file: A4" scan_is "$(scan_line $A4 $O4 3)"

# --- once the foreign lock is stale (older than 240 s) the button works.
printf '%s\n' $(($(now) - 300)) >"$LOCK"
expect_call "start_mesh after the foreign lock went stale" 0 "" cap start_mesh
check_eq "ADD of A4" "$(suitmacs 2 $A4 $O4)" "$(last_suitmacs cap)"
check_eq "button statistics line again" 5 "$(buttons)"
check "stale lock replaced by the daemon's" [ "$(tr -d '\0' <"$LOCK")" -ge "$stamp" ]

# --- any other node type: nothing is started, the press is counted.
expect_call "agent A5 (type 3, v2)" 0 "" cap update_agent "$(agent 02:0a:00:1b:c0:05 90 3 2)"
empty_logs cap platform-calls
adds=$(count cap /var/log/wifi-ops '"action":2')
expect_call "start_mesh for A5" 0 "" cap start_mesh
log_for cap "local1\.info ${D}mesh\.re\.conn\.type=button:1$" "node type 3 counted"
check_eq "node type 3: no command" "" "$(cat "$ROOT/var/log/platform-calls")"
check_eq "node type 3: no ADD" "$adds" "$(count cap /var/log/wifi-ops '"action":2')"
check "node type 3, v2: no scan file" [ ! -e "$SCAN" ]

check_eq "daemon ends with status 0" 0 "$("$RS" stop cap)"
no_sanitizer cap # leaks are reported at exit
finish
