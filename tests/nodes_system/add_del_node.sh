#!/usr/bin/env bash
# add_node and del_node through the ubus tool on a CAP: status codes, log
# lines, the driver's join list (ADD/DEL in wifi-ops) and the statistics line.
. "$(dirname "$0")/lib.sh"

CAP_MAC=02:00:00:00:0c:01
N1=02:11:22:33:44:01
N2=02:11:22:33:44:02
O2=06:11:22:33:44:02
N3=02:11:22:33:44:03
O3=06:11:22:33:44:03

up cap --mac $CAP_MAC
ROOT=$("$RS" root cap)
adds() { count cap /var/log/wifi-ops '"op":"set_suitmacs".*"action":2'; }
dels() { count cap /var/log/wifi-ops '"op":"set_suitmacs".*"action":1'; }

# --- bad messages: status 2 (the tool exits 254), one error line each,
# nothing sent to the driver and no statistics line.
expect_call "add_node without arguments" 254 "" cap add_node
log_for cap "daemon\.err ${D}Cannot find node mac or locate in message$" "missing mac and locate logged"
empty_logs cap messages
expect_call "add_node without locate" 254 "" cap add_node "{\"mac\":\"$N1\"}"
log_for cap "daemon\.err ${D}Cannot find node mac or locate in message$" "missing locate logged"
empty_logs cap messages
expect_call "add_node without mac" 254 "" cap add_node '{"locate":"hall"}'
log_for cap "daemon\.err ${D}Cannot find node mac or locate in message$" "missing mac logged"
empty_logs cap messages
expect_call "add_node with a numeric locate" 254 "" cap add_node "{\"mac\":\"$N1\",\"locate\":7}"
log_for cap "daemon\.err ${D}Cannot find node mac or locate in message$" "a locate of the wrong type is missing"
expect_call "add_node with a short mac" 254 "" cap add_node '{"mac":"02:11:22:33:44","locate":"hall"}'
log_for cap "daemon\.err ${D}mac:02:11:22:33:44 format error$" "short mac logged"
expect_call "add_node with a non-hex mac" 254 "" cap add_node '{"mac":"02:11:22:33:44:zz","locate":"hall"}'
log_for cap "daemon\.err ${D}mac:02:11:22:33:44:zz format error$" "non-hex mac logged"
expect_call "del_node without mac" 254 "" cap del_node '{"locate":"hall"}'
log_for cap "daemon\.err ${D}Cannot find node mac in message$" "del_node: missing mac logged"
expect_call "del_node with a bad mac" 254 "" cap del_node '{"mac":"nonsense"}'
log_for cap "daemon\.err ${D}mac:nonsense format error$" "del_node: bad mac logged"
mark cap
check_eq "no join-list update for rejected calls" 0 "$(($(adds) + $(dels)))"
check_eq "no statistics line for rejected calls" 0 "$(occurrences cap /var/log/daemon.out mesh.re.conn.type)"

# --- a node without obssid, empty locate (stored as "default"), no agent
# knows it: ADD with one MAC, the statistics line on stdout and at
# local1.info.
expect_call "add_node, empty locate" 0 "" cap add_node "{\"mac\":\"$N1\",\"locate\":\"\"}"
check_eq "ADD carries one MAC" "$(suitmacs 2 $N1)" "$(last_suitmacs cap)"
log_for cap "daemon\.info ${D}ADD suit node: $N1, obssid 00:00:00:00:00:00 succeed!$" "ADD logged"
log_for cap "local1\.info ${D}mesh\.re\.conn\.type=wireless:1$" "statistics line in syslog at local1.info"
check_eq "statistics line on stdout" 1 "$(occurrences cap /var/log/daemon.out mesh.re.conn.type=wireless:1)"
check_not "no CAC change on channel 36" grep -q cac_ctrl "$ROOT/var/log/platform-calls"

# --- obssid given: two MACs; upper-case input, lower-case on the driver.
expect_call "add_node with obssid" 0 "" cap add_node \
	"{\"mac\":\"${N2^^}\",\"locate\":\"hall\",\"obssid\":\"${O2^^}\"}"
check_eq "ADD carries MAC and obssid" "$(suitmacs 2 $N2 $O2)" "$(last_suitmacs cap)"
check_eq "second statistics line" 2 "$(occurrences cap /var/log/daemon.out mesh.re.conn.type=wireless:1)"

# --- a malformed obssid is ignored without a log; the agent list knows
# none for this MAC yet.
empty_logs cap messages
expect_call "add_node with a malformed obssid" 0 "" cap add_node \
	"{\"mac\":\"$N3\",\"locate\":\"hall\",\"obssid\":\"06:11\"}"
check_eq "malformed obssid left out" "$(suitmacs 2 $N3)" "$(last_suitmacs cap)"
mark cap
check_not "malformed obssid not logged" grep -q "06:11" "$ROOT/var/log/messages"

# --- the obssid learnt from an agent (AgentGetObssid): a discovered node's
# second address joins the ADD of the same node.
expect_call "agent report with obssid" 0 "" cap update_agent "$(agent $N3 60 1 4 $O3)"
expect_call "add_node of the agent's MAC" 0 "" cap add_node "{\"mac\":\"$N3\",\"locate\":\"hall\"}"
check_eq "ADD carries the obssid learnt from the agent" "$(suitmacs 2 $N3 $O3)" "$(last_suitmacs cap)"

# --- a second add_node of a listed MAC updates it and sends ADD again; a
# given obssid replaces the stored one, and an all-zero one removes it.
before=$(adds)
expect_call "add_node again, new obssid" 0 "" cap add_node \
	"{\"mac\":\"$N2\",\"locate\":\"attic\",\"obssid\":\"06:11:22:33:44:22\"}"
check_eq "second ADD with the new obssid" "$(suitmacs 2 $N2 06:11:22:33:44:22)" "$(last_suitmacs cap)"
expect_call "add_node again, no obssid" 0 "" cap add_node "{\"mac\":\"$N2\",\"locate\":\"attic\"}"
check_eq "third ADD without obssid" "$(suitmacs 2 $N2)" "$(last_suitmacs cap)"
check_eq "each add_node sends one ADD" $((before + 2)) "$(adds)"

# --- del_node: DEL with the node's MACs, then the node is gone. A node is
# found by its second address as well.
empty_logs cap messages
expect_call "del_node by a listed node's obssid" 0 "" cap del_node "{\"mac\":\"$O3\"}"
check_eq "DEL carries MAC and obssid" "$(suitmacs 1 $N3 $O3)" "$(last_suitmacs cap)"
log_for cap "daemon\.info ${D}DEL suit node: $N3, obssid $O3 succeed!$" "DEL logged"
log_for cap "daemon\.info ${D}korvex_delnode: no node is connecting, led off$" "led off when no node is connecting"
wait_for cap /var/log/platform-calls '^\["lumask","mesh_finish"\]$' "finished pattern on the LED"
before=$(dels)
expect_call "del_node of the same node again" 0 "" cap del_node "{\"mac\":\"$N3\"}"
log_for cap "daemon\.info ${D}$N3 is not exist don't del!$" "second del_node: node gone"
expect_call "del_node of a never-listed MAC" 0 "" cap del_node "{\"mac\":\"02:99:99:99:99:99\"}"
log_for cap "daemon\.info ${D}02:99:99:99:99:99 is not exist don't del!$" "unknown MAC logged"
check_eq "nothing sent to the driver for absent nodes" "$before" "$(dels)"
# N2's obssid was removed by its last add_node: only its MAC finds it.
expect_call "del_node by a removed obssid" 0 "" cap del_node "{\"mac\":\"06:11:22:33:44:22\"}"
log_for cap "daemon\.info ${D}06:11:22:33:44:22 is not exist don't del!$" "a removed obssid finds no node"
expect_call "del_node of N2" 0 "" cap del_node "{\"mac\":\"$N2\"}"
check_eq "DEL of N2 with one MAC" "$(suitmacs 1 $N2)" "$(last_suitmacs cap)"

# --- a driver that refuses the update: the call still succeeds, the
# failure is logged, the node is kept (its later DEL proves it).
mkdir -p "$ROOT/etc/sim/wifi/fail" && : >"$ROOT/etc/sim/wifi/fail/set_suitmacs"
empty_logs cap messages
expect_call "add_node while the driver fails" 0 "" cap add_node "{\"mac\":\"$N2\",\"locate\":\"hall\"}"
log_for cap "daemon\.err ${D}set_suitmacs to wifi driver failed!$" "driver failure logged"
log_for cap "daemon\.info ${D}ADD suit node: $N2, obssid 00:00:00:00:00:00 failed!$" "failed ADD logged"
log_for cap "local1\.info ${D}mesh\.re\.conn\.type=wireless:1$" "statistics line all the same"
rm -f "$ROOT/etc/sim/wifi/fail/set_suitmacs"
expect_call "del_node after the failed ADD" 0 "" cap del_node "{\"mac\":\"$N2\"}"
check_eq "the node was kept: DEL" "$(suitmacs 1 $N2)" "$(last_suitmacs cap)"

check_eq "daemon ends with status 0" 0 "$("$RS" stop cap)"
no_sanitizer cap # leaks are reported at exit
finish
